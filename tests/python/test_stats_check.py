"""Database.stats() and Database.check() against the graphs they describe."""
import threading
import time

import pytest

from _zentoq import Database, OpenOptions, collect_metrics

COUNTERS = ["snapshot_gen", "snapshot_nodes", "snapshot_edges", "snapshot_max_node_id", "delta_nodes_created",
            "delta_nodes_deleted", "delta_edges_added", "delta_edges_deleted", "wal_segment", "wal_bytes"]


@pytest.fixture
def open_db(tmp_path):
    handles = []

    def make(**options):
        db = Database(str(tmp_path / f"d{len(handles)}"), OpenOptions(**options))
        handles.append(db)
        return db

    yield make
    for h in handles:
        h.close()


def figures(stats):
    return {name: getattr(stats, name) for name in COUNTERS}


def committed(db, write):
    db.begin()
    out = write(db)
    db.commit()
    return out


def test_fresh_database(open_db):
    s = open_db().stats()
    assert figures(s) == dict.fromkeys(COUNTERS, 0)
    assert s.recommend_compact is False and s.mvcc_stats is None


def test_counts_through_commits_and_a_checkpoint(open_db):
    db = open_db()
    ids = committed(db, lambda d: [d.create_node() for _ in range(3)])
    s = db.stats()
    assert (s.delta_nodes_created, s.node_count(), s.snapshot_nodes) == (3, 3, 0)
    assert s.wal_bytes > 0
    committed(db, lambda d: [d.add_edge(ids[0], 1, ids[1]), d.add_edge(ids[1], 1, ids[2]), d.add_edge(ids[2], 2, ids[0])])
    assert db.stats().delta_edges_added == 3 and db.stats().edge_count() == 3

    gen = db.stats().snapshot_gen
    db.checkpoint()
    s = db.stats()
    assert figures(s) == dict(figures(s), snapshot_gen=gen + 1, snapshot_nodes=3, snapshot_edges=3,
                              snapshot_max_node_id=max(ids), delta_nodes_created=0, delta_nodes_deleted=0,
                              delta_edges_added=0, delta_edges_deleted=0, wal_bytes=0)

    # Deleting an image node counts as a delta deletion; the image edges at it are hidden
    # with it and count as deleted edges.
    committed(db, lambda d: d.delete_node(ids[0]))
    s = db.stats()
    assert (s.delta_nodes_deleted, s.node_count(), s.delta_edges_deleted, s.edge_count()) == (1, 2, 2, 1)
    assert db.count_nodes() == 2 and len(db.list_edges()) == 1 == db.count_edges()
    committed(db, lambda d: [d.delete_edge(ids[1], 1, ids[2]), d.create_node()])
    s = db.stats()
    assert (s.delta_edges_deleted, s.delta_nodes_created, s.node_count(), s.edge_count()) == (3, 1, 3, 0)
    assert s.node_count() == s.snapshot_nodes + s.delta_nodes_created - s.delta_nodes_deleted
    assert s.edge_count() == s.snapshot_edges + s.delta_edges_added - s.delta_edges_deleted


# Each step runs in its own transaction (a list in one step: one transaction). Edges are
# named by index into three nodes a, b, c; "image" checkpoints first. After every step the
# statistics must agree with what a reader lists.
A, B, C = 0, 1, 2
EDGE_STEPS = [
    ("add then delete", [[("add", A, 1, B)], [("del", A, 1, B)]], (0, 0, 0)),
    ("delete an edge that never was", [[("del", A, 1, B)]], (0, 0, 0)),
    ("add twice", [[("add", A, 1, B)], [("add", A, 1, B)]], (1, 0, 1)),
    ("add, delete, add in one transaction", [[("add", A, 1, B), ("del", A, 1, B), ("add", A, 1, B)]], (1, 0, 1)),
    ("image edge deleted and re-added in one transaction",
     [[("add", A, 1, B)], "image", [("del", A, 1, B), ("add", A, 1, B)]], (0, 0, 1)),
    ("image edge deleted and re-added in two", [[("add", A, 1, B)], "image", [("del", A, 1, B)], [("add", A, 1, B)]],
     (0, 0, 1)),
    ("image edge added again", [[("add", A, 1, B)], "image", [("add", A, 1, B)]], (0, 0, 1)),
    ("image edge deleted twice", [[("add", A, 1, B)], "image", [("del", A, 1, B)], [("del", A, 1, B)]], (0, 1, 0)),
    ("image edges at a deleted node",
     [[("add", A, 1, B), ("add", B, 1, C), ("add", C, 2, A), ("add", A, 3, A)], "image", [("delnode", A)]], (0, 3, 1)),
    ("edge to a node deleted in the delta", [[("add", A, 1, B)], [("delnode", B)]], (0, 0, 0)),
]


def run_steps(db, nodes, steps, check):
    """Runs each step ("image": a checkpoint; a list: one transaction of ops on `nodes`,
    named by index), checking after each; returns the last check's stats."""
    for step in steps:
        if step == "image":
            db.checkpoint()
        else:
            def write(d, step=step):
                for op in step:
                    if op[0] == "add":
                        d.add_edge(nodes[op[1]], op[2], nodes[op[3]])
                    elif op[0] == "del":
                        d.delete_edge(nodes[op[1]], op[2], nodes[op[3]])
                    elif op[0] == "make":
                        d.upsert_node_by_id(nodes[op[1]], [])
                    else:
                        d.delete_node(nodes[op[1]])
            committed(db, write)
        check()
    return check()


@pytest.mark.parametrize("mvcc", [False, True])
@pytest.mark.parametrize("name, steps, expected", EDGE_STEPS, ids=[c[0] for c in EDGE_STEPS])
def test_edge_figures_count_what_readers_list(open_db, mvcc, name, steps, expected):
    db = open_db(mvcc=mvcc)
    nodes = committed(db, lambda d: [d.create_node() for _ in range(3)])

    def check():
        s = db.stats()
        listed = len(db.list_edges())
        assert s.delta_edges_added >= 0 and s.delta_edges_deleted >= 0
        assert s.edge_count() == listed == db.count_edges()
        assert repr(s).startswith(f"DbStats(nodes={s.node_count()}, edges={listed},")
        return s

    s = run_steps(db, nodes, steps, check)
    assert (s.delta_edges_added, s.delta_edges_deleted, s.edge_count()) == expected
    data = collect_metrics(db).data
    assert (data.delta_edges_added, data.delta_edges_deleted, data.edge_count) == expected


# Node steps as the edge steps above, on nodes a and b made before the first step and an
# id that names no node. After every step node_count() must agree with what a reader lists.
NO_NODE = 2
NODE_STEPS = [
    ("delete an id that never was", [[("delnode", NO_NODE)]], (0, 2)),
    ("delete a delta node twice", [[("delnode", A)], [("delnode", A)]], (0, 1)),
    ("delete an image node twice", ["image", [("delnode", A)], [("delnode", A)]], (1, 1)),
    ("delete a node again after the checkpoint that dropped it", [[("delnode", A)], "image", [("delnode", A)]], (0, 1)),
    ("delete an image node and make it again", ["image", [("delnode", A)], [("make", A)]], (1, 2)),
    ("delete and make again in one transaction",
     ["image", [("delnode", B), ("make", B), ("delnode", NO_NODE)]], (1, 2)),
]


@pytest.mark.parametrize("mvcc", [False, True])
@pytest.mark.parametrize("name, steps, expected", NODE_STEPS, ids=[c[0] for c in NODE_STEPS])
def test_node_figures_count_what_readers_list(open_db, mvcc, name, steps, expected):
    db = open_db(mvcc=mvcc)
    nodes = committed(db, lambda d: [d.create_node() for _ in range(2)]) + [999]

    def check():
        s = db.stats()
        assert s.node_count() == db.count_nodes() == collect_metrics(db).data.node_count
        return s

    s = run_steps(db, nodes, steps, check)
    assert (s.delta_nodes_deleted, s.node_count()) == expected


def test_recommend_compact_agrees_with_should_checkpoint(open_db):
    db = open_db(wal_size=64 * 1024, auto_checkpoint=False)
    seen = set()
    for _ in range(2000):
        s = db.stats()
        assert s.recommend_compact == db.should_checkpoint(0.8)
        seen.add(s.recommend_compact)
        if s.recommend_compact:
            break
        committed(db, lambda d: d.create_node("x" * 200))
    assert seen == {False, True}
    db.checkpoint()
    assert db.stats().recommend_compact is False and db.stats().wal_bytes == 0


def test_mvcc_figures(open_db):
    db = open_db(mvcc=True, mvcc_gc_interval_ms=5)
    assert db.stats().mvcc_stats.active_transactions == 0
    started, release = threading.Barrier(4), threading.Event()

    def hold():
        db.begin()
        started.wait(timeout=30)
        release.wait(timeout=30)
        db.rollback()

    threads = [threading.Thread(target=hold) for _ in range(3)]
    for t in threads:
        t.start()
    started.wait(timeout=30)
    try:
        assert db.stats().mvcc_stats.active_transactions == 3
    finally:
        release.set()
        for t in threads:
            t.join(timeout=30)
    assert db.stats().mvcc_stats.active_transactions == 0

    runs = db.stats().mvcc_stats.gc_runs
    deadline = time.monotonic() + 20
    while db.stats().mvcc_stats.gc_runs <= runs and time.monotonic() < deadline:
        time.sleep(0.01)
    assert db.stats().mvcc_stats.gc_runs > runs


@pytest.mark.parametrize("method", ["stats", "check"])
def test_closed(open_db, method):
    db = open_db()
    db.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        getattr(db, method)()
    assert getattr(Database, method).__text_signature__ == "($self)"


def test_check_of_nodes_without_edges(open_db):
    db = open_db()
    assert db.check().warnings == ["No nodes in database"]
    committed(db, lambda d: [d.create_node() for _ in range(4)])
    r = db.check()
    assert (r.valid, r.errors, r.warnings) == (True, [], [])


def src_error(s, t, d):
    return f"Edge references non-existent source node: {s} -[{t}]-> {d}"


def dst_error(s, t, d):
    return f"Edge references non-existent destination node: {s} -[{t}]-> {d}"


def test_dangling_edges_in_list_order(open_db):
    db = open_db()
    a, b = committed(db, lambda d: [d.create_node(), d.create_node()])
    committed(db, lambda d: [d.add_edge(a, 1, b), d.add_edge(-1, 2**32 - 1, -2), d.add_edge(a, 3, 900),
                             d.add_edge(901, 0, b), d.add_edge(b, 1, a)])
    r = db.check()
    assert r.valid is False and r.warnings == []
    u1, u2 = 2**64 - 1, 2**64 - 2
    expected = {(a, 3, 900): [dst_error(a, 3, 900)], (901, 0, b): [src_error(901, 0, b)],
                (-1, 2**32 - 1, -2): [src_error(u1, 2**32 - 1, u2), dst_error(u1, 2**32 - 1, u2)]}
    order = [(e.src, e.etype, e.dst) for e in db.list_edges()]
    assert r.errors == [text for e in order for text in expected.get(e, [])]


def test_deleted_ends_and_pending_changes(open_db):
    db = open_db()
    a, b, c = committed(db, lambda d: [d.create_node() for _ in range(3)])
    committed(db, lambda d: [d.add_edge(a, 1, b), d.add_edge(b, 1, c)])
    db.checkpoint()
    committed(db, lambda d: d.delete_node(c))
    assert db.check().errors == []

    db.begin()
    db.add_edge(a, 2, 777)
    db.delete_node(a)
    db.add_edge(b, 2, 778)
    inside = db.check()
    outside = []
    t = threading.Thread(target=lambda: outside.append(db.check()))
    t.start()
    t.join(timeout=30)
    db.rollback()
    assert inside.errors == [dst_error(b, 2, 778)]
    assert outside[0].errors == [] and outside[0].valid
