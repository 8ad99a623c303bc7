"""The path search (has_path, find_path_bfs, find_path_dijkstra) and its result classes."""
import math

import pytest

import _zentoq
from _zentoq import Database, PathEdge, PathResult
from graph_stage import db  # noqa: F401  (fixture)
from test_traversal import graph


def path_names(result, ids):
    back = {v: k for k, v in ids.items()}
    return [back[n] for n in result.path]


def all_three(db, *args, **kwargs):
    bfs = db.find_path_bfs(*args, **kwargs)
    dij = db.find_path_dijkstra(*args, **kwargs)
    assert (bfs.path, bfs.total_weight, bfs.found) == (dij.path, dij.total_weight, dij.found)
    assert [(e.src, e.etype, e.dst) for e in bfs.edges] == [(e.src, e.etype, e.dst) for e in dij.edges]
    assert db.has_path(*args, **kwargs) == bfs.found
    return bfs


@pytest.mark.parametrize("node", ["s", 10**9, -7, -(2**63)])
@pytest.mark.parametrize("kwargs", [{}, dict(max_depth=0), dict(etype=9, direction="in"), dict(direction="both")])
def test_source_equal_to_target(db, node, kwargs):
    ids = graph(db, ["s", "a"], [("s", 0, "a")])
    n = ids.get(node, node)
    r = all_three(db, n, n, **kwargs)
    assert r.found and r.path == [n] and r.edges == [] and r.total_weight == 0.0 and len(r) == 1 and bool(r)


def test_depth_bound_and_default(db):
    n = 102
    db.begin()
    chain = [db.create_node() for _ in range(n)]
    for x, y in zip(chain, chain[1:]):
        db.add_edge(x, 0, y)
    db.commit()
    assert all_three(db, chain[0], chain[3], max_depth=3).path == chain[:4]
    assert not all_three(db, chain[0], chain[4], max_depth=3).found
    assert not all_three(db, chain[0], chain[1], max_depth=0).found
    assert all_three(db, chain[0], chain[100]).total_weight == 100.0
    assert not all_three(db, chain[0], chain[101]).found
    assert all_three(db, chain[0], chain[101], max_depth=101).found


def test_edge_type_filter_and_stored_orientation(db):
    ids = graph(db, ["s", "a", "t"], [("s", 1, "a"), ("a", 2, "t"), ("t", 1, "a"), ("a", 1, "s")])
    assert path_names(all_three(db, ids["s"], ids["t"]), ids) == ["s", "a", "t"]
    assert not all_three(db, ids["s"], ids["t"], etype=1).found
    r = all_three(db, ids["t"], ids["s"], etype=2, direction="both")
    assert not r.found
    r = all_three(db, ids["t"], ids["s"], direction="in")
    assert path_names(r, ids) == ["t", "a", "s"]
    assert [(e.src, e.etype, e.dst) for e in r.edges] == [(ids["a"], 2, ids["t"]), (ids["s"], 1, ids["a"])]
    r = all_three(db, ids["t"], ids["s"], etype=1, direction="in")
    assert not r.found
    r = all_three(db, ids["s"], ids["t"], etype=1, direction="both")
    assert path_names(r, ids) == ["s", "a", "t"]
    assert [(e.src, e.dst) for e in r.edges] == [(ids["s"], ids["a"]), (ids["t"], ids["a"])]


def test_diamond_and_ties(db):
    ids = graph(db, ["s", "a", "b", "t"], [("s", 0, "a"), ("s", 0, "b"), ("a", 0, "t"), ("b", 0, "t")])
    r = all_three(db, ids["s"], ids["t"])
    assert path_names(r, ids) == ["s", "a", "t"] and r.total_weight == 2.0


def test_tie_graph_follows_the_heap(tmp_path):
    # s -> a, b, c, d with b -> t and c -> t: the heap hands out a, c, b, d.
    db = Database(str(tmp_path / "tie"))
    ids = graph(db, ["s", "a", "b", "c", "d", "t"],
                [("s", 0, "a"), ("s", 0, "b"), ("s", 0, "c"), ("s", 0, "d"), ("b", 0, "t"), ("c", 0, "t")])
    assert path_names(all_three(db, ids["s"], ids["t"]), ids) == ["s", "c", "t"]
    db.close()
    # The mirror: every edge reversed and s, t swapped, walked over incoming edges.
    db = Database(str(tmp_path / "mirror"))
    ids = graph(db, ["t", "a", "b", "c", "d", "s"],
                [("a", 0, "t"), ("b", 0, "t"), ("c", 0, "t"), ("d", 0, "t"), ("s", 0, "b"), ("s", 0, "c")])
    assert path_names(all_three(db, ids["t"], ids["s"], direction="in"), ids) == ["t", "c", "s"]
    db.close()


def test_unknown_source_and_cycles(db):
    ids = graph(db, ["s", "a", "b"], [("s", 0, "a"), ("a", 0, "s"), ("a", 0, "a")])
    assert not all_three(db, 10**9, ids["s"]).found
    assert not all_three(db, ids["s"], ids["b"], direction="both").found


def test_result_classes(db):
    ids = graph(db, ["n1", "n2", "n3"], [("n1", 2, "n2"), ("n2", 4294967295, "n3")])
    r = db.find_path_dijkstra(ids["n1"], ids["n3"])
    a, b, c = ids["n1"], ids["n2"], ids["n3"]
    assert repr(r) == f"PathResult(path=[{a}, {b}, {c}], total_weight=2.00)"
    assert [repr(e) for e in r.edges] == [f"PathEdge({a} --[2]--> {b})", f"PathEdge({b} --[4294967295]--> {c})"]
    assert repr(db.find_path_bfs(7, 7)) == "PathResult(path=[7], total_weight=0.00)"
    missing = db.find_path_bfs(c, a)
    assert repr(missing) == "PathResult(found=False)"
    assert (missing.path, missing.edges, missing.found, len(missing), bool(missing)) == ([], [], False, 0, False)
    assert math.isinf(missing.total_weight) and missing.total_weight > 0
    # New lists and new edge objects on every read.
    p = r.path
    p.append(99)
    assert r.path == [a, b, c]
    e1, e2 = r.edges, r.edges
    assert e1 is not e2 and e1[0] is not e2[0] and (e1[0].src, e1[0].etype, e1[0].dst) == (a, 2, b)
    e1.clear()
    assert len(r.edges) == 2
    # Read-only, no constructor, not subclassable, values outlive the database.
    for obj, attr in ((r, "path"), (r, "edges"), (r, "total_weight"), (r, "found"), (e2[0], "src"), (e2[0], "etype"),
                      (e2[0], "dst")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
        with pytest.raises(AttributeError):
            delattr(obj, attr)
    for cls in (PathResult, PathEdge):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    db.close()
    assert r.path == [a, b, c] and e2[1].etype == 4294967295 and r.total_weight == 2.0


def test_big_ids_in_results(db):
    big = -(2**63)
    db.begin()
    s = db.create_node()
    db.add_edge(s, 3, big)
    db.commit()
    r = db.find_path_bfs(s, big)
    assert r.path == [s, big] and (r.edges[0].src, r.edges[0].dst) == (s, big)
    assert repr(r) == f"PathResult(path=[{s}, {big}], total_weight=1.00)"
    assert repr(r.edges[0]) == f"PathEdge({s} --[3]--> {big})"


def test_class_docs_and_registration():
    assert PathResult.__doc__ == "Result of a pathfinding query"
    assert PathEdge.__doc__ == "An edge in a path result"
    docs = {"path": "Nodes in order from source to target", "edges": "Edges as PathEdge objects",
            "total_weight": "Sum of edge weights along the path", "found": "Whether a path was found"}
    for name, doc in docs.items():
        assert PathResult.__dict__[name].__doc__ == doc
    for name in ("src", "etype", "dst"):
        assert PathEdge.__dict__[name].__doc__ is None
    names = list(_zentoq.__all__) if hasattr(_zentoq, "__all__") else list(vars(_zentoq))
    i = names.index("TraversalResult")
    assert names[i + 1:i + 3] == ["PathResult", "PathEdge"]
