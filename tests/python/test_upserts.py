"""Node upserts: by key and by id, property changes applied in order, the node-id
counter raised by a given id, exhausted ids, and a node deleted and made again under its
id in one transaction."""
import re
import pytest

from _zentoq import Database, OpenOptions, PropValue
from graph_stage import db, staged  # noqa: F401  (fixtures)
import wal_frames as wal
from write_checks import in_thread, props_dict

I = PropValue.int


def props_of(d, n):
    return props_dict(d.get_node_props(n))


def build_upserts(d):
    d.begin()
    old = d.create_node("old")
    d.set_node_prop(old, 1, I(9))
    d.set_node_prop(old, 2, I(9))
    d.add_node_label(old, 4)
    d.commit()
    d.checkpoint()  # `old` lies in the snapshot below the re-creation
    d.begin()
    a = d.upsert_node("a", [(1, I(1)), (2, PropValue.string("x")), (1, None), (3, I(1)), (3, I(2))])
    assert d.upsert_node("a", [(4, PropValue.bool(True))]) == a
    big = d.upsert_node_by_id(1000, [(1, I(5))])
    after_big = d.create_node()
    low = d.upsert_node_by_id(500, [])
    after_low = d.create_node()
    d.delete_node(old)
    assert d.upsert_node_by_id(old, [(2, I(3))]) == old
    assert (d.node_exists(old), props_of(d, old), d.get_node_labels(old), d.get_node_key(old)) == (True, {2: 3}, [], None)
    d.commit()
    return a, big, after_big, low, after_low, old


def test_upserts(staged):
    d, (a, big, after_big, low, after_low, old) = staged(build_upserts)
    assert props_of(d, a) == {2: "x", 3: 2, 4: True}
    assert d.get_node_by_key("a") == a
    assert (big, after_big, low, after_low) == (1000, 1001, 500, 1002)
    assert props_of(d, big) == {1: 5} and d.node_exists(low)
    # Deleted and made again under its id: only what the re-creation gave it.
    assert (d.node_exists(old), props_of(d, old), d.get_node_labels(old), d.node_has_label(old, 4)) == (
        True, {2: 3}, [], False)
    assert (d.get_node_key(old), d.get_node_by_key("old")) == (None, None)
    d.begin()
    assert d.create_node() == 1003


def test_found_node_without_props_needs_no_transaction(db):
    db.begin()
    a = db.create_node("a")
    db.commit()
    assert db.upsert_node("a", []) == a
    assert db.upsert_node_by_id(a, ()) == a
    assert not db.has_transaction()


def test_upserts_are_private_until_commit(db):
    db.begin()
    a = db.upsert_node("a", [(1, I(1))])
    n = db.upsert_node_by_id(77, [(1, I(2))])
    assert (db.get_node_by_key("a"), props_of(db, n)) == (a, {1: 2})
    seen = lambda: (db.get_node_by_key("a"), db.node_exists(77), db.get_node_prop(a, 1))  # noqa: E731
    assert in_thread(seen) == (None, False, None)
    db.commit()
    assert in_thread(seen)[:2] == (a, True)


@pytest.mark.parametrize("call,text", [
    (lambda d: d.upsert_node("new", [(1, I(1))]), "Failed to create node: No active transaction"),
    (lambda d: d.upsert_node_by_id(99, []), "Failed to create node: No active transaction"),
    (lambda d: d.upsert_node("a", [(1, I(1))]), "Failed to set prop: No active transaction"),
    (lambda d: d.upsert_node("a", [(1, None), (1, I(1))]), "Failed to delete prop: No active transaction"),
    (lambda d: d.upsert_node_by_id(1, [(2, I(1))]), "Failed to set prop: No active transaction"),
])
def test_failure_templates(db, call, text):
    db.begin()
    assert db.create_node("a") == 1
    db.commit()
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == text
    db.begin(read_only=True)
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == text.replace("No active transaction", "Database is read-only")
    db.rollback()


def test_earlier_writes_of_a_failed_upsert_stay_pending(tmp_path):
    from _zentoq import OpenOptions
    d = Database(str(tmp_path / "small"), OpenOptions(wal_size=64 * 1024))
    d.begin()
    with pytest.raises(RuntimeError) as e:
        d.upsert_node("k", [(1, I(1)), (2, PropValue.string("x" * 70_000))])
    assert re.fullmatch(r"Failed to set prop: Transaction needs at least \d+ bytes of WAL but the WAL region holds 49152: split the transaction, or copy the database into a new file created with wal_size at least \d+ \(an existing file keeps the wal_size it was created with\)", str(e.value))
    n = d.get_node_by_key("k")
    assert props_of(d, n) == {1: 1}
    d.commit()
    assert props_of(d, n) == {1: 1}
    d.close()


@pytest.mark.parametrize("call,exc,text", [
    (lambda d: d.upsert_node("k", "ab"), TypeError, "argument 'props': Can't extract `str` to `Vec`"),
    (lambda d: d.upsert_node("k", [(1, I(1)), [2, I(1)]]), TypeError,
     "argument 'props': 'list' object cannot be converted to 'PyTuple'"),
    (lambda d: d.upsert_node("k", [(1, I(1), 3)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (lambda d: d.upsert_node("k", [(1, I(1)), (4294967296, I(1))]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda d: d.upsert_node_by_id(5, [(-1, None)]), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: d.upsert_node_by_id(5, [(1, I(1)), (2, 5)]), TypeError,
     "argument 'props': 'int' object cannot be converted to 'PropValue'"),
    (lambda d: d.upsert_node_by_id("5", []), TypeError,
     "argument 'node_id': 'str' object cannot be interpreted as an integer"),
    (lambda d: d.upsert_node(5, []), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
])
def test_conversion_errors_come_before_any_write(db, call, exc, text):
    db.begin()
    with pytest.raises(exc) as e:
        call(db)
    assert str(e.value) == text
    assert db.list_nodes() == []
    db.commit()
    assert [t for t, _, _ in wal.frames(db.path)] == [wal.BEGIN, wal.COMMIT]


EXHAUSTED = "Internal error: node ids exhausted"


@pytest.mark.parametrize("call,text", [
    (lambda d: d.create_node(), f"Failed to create node: {EXHAUSTED}"),
    (lambda d: d.create_node("k"), f"Failed to create node: {EXHAUSTED}"),
    (lambda d: d.upsert_node("k", []), f"Failed to create node: {EXHAUSTED}"),
    (lambda d: d.create_nodes_batch(["k"]), f"Failed to create nodes: {EXHAUSTED}"),
])
@pytest.mark.parametrize("reopen", [False, True])
def test_ids_are_never_handed_out_twice(tmp_path, call, text, reopen):
    path = str(tmp_path / "ids")
    d = Database(path)
    d.begin()
    assert d.upsert_node_by_id(-1, [(1, I(1))]) == -1
    d.commit()
    if reopen:
        d.close()
        d = Database(path)
    frames = wal.frames(d.path)
    d.begin()
    with pytest.raises(RuntimeError) as e:
        call(d)
    assert str(e.value) == text
    # Ids below the counter can still be given; nothing else was written.
    assert d.upsert_node_by_id(5, []) == 5
    assert sorted(d.list_nodes()) == [-1, 5]
    d.commit()
    assert wal.frames(d.path)[:len(frames)] == frames
    assert [t for t, _, _ in wal.frames(d.path)[len(frames):]] == [wal.BEGIN, wal.CREATE_NODE, wal.COMMIT]
    d.close()


@pytest.mark.parametrize("node_id,shown", [(2**32, 2**32), (-1, 2**64 - 1)])
def test_a_checkpoint_refuses_an_id_the_image_cannot_hold(tmp_path, node_id, shown):
    path = str(tmp_path / "big")
    d = Database(path)
    d.begin()
    small = d.create_node("s")
    assert d.upsert_node_by_id(node_id, [(1, I(1))]) == node_id
    d.add_edge(small, 0, node_id)
    d.commit()
    with pytest.raises(RuntimeError) as e:
        d.checkpoint()
    assert str(e.value) == (
        f"Failed to checkpoint: Internal error: snapshot cannot hold node id {shown} (the limit is 4294967295)")
    # Nothing was lost: the graph stays in the WAL, also across a reopen.
    for _ in range(2):
        assert sorted(d.list_nodes()) == sorted([small, node_id])
        assert d.get_node_prop_int(node_id, 1) == 1
        assert d.edge_exists(small, 0, node_id)
        d.close()
        d = Database(path)
    d.close()


def test_a_batch_is_refused_whole_when_too_few_ids_remain(db):
    db.begin()
    db.upsert_node_by_id(-3, [])  # the counter now stands at 2^64 - 2: one id is left
    with pytest.raises(RuntimeError) as e:
        db.create_nodes_batch(["a", "b"])
    assert str(e.value) == f"Failed to create nodes: {EXHAUSTED}"
    assert db.create_nodes_batch(["a"]) == [-2]
    with pytest.raises(RuntimeError):
        db.create_node()
    db.commit()
    assert sorted(db.list_nodes()) == [-3, -2]


# ---- ids deleted and made again: what each per-node store answers in every state ------
#
# Each node starts with an old item on two slots and lies in the snapshot; then
#   r1 is deleted, made again and given a new item on slot B in one transaction,
#   r2 is deleted in one transaction and made again with a new item on slot B in the next,
#   r3 is deleted and made again in one transaction and given nothing.
# A re-created id has exactly what was given to it after its re-creation.

def _vector_kind():
    slot = {"A": 5, "B": 6}

    def give(d, n, s, value):
        d.set_node_vector(n, slot[s], value)

    def read(d, n, s):
        v, has = d.get_node_vector(n, slot[s]), d.has_node_vector(n, slot[s])
        assert has == (v is not None), (n, s, v, has)
        return None if v is None else [round(x, 6) for x in v]

    # Unit vectors: the store's normalisation leaves them as the transaction wrote them.
    return {"A": [1.0, 0.0], "B": [0.0, 1.0]}, [0.6, 0.8], give, read


def _label_kind():
    def give(d, n, s, label):
        d.add_node_label(n, label)

    def read(d, n, s):
        want = {"A": 4, "B": 5}[s]
        held = want in d.get_node_labels(n)
        assert held == d.node_has_label(n, want)
        return want if held else None

    return {"A": 4, "B": 5}, 5, give, read


def _prop_kind():
    slot = {"A": 1, "B": 2}

    def give(d, n, s, text):
        d.set_node_prop(n, slot[s], PropValue.string(text))

    def read(d, n, s):
        one = d.get_node_prop(n, slot[s])
        assert props_of(d, n).get(slot[s]) == (None if one is None else one.value())
        return None if one is None else one.value()

    return {"A": "old-a", "B": "old-b"}, "new-b", give, read


def _edge_kind():
    # Slot A: an out-edge of type 1 to the hub; slot B: an in-edge of type 2 from it.
    def give(d, n, s, hub):
        d.add_edge(n, 1, hub) if s == "A" else d.add_edge(hub, 2, n)

    def read(d, n, s):
        edges = d.get_out_edges(n) if s == "A" else d.get_in_edges(n)
        return sorted((e.etype, e.node_id) for e in edges) or None

    return {"A": "hub", "B": "hub"}, "hub", give, read


def _key_kind():
    # Slot A: the node's key; slot B: the node its old key finds. Nothing gives a
    # made-again id a key afterwards, so no new item is given.
    def read(d, n, s):
        if s == "A":
            return d.get_node_key(n)
        return d.get_node_by_key(KEYS[n])

    return None, None, None, read


RECREATE_KINDS = {"vector": _vector_kind, "label": _label_kind, "property": _prop_kind, "edge": _edge_kind,
                  "key": _key_kind}
KEYS = {}  # node id -> the key it was created with
RECREATE_STATES = ["pending", "committed", "replayed", "checkpointed", "checkpointed+reopened",
                   "background-checkpointed+reopened"]


@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
@pytest.mark.parametrize("state", RECREATE_STATES)
@pytest.mark.parametrize("kind", list(RECREATE_KINDS))
def test_a_recreated_id_has_only_what_was_given_after_its_recreation(tmp_path, kind, state, mvcc):
    path = str(tmp_path / "recreated")
    opts = OpenOptions(mvcc=mvcc)
    old, new, give, read = RECREATE_KINDS[kind]()
    d = Database(path, opts)
    d.begin()
    hub = d.create_node("hub")
    r1, r2, r3, keep = (d.create_node(f"key-{i}") for i in range(4))
    KEYS.update({n: f"key-{i}" for i, n in enumerate((r1, r2, r3, keep))})
    as_given = (lambda v: hub if v == "hub" else v)
    if give:
        for n in (r1, r2, r3, keep):
            for s in "AB":
                give(d, n, s, as_given(old[s]))
    d.commit()
    d.checkpoint()  # the old items lie in the snapshot
    before = {s: read(d, keep, s) for s in "AB"}
    assert None not in before.values()

    d.begin()
    d.delete_node(r2)
    d.commit()
    d.begin()
    d.delete_node(r1)
    assert d.upsert_node_by_id(r1, []) == r1
    assert d.upsert_node_by_id(r2, []) == r2
    d.delete_node(r3)
    assert d.upsert_node_by_id(r3, []) == r3
    if give:
        give(d, r1, "B", as_given(new))
        give(d, r2, "B", as_given(new))
    # How a reader shows the new item.
    shown = {"vector": [0.6, 0.8], "label": 5, "property": "new-b", "edge": [(2, hub)], "key": None}[kind]

    def check(db):
        got = {(n, s): read(db, n, s) for n in (r1, r2, r3, keep) for s in "AB"}
        want = {(n, s): None for n in (r1, r2, r3) for s in "AB"}
        want[(r1, "B")] = want[(r2, "B")] = shown
        want.update({(keep, s): before[s] for s in "AB"})
        assert got == want, state
        assert all(db.node_exists(n) for n in (r1, r2, r3, keep))

    if state == "pending":
        check(d)
        d.rollback()
        d.close()
        return
    d.commit()
    if state != "committed":
        d.close()
        d = Database(path, opts)
    if "checkpointed" in state:
        d.background_checkpoint() if state.startswith("background") else d.checkpoint()
        if state.endswith("reopened"):
            d.close()
            d = Database(path, opts)
    check(d)
    d.close()
