"""Batch writes: one WAL record per batch, the same graph as the single writes, errors
raised before anything is written, and batch_create_nodes in its own bulk transaction."""
import os
import struct
import subprocess
import sys

import re
import pytest

from _zentoq import Database, OpenOptions, PropValue
from graph_stage import db, staged  # noqa: F401  (fixtures)
import wal_frames as wal
from write_checks import in_thread, props_dict

MASK = 2**64 - 1


def u32(n):
    return struct.pack("<I", n)


def u64(n):
    return struct.pack("<Q", n & MASK)


def edge(src, etype, dst):
    return u64(src) + u32(etype) + u64(dst)


def data_frames(path):
    return [(t, p) for t, _, p in wal.frames(path) if t not in (wal.BEGIN, wal.COMMIT)]


def props_of(d, *edge_or_node):
    props = d.get_edge_props(*edge_or_node) if len(edge_or_node) == 3 else d.get_node_props(*edge_or_node)
    return props_dict(props)


def build_batches(d):
    d.begin()
    ids = d.create_nodes_batch(["a", None, "b", ""])
    d.add_edges_batch([(ids[0], 1, ids[1]), (ids[0], 1, ids[1]), (ids[2], 2, ids[0])])
    d.add_edges_with_props_batch([
        (ids[1], 3, ids[2], [(1, PropValue.int(1)), (2, PropValue.string("s")), (1, PropValue.int(2))]),
        (ids[3], 4, ids[0], []),
    ])
    d.commit()
    return ids


def test_batches_build_the_graph(staged):
    d, ids = staged(build_batches)
    assert ids == list(range(ids[0], ids[0] + 4))
    assert [d.get_node_key(i) for i in ids] == ["a", None, "b", None]
    assert (d.get_node_by_key("a"), d.get_node_by_key("b")) == (ids[0], ids[2])
    # The repeated edge is one edge; properties are applied in order after their edge.
    assert d.count_edges() == 4
    assert [(e.etype, e.node_id) for e in d.get_out_edges(ids[0])] == [(1, ids[1])]
    assert props_of(d, ids[1], 3, ids[2]) == {1: 2, 2: "s"}
    assert props_of(d, ids[3], 4, ids[0]) == {}


def test_empty_batches_need_no_transaction_and_write_nothing(db):
    before = open(db.path, "rb").read()
    assert db.create_nodes_batch([]) == []
    assert db.add_edges_batch([]) is None
    assert db.add_edges_with_props_batch(()) is None
    assert open(db.path, "rb").read() == before
    db.begin()
    db.create_nodes_batch([])
    db.add_edges_batch([])
    db.add_edges_with_props_batch([])
    db.commit()
    assert data_frames(db.path) == []


def test_one_record_per_batch_byte_for_byte(db):
    db.begin()
    ids = db.create_nodes_batch(["ab", None, ""])
    db.add_edges_batch([(ids[0], 7, ids[1]), (ids[0], 7, ids[1]), (-1, 2**32 - 1, 0)])
    db.add_edges_with_props_batch([
        (1, 2, 3, [(9, PropValue.null()), (8, PropValue.bool(True)), (7, PropValue.float(1.5)),
                   (6, PropValue.string("é")), (5, PropValue.vector([1.0, -2.0])), (4, PropValue.int(-2))]),
        (4, 5, 6, []),
    ])
    db.commit()
    value_bytes = (u32(9) + b"\x00" + u32(8) + b"\x01\x01" + u32(7) + b"\x03" + struct.pack("<d", 1.5)
                   + u32(6) + b"\x04" + u32(2) + "é".encode() + u32(5) + b"\x05" + u32(2) + struct.pack("<ff", 1, -2)
                   + u32(4) + b"\x02" + struct.pack("<q", -2))
    assert data_frames(db.path) == [
        (wal.CREATE_NODES_BATCH,
         u32(3) + u64(ids[0]) + u32(2) + b"ab" + u64(ids[1]) + u32(0) + u64(ids[2]) + u32(0)),
        (wal.ADD_EDGES_BATCH, u32(3) + edge(ids[0], 7, ids[1]) * 2 + edge(-1, 2**32 - 1, 0)),
        (wal.ADD_EDGES_PROPS_BATCH, u32(2) + edge(1, 2, 3) + u32(6) + value_bytes + edge(4, 5, 6) + u32(0)),
    ]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Int(int):
    pass


# Every form of integer the batches take is read as its exact value, small or large,
# plain int or not.
@pytest.mark.parametrize("given,logged", [
    ((1, 2, 3), (1, 2, 3)),
    ((2**30 - 1, 2**30, 2**31), (2**30 - 1, 2**30, 2**31)),
    ((-1, 2**32 - 1, -(2**63)), (-1, 2**32 - 1, -(2**63))),
    ((2**63 - 1, True, Int(5)), (2**63 - 1, 1, 5)),
    ((Index(7), Index(2**32 - 1), Int(-(2**40))), (7, 2**32 - 1, -(2**40))),
    ((-(2**30), 0, -5), (-(2**30), 0, -5)),
])
def test_edge_integers_are_read_exactly(db, given, logged):
    db.begin()
    db.add_edges_batch([given])
    db.add_edges_with_props_batch([(*given, [(given[1], PropValue.int(given[0]))])])
    db.commit()
    assert data_frames(db.path) == [
        (wal.ADD_EDGES_BATCH, u32(1) + edge(*logged)),
        (wal.ADD_EDGES_PROPS_BATCH,
         u32(1) + edge(*logged) + u32(1) + u32(logged[1]) + b"\x02" + struct.pack("<q", logged[0])),
    ]


def test_batch_writes_are_private_until_commit(db):
    db.begin()
    ids = db.create_nodes_batch(["p", "q"])
    db.add_edges_batch([(ids[0], 1, ids[1])])
    assert db.node_exists(ids[0]) and db.edge_exists(ids[0], 1, ids[1])
    assert in_thread(lambda: (db.node_exists(ids[0]), db.get_node_by_key("p"), db.count_edges())) == (False, None, 0)
    db.commit()
    assert in_thread(lambda: (db.node_exists(ids[0]), db.get_node_by_key("p"), db.count_edges())) == (True, ids[0], 1)


# (action, a small call, a call whose one record cannot fit a 64 KiB WAL)
BATCHES = [
    ("create nodes", lambda d: d.create_nodes_batch(["k", None]), lambda d: d.create_nodes_batch(["x" * 70_000])),
    ("add edges", lambda d: d.add_edges_batch([(1, 2, 3)]),
     lambda d: d.add_edges_batch([(i, 1, i + 1) for i in range(4000)])),
    ("add edges", lambda d: d.add_edges_with_props_batch([(1, 2, 3, [(1, PropValue.int(1))])]),
     lambda d: d.add_edges_with_props_batch([(1, 2, 3, [(1, PropValue.string("x" * 70_000))])])),
]


@pytest.mark.parametrize("action,call,too_big", BATCHES)
def test_batch_failures_leave_the_transaction_unchanged(tmp_path, action, call, too_big):
    path = str(tmp_path / "small")
    d = Database(path, OpenOptions(wal_size=64 * 1024))
    cases = [(None, "No active transaction", call), (True, "Database is read-only", call),
             (False, re.compile(r"Transaction needs at least \d+ bytes of WAL but the WAL region holds 49152: split the transaction, or copy the database into a new file created with wal_size at least \d+ \(an existing file keeps the wal_size it was created with\)"), too_big)]
    for read_only, text, attempt in cases:
        if read_only is not None:
            d.begin(read_only=read_only)
        mine = d.create_node("mine") if read_only is False else None
        with pytest.raises(RuntimeError) as e:
            attempt(d)
        if isinstance(text, re.Pattern):  # the transaction alone outgrew the WAL region
            assert str(e.value).startswith(f"Failed to {action}: ") and text.fullmatch(str(e.value).split(": ", 1)[1])
        else:
            assert str(e.value) == f"Failed to {action}: {text}"
        if read_only is not None:
            assert d.list_nodes() == ([mine] if mine is not None else [])
            assert d.count_edges() == 0
            d.commit()
    d.close()
    d = Database(path, OpenOptions(wal_size=64 * 1024))
    assert (d.list_nodes(), d.count_edges(), d.get_node_by_key("mine")) == ([mine], 0, mine)
    # The refused record used no WAL room: a normal batch fits afterwards.
    d.begin()
    call(d)
    d.commit()
    d.close()


def ok_nodes():
    return ["a"]


@pytest.mark.parametrize("call,exc,text", [
    (lambda d: d.create_nodes_batch("ab"), TypeError, "argument 'keys': Can't extract `str` to `Vec`"),
    (lambda d: d.create_nodes_batch(5), TypeError, "argument 'keys': 'int' object cannot be converted to 'Sequence'"),
    (lambda d: d.create_nodes_batch(["a", 1]), TypeError,
     "argument 'keys': 'int' object cannot be converted to 'PyString'"),
    (lambda d: d.add_edges_batch([(1, 2, 3), (1, 2)]), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    (lambda d: d.add_edges_batch([(1, 2, 3), [1, 2, 3]]), TypeError,
     "argument 'edges': 'list' object cannot be converted to 'PyTuple'"),
    (lambda d: d.add_edges_batch("e"), TypeError, "argument 'edges': Can't extract `str` to `Vec`"),
    (lambda d: d.add_edges_batch([(1, 2, 3), (1, -1, 2)]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda d: d.add_edges_batch([(1, 2, 3), (1, 2**32, 2)]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda d: d.add_edges_batch([(1, 2, 3), ("1", 2, 3)]), TypeError,
     "argument 'edges': 'str' object cannot be interpreted as an integer"),
    (lambda d: d.add_edges_with_props_batch([(1, 2, 3, [(1, PropValue.int(1)), (2, None)])]), TypeError,
     "argument 'edges': 'NoneType' object cannot be converted to 'PropValue'"),
    (lambda d: d.add_edges_with_props_batch([(1, 2, 3, [])] + [(1, 2, 3)]), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (lambda d: d.add_edges_with_props_batch([(1, 2, 3, "p")]), TypeError,
     "argument 'edges': Can't extract `str` to `Vec`"),
    (lambda d: d.add_edges_with_props_batch([(1, 2, 3, [(-1, PropValue.int(1))])]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda d: d.batch_create_nodes([("a", []), (None, [])]), TypeError,
     "argument 'input_nodes': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda d: d.batch_create_nodes([("a", [(1, None)])]), TypeError,
     "argument 'input_nodes': 'NoneType' object cannot be converted to 'PropValue'"),
    (lambda d: d.batch_create_nodes([("a",)]), ValueError, "expected tuple of length 2, but got tuple of length 1"),
])
def test_conversion_errors_come_before_any_write(db, call, exc, text):
    db.begin()
    with pytest.raises(exc) as e:
        call(db)
    assert str(e.value) == text
    assert (db.list_nodes(), db.count_edges()) == ([], 0)
    db.commit()
    assert data_frames(db.path) == []


def build_bulk(d):
    ids = d.batch_create_nodes([
        ("a", [(1, PropValue.int(1)), (2, PropValue.string("x")), (1, PropValue.int(3))]),
        ("b", []),
        ("", [(2, PropValue.bool(False))]),
    ])
    assert not d.has_transaction()
    return ids


def test_batch_create_nodes(staged):
    d, ids = staged(build_bulk)
    assert ids == list(range(ids[0], ids[0] + 3))
    seen = lambda: ([d.get_node_key(i) for i in ids], [props_of(d, i) for i in ids], d.get_node_by_key("b"))  # noqa: E731
    expected = (["a", "b", None], [{1: 3, 2: "x"}, {}, {2: False}], ids[1])
    assert seen() == expected
    assert in_thread(seen) == expected


def test_batch_create_nodes_sets_large_inputs_in_order(tmp_path):
    """Enough properties that they are converted and applied in several parts, one node's
    list alone longer than a part: every one logged and set in input order."""
    db = Database(str(tmp_path / "large"), OpenOptions(wal_size=16 << 20))
    counts = [3, 0, 50_000, 1] + [2] * 30_000 + [0, 5]
    nodes = [(f"k{n}", [(j % 7 + 1, PropValue.int(n * 100_000 + j)) for j in range(c)]) for n, c in enumerate(counts)]
    ids = db.batch_create_nodes(nodes)
    logged = [struct.unpack_from("<QI", p) + struct.unpack_from("<q", p, len(p) - 8)
              for _, p in wal.of_type(db.path, wal.SET_NODE_PROP)]
    assert logged == [(i, k, v.value()) for i, (_, props) in zip(ids, nodes) for k, v in props]
    assert [props_of(db, i) for i in ids] == [{k: v.value() for k, v in props} for _, props in nodes]
    db.close()


def test_batch_create_nodes_is_one_bulk_commit(db):
    assert db.batch_create_nodes([]) == []
    db.batch_create_nodes([("a", [(1, PropValue.int(1))]), ("b", [(1, PropValue.int(2))])])
    types = [t for t, _, _ in wal.frames(db.path)]
    assert types == [wal.BEGIN, wal.COMMIT, wal.BEGIN, wal.CREATE_NODES_BATCH, wal.SET_NODE_PROP, wal.SET_NODE_PROP,
                     wal.COMMIT]
    assert len({tx for _, tx, _ in wal.frames(db.path)[2:]}) == 1


@pytest.mark.parametrize("options,text", [
    ({"read_only": True}, "Failed to begin bulk: Database is read-only"),
    ({"mvcc": True}, "Failed to begin bulk: Internal error: bulk load requires MVCC disabled"),
])
def test_batch_create_nodes_refused_at_begin(tmp_path, options, text):
    path = str(tmp_path / "r")
    Database(path).close()
    d = Database(path, OpenOptions(**options))
    with pytest.raises(RuntimeError) as e:
        d.batch_create_nodes([("a", [])])
    assert str(e.value) == text
    assert d.list_nodes() == [] and not d.has_transaction()
    d.close()


def test_batch_create_nodes_inside_a_transaction_is_refused(db):
    db.begin()
    mine = db.create_node("mine")
    with pytest.raises(RuntimeError) as e:
        db.batch_create_nodes([("a", [])])
    assert str(e.value) == "Failed to begin bulk: Transaction already in progress"
    assert db.has_transaction() and db.list_nodes() == [mine]
    db.commit()
    assert db.get_node_by_key("mine") == mine and db.get_node_by_key("a") is None


def test_batch_create_nodes_failures_after_begin_leave_nothing(tmp_path):
    d = Database(str(tmp_path / "small"), OpenOptions(wal_size=64 * 1024))
    # The bulk records reach the WAL at commit, which finds no room: the bare text, which
    # says the batch alone outgrows the region.
    with pytest.raises(RuntimeError) as e:
        d.batch_create_nodes([(f"k{i}", [(1, PropValue.string("v" * 500))]) for i in range(200)])
    assert str(e.value) == ("Transaction needs 111968 bytes of WAL but the WAL region holds 49152: split the "
                            "transaction, or copy the database into a new file created with wal_size at least 151552 "
                            "(an existing file keeps the wal_size it was created with)")
    assert (d.has_transaction(), d.list_nodes(), d.get_node_by_key("k0")) == (False, [], None)
    # A failure inside the transaction rolls it back.
    d.begin()
    d.upsert_node_by_id(-1, [])
    d.commit()
    with pytest.raises(RuntimeError) as e:
        d.batch_create_nodes([("a", [])])
    assert str(e.value) == "Internal error: node ids exhausted"
    assert (d.has_transaction(), d.list_nodes()) == (False, [-1])
    d.close()


def build_bulk_edges(d):
    """Edge batches in bulk transactions interleaved with single writes and reads: each
    write lands in order, and the transaction reads its own batches."""
    d.batch_create_nodes([(k, []) for k in "abcd"])  # the engine's delta is not empty below
    a, b, c, x = (d.get_node_by_key(k) for k in "abcd")
    d.begin_bulk()
    d.add_edges_batch([(a, 9, x)])
    d.rollback()
    d.begin_bulk()
    d.add_edges_batch([(a, 1, b), (b, 1, c), (c, 1, a), (x, 1, a)])
    assert (d.edge_exists(b, 1, c), d.count_edges()) == (True, 4)
    d.delete_edge(b, 1, c)  # after its batch: gone
    d.add_edges_batch([(a, 2, c)])
    d.delete_edge(c, 1, a)
    d.add_edges_batch([(c, 1, a)])  # deleted, then added again by a batch: present
    d.add_edges_batch([(a, 3, x)])
    d.delete_node(x)  # takes its edges with it
    d.add_edges_batch([(b, 4, b)])
    d.commit()
    return a, b, c, x


def test_bulk_edge_batches_keep_their_order(staged):
    d, (a, b, c, x) = staged(build_bulk_edges)
    edges = sorted((e.src, e.etype, e.dst) for e in d.list_edges())
    assert edges == sorted([(a, 1, b), (a, 2, c), (c, 1, a), (b, 4, b)])
    assert not d.node_exists(x) and not d.edge_exists(a, 9, x)


@pytest.mark.parametrize("name,signature,doc", [
    ("batch_create_nodes", "($self, input_nodes)", None),
    ("create_nodes_batch", "($self, keys)", "Create multiple nodes in a single WAL record (fast path)"),
    ("add_edges_batch", "($self, edges)", "Add multiple edges in a single WAL record (fast path)"),
    ("add_edges_with_props_batch", "($self, edges)", "Add multiple edges with props in a single WAL record (fast path)"),
    ("upsert_node", "($self, key, props)", None),
    ("upsert_node_by_id", "($self, node_id, props)", None),
])
def test_signatures(name, signature, doc):
    method = getattr(Database, name)
    assert (method.__text_signature__, method.__doc__) == (signature, doc)


def test_table_order():
    names = [n for n in Database.__dict__ if not n.startswith("_")]
    at = names.index("count_nodes_with_prefix")
    assert names[at + 1:at + 8] == ["batch_create_nodes", "create_nodes_batch", "add_edges_batch",
                                    "add_edges_with_props_batch", "upsert_node", "upsert_node_by_id", "add_edge"]
    at = names.index("get_node_prop_bool")
    assert names[at + 1:at + 16] == [
        "get_or_create_label", "get_label_id", "get_label_name", "get_or_create_etype", "get_etype_id",
        "get_etype_name", "get_or_create_propkey", "get_propkey_id", "get_propkey_name", "define_label",
        "add_node_label", "add_node_label_by_name", "remove_node_label", "node_has_label", "get_node_labels"]
    for n in names[at + 1:at + 16]:
        assert getattr(Database, n).__doc__ is None


# A fresh interpreter loads small bulk transactions and reports its resident size after
# the tenth commit and after the last (or once it has grown past the bound, so that a
# regression does not take the machine's memory).
BULK_MEMORY_SCRIPT = """
import sys
import _zentoq as z

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20

db = z.open_database(sys.argv[1], z.OpenOptions(wal_size=64 << 20, auto_checkpoint=False))
commits, kind = int(sys.argv[2]), sys.argv[3]
at_ten = 0.0
for t in range(commits):
    if kind == "batch_create_nodes":
        db.batch_create_nodes([(f"k{t}_{i}", [(1, z.PropValue.int(i))]) for i in range(20)])
    else:
        db.begin_bulk()
        ids = db.create_nodes_batch([f"k{t}_{i}" for i in range(20)])
        db.add_edges_batch([(ids[i], 1, ids[i + 1]) for i in range(10)])
        db.commit()
    if t + 1 == 10:
        at_ten = rss_mib()
    if t + 1 > 10 and rss_mib() - at_ten > 64:
        break
print(at_ten, rss_mib(), t + 1, db.count_nodes())
db.close()
"""


@pytest.mark.parametrize("kind", ["edge_batches", "batch_create_nodes"])
def test_small_bulk_commits_hold_memory_in_proportion(tmp_path, kind):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", BULK_MEMORY_SCRIPT, str(tmp_path / "bulk.zentoq"), "1000", kind],
                       env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    at_ten, at_end, commits, nodes = r.stdout.split()
    grown = float(at_end) - float(at_ten)
    # The delta then holds 20,000 keyed nodes (and 10,000 edges): about 6 MiB.
    assert grown < 12, f"{grown:.1f} MiB more after {commits} commits than after 10"
    assert (int(commits), int(nodes)) == (1000, 20000)
