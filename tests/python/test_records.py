import pytest
from conftest import assert_error

from _zentoq import Edge, EdgeWithProps, FullEdge, NodeProp, NodeWithProps, PropValue

OUT_OF_RANGE = "out of range integral type conversion attempted"
INT5_DEBUG = (
    'PropValue { prop_type: "int", bool_value: None, int_value: Some(5), '
    "float_value: None, string_value: None, vector_value: None }"
)


class Index:
    def __index__(self):
        return 9


@pytest.mark.parametrize(
    "make, text, fields",
    [
        (lambda: Edge(1, 5), "Edge(etype=1, node_id=5)", {"etype": 1, "node_id": 5}),
        (lambda: Edge(node_id=-5, etype=4294967295), "Edge(etype=4294967295, node_id=-5)", None),
        (lambda: Edge(True, Index()), "Edge(etype=1, node_id=9)", None),
        (
            lambda: FullEdge(-(2**63), 0, 2**63 - 1),
            "FullEdge(src=-9223372036854775808, etype=0, dst=9223372036854775807)",
            {"src": -(2**63), "etype": 0, "dst": 2**63 - 1},
        ),
        (lambda: NodeProp(7, PropValue.int(5)), f"NodeProp(key_id=7, value={INT5_DEBUG})", {"key_id": 7}),
        (lambda: NodeWithProps(1), "NodeWithProps(id=1, key=None, props_count=0)", {"id": 1, "key": None, "props": []}),
        (lambda: NodeWithProps(1, "a"), 'NodeWithProps(id=1, key=Some("a"), props_count=0)', {"key": "a"}),
        (lambda: NodeWithProps(1, None, []), "NodeWithProps(id=1, key=None, props_count=0)", None),
        (
            lambda: NodeWithProps(2, 'q"\t\\\u0301\U0001F600'),
            'NodeWithProps(id=2, key=Some("q\\"\\t\\\\\\u{301}\U0001F600"), props_count=0)',
            None,
        ),
        (
            lambda: EdgeWithProps(1, 2, 3, [NodeProp(1, PropValue.null()), NodeProp(2, PropValue.null())]),
            "EdgeWithProps(src=1, etype=2, dst=3, props_count=2)",
            {"src": 1, "etype": 2, "dst": 3},
        ),
        (lambda: EdgeWithProps(1, 2, 3, ()), "EdgeWithProps(src=1, etype=2, dst=3, props_count=0)", None),
    ],
)
def test_construction_fields_and_repr(make, text, fields):
    obj = make()
    assert repr(obj) == text
    for name, value in (fields or {}).items():
        assert getattr(obj, name) == value


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda: Edge(-1, 5), OverflowError, OUT_OF_RANGE),
        (lambda: Edge(4294967296, 5), OverflowError, OUT_OF_RANGE),
        (lambda: Edge(2**64, 5), OverflowError, None),
        (lambda: Edge(1, 2**63), OverflowError, None),
        (lambda: Edge("1", 5), TypeError, "argument 'etype': "),
        (lambda: Edge(1, 5.0), TypeError, "argument 'node_id': "),
        (lambda: FullEdge(1, -1, 3), OverflowError, OUT_OF_RANGE),
        (lambda: FullEdge(1, 2, None), TypeError, "argument 'dst': "),
        (lambda: NodeProp(-1, PropValue.null()), OverflowError, OUT_OF_RANGE),
        (lambda: NodeProp(7, 5), TypeError, "argument 'value': 'int' object cannot be converted to 'PropValue'"),
        (lambda: NodeWithProps(1, 5), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
        (lambda: NodeWithProps(1, props=None), TypeError, "argument 'props': 'NoneType' object cannot be converted to 'Sequence'"),
        (lambda: NodeWithProps(1, props=[1]), TypeError, "argument 'props': 'int' object cannot be converted to 'NodeProp'"),
        (lambda: EdgeWithProps(1, 2, 3, "x"), TypeError, "argument 'props': Can't extract `str` to `Vec`"),
        (lambda: EdgeWithProps(1, 2, 3, {NodeProp(1, PropValue.null())}), TypeError, "argument 'props': 'set' object cannot be converted to 'Sequence'"),
        (lambda: EdgeWithProps(1, 2, 3, [NodeProp(1, PropValue.null()), (1, 2)]), TypeError, "argument 'props': 'tuple' object cannot be converted to 'NodeProp'"),
        # The first failing parameter ends construction.
        (lambda: EdgeWithProps("a", -1, 3, "x"), TypeError, "argument 'src': "),
    ],
)
def test_refused_arguments(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert type(info.value) is exc
    if message is None:
        return
    text = str(info.value)
    if message.endswith(": "):
        assert text.startswith(message) and len(text) > len(message)
    else:
        assert text == message
    if exc is TypeError:
        assert isinstance(info.value.__cause__, TypeError)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Edge(1), "Edge.__new__() missing 1 required positional argument: 'node_id'"),
        (lambda: FullEdge(), "FullEdge.__new__() missing 3 required positional arguments: 'src', 'etype', and 'dst'"),
        (lambda: EdgeWithProps(1, 2, 3), "EdgeWithProps.__new__() missing 1 required positional argument: 'props'"),
        (lambda: Edge(1, 2, 3), "Edge.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: NodeProp(1, PropValue.null(), key_id=1), "NodeProp.__new__() got multiple values for argument 'key_id'"),
        (lambda: NodeWithProps(1, nope=2), "NodeWithProps.__new__() got an unexpected keyword argument 'nope'"),
    ],
)
def test_argument_list_errors(call, message):
    assert_error(call, TypeError, message)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (FullEdge(1, 2, 3), FullEdge(1, 2, 3), True),
        (FullEdge(1, 2, 3), FullEdge(1, 2, 4), False),
        (FullEdge(1, 2, 3), FullEdge(3, 2, 1), False),
        (Edge(1, 5), Edge(1, 5), True),
        (Edge(1, 5), Edge(2, 5), False),
        (FullEdge(1, 2, 3), (1, 2, 3), False),
        (Edge(1, 2), FullEdge(1, 1, 2), False),
        (Edge(1, 2), None, False),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal) and (b != a) is (not equal)


@pytest.mark.parametrize("cls, args", [(Edge, (1, 2)), (FullEdge, (1, 2, 3))])
def test_edges_are_unordered_and_unhashable(cls, args):
    a, b = cls(*args), cls(*args)
    for op in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b):
        with pytest.raises(TypeError):
            op()
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}


def test_other_records_compare_and_hash_by_identity():
    p = NodeProp(1, PropValue.int(1))
    q = NodeProp(1, PropValue.int(1))
    assert p != q and p == p and len({p, q}) == 2
    assert NodeWithProps(1) != NodeWithProps(1)


def test_value_and_props_reads_are_fresh_copies():
    given = PropValue.int(5)
    p = NodeProp(7, given)
    first, second = p.value, p.value
    assert first is not second and first is not given
    assert first.int_value == second.int_value == 5

    props = [NodeProp(1, PropValue.string("a")), NodeProp(2, PropValue.null())]
    e = EdgeWithProps(1, 2, 3, props)
    props.clear()
    listed = e.props
    assert listed is not e.props and [x.key_id for x in listed] == [1, 2]
    assert listed[0].value.string_value == "a"
    listed.clear()
    assert repr(e) == "EdgeWithProps(src=1, etype=2, dst=3, props_count=2)"
    assert len(e.props) == 2


def test_objects_are_read_only():
    for obj, name in [(Edge(1, 2), "etype"), (FullEdge(1, 2, 3), "dst"), (NodeProp(1, PropValue.null()), "value"),
                      (NodeWithProps(1), "key"), (EdgeWithProps(1, 2, 3, []), "props")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
        with pytest.raises(AttributeError):
            obj.other = 1


@pytest.mark.parametrize(
    "cls, signature, doc",
    [
        (Edge, "(etype, node_id)", "Edge representation (neighbor style - used for traversal results)"),
        (FullEdge, "(src, etype, dst)", "Full edge representation (src, etype, dst)"),
        (NodeProp, "(key_id, value)", "Node property key-value pair"),
        (NodeWithProps, "(id, key=None, props=...)", "Node entry with properties (used in streaming)"),
        (EdgeWithProps, "(src, etype, dst, props)", "Edge entry with properties (used in streaming)"),
    ],
)
def test_class_signature_and_doc(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
