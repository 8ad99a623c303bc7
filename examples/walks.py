"""Walks and shortest paths over a small road map.

    python3.13 examples/walks.py

Builds a graph of towns joined by "road" and "ferry" edges in a temporary directory, then
shows the one-hop listings, a breadth-first walk with depths, a frontier walk that follows
a list of hops, and the shortest path between two towns. Walks need no transaction: they
read the graph as the calling thread sees it.
"""
import os
import tempfile

from _zentoq import Database

ROADS = [("ayr", "bute"), ("bute", "cove"), ("cove", "dunoon"), ("ayr", "elgin"), ("elgin", "dunoon"),
         ("dunoon", "fyvie")]
FERRIES = [("ayr", "cove")]

with tempfile.TemporaryDirectory() as tmp, Database(os.path.join(tmp, "walks")) as db:
    db.begin()
    road = db.get_or_create_etype("road")
    ferry = db.get_or_create_etype("ferry")
    town = {name: db.create_node(f"town:{name}") for pair in ROADS + FERRIES for name in pair
            if db.get_node_by_key(f"town:{name}") is None}
    for a, b in ROADS:
        db.add_edge(town[a], road, town[b])
    for a, b in FERRIES:
        db.add_edge(town[a], ferry, town[b])
    db.commit()
    name = {node: key for key, node in town.items()}

    ayr, dunoon, fyvie = town["ayr"], town["dunoon"], town["fyvie"]
    # One hop: neighbours over every edge type, or over one type only.
    print("out of ayr:", sorted(name[n] for n in db.traverse_out(ayr)))
    print("by road only:", sorted(name[n] for n in db.traverse_out(ayr, road)))
    print("into dunoon, with keys:", sorted(key or "" for _, key in db.traverse_in_with_keys(dunoon)))

    # Breadth-first walk: each node once, at the depth it was first reached, with the
    # edge that reached it. direction is "out" (the default), "in" or "both".
    for hit in db.traverse(ayr, max_depth=3, etype=road):
        src, dst = hit.edge_src, hit.edge_dst
        assert src is not None and dst is not None  # every hit of traverse came over an edge
        print(f"  depth {hit.depth}: {name[hit.node_id]:<7} via {name[src]} -> {name[dst]}")
    print("reachable by road within 2 hops:", sorted(name[n] for n in db.reachable_nodes(ayr, 2, road)))

    # Frontier walk: follow the hops in order; only the nodes of the last hop are kept.
    two_roads_then_back = db.traverse_multi([ayr], [("out", road), ("out", road), ("in", None)])
    print("two roads out, one edge back:", sorted(key or "" for _, key in two_roads_then_back))

    # Shortest paths count edges (every edge weighs 1.0). Both searches give the same path.
    path = db.find_path_bfs(ayr, fyvie)
    print("ayr to fyvie:", [name[n] for n in path.path], "weight", path.total_weight)
    by_road = db.find_path_dijkstra(ayr, fyvie, etype=road)
    print("by road only:", " ".join(f"{name[e.src]}->{name[e.dst]}" for e in by_road.edges))
    print("fyvie to ayr following edges forwards:", db.has_path(fyvie, ayr))
    print("... and in either direction:", db.has_path(fyvie, ayr, direction="both"))
    print("within 2 edges:", db.find_path_bfs(ayr, fyvie, max_depth=2).found)
