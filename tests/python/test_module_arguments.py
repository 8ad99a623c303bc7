# The argument binder's messages and the converters, shown through the callables that
# use them.
import signal

import pytest

import _zentoq
from _zentoq import CompressionOptions, Database, OpenOptions

OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    d = Database(str(tmp_path_factory.mktemp("args") / "a"))
    yield d
    d.close()


# (callable factory, args, kwargs, message)
BINDER = [
    (lambda db: _zentoq.open_database, (), {},
     "open_database() missing 1 required positional argument: 'path'"),
    (lambda db: db.wait_for_token, (), {},
     "Database.wait_for_token() missing 2 required positional arguments: 'token' and 'timeout_ms'"),
    (lambda db: getattr(_zentoq, "FullEdge", None), (), {},
     "FullEdge.__new__() missing 3 required positional arguments: 'src', 'etype', and 'dst'"),
    (lambda db: db.wait_for_token, ("1:1", 0, 0), {},
     "Database.wait_for_token() takes 2 positional arguments but 3 were given"),
    (lambda db: _zentoq.open_database, ("x", None, None), {},
     "open_database() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda db: CompressionOptions, (None,) * 5, {},
     "CompressionOptions.__new__() takes from 0 to 4 positional arguments but 5 were given"),
    (lambda db: db.begin, (), {"bogus": 1},
     "Database.begin() got an unexpected keyword argument 'bogus'"),
    # A keyword with a lone surrogate has no UTF-8 form; it is unknown all the same.
    (lambda db: db.begin, (), {"x\udc80": 1},
     "Database.begin() got an unexpected keyword argument 'x\udc80'"),
    (lambda db: CompressionOptions, (), {"\udc80": 1},
     "CompressionOptions.__new__() got an unexpected keyword argument '\udc80'"),
    (lambda db: Database.open, ("x",), {"path": "y"},
     "Database.open() got multiple values for argument 'path'"),
    # Keywords are checked before missing parameters, in call order.
    (lambda db: db.wait_for_token, (), {"zzz": 1, "token": 1},
     "Database.wait_for_token() got an unexpected keyword argument 'zzz'"),
    # Surplus positionals are reported before keywords.
    (lambda db: db.begin, (True, True), {"bogus": 1},
     "Database.begin() takes from 0 to 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("make,args,kwargs,message", BINDER, ids=[b[3][:60] for b in BINDER])
def test_binder_messages(db, make, args, kwargs, message):
    fn = make(db)
    if fn is None:
        pytest.skip("class not registered in this build")
    with pytest.raises(TypeError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == message


# A module function's `db` is borrowed before its other arguments are converted.
@pytest.mark.parametrize("name", ["collect_metrics", "health_check", "collect_replication_snapshot_transport_json",
                                  "collect_replication_log_transport_json", "push_replication_metrics_otel_json",
                                  "create_backup"])
def test_db_argument_comes_first(name):
    fn = getattr(_zentoq, name)
    nparams = fn.__text_signature__.count(",") + 1
    with pytest.raises(TypeError) as e:
        fn(5, *([object()] * (nparams - 1)))
    assert str(e.value) == "argument 'db': 'int' object cannot be converted to 'Database'"


class Idx:
    def __index__(self):
        return 3


def npbool(value):
    cls = type("bool_", (), {"__bool__": lambda self: value, "__module__": "numpy"})
    return cls()


def other_bool(value):
    cls = type("bool_", (), {"__bool__": lambda self: value, "__module__": "notnumpy"})
    return cls()


def surrogate_named():
    # A class name the interpreter keeps but UTF-8 cannot encode.
    cls = type("X", (), {})
    cls.__qualname__ = "X\udc80"
    return cls()


# (converter, setter, value, expected stored value or exception type, message)
def set_opt(field):
    def apply(value):
        o = OpenOptions()
        setattr(o, field, value)
        return getattr(o, field)
    return apply


def set_compression(field):
    def apply(value):
        c = CompressionOptions()
        setattr(c, field, value)
        return getattr(c, field)
    return apply


CONVERTERS = [
    ("bool", set_opt("mvcc"), True, True, None),
    ("bool", set_opt("mvcc"), npbool(True), True, None),
    ("bool", set_opt("mvcc"), npbool(False), False, None),
    ("bool", set_opt("mvcc"), other_bool(True), TypeError, "'bool_' object cannot be converted to 'PyBool'"),
    ("bool", set_opt("mvcc"), 1, TypeError, "'int' object cannot be converted to 'PyBool'"),
    ("bool", set_opt("mvcc"), surrogate_named(), TypeError, "'X\udc80' object cannot be converted to 'PyBool'"),
    ("i64", set_opt("mvcc_retention_ms"), -(2**63), -(2**63), None),
    ("i64", set_opt("mvcc_retention_ms"), Idx(), 3, None),
    ("i64", set_opt("mvcc_retention_ms"), 2**63, OverflowError, None),
    ("i64", set_opt("mvcc_retention_ms"), 1.0, TypeError, None),
    ("u32", set_opt("wal_size"), 2**32 - 1, 2**32 - 1, None),
    ("u32", set_opt("wal_size"), 2**32, OverflowError, OUT_OF_RANGE),
    ("u32", set_opt("wal_size"), -1, OverflowError, OUT_OF_RANGE),
    ("u32", set_opt("wal_size"), -(2**70), OverflowError, None),
    ("u32", set_opt("wal_size"), "1", TypeError, None),
    ("i32", set_compression("level"), -(2**31), -(2**31), None),
    ("i32", set_compression("level"), 2**31, OverflowError, OUT_OF_RANGE),
    ("i32", set_compression("level"), -(2**31) - 1, OverflowError, OUT_OF_RANGE),
    ("f64", set_opt("checkpoint_threshold"), 2, 2.0, None),
    ("f64", set_opt("checkpoint_threshold"), Idx(), 3.0, None),
    ("f64", set_opt("checkpoint_threshold"), None, None, None),
    ("f64", set_opt("checkpoint_threshold"), "x", TypeError, None),
    ("str", set_opt("replication_role"), "é", "é", None),
    ("str", set_opt("replication_role"), "\ud800", UnicodeEncodeError, None),
    ("str", set_opt("replication_role"), b"x", TypeError, "'bytes' object cannot be converted to 'PyString'"),
    ("class", set_opt("checkpoint_compression"), OpenOptions(), TypeError,
     "'OpenOptions' object cannot be converted to 'CompressionOptions'"),
    ("class", set_opt("checkpoint_compression"), surrogate_named(), TypeError,
     "'X\udc80' object cannot be converted to 'CompressionOptions'"),
]


@pytest.mark.parametrize("kind,apply,value,expected,message", CONVERTERS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CONVERTERS)])
def test_converters(kind, apply, value, expected, message):
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected) as e:
            apply(value)
        if expected is TypeError:
            # Re-raised under the name of the attribute or argument, chained to the cause.
            assert str(e.value).startswith("argument '")
            assert isinstance(e.value.__cause__, TypeError)
            if message:
                assert str(e.value).endswith(": " + message)
        else:
            assert e.value.__cause__ is None
            if message:
                assert str(e.value) == message
        return
    got = apply(value)
    assert got == expected and type(got) is type(expected)


PropValue = getattr(_zentoq, "PropValue", None)


@pytest.mark.skipif(PropValue is None, reason="PropValue not registered in this build")
@pytest.mark.parametrize("value,outcome", [
    ([1, 2.5], [1.0, 2.5]),
    ((1, 2.5), [1.0, 2.5]),
    (range(3), [0.0, 1.0, 2.0]),
    ("ab", "Can't extract `str` to `Vec`"),
    (5, "'int' object cannot be converted to 'Sequence'"),
    ({1: 2}, "'dict' object cannot be converted to 'Sequence'"),
    ((x for x in [1.0]), "'generator' object cannot be converted to 'Sequence'"),
])
def test_list_converter(value, outcome):
    if isinstance(outcome, str):
        with pytest.raises(TypeError) as e:
            PropValue.vector(value)
        assert str(e.value) == "argument 'value': " + outcome
    else:
        assert PropValue.vector(value).vector_value == outcome


def refused(n, apply, value):
    """apply(value) with the interpreter's n-th allocation from the call on refused."""
    import _testcapi
    _testcapi.set_nomemory(n, n + 1)
    try:
        return apply(value)
    finally:
        _testcapi.remove_mem_hooks()


@pytest.mark.parametrize("apply", [set_opt("mvcc"), lambda v: PropValue.bool(v).bool_value],
                         ids=["OpenOptions.mvcc", "PropValue.bool"])
def test_numpy_bool_without_memory_to_recognise_it_raises_memory_error(apply):
    # Recognising numpy's bool reads the type's names, which takes memory; with none
    # the value is not refused as being of a wrong type.
    pytest.importorskip("_testcapi")
    value = npbool(True)
    outcomes = set()
    for n in range(40):
        try:
            outcomes.add(refused(n, apply, value))
        except MemoryError:
            outcomes.add(MemoryError)
    assert outcomes == {True, MemoryError}


class InterruptedLen(list):
    """A list whose first len() is interrupted: SIGINT raised inside __len__ runs the
    interpreter's handler there, as a Ctrl-C landing in it would."""

    def __init__(self, items):
        super().__init__(items)
        self.interrupted = False

    def __len__(self):
        if not self.interrupted:
            self.interrupted = True
            signal.raise_signal(signal.SIGINT)
        return super().__len__()


# (name, whether the call needs a transaction, call(db, node, key, seq), items(node))
INTERRUPTED_LEN = [
    ("PropValue.vector", False, lambda db, n, k, s: PropValue.vector(s), lambda n: [1.0]),
    ("set_node_vector", True, lambda db, n, k, s: db.set_node_vector(n, k, s), lambda n: [1.0, 2.0]),
    ("create_nodes_batch", True, lambda db, n, k, s: db.create_nodes_batch(s), lambda n: ["a"]),
    ("add_edges_batch", True, lambda db, n, k, s: db.add_edges_batch(s), lambda n: [(n, 0, n)]),
    ("batch_create_nodes", False, lambda db, n, k, s: db.batch_create_nodes(s), lambda n: [("b", [])]),
    ("traverse_multi", False, lambda db, n, k, s: db.traverse_multi(s, [("out", None)]), lambda n: [n]),
]


@pytest.mark.parametrize("name,in_tx,call,items", INTERRUPTED_LEN, ids=[c[0] for c in INTERRUPTED_LEN])
def test_interrupt_in_a_sequence_len_reaches_the_caller(tmp_path, name, in_tx, call, items):
    # The interrupt is the call's outcome: the call stops there and writes nothing.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        db = Database(str(tmp_path / "len.zentoq"))
        key = db.get_or_create_propkey("v")
        db.begin()
        node = db.create_node("x")
        db.commit()
        if in_tx:
            db.begin()
        with pytest.raises(KeyboardInterrupt):
            call(db, node, key, InterruptedLen(items(node)))
        if in_tx:
            db.commit()
        assert (db.count_nodes(), db.count_edges(), db.has_node_vector(node, key)) == (1, 0, False)
        db.close()
    finally:
        signal.signal(signal.SIGINT, previous)


class InterruptedTypeName(type):
    """A metaclass whose __module__ lookup is interrupted (SIGINT raised there)."""

    def __getattribute__(cls, name):
        if name == "__module__":
            signal.raise_signal(signal.SIGINT)
        return super().__getattribute__(name)


@pytest.mark.parametrize("apply", [set_opt("mvcc"), lambda v: PropValue.bool(v).bool_value],
                         ids=["OpenOptions.mvcc", "PropValue.bool"])
def test_interrupt_while_recognising_numpy_bool_reaches_the_caller(apply):
    # Not reported as a value of the wrong type.
    value = InterruptedTypeName("bool_", (), {})()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            apply(value)
    finally:
        signal.signal(signal.SIGINT, previous)


# The guide's table of errors (docs/guide.md, "Errors"): each conversion error it quotes
# is the one the module raises, with the argument named where the table says so.
GUIDE_ERRORS = [
    (TypeError, lambda d: d.create_node(5), "argument 'key': 'int' object cannot be converted to 'PyString'"),
    (OverflowError, lambda d: _zentoq.PropValue.int(2**64), "Python int too large to convert to C long"),
    (ValueError, lambda d: Database("a\0b"), "embedded null byte"),
]


@pytest.mark.parametrize("kind, call, text", GUIDE_ERRORS, ids=lambda v: getattr(v, "__name__", ""))
def test_guide_error_table_quotes_the_raised_texts(db, kind, call, text):
    from pathlib import Path
    guide = (Path(__file__).resolve().parents[2] / "docs" / "guide.md").read_text()
    rows = [line for line in guide.splitlines() if line.startswith("| `") and f"`{kind.__name__}`" in line.split("|")[1]]
    assert any(f'"{text}"' in row for row in rows), rows
    with pytest.raises(kind) as e:
        call(db)
    assert str(e.value) == text
