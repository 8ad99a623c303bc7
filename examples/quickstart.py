"""A first look at zentoq: write a small graph, read it back, checkpoint, close, reopen."""
import os
import tempfile

import _zentoq
from _zentoq import Database, PropValue

# Property keys and edge types are 32-bit ids; this demo gives them names of its own.
PROPS = {1: "name", 2: "age", 3: "height", 4: "active", 5: "embedding", 6: "nickname", 7: "since"}
NAME, AGE, HEIGHT, ACTIVE, EMBEDDING, NICKNAME, SINCE = PROPS
EDGES = {1: "knows", 2: "works_at"}
KNOWS, WORKS_AT = EDGES


def show(db, title):
    print(f"\n{title}")
    for node in db.list_nodes():
        props = ", ".join(f"{PROPS[p.key_id]}={p.value.value()!r}"
                          for p in sorted(db.get_node_props(node), key=lambda p: p.key_id))
        print(f"  #{node} {db.get_node_key(node):<14} {props}")
        for e in db.get_out_edges(node):
            since = db.get_edge_prop(node, e.etype, e.node_id, SINCE)
            note = f" (since {since.int_value})" if since else ""
            print(f"      -{EDGES[e.etype]}-> {db.get_node_key(e.node_id)}{note}")
    stats = getattr(db, "stats", None)
    if stats:
        print(f"  {stats()}")
    else:
        print(f"  {db.count_nodes()} nodes ({db.count_nodes_with_prefix('person:')} people), "
              f"{db.count_edges()} edges")


with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "quickstart")
    db = Database(path)
    print(f"zentoq {_zentoq.version()}: new database {db.path}")

    db.begin()
    alice = db.create_node("person:alice")
    bob = db.create_node("person:bob")
    acme = db.create_node("company:acme")
    db.set_node_prop(alice, NAME, PropValue.string("Alice"))
    db.set_node_prop(alice, AGE, PropValue.int(34))
    db.set_node_prop(alice, HEIGHT, PropValue.float(1.68))
    db.set_node_prop(alice, ACTIVE, PropValue.bool(True))
    db.set_node_prop(alice, EMBEDDING, PropValue.vector([0.25, -1.0, 0.1]))
    db.set_node_prop(alice, NICKNAME, PropValue.null())
    db.set_node_prop(bob, NAME, PropValue.string("Bob"))
    db.set_node_prop(acme, NAME, PropValue.string("Acme"))
    db.add_edge(alice, KNOWS, bob)
    db.add_edge(alice, WORKS_AT, acme)
    db.add_edge(bob, WORKS_AT, acme)
    db.set_edge_prop(alice, WORKS_AT, acme, SINCE, PropValue.int(2020))
    print(f"inside the transaction alice sees herself: node {db.get_node_by_key('person:alice')}")
    db.commit()

    print(f"alice is {db.get_node_prop_int(alice, AGE)}; her age as a float: "
          f"{db.get_node_prop_float(alice, AGE)} (typed getters answer only for their type)")
    show(db, "After commit:")

    db.checkpoint()
    db.close()

    db = Database(path)
    show(db, "After checkpoint, close and reopen:")
    db.close()
