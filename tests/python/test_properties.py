import struct
import threading

import pytest

from _zentoq import Database, OpenOptions, PropValue
from graph_stage import VALUES, db, staged  # noqa: F401  (fixtures)

KINDS = [kind for kind, _, _ in VALUES]
KEY = {kind: key for key, kind in enumerate(KINDS, start=1)}  # key id per value kind


def build_props(db):
    db.begin()
    n = db.create_node("n")
    other = db.create_node("other")
    db.add_edge(n, 1, other)
    for kind, value, _ in VALUES:
        db.set_node_prop(n, KEY[kind], value)
        db.set_edge_prop(n, 1, other, KEY[kind], value)
    db.set_node_prop(n, 20, PropValue.int(1))
    db.delete_node_prop(n, 20)  # set, then deleted
    db.delete_node_prop(n, 21)  # never set
    db.set_node_prop(n, 22, PropValue.int(1))
    db.set_node_prop(n, 22, PropValue.int(2))  # the later write wins
    db.set_node_prop(9999, 1, PropValue.string("no node"))  # a node never created
    db.set_edge_prop(n, 2, other, 1, PropValue.int(1))  # a triple that is no edge
    db.set_node_prop(other, 2, PropValue.null())
    bare = db.create_node("bare")
    db.commit()
    db.begin()
    doomed = db.create_node("doomed")
    db.set_node_prop(doomed, 1, PropValue.int(1))
    db.commit()
    db.begin()
    db.delete_node(doomed)
    db.set_edge_prop(n, 1, other, 30, PropValue.int(30))
    db.delete_edge_prop(n, 1, other, KEY["int"])
    db.commit()
    return {"n": n, "other": other, "doomed": doomed, "bare": bare}


def node_prop(kind):
    check = dict((k, c) for k, _, c in VALUES)[kind]
    return (f"node {kind}", lambda d, i: check(d.get_node_prop(i["n"], KEY[kind])), True)


def as_dict(props):
    return {p.key_id: p.value for p in props}


PROP_READS = [node_prop(kind) for kind in KINDS] + [
    ("edge round trip", lambda d, i: all(check(d.get_edge_prop(i["n"], 1, i["other"], KEY[kind]))
                                         for kind, _, check in VALUES if kind != "int"), True),
    ("deleted edge property", lambda d, i: d.get_edge_prop(i["n"], 1, i["other"], KEY["int"]), None),
    ("deleted property", lambda d, i: d.get_node_prop(i["n"], 20), None),
    ("never set", lambda d, i: d.get_node_prop(i["n"], 21), None),
    ("last write wins", lambda d, i: d.get_node_prop(i["n"], 22).int_value, 2),
    ("property of a node never created", lambda d, i: d.get_node_prop(9999, 1).string_value, "no node"),
    ("property of a triple that is no edge", lambda d, i: d.get_edge_prop(i["n"], 2, i["other"], 1), None),
    ("property of a deleted node", lambda d, i: d.get_node_prop(i["doomed"], 1), None),
    ("properties of a deleted node", lambda d, i: d.get_node_props(i["doomed"]), None),
    ("properties of a node without any", lambda d, i: d.get_node_props(i["bare"]), []),
    ("node property list", lambda d, i: sorted(as_dict(d.get_node_props(i["n"]))), sorted([*KEY.values(), 22])),
    ("edge property list", lambda d, i: sorted(as_dict(d.get_edge_props(i["n"], 1, i["other"]))),
     sorted([KEY[k] for k in KINDS if k != "int"] + [30])),
    ("edge property list of no edge", lambda d, i: d.get_edge_props(i["n"], 2, i["other"]), None),
    ("a stored null is a value", lambda d, i: d.get_node_prop(i["other"], 2).prop_type, "null"),
]


@pytest.mark.parametrize("name,read,expected", PROP_READS, ids=[r[0] for r in PROP_READS])
def test_property_reads(staged, request, name, read, expected):
    if staged.mode == "checkpointed+reopened" and name == "property of a node never created":
        request.applymarker(pytest.mark.xfail(
            strict=True, reason="decision pending: the snapshot image holds properties only of nodes that exist, "
                                "so a checkpoint drops properties set on an id that names no node"))
    db, ids = staged(build_props)
    assert read(db, ids) == expected


# getter -> the one kind it answers for (a stored null answers None everywhere).
TYPED = {
    "get_node_prop_string": ("string", "naïve ✓"),
    "get_node_prop_int": ("int", -(2**63)),
    "get_node_prop_float": ("float", 2.5),
    "get_node_prop_bool": ("bool", True),
}


@pytest.mark.parametrize("getter", TYPED)
def test_typed_getters_answer_only_for_their_kind(staged, getter):
    db, ids = staged(build_props)
    got = {kind: getattr(db, getter)(ids["n"], KEY[kind]) for kind in KINDS}
    kind, value = TYPED[getter]
    assert got == {k: (value if k == kind else None) for k in KINDS}
    assert type(got[kind]) is type(value)
    assert getattr(db, getter)(ids["n"], 21) is None


def test_an_int_is_not_a_float(db):
    db.begin()
    db.set_node_prop(1, 1, PropValue.int(5))
    assert db.get_node_prop_float(1, 1) is None
    assert db.get_node_prop_int(1, 1) == 5


def test_writes_are_read_back_in_the_transaction_and_private_until_commit(db):
    db.begin()
    n = db.create_node("n")
    db.commit()
    db.begin()
    db.set_node_prop(n, 1, PropValue.int(5))
    db.set_edge_prop(n, 0, n, 1, PropValue.int(6))
    seen = {}

    def other():
        seen["node"] = db.get_node_prop(n, 1)
        seen["edge"] = db.get_edge_prop(n, 0, n, 1)
        seen["props"] = db.get_node_props(n)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen == {"node": None, "edge": None, "props": []}
    assert db.get_node_prop(n, 1).int_value == 5
    # A property of a triple that is no edge yet: visible to the writer only.
    assert db.get_edge_prop(n, 0, n, 1).int_value == 6
    db.commit()
    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen["node"].int_value == 5 and seen["edge"] is None
    db.begin()
    db.add_edge(n, 0, n)
    db.commit()
    assert db.get_edge_prop(n, 0, n, 1).int_value == 6


def test_a_node_created_in_the_transaction_has_only_its_own_properties(db):
    db.begin()
    n = db.create_node()
    db.set_node_prop(n, 1, PropValue.bool(False))
    assert db.get_node_prop(n, 2) is None
    assert [(p.key_id, p.value.bool_value) for p in db.get_node_props(n)] == [(1, False)]
    db.delete_node(n)
    assert db.get_node_prop(n, 1) is None and db.get_node_props(n) is None
    db.commit()


@pytest.mark.parametrize("mvcc", [False, True])
def test_a_created_node_has_none_of_the_properties_its_id_had_before(tmp_path, mvcc):
    db = Database(str(tmp_path / "early"), OpenOptions(mvcc=mvcc))
    db.begin()
    probe = db.create_node()
    db.commit()
    n = probe + 1  # the id the next node gets
    db.begin()
    db.set_node_prop(n, 1, PropValue.int(1))  # on an id no node has yet
    db.commit()
    db.begin()
    assert db.create_node("n") == n
    db.set_node_prop(n, 2, PropValue.int(2))
    inside = [(p.key_id, p.value.int_value) for p in db.get_node_props(n)]
    db.commit()
    assert inside == [(2, 2)] == [(p.key_id, p.value.int_value) for p in db.get_node_props(n)]
    assert db.get_node_prop(n, 1) is None
    db.close()


def test_deletions_hide_snapshot_values(tmp_path):
    path = str(tmp_path / "snap")
    db = Database(path)
    db.begin()
    a, b = db.create_node("a"), db.create_node("b")
    db.add_edge(a, 1, b)
    for key in (1, 2):
        db.set_node_prop(a, key, PropValue.int(key))
        db.set_node_prop(b, key, PropValue.int(key))
        db.set_edge_prop(a, 1, b, key, PropValue.int(key))
    db.commit()
    db.checkpoint()
    db.begin()
    db.delete_node_prop(a, 1)
    db.delete_edge_prop(a, 1, b, 1)
    db.delete_node(b)

    def check(d):
        assert d.get_node_prop(a, 1) is None and d.get_node_prop(a, 2).int_value == 2
        assert d.get_edge_prop(a, 1, b, 1) is None
        assert d.get_node_prop(b, 2) is None and d.get_edge_prop(a, 1, b, 2) is None
        assert [(p.key_id, p.value.int_value) for p in d.get_node_props(a)] == [(2, 2)]

    check(db)
    db.commit()
    check(db)
    db.close()
    for checkpoint in (False, True):
        db = Database(path)
        check(db)
        if checkpoint:
            db.checkpoint()
        db.close()
    db = Database(path)
    check(db)
    db.close()


def test_under_mvcc_a_node_deleted_for_the_reader_has_no_properties(tmp_path):
    db = Database(str(tmp_path / "mvcc"), OpenOptions(mvcc=True))
    db.begin()
    n = db.create_node("n")
    db.set_node_prop(n, 1, PropValue.int(1))
    db.add_edge(n, 1, n)
    db.set_edge_prop(n, 1, n, 1, PropValue.int(1))
    db.commit()
    began, release = threading.Event(), threading.Event()
    seen = {}

    def old_reader():
        db.begin(read_only=True)
        began.set()
        release.wait()
        seen["node"] = db.get_node_prop_int(n, 1)
        seen["edge"] = db.get_edge_prop(n, 1, n, 1).int_value
        db.rollback()

    t = threading.Thread(target=old_reader)
    t.start()
    began.wait()
    # Versions kept for the old reader, then the node goes.
    db.begin()
    db.set_node_prop(n, 1, PropValue.int(2))
    db.set_edge_prop(n, 1, n, 1, PropValue.int(2))
    db.commit()
    db.begin()
    db.delete_node(n)
    db.commit()
    for inside in (False, True):
        if inside:
            db.begin()
        assert db.get_node_prop(n, 1) is None and db.get_node_prop_int(n, 1) is None
        assert db.get_edge_prop(n, 1, n, 1) is None
        assert db.get_node_props(n) is None and db.get_edge_props(n, 1, n) is None
    db.rollback()
    release.set()
    t.join()
    assert seen == {"node": 1, "edge": 1}
    db.close()


def float_bits(value):
    v = value.value()
    return [struct.pack("<d", v)] if isinstance(v, float) else [struct.pack("<f", x) for x in v]


# A value equal to the old one but of other bits (-0.0 and 0.0) is still a change: a
# reader whose snapshot began before it keeps the bits it saw.
@pytest.mark.parametrize("old,new", [
    (PropValue.float(0.0), PropValue.float(-0.0)),
    (PropValue.float(-0.0), PropValue.float(0.0)),
    (PropValue.vector([0.0, 1.0]), PropValue.vector([-0.0, 1.0])),
], ids=["float -0.0", "float 0.0", "vector -0.0"])
def test_under_mvcc_a_sign_of_zero_committed_later_stays_unseen(tmp_path, old, new):
    db = Database(str(tmp_path / "mvcc"), OpenOptions(mvcc=True))
    db.begin()
    n = db.create_node("n")
    db.add_edge(n, 1, n)
    db.set_node_prop(n, 1, old)
    db.set_edge_prop(n, 1, n, 1, old)
    db.commit()
    db.begin(read_only=True)

    def writer():
        db.begin()
        db.set_node_prop(n, 1, new)
        db.set_edge_prop(n, 1, n, 1, new)
        db.commit()

    t = threading.Thread(target=writer)
    t.start()
    t.join()
    assert float_bits(db.get_node_prop(n, 1)) == float_bits(old)
    assert float_bits(db.get_edge_prop(n, 1, n, 1)) == float_bits(old)
    db.rollback()
    assert float_bits(db.get_node_prop(n, 1)) == float_bits(new)
    assert float_bits(db.get_edge_prop(n, 1, n, 1)) == float_bits(new)
    db.close()


# An empty vector is a value like any other: it survives checkpoints and reopens, also
# when no other vector property gives the image any floats.
@pytest.mark.parametrize("other", [None, [1.5, -2.0]], ids=["alone", "beside a vector"])
@pytest.mark.parametrize("target", ["node", "edge"])
def test_an_empty_vector_survives_checkpoints_and_reopens(tmp_path, target, other):
    path = str(tmp_path / "empty_vectors")
    db = Database(path)
    db.begin()
    a, b = db.create_node(), db.create_node()
    db.add_edge(a, 1, b)
    if target == "node":
        db.set_node_prop(a, 4, PropValue.vector([]))
    else:
        db.set_edge_prop(a, 1, b, 4, PropValue.vector([]))
    if other is not None:
        db.set_node_prop(b, 5, PropValue.vector(other))
    db.commit()

    def read(d):
        return d.get_node_prop(a, 4) if target == "node" else d.get_edge_prop(a, 1, b, 4)

    def check(d, stage):
        got = read(d)
        assert got is not None, stage
        assert (got.prop_type, got.vector_value) == ("vector", []), stage
        if other is not None:
            assert d.get_node_prop(b, 5).vector_value == other, stage

    check(db, "committed")
    db.checkpoint()
    check(db, "checkpoint")
    db.close()
    db = Database(path)
    check(db, "reopen")
    db.checkpoint()
    db.close()
    db = Database(path)
    check(db, "second checkpoint and reopen")
    db.close()
