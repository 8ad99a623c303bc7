"""Walks, one-hop listings and frontier walks: the edge cases of each, the direction
words of both families, node ids, argument errors and MVCC read keys."""
import threading

import pytest

from _zentoq import Database, OpenOptions, TraversalResult
from graph_stage import db  # noqa: F401  (fixture)


def graph(db, names, edges, keys=True):
    """Creates one node per name (keyed by its name when `keys`), then the edges
    (src name, etype, dst name); returns name -> id."""
    db.begin()
    ids = {n: db.create_node(n if keys else None) for n in names}
    for s, t, d in edges:
        db.add_edge(ids[s], t, ids[d])
    db.commit()
    return ids


def hits(results, ids):
    back = {v: k for k, v in ids.items()}
    return [(back[r.node_id], r.depth, back[r.edge_src], r.edge_type, back[r.edge_dst]) for r in results]


CHAIN = (["s", "a", "b", "c"], [("s", 0, "a"), ("a", 0, "b"), ("b", 0, "c")])
DIAMOND = (["s", "a", "b", "t"], [("s", 0, "a"), ("s", 0, "b"), ("a", 0, "t"), ("b", 0, "t")])
TWO_PATHS = (["s", "a", "b"], [("s", 0, "a"), ("a", 0, "b"), ("s", 0, "b")])


@pytest.mark.parametrize("fixture, kwargs, expected", [
    (CHAIN, dict(max_depth=2), [("a", 1, "s", 0, "a"), ("b", 2, "a", 0, "b")]),
    (DIAMOND, dict(max_depth=5), [("a", 1, "s", 0, "a"), ("b", 1, "s", 0, "b"), ("t", 2, "a", 0, "t")]),
    (CHAIN, dict(max_depth=0), []),
    (CHAIN, dict(max_depth=2, min_depth=3), []),
    (CHAIN, dict(max_depth=3, min_depth=0), [("a", 1, "s", 0, "a"), ("b", 2, "a", 0, "b"), ("c", 3, "b", 0, "c")]),
    (CHAIN, dict(max_depth=3, min_depth=2), [("b", 2, "a", 0, "b"), ("c", 3, "b", 0, "c")]),
    # b is a neighbour and a two-hop neighbour: first reached at depth 1, never reported.
    (TWO_PATHS, dict(max_depth=2, min_depth=2), []),
    (CHAIN, dict(max_depth=3, unique=False), [("a", 1, "s", 0, "a"), ("b", 2, "a", 0, "b"), ("c", 3, "b", 0, "c")]),
])
def test_walk_cases(db, fixture, kwargs, expected):
    ids = graph(db, *fixture)
    assert hits(db.traverse(ids["s"], **kwargs), ids) == expected
    if "min_depth" not in kwargs and "unique" not in kwargs:
        assert db.reachable_nodes(ids["s"], kwargs["max_depth"]) == [ids[h[0]] for h in expected]


def test_min_depth_zero_equals_one_and_unique_changes_nothing(db):
    ids = graph(db, *DIAMOND)
    base = hits(db.traverse(ids["s"], 4), ids)
    for kw in (dict(min_depth=0), dict(min_depth=1), dict(unique=False), dict(unique=True)):
        assert hits(db.traverse(ids["s"], 4, **kw), ids) == base


@pytest.mark.parametrize("edges", [[("s", 0, "a"), ("a", 0, "s")], [("s", 0, "s"), ("s", 0, "a")]])
def test_cycle_and_self_loop_never_report_the_start(db, edges):
    ids = graph(db, ["s", "a"], edges)
    for direction in (None, "in", "both"):
        assert ids["s"] not in [r.node_id for r in db.traverse(ids["s"], 10, direction=direction)]


def test_in_keeps_stored_orientation_and_both_reports_once(db):
    ids = graph(db, ["s", "x", "a"], [("s", 0, "x"), ("x", 0, "s"), ("a", 0, "s")])
    assert hits(db.traverse(ids["s"], 1, direction="in"), ids) == [("x", 1, "x", 0, "s"), ("a", 1, "a", 0, "s")]
    assert hits(db.traverse(ids["s"], 1, direction="both"), ids) == [("x", 1, "s", 0, "x"), ("a", 1, "a", 0, "s")]


def test_out_hits_come_before_in_hits(db):
    ids = graph(db, ["low", "s", "high"], [("low", 0, "s"), ("s", 0, "high")])
    assert [h[0] for h in hits(db.traverse(ids["s"], 1, direction="both"), ids)] == ["high", "low"]


def test_smaller_edge_type_wins_and_filter_applies_every_way(db):
    ids = graph(db, ["s", "x", "y", "z"], [("s", 5, "x"), ("s", 2, "x"), ("y", 5, "s"), ("s", 7, "z")])
    assert hits(db.traverse(ids["s"], 1), ids) == [("x", 1, "s", 2, "x"), ("z", 1, "s", 7, "z")]
    assert hits(db.traverse(ids["s"], 1, etype=5, direction="both"), ids) == [("x", 1, "s", 5, "x"), ("y", 1, "y", 5, "s")]
    assert hits(db.traverse(ids["s"], 1, etype=5, direction="in"), ids) == [("y", 1, "y", 5, "s")]
    assert db.traverse(ids["s"], 1, etype=9, direction="both") == []


def test_long_chain_without_depth_limit(db):
    n = 3000
    db.begin()
    chain = [db.create_node() for _ in range(n)]
    for a, b in zip(chain, chain[1:]):
        db.add_edge(a, 0, b)
    db.commit()
    res = db.traverse(chain[0], 2**32 - 1)
    assert [r.node_id for r in res] == chain[1:]
    assert res[-1].depth == n - 1
    assert db.reachable_nodes(chain[0], 2**32 - 1) == chain[1:]
    assert len(db.traverse(chain[-1], 2**32 - 1, direction="in")) == n - 1


# One node o with an out-edge to x and an in-edge from y.
WALK_WORDS = {None: ["x"], "out": ["x"], "OUT": ["x"], "In": ["x"], "": ["x"], "in ": ["x"], "in\0": ["x"],
              "in": ["y"], "both": ["x", "y"], "Both": ["x"]}
MULTI_WORDS = {"out": ["x"], "in": ["y"], "both": ["x", "y"], "": ["x", "y"], "OUT": ["x", "y"],
               "out\0": ["x", "y"], "In": ["x", "y"]}


@pytest.mark.parametrize("word, expected", WALK_WORDS.items())
def test_walk_direction_words(db, word, expected):
    ids = graph(db, ["o", "x", "y"], [("o", 0, "x"), ("y", 0, "o")])
    back = {v: k for k, v in ids.items()}
    assert [back[r.node_id] for r in db.traverse(ids["o"], 1, direction=word)] == expected
    path_to = {"x": ids["x"], "y": ids["y"]}
    for name, target in path_to.items():
        assert db.has_path(ids["o"], target, direction=word) == (name in expected)


@pytest.mark.parametrize("word, expected", MULTI_WORDS.items())
def test_multi_direction_words(db, word, expected):
    ids = graph(db, ["o", "x", "y"], [("o", 0, "x"), ("y", 0, "o")])
    assert db.traverse_multi([ids["o"]], [(word, None)]) == [(ids[n], n) for n in expected]
    assert db.traverse_multi_count([ids["o"]], [(word, None)]) == len(expected)


def test_one_hop_listings(db):
    ids = graph(db, ["n", "a", "b"], [("n", 1, "a"), ("n", 0, "a"), ("n", 0, "n"), ("b", 3, "n")], keys=False)
    db.begin()
    keyed = db.create_node("k")
    db.add_edge(ids["n"], 2, keyed)
    db.commit()
    n, a, b = ids["n"], ids["a"], ids["b"]
    assert db.traverse_out(n) == [n, a, a, keyed]
    assert db.traverse_out(n, etype=0) == [n, a]
    assert db.traverse_in(n) == [n, b]
    assert db.traverse_out_with_keys(n) == [(n, None), (a, None), (a, None), (keyed, "k")]
    assert db.traverse_in_with_keys(n, 3) == [(b, None)]
    for node in (n, a, b, keyed, 10**6):
        for t in (None, 0, 1, 2, 3, 9):
            assert db.traverse_out_count(node, t) == len(db.traverse_out(node, t))
            assert db.traverse_in_count(node, t) == len(db.traverse_in(node, t))


def test_frontier_walk_cases(db):
    ids = graph(db, ["s", "a", "b", "c", "d"], [("s", 0, "a"), ("b", 0, "s"), ("s", 0, "c"), ("a", 0, "d"),
                                               ("c", 0, "d"), ("a", 0, "c")])
    s, a, b, c, d = (ids[k] for k in "sabcd")
    assert db.traverse_multi([s], []) == [(s, "s")]
    assert db.traverse_multi([s, s, 10**6, -5], []) == [(s, "s"), (s, "s"), (10**6, None), (-5, None)]
    assert db.traverse_multi([s], [("out", None), ("in", None)]) == [(s, "s"), (a, "a")]
    assert db.traverse_multi([s], [("both", None)]) == [(a, "a"), (c, "c"), (b, "b")]
    assert db.traverse_multi([a, c], [("out", None)]) == [(c, "c"), (d, "d")]
    assert db.traverse_multi([c, a], [("out", None)]) == [(d, "d"), (c, "c")]
    assert db.traverse_multi([s], [("out", 0), ("out", 0)]) == [(c, "c"), (d, "d")]
    assert db.traverse_multi([s], [("out", 1)]) == []


def test_big_ids_are_negative_and_sort_unsigned(tmp_path):
    db = Database(str(tmp_path / "g"))
    try:
        db.begin()
        s = db.create_node()
        big, bigger, small = -(2**63), -1, 7
        for d in (bigger, small, big):
            db.add_edge(s, 0, d)
        db.add_edge(big, 0, s)
        db.commit()
        assert db.traverse_out(s) == [small, big, bigger]
        assert [r.node_id for r in db.traverse(s, 1)] == [small, big, bigger]
        assert db.traverse_in(s) == [big]
        assert db.traverse(big, 1)[0].edge_src == big
        assert db.find_path_bfs(s, bigger).path == [s, bigger]
        assert db.traverse(-12345, 3) == [] and db.reachable_nodes(10**12, 3) == []
    finally:
        db.close()


OVER = "out of range integral type conversion attempted"
BAD_ARGS = [
    ("traverse", (1, -1), OverflowError, OVER),
    ("traverse", (1, 2**32), OverflowError, OVER),
    ("traverse", (1, 2, None, -1), OverflowError, OVER),
    ("traverse", (1, 2, 2**32), OverflowError, OVER),
    ("traverse", (2**63, 2), OverflowError, None),
    ("traverse", (1, 2, None, None, 5), TypeError, "argument 'direction'"),
    ("traverse", (1, 2, None, None, None, 1), TypeError, "argument 'unique'"),
    ("reachable_nodes", (1, -1), OverflowError, OVER),
    ("traverse_out", (1, -1), OverflowError, OVER),
    ("traverse_in_count", (-(2**63) - 1,), OverflowError, None),
    ("traverse_multi", ("12", []), TypeError, "argument 'start_ids': Can't extract `str` to `Vec`"),
    ("traverse_multi", ([1], [("out", -1)]), OverflowError, OVER),
    ("traverse_multi", ([1], [("out", None, 3)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("traverse_multi_count", ([1], ["out"]), TypeError, "argument 'steps'"),
    ("traverse_multi", ([1], [(3, None)]), TypeError, "argument 'steps'"),
    ("traverse_multi", ([1], "out"), TypeError, "argument 'steps'"),
    ("has_path", (1, 2, None, -1), OverflowError, OVER),
    ("find_path_bfs", (1, 2, 2**32), OverflowError, OVER),
    ("find_path_dijkstra", (1, 2, None, None, b"in"), TypeError, "argument 'direction'"),
]


@pytest.mark.parametrize("method, args, exc, text", BAD_ARGS)
def test_bad_arguments_fail_before_anything_is_read(tmp_path, method, args, exc, text):
    db = Database(str(tmp_path / "g"))
    for handle_open in (True, False):
        with pytest.raises(exc) as info:
            getattr(db, method)(*args)
        if text:
            assert text in str(info.value)
        db.close()


SIGNATURES = {
    "traverse_out": "($self, node_id, etype=None)", "traverse_out_with_keys": "($self, node_id, etype=None)",
    "traverse_out_count": "($self, node_id, etype=None)", "traverse_in": "($self, node_id, etype=None)",
    "traverse_in_with_keys": "($self, node_id, etype=None)", "traverse_in_count": "($self, node_id, etype=None)",
    "traverse_multi": "($self, start_ids, steps)", "traverse_multi_count": "($self, start_ids, steps)",
    "traverse": "($self, node_id, max_depth, etype=None, min_depth=None, direction=None, unique=None)",
    "find_path_bfs": "($self, source, target, etype=None, max_depth=None, direction=None)",
    "find_path_dijkstra": "($self, source, target, etype=None, max_depth=None, direction=None)",
    "has_path": "($self, source, target, etype=None, max_depth=None, direction=None)",
    "reachable_nodes": "($self, source, max_depth, etype=None)",
}
CALLS = {"traverse_multi": ([1], []), "traverse_multi_count": ([1], []), "traverse": (1, 1),
         "find_path_bfs": (1, 2), "find_path_dijkstra": (1, 2), "has_path": (1, 2), "reachable_nodes": (1, 1)}


@pytest.mark.parametrize("method, signature", SIGNATURES.items())
def test_signatures_and_closed_handle(tmp_path, method, signature):
    fn = getattr(Database, method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ in (None, "")
    names = list(Database.__dict__)
    db = Database(str(tmp_path / "g"))
    db.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        getattr(db, method)(*CALLS.get(method, (1,)))
    with pytest.raises(TypeError, match=rf"Database\.{method}\(\) missing"):
        getattr(db, method)()
    assert names.index("traverse_out") <= names.index(method) <= names.index("reachable_nodes")


def test_method_table_order():
    names = list(Database.__dict__)
    order = list(SIGNATURES)
    assert [n for n in names if n in SIGNATURES] == order
    assert names.index("get_node_labels" if "get_node_labels" in names else "get_edge_props") < names.index(order[0])
    assert names.index(order[-1]) < names.index("checkpoint")


def on_other_thread(work):
    """Runs work() on a thread of its own (its own transactions) and waits for it."""
    errors = []

    def run():
        try:
            work()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join(timeout=30)
    assert not t.is_alive() and not errors, errors


@pytest.mark.parametrize("walk", ["traverse", "path"])
@pytest.mark.parametrize("where, conflicts", [("expanded", True), ("reached", False)])
def test_mvcc_walk_records_expanded_nodes(tmp_path, walk, where, conflicts):
    db = Database(str(tmp_path / "g"), OpenOptions(mvcc=True))
    try:
        ids = graph(db, ["s", "a", "x"], [("s", 0, "a")])
        s, a, x = ids["s"], ids["a"], ids["x"]
        db.begin()
        if walk == "traverse":
            assert [r.node_id for r in db.traverse(s, 1)] == [a]
        else:
            assert db.find_path_bfs(s, a).path == [s, a]
        target = s if where == "expanded" else a
        on_other_thread(lambda: (db.begin(), db.add_edge(target, 0, x), db.commit()))
        # The transaction still sees the graph as of its start.
        assert [r.node_id for r in db.traverse(s, 1)] == [a]
        if target == s:
            assert db.traverse_out(s) == [a]
        if conflicts:
            with pytest.raises(RuntimeError, match=f"neighbors_out:{s}:\\*"):
                db.commit()
        else:
            db.commit()
        assert x in db.traverse_out(target)
    finally:
        db.close()


def replace_node(db, node, transactions):
    """Runs each transaction, a list of "delete" (the node) and "upsert" (a new node under
    its id, without edges)."""
    for steps in transactions:
        db.begin()
        for step in steps:
            if step == "delete":
                db.delete_node(node)
            else:
                db.upsert_node_by_id(node, [])
        db.commit()


@pytest.mark.parametrize(
    "before, after, old_edges",
    [
        ([], [["delete", "upsert"]], True),  # replaced after the reader began
        ([], [["delete"], ["upsert"]], True),
        ([["delete", "upsert"]], [["delete"]], False),  # the new node, deleted after it began
    ],
)
def test_mvcc_reader_of_a_node_replaced_under_its_id(tmp_path, before, after, old_edges):
    db = Database(str(tmp_path / "g"), OpenOptions(mvcc=True))
    try:
        ids = graph(db, ["s", "a", "b"], [("s", 0, "a"), ("a", 1, "b")])
        s, a, b = ids["s"], ids["a"], ids["b"]
        db.checkpoint()  # the edges now live in the image
        replace_node(db, a, before)
        db.begin()
        on_other_thread(lambda: replace_node(db, a, after))
        # The transaction still sees the node a as of its start: the image's, with its
        # edges, or the one created again, without any.
        assert db.node_exists(a)
        if old_edges:
            assert db.traverse_out(a) == [b] and db.traverse_in(a) == [s] and db.traverse_in(b) == [a]
            assert [(r.node_id, r.depth) for r in db.traverse(s, 3)] == [(a, 1), (b, 2)]
            assert [(r.node_id, r.depth) for r in db.traverse(b, 3, direction="in")] == [(a, 1), (s, 2)]
            assert db.find_path_bfs(s, b).path == [s, a, b]
            assert sorted((e.src, e.etype, e.dst) for e in db.list_edges()) == sorted([(s, 0, a), (a, 1, b)])
        else:
            assert db.traverse_out(a) == [] and db.traverse_in(a) == [] and db.traverse_in(b) == []
            assert db.traverse(s, 3) == [] and not db.has_path(s, b) and db.list_edges() == []
        db.rollback()
        assert db.traverse_out(a) == [] and db.traverse_in(b) == [] and not db.has_path(s, b)
    finally:
        db.close()


@pytest.mark.parametrize("image", [False, True])
def test_mvcc_own_replacement_of_a_node_drops_edges_seen_through_their_versions(tmp_path, image):
    db = Database(str(tmp_path / "g"), OpenOptions(mvcc=True))
    try:
        ids = graph(db, ["s", "a", "b"], [("s", 0, "a"), ("a", 1, "b")])
        s, a, b = ids["s"], ids["a"], ids["b"]
        if image:
            db.checkpoint()
        db.begin()
        on_other_thread(lambda: (db.begin(), db.delete_edge(a, 1, b), db.commit()))
        assert db.traverse_out(a) == [b]  # still seen, through the edge's versions
        db.delete_node(a)
        db.upsert_node_by_id(a, [])  # a new node under the id, without edges
        assert db.traverse_out(a) == [] and db.traverse_in(a) == [] and db.traverse_in(b) == []
        assert not db.edge_exists(a, 1, b) and db.traverse(s, 3) == [] and not db.has_path(a, b)
        db.rollback()
    finally:
        db.close()


def test_pending_writes_are_private(db):
    ids = graph(db, ["s", "a"], [])
    db.begin()
    db.add_edge(ids["s"], 0, ids["a"])
    seen = []
    t = threading.Thread(target=lambda: seen.append((db.traverse_out(ids["s"]), db.has_path(ids["s"], ids["a"]))))
    t.start()
    t.join(timeout=30)
    assert seen == [([], False)]
    assert db.traverse_out(ids["s"]) == [ids["a"]] and db.has_path(ids["s"], ids["a"])
    db.rollback()


def test_traversal_result_class_is_the_walks():
    assert TraversalResult.__name__ == "TraversalResult"


def fields(r):
    return (r.node_id, r.depth, r.edge_src, r.edge_dst, r.edge_type, repr(r))


# Results dropped by one walk are reused by the next; the ones still held keep their
# values, stay distinct objects and compare by identity only.
@pytest.mark.parametrize("keep", [slice(None), slice(None, None, 3), slice(0, 0)])
def test_held_results_stay_whole_while_later_walks_reuse_dropped_ones(db, keep):
    names = [f"n{i}" for i in range(60)]
    edges = [(names[i], i % 3, names[(i * 7 + 1) % 60]) for i in range(60)]
    edges += [(names[i], 1, names[(i + 1) % 60]) for i in range(60)]
    ids = graph(db, names, edges, keys=False)
    first = db.traverse(ids["n0"], 100, direction="both")
    want = [fields(r) for r in first]
    assert len(want) == 59
    held = first[keep]
    held_want = want[keep]
    del first
    for start in ("n0", "n5", "n0"):
        again = db.traverse(ids[start], 100, direction="both")
        if start == "n0":
            assert [fields(r) for r in again] == want
        assert all(type(r) is TraversalResult for r in again)
        assert not any(r is h or r == h for r in again for h in held)
        del again
    assert [fields(r) for r in held] == held_want
    assert all(h == h and h != object() for h in held)
