import threading

import pytest

from _zentoq import Edge, FullEdge, PropValue
from graph_stage import db, staged  # noqa: F401  (fixtures)


def build_edges(db):
    db.begin()
    i = {name: db.create_node(name) for name in ("hub", "a", "b", "c", "d", "e", "gone", "p", "q")}
    hub, a, b, c, d, e = (i[k] for k in ("hub", "a", "b", "c", "d", "e"))
    db.add_edge(1001, 0, 1002)  # neither end node exists
    db.add_edge(hub, 2, c)
    db.add_edge(hub, 1, b)
    db.add_edge(hub, 1, a)
    db.add_edge(hub, 1, a)  # the same edge again
    db.add_edge(hub, 5, d)
    db.delete_edge(hub, 5, d)  # added and deleted in one transaction
    db.delete_edge(e, 7, e)  # never added
    db.delete_edge(hub, 2, c)
    db.add_edge(hub, 2, c)  # deleted and added again in one transaction
    db.add_edge(d, 3, e)
    db.add_edge(a, 4, b)
    db.add_edge(i["gone"], 1, hub)
    db.add_edge(hub, 1, i["gone"])
    db.commit()
    db.begin()
    db.delete_edge(d, 3, e)  # a committed edge deleted later
    db.delete_edge(a, 4, b)
    db.add_edge(a, 4, b)  # a committed edge deleted and added again
    db.delete_node(i["gone"])  # its edges go with it
    db.add_edge_by_name(i["p"], "likes", i["q"])
    db.add_edge_by_name(i["q"], "likes", i["p"])
    db.commit()
    return i


def expected(i):
    return {(i["hub"], 1, i["a"]), (i["hub"], 1, i["b"]), (i["hub"], 2, i["c"]), (i["a"], 4, i["b"]),
            (i["p"], 1, i["q"]), (i["q"], 1, i["p"]), (1001, 0, 1002)}


def triples(edges):
    return [(e.src, e.etype, e.dst) for e in edges]


EDGE_READS = [
    ("list_edges", lambda d, i: set(triples(d.list_edges())), expected),
    ("no edge listed twice", lambda d, i: len(d.list_edges()), lambda i: len(expected(i))),
    ("count_edges agrees", lambda d, i: d.count_edges(), lambda i: len(expected(i))),
    ("etype=None is no filter", lambda d, i: triples(d.list_edges(etype=None)) == triples(d.list_edges()), True),
    ("list_edges by type", lambda d, i: sorted(triples(d.list_edges(1))),
     lambda i: sorted(e for e in expected(i) if e[1] == 1)),
    ("count by type", lambda d, i: [d.count_edges_by_type(t) for t in (0, 1, 2, 4, 9)], [1, 4, 1, 1, 0]),
    ("out-edges by type, then neighbour", lambda d, i: d.get_out_edges(i["hub"]),
     lambda i: [Edge(etype=1, node_id=i["a"]), Edge(etype=1, node_id=i["b"]), Edge(etype=2, node_id=i["c"])]),
    ("in-edges", lambda d, i: d.get_in_edges(i["b"]),
     lambda i: [Edge(etype=1, node_id=i["hub"]), Edge(etype=4, node_id=i["a"])]),
    ("degrees count an edge added twice once", lambda d, i: (d.get_out_degree(i["hub"]), d.get_in_degree(i["a"])),
     (3, 1)),
    ("deleted in its transaction", lambda d, i: d.edge_exists(i["hub"], 5, i["d"]), False),
    ("deleted without having existed", lambda d, i: d.edge_exists(i["e"], 7, i["e"]), False),
    ("deleted after commit", lambda d, i: d.edge_exists(i["d"], 3, i["e"]), False),
    ("deleted and added again after commit", lambda d, i: d.edge_exists(i["a"], 4, i["b"]), True),
    ("edges of a deleted node", lambda d, i: (d.get_out_edges(i["gone"]), d.get_in_edges(i["gone"]),
                                              d.edge_exists(i["hub"], 1, i["gone"])), ([], [], False)),
    ("no edge listed with a deleted end",
     lambda d, i: [e for e in triples(d.list_edges()) if i["gone"] in (e[0], e[2])], []),
    ("a name gives one edge type, the first gets 1", lambda d, i: (d.get_out_edges(i["p"]), d.get_in_edges(i["p"])),
     lambda i: ([Edge(etype=1, node_id=i["q"])], [Edge(etype=1, node_id=i["q"])])),
    ("unknown node", lambda d, i: (d.get_out_edges(999), d.get_in_degree(999), d.get_out_degree(-1)), ([], 0, 0)),
    ("edge between nodes that were never created",
     lambda d, i: (d.edge_exists(1001, 0, 1002), d.get_out_edges(1001), d.get_in_degree(1002)),
     (True, [Edge(etype=0, node_id=1002)], 1)),
]

# Reads a checkpoint changes today: it keeps no edge whose end nodes were never created.
CHECKPOINT_DROPS = {"list_edges", "no edge listed twice", "count_edges agrees", "count by type",
                    "edge between nodes that were never created"}


@pytest.mark.parametrize("name,read,expected", EDGE_READS, ids=[r[0] for r in EDGE_READS])
def test_edge_reads(staged, request, name, read, expected):
    if staged.mode == "checkpointed+reopened" and name in CHECKPOINT_DROPS:
        request.applymarker(pytest.mark.xfail(
            strict=True, reason="decision pending: the snapshot image holds edges only between nodes that exist, "
                                "so a checkpoint drops an edge whose end ids name no node"))
    db, ids = staged(build_edges)
    assert read(db, ids) == (expected(ids) if callable(expected) else expected)


def test_full_edge_fields(db):
    db.begin()
    db.add_edge(-1, 4294967295, 5)
    db.commit()
    assert db.list_edges() == [FullEdge(src=-1, etype=4294967295, dst=5)]
    assert db.get_in_edges(5) == [Edge(etype=4294967295, node_id=-1)]


def test_upsert_edge(db):
    db.begin()
    assert db.upsert_edge(1, 0, 2, []) is True
    assert db.upsert_edge(1, 0, 2, [(1, PropValue.int(5)), (2, PropValue.string("x")), (1, PropValue.int(6))]) is False
    assert db.get_edge_prop(1, 0, 2, 1).int_value == 6
    assert db.upsert_edge(1, 0, 2, [(2, None)]) is False
    assert db.get_edge_prop(1, 0, 2, 2) is None
    db.commit()
    # Only reads: no transaction needed.
    assert db.upsert_edge(1, 0, 2, []) is False
    with pytest.raises(RuntimeError) as e:
        db.upsert_edge(1, 0, 3, [])
    assert str(e.value) == "Failed to upsert edge: No active transaction"
    with pytest.raises(RuntimeError) as e:
        db.upsert_edge(1, 0, 2, [(3, PropValue.int(1))])
    assert str(e.value) == "Failed to upsert edge: No active transaction"
    assert db.get_edge_props(1, 0, 2)[0].value.int_value == 6


def test_upsert_edge_in_a_read_only_transaction(db):
    db.begin()
    assert db.upsert_edge(4, 0, 5, [(1, PropValue.int(1))]) is True
    db.commit()
    db.begin(read_only=True)
    with pytest.raises(RuntimeError) as e:
        db.upsert_edge(4, 0, 5, [(1, PropValue.int(2))])
    assert str(e.value) == "Failed to upsert edge: Database is read-only"
    db.rollback()
    assert db.get_edge_prop(4, 0, 5, 1).int_value == 1


def test_edge_writes_are_private_until_commit(db):
    db.begin()
    a = db.create_node("a")
    db.add_edge(a, 1, a)
    seen = {}

    def other():
        seen["exists"] = db.edge_exists(a, 1, a)
        seen["count"] = db.count_edges()

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert db.edge_exists(a, 1, a) and db.count_edges() == 1
    assert seen == {"exists": False, "count": 0}
    db.commit()
    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen == {"exists": True, "count": 1}
