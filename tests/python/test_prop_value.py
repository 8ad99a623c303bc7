import math

import pytest
from conftest import assert_error

import _zentoq
from _zentoq import PropValue

VALUE_FIELDS = ("bool_value", "int_value", "float_value", "string_value", "vector_value")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.25


class Text(str):
    pass


def test_the_class_itself_cannot_be_called():
    with pytest.raises(TypeError, match=r"^No constructor defined for PropValue$"):
        PropValue()


def test_null():
    v = PropValue.null()
    assert v.prop_type == "null"
    assert all(getattr(v, f) is None for f in VALUE_FIELDS)
    assert v.value() is None
    assert repr(v) == "PropValue(null)"


@pytest.mark.parametrize(
    "ctor, arg, field, stored, text",
    [
        ("bool", True, "bool_value", True, "PropValue(true)"),
        ("bool", False, "bool_value", False, "PropValue(false)"),
        ("int", 5, "int_value", 5, "PropValue(5)"),
        ("int", True, "int_value", 1, "PropValue(1)"),
        ("int", -(2**63), "int_value", -(2**63), "PropValue(-9223372036854775808)"),
        ("int", Index(7), "int_value", 7, "PropValue(7)"),
        ("float", 2, "float_value", 2.0, "PropValue(2)"),
        ("float", 0.1, "float_value", 0.1, "PropValue(0.1)"),
        ("float", 0.5, "float_value", 0.5, "PropValue(0.5)"),
        ("float", -0.0, "float_value", -0.0, "PropValue(-0)"),
        ("float", 1e20, "float_value", 1e20, "PropValue(100000000000000000000)"),
        ("float", 1e-7, "float_value", 1e-7, "PropValue(0.0000001)"),
        ("float", float("inf"), "float_value", float("inf"), "PropValue(inf)"),
        ("float", Floaty(), "float_value", 2.25, "PropValue(2.25)"),
        ("string", 'say "hi"', "string_value", 'say "hi"', 'PropValue("say "hi"")'),
        ("string", "", "string_value", "", 'PropValue("")'),
        ("string", "e\u0301\n", "string_value", "e\u0301\n", 'PropValue("e\u0301\n")'),
        ("string", Text("sub"), "string_value", "sub", 'PropValue("sub")'),
        ("vector", (1, 2.5), "vector_value", [1.0, 2.5], "PropValue(vector, len=2)"),
        ("vector", range(3), "vector_value", [0.0, 1.0, 2.0], "PropValue(vector, len=3)"),
        ("vector", [], "vector_value", [], "PropValue(vector, len=0)"),
        ("vector", [0.1], "vector_value", [0.1], "PropValue(vector, len=1)"),
    ],
)
def test_accepted_values(ctor, arg, field, stored, text):
    v = getattr(PropValue, ctor)(arg)
    assert v.prop_type == ctor
    got = getattr(v, field)
    assert got == stored and type(got) is type(stored)
    if ctor == "float":
        assert math.copysign(1, got) == math.copysign(1, stored)
    assert all(getattr(v, f) is None for f in VALUE_FIELDS if f != field)
    assert v.value() == stored and type(v.value()) is type(stored)
    assert repr(v) == text


def test_nan_float():
    v = PropValue.float(float("nan"))
    assert math.isnan(v.float_value) and math.isnan(v.value())
    assert repr(v) == "PropValue(NaN)"


def test_value_may_be_given_by_keyword():
    assert PropValue.int(value=3).int_value == 3


def _wrapped(target_type, target):
    return f"argument 'value': '{target_type}' object cannot be converted to '{target}'"


@pytest.mark.parametrize(
    "ctor, arg, exc, message",
    [
        ("bool", 1, TypeError, _wrapped("int", "PyBool")),
        ("bool", None, TypeError, _wrapped("NoneType", "PyBool")),
        ("int", 2**63, OverflowError, None),
        ("int", -(2**63) - 1, OverflowError, None),
        ("int", 1.5, TypeError, "argument 'value': "),
        ("int", "5", TypeError, "argument 'value': "),
        ("float", "1.0", TypeError, "argument 'value': "),
        ("float", None, TypeError, "argument 'value': "),
        ("string", b"x", TypeError, _wrapped("bytes", "PyString")),
        ("string", 5, TypeError, _wrapped("int", "PyString")),
        ("string", "\ud800", UnicodeEncodeError, None),
        ("vector", "ab", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
        ("vector", 5, TypeError, _wrapped("int", "Sequence")),
        ("vector", (x for x in [1.0]), TypeError, _wrapped("generator", "Sequence")),
        ("vector", {1.0}, TypeError, _wrapped("set", "Sequence")),
        ("vector", {1: 2.0}, TypeError, _wrapped("dict", "Sequence")),
        ("vector", [1.0, "a"], TypeError, "argument 'value': "),
    ],
)
def test_refused_values(ctor, arg, exc, message):
    e = assert_error(lambda: getattr(PropValue, ctor)(arg), exc, message)
    if message is not None:
        assert isinstance(e.__cause__, TypeError)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: PropValue.int(), "PropValue.int() missing 1 required positional argument: 'value'"),
        (lambda: PropValue.int(1, x=2), "PropValue.int() got an unexpected keyword argument 'x'"),
        (lambda: PropValue.int(1, value=2), "PropValue.int() got multiple values for argument 'value'"),
        (lambda: PropValue.string("a", "b"), None),
        (lambda: PropValue.null(1), None),
    ],
)
def test_argument_list_errors(call, message):
    assert_error(call, TypeError, message)


def test_objects_are_immutable_and_closed():
    v = PropValue.int(5)
    with pytest.raises(AttributeError):
        v.int_value = 6
    with pytest.raises(AttributeError):
        v.prop_type = "float"
    with pytest.raises(AttributeError):
        v.extra = 1
    assert v.int_value == 5


def test_vector_reads_build_new_lists():
    v = PropValue.vector([1.0, 2.0])
    first = v.value()
    first.append(3.0)
    assert v.value() == [1.0, 2.0] and v.value() is not v.value()
    listed = v.vector_value
    listed.clear()
    assert v.vector_value == [1.0, 2.0] and v.vector_value is not v.vector_value
    assert repr(v) == "PropValue(vector, len=2)"


def test_source_sequence_is_copied():
    src = [1.0, 2.0]
    v = PropValue.vector(src)
    src.append(3.0)
    assert v.vector_value == [1.0, 2.0]


def test_identity_equality_and_hash():
    a, b = PropValue.null(), PropValue.null()
    assert a != b and a == a
    assert hash(a) == hash(a)
    assert len({a, b, a}) == 2


def test_text_signatures_and_docs():
    assert PropValue.__doc__ == "Property value wrapper for Python"
    assert PropValue.__module__ == "builtins" and PropValue.__qualname__ == "PropValue"
    assert PropValue.null.__text_signature__ == "()"
    assert PropValue.value.__text_signature__ == "($self)"
    for name, doc in [
        ("bool", "Create a boolean value"),
        ("int", "Create an integer value"),
        ("float", "Create a float value"),
        ("string", "Create a string value"),
        ("vector", "Create a vector value"),
    ]:
        method = getattr(PropValue, name)
        assert method.__text_signature__ == "(value)"
        assert method.__doc__ == doc
    assert PropValue.null.__doc__ == "Create a null value"
    assert PropValue.value.__doc__ == "Get the Python value"
    with pytest.raises(TypeError):

        class Sub(PropValue):
            pass


def test_numpy_bool_is_a_bool():
    np = pytest.importorskip("numpy")
    assert PropValue.bool(np.bool_(True)).bool_value is True


@pytest.mark.skipif(
    not hasattr(_zentoq, "Database") or not hasattr(_zentoq.Database, "get_node_prop"),
    reason="needs the property methods of Database",
)
def test_vector_round_trip_through_the_engine_is_float32(tmp_path):
    db = _zentoq.Database(str(tmp_path / "v.zentoq"))
    try:
        db.begin()
        node = db.create_node()
        db.set_node_prop(node, 1, PropValue.vector([0.1, 1e39, -1e39, 0.5]))
        back = db.get_node_prop(node, 1)
        assert back.prop_type == "vector"
        assert back.vector_value == [0.10000000149011612, math.inf, -math.inf, 0.5]
        db.rollback()
    finally:
        db.close()
