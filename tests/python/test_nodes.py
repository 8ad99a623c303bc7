import threading

import pytest

from _zentoq import Database, PropValue
from graph_stage import db, staged  # noqa: F401  (fixtures)


def build_nodes(db):
    db.begin()
    ids = {
        "alice": db.create_node("alice"),
        "bob": db.create_node("bob"),
        "keyless": db.create_node(),
        "empty": db.create_node(""),
        "dup1": db.create_node("dup"),
        "dup2": db.create_node("dup"),
        "naive": db.create_node("naïve"),
        "gone": db.create_node("gone"),
    }
    db.commit()
    db.begin()
    db.delete_node(ids["gone"])
    db.delete_node(12345)
    db.delete_node(12345)
    db.commit()
    return ids


# (name, read, expected); reads get the handle and the ids of build_nodes.
NODE_READS = [
    ("ids are distinct and ascending", lambda d, i: list(i.values()) == sorted(set(i.values())), True),
    ("list_nodes", lambda d, i: d.list_nodes(),
     lambda i: sorted(v for k, v in i.items() if k != "gone")),
    ("count_nodes", lambda d, i: d.count_nodes(), 7),
    ("key of a keyed node", lambda d, i: d.get_node_key(i["alice"]), "alice"),
    ("key of a keyless node", lambda d, i: d.get_node_key(i["keyless"]), None),
    ("an empty key is no key", lambda d, i: (d.get_node_key(i["empty"]), d.get_node_by_key("")), (None, None)),
    ("key of a deleted node", lambda d, i: d.get_node_key(i["gone"]), None),
    ("lookup by key", lambda d, i: d.get_node_by_key("bob"), lambda i: i["bob"]),
    ("lookup of a non-ASCII key", lambda d, i: d.get_node_by_key("naïve"), lambda i: i["naive"]),
    ("the last node given a key wins", lambda d, i: d.get_node_by_key("dup"), lambda i: i["dup2"]),
    ("lookup of a deleted node's key", lambda d, i: d.get_node_by_key("gone"), None),
    ("lookup of an unknown key", lambda d, i: d.get_node_by_key("nobody"), None),
    ("deleted node", lambda d, i: d.node_exists(i["gone"]), False),
    ("never-created node deleted twice", lambda d, i: d.node_exists(12345), False),
    ("-1 names the largest id", lambda d, i: d.node_exists(-1), False),
    ("existing node", lambda d, i: d.node_exists(i["keyless"]), True),
    ("empty prefix: every keyed node", lambda d, i: d.list_nodes_with_prefix(""),
     lambda i: sorted(i[k] for k in ("alice", "bob", "dup1", "dup2", "naive"))),
    ("prefix", lambda d, i: d.list_nodes_with_prefix("d"), lambda i: [i["dup1"], i["dup2"]]),
    ("prefix is case-sensitive", lambda d, i: d.list_nodes_with_prefix("D"), []),
    ("prefix is byte-wise", lambda d, i: d.list_nodes_with_prefix("na\u00ef"), lambda i: [i["naive"]]),
    ("prefix longer than the key", lambda d, i: d.list_nodes_with_prefix("alice!"), []),
    ("whole key as prefix", lambda d, i: d.list_nodes_with_prefix("alice"), lambda i: [i["alice"]]),
    ("count with prefix", lambda d, i: (d.count_nodes_with_prefix(""), d.count_nodes_with_prefix("b")), (5, 1)),
]


@pytest.mark.parametrize("name,read,expected", NODE_READS, ids=[r[0] for r in NODE_READS])
def test_node_reads(staged, name, read, expected):
    db, ids = staged(build_nodes)
    want = expected(ids) if callable(expected) else expected
    assert read(db, ids) == want


def test_count_nodes_matches_list_nodes_inside_a_transaction(db):
    db.begin()
    db.create_node("a")
    db.commit()
    db.begin()
    pending = db.create_node("b")
    assert db.count_nodes() == len(db.list_nodes()) == 2
    assert pending in db.list_nodes()
    db.rollback()
    assert db.count_nodes() == len(db.list_nodes()) == 1


def test_duplicate_keys_in_one_transaction(db):
    db.begin()
    first = db.create_node("k")
    second = db.create_node("k")
    assert first != second
    assert db.get_node_by_key("k") == second
    db.commit()
    assert db.get_node_by_key("k") == second


def test_deleting_a_node_created_in_the_transaction_frees_its_key(db):
    db.begin()
    older = db.create_node("k")
    db.commit()
    db.begin()
    newer = db.create_node("k")
    assert db.get_node_by_key("k") == newer
    db.delete_node(newer)
    assert db.get_node_by_key("k") == older
    assert not db.node_exists(newer)
    db.commit()
    assert db.get_node_by_key("k") == older


def test_a_deletion_is_seen_by_its_transaction_only_until_commit(db):
    db.begin()
    n = db.create_node("n")
    db.commit()
    db.begin()
    db.delete_node(n)
    seen = {}

    def other():
        seen["exists"] = db.node_exists(n)
        seen["key"] = db.get_node_key(n)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen == {"exists": True, "key": "n"}
    assert (db.node_exists(n), db.get_node_key(n), db.get_node_by_key("n")) == (False, None, None)
    db.commit()
    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen == {"exists": False, "key": None}


# A node made and deleted, or deleted twice, in one transaction: what the commit shows is
# what a reopen (a replay of the WAL) finds. Edges and properties written at an id with no
# node drop with the node's deletion; an id deleted twice stays deleted.
def make_and_delete(d, n):
    d.upsert_node_by_id(n, [])
    d.delete_node(n)


def delete_twice(d, n):
    d.delete_node(n)
    d.delete_node(n)


@pytest.mark.parametrize("made_before,deletion", [(False, make_and_delete), (True, delete_twice)])
def test_a_deletion_in_one_transaction_survives_a_reopen(tmp_path, made_before, deletion):
    path = str(tmp_path / "d")
    d = Database(path)
    d.begin()
    a = d.create_node()
    n = 77
    if made_before:
        d.upsert_node_by_id(n, [])
    d.add_edge(a, 0, n)
    d.set_node_prop(n, 1, PropValue.int(1))
    d.commit()
    d.begin()
    deletion(d, n)
    d.commit()
    d.begin()
    d.add_edge(n, 1, a)
    d.commit()

    def seen(d):
        return ([(e.src, e.etype, e.dst) for e in d.list_edges()], d.get_out_edges(a), d.get_node_props(n),
                d.get_node_prop(n, 1), d.node_exists(n))

    before = seen(d)
    d.close()
    d = Database(path)
    assert seen(d) == before
    d.close()


# ---- The method frame ----

# (call, failure template) of every write method built here.
WRITES = [
    (lambda d: d.create_node("k"), "Failed to create node: {}"),
    (lambda d: d.create_node(), "Failed to create node: {}"),
    (lambda d: d.delete_node(1), "Failed to delete node: {}"),
    (lambda d: d.add_edge(1, 0, 2), "Failed to add edge: {}"),
    (lambda d: d.add_edge_by_name(1, "t", 2), "Failed to add edge: {}"),
    (lambda d: d.delete_edge(1, 0, 2), "Failed to delete edge: {}"),
    (lambda d: d.upsert_edge(1, 0, 2, []), "Failed to upsert edge: {}"),
    (lambda d: d.set_node_prop(1, 1, PropValue.int(1)), "Failed to set property: {}"),
    (lambda d: d.set_node_prop_by_name(1, "k", PropValue.int(1)), "Failed to set property: {}"),
    (lambda d: d.delete_node_prop(1, 1), "Failed to delete property: {}"),
    (lambda d: d.set_edge_prop(1, 0, 2, 1, PropValue.int(1)), "Failed to set edge property: {}"),
    (lambda d: d.set_edge_prop_by_name(1, 0, 2, "k", PropValue.int(1)), "Failed to set edge property: {}"),
    (lambda d: d.delete_edge_prop(1, 0, 2, 1), "Failed to delete edge property: {}"),
]


@pytest.mark.parametrize("call,template", WRITES)
def test_writes_need_a_write_transaction(db, call, template):
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == template.format("No active transaction")
    db.begin(read_only=True)
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == template.format("Database is read-only")
    db.rollback()
    assert db.list_nodes() == [] and db.list_edges() == []


# Every graph method of these families with arguments that would be valid.
CALLS = [
    lambda d: d.create_node(), lambda d: d.delete_node(1), lambda d: d.node_exists(1),
    lambda d: d.get_node_by_key("k"), lambda d: d.get_node_key(1), lambda d: d.list_nodes(),
    lambda d: d.count_nodes(), lambda d: d.list_nodes_with_prefix(""), lambda d: d.count_nodes_with_prefix(""),
    lambda d: d.add_edge(1, 0, 2), lambda d: d.add_edge_by_name(1, "t", 2), lambda d: d.delete_edge(1, 0, 2),
    lambda d: d.upsert_edge(1, 0, 2, []), lambda d: d.edge_exists(1, 0, 2), lambda d: d.get_out_edges(1),
    lambda d: d.get_in_edges(1), lambda d: d.get_out_degree(1), lambda d: d.get_in_degree(1),
    lambda d: d.count_edges(), lambda d: d.count_edges_by_type(0), lambda d: d.list_edges(),
    lambda d: d.set_node_prop(1, 1, PropValue.null()), lambda d: d.set_node_prop_by_name(1, "k", PropValue.null()),
    lambda d: d.get_node_prop(1, 1), lambda d: d.delete_node_prop(1, 1), lambda d: d.get_node_props(1),
    lambda d: d.set_edge_prop(1, 0, 2, 1, PropValue.null()),
    lambda d: d.set_edge_prop_by_name(1, 0, 2, "k", PropValue.null()), lambda d: d.get_edge_prop(1, 0, 2, 1),
    lambda d: d.delete_edge_prop(1, 0, 2, 1), lambda d: d.get_edge_props(1, 0, 2),
    lambda d: d.get_node_prop_string(1, 1), lambda d: d.get_node_prop_int(1, 1),
    lambda d: d.get_node_prop_float(1, 1), lambda d: d.get_node_prop_bool(1, 1),
    lambda d: d.checkpoint(), lambda d: d.background_checkpoint(), lambda d: d.should_checkpoint(),
]


@pytest.mark.parametrize("call", CALLS)
def test_every_method_refuses_a_closed_handle(tmp_path, call):
    d = Database(str(tmp_path / "closed"))
    d.close()
    with pytest.raises(RuntimeError) as e:
        call(d)
    assert str(e.value) == "Database is closed"


# (call, exception, message): conversion errors, raised before anything is written.
BAD_ARGUMENTS = [
    (lambda d: d.node_exists("1"), TypeError, "argument 'node_id': 'str' object cannot be interpreted as an integer"),
    (lambda d: d.delete_node(1.0), TypeError, "argument 'node_id': 'float' object cannot be interpreted as an integer"),
    (lambda d: d.create_node(5), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
    (lambda d: d.delete_node(2**63), OverflowError, None),
    (lambda d: d.add_edge(1, -1, 2), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: d.add_edge(1, 2**32, 2), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: d.add_edge_by_name(1, 7, 2), TypeError, "argument 'etype_name': 'int' object cannot be converted to 'PyString'"),
    (lambda d: d.upsert_edge(1, 0, 2, "ab"), TypeError, "argument 'props': Can't extract `str` to `Vec`"),
    (lambda d: d.upsert_edge(1, 0, 2, [(1, PropValue.int(1), 3)]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda d: d.upsert_edge(1, 0, 2, [(2**32, None)]), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: d.upsert_edge(1, 0, 2, [(1, 5)]), TypeError,
     "argument 'props': 'int' object cannot be converted to 'PropValue'"),
    (lambda d: d.set_node_prop(1, 1, 5), TypeError, "argument 'value': 'int' object cannot be converted to 'PropValue'"),
    (lambda d: d.set_node_prop(1, 4294967296, PropValue.int(1)), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda d: d.set_node_prop_by_name(1, b"k", PropValue.int(1)), TypeError,
     "argument 'key_name': 'bytes' object cannot be converted to 'PyString'"),
    (lambda d: d.get_node_prop(1, -1), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: d.list_edges(etype="0"), TypeError, "argument 'etype': 'str' object cannot be interpreted as an integer"),
    (lambda d: d.node_exists(), TypeError, "Database.node_exists() missing 1 required positional argument: 'node_id'"),
    (lambda d: d.add_edge(1, 0, 2, 3), TypeError, "Database.add_edge() takes 3 positional arguments but 4 were given"),
    (lambda d: d.create_node(name="x"), TypeError, "Database.create_node() got an unexpected keyword argument 'name'"),
    (lambda d: d.count_nodes(1), TypeError, None),
    (lambda d: d.should_checkpoint("0.5"), TypeError, None),
]


@pytest.mark.parametrize("call,exc,message", BAD_ARGUMENTS)
def test_argument_errors_come_before_any_write(db, call, exc, message):
    db.begin()
    with pytest.raises(exc) as e:
        call(db)
    if message is not None:
        assert str(e.value) == message
    assert db.list_nodes() == [] and db.list_edges() == [] and db.get_node_props(1) is None
    db.commit()


def test_keyword_arguments(db):
    db.begin()
    n = db.create_node(key="kw")
    db.add_edge(src=n, etype=3, dst=n)
    db.set_node_prop(node_id=n, key_id=1, value=PropValue.int(7))
    assert db.get_node_by_key(key="kw") == n
    assert db.edge_exists(dst=n, etype=3, src=n)
    assert db.get_node_prop_int(key_id=1, node_id=n) == 7
    db.commit()
