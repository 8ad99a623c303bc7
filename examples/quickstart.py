"""A first look at zentoq: a small graph with keys, labels and properties.

    python3.13 examples/quickstart.py [DIRECTORY]

With a directory the database file stays there (DIRECTORY/quickstart.zentoq) and running
the script again finds every node by its key instead of creating it twice. Without one it
works in a temporary directory that is removed at the end.
"""
import os
import sys
import tempfile

import _zentoq
from _zentoq import Database, PropValue


def get_or_create(db: Database, key: str) -> int:
    """The node with this key, created when it does not exist yet (inside a transaction)."""
    node = db.get_node_by_key(key)
    return node if node is not None else db.create_node(key)


def load(db: Database) -> None:
    # Every write happens inside a transaction of the calling thread.
    db.begin()
    # Labels, edge types and property keys are small integer ids with names kept in three
    # dictionaries in the file. get_or_create_* returns the id a name already has.
    person = db.get_or_create_label("Person")
    company = db.get_or_create_label("Company")
    name = db.get_or_create_propkey("name")
    age = db.get_or_create_propkey("age")
    since = db.get_or_create_propkey("since")
    knows = db.get_or_create_etype("knows")
    works_at = db.get_or_create_etype("works_at")

    # create_node does not check that a key is new (a second node would take the key over),
    # so looking the key up first is what makes a rerun harmless.
    alice = get_or_create(db, "person:alice")
    bob = get_or_create(db, "person:bob")
    acme = get_or_create(db, "company:acme")
    # upsert_node does the same in one call: create the node or find it, then set properties.
    carol = db.upsert_node("person:carol", [(name, PropValue.string("Carol")), (age, PropValue.int(29))])

    for node in (alice, bob, carol):
        db.add_node_label(node, person)       # adding a label twice keeps one
    db.add_node_label(acme, company)

    db.set_node_prop(alice, name, PropValue.string("Alice"))
    db.set_node_prop(alice, age, PropValue.int(34))
    db.set_node_prop(bob, name, PropValue.string("Bob"))
    db.set_node_prop(acme, name, PropValue.string("Acme"))

    # An edge is (source, type, target); adding an existing one changes nothing.
    db.add_edge(alice, knows, bob)
    db.add_edge(alice, works_at, acme)
    db.add_edge(bob, works_at, acme)
    db.add_edge(carol, knows, alice)
    db.set_edge_prop(alice, works_at, acme, since, PropValue.int(2020))
    db.commit()


def show(db: Database) -> None:
    name = db.get_propkey_id("name")
    since = db.get_propkey_id("since")
    assert name is not None and since is not None
    for node in db.list_nodes():
        labels = [db.get_label_name(label) for label in db.get_node_labels(node)]
        print(f"  #{node} {db.get_node_key(node)} {labels} name={db.get_node_prop_string(node, name)!r}")
        for e in db.get_out_edges(node):
            prop = db.get_edge_prop(node, e.etype, e.node_id, since)
            note = f" (since {prop.value()})" if prop is not None else ""
            print(f"      -{db.get_etype_name(e.etype)}-> {db.get_node_key(e.node_id)}{note}")
    print(f"  {db.count_nodes()} nodes, {db.count_edges()} edges")


def main(directory: str) -> None:
    path = os.path.join(directory, "quickstart")
    # The context manager closes the handle; the file is "quickstart.zentoq".
    with Database(path) as db:
        print(f"zentoq {_zentoq.version()}: {db.path}")
        load(db)
        show(db)
        # A checkpoint writes the committed state into the file's image and empties the
        # write-ahead log; reopening then replays nothing.
        db.checkpoint()
    with Database(path) as db:
        print("after reopening:")
        show(db)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            main(tmp)
