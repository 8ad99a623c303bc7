"""Pages and streams over the node and edge lists: cursors, limits, batches, and the same
walks over a graph spread over the image, the committed delta and a transaction."""
import threading

import pytest

from _zentoq import Database, PaginationOptions, PropValue, StreamOptions

U64 = 2**64


@pytest.fixture
def open_db(tmp_path):
    handles = []

    def make(name="db"):
        db = Database(str(tmp_path / name))
        handles.append(db)
        return db

    yield make
    for h in handles:
        h.close()


def nodes(db, n, key=None):
    db.begin()
    ids = [db.create_node(key(i) if key else None) for i in range(n)]
    db.commit()
    return ids


def page(db, kind, limit=None, cursor=None):
    fn = db.get_nodes_page if kind == "n" else db.get_edges_page
    return fn(PaginationOptions(limit=limit, cursor=cursor))


def edge_tuple(e):
    return (e.src, e.etype, e.dst)


def walk(db, kind, limit):
    """Every page from the first, following next_cursor; items and cursors."""
    items, cursors, cursor = [], [], None
    while True:
        p = page(db, kind, limit, cursor)
        items += [edge_tuple(e) for e in p.items] if kind == "e" else list(p.items)
        cursors.append(p.next_cursor)
        assert p.has_more == (p.next_cursor is not None)
        if not p.has_more:
            return items, cursors
        cursor = p.next_cursor


def listed(db, kind):
    return list(db.list_nodes()) if kind == "n" else [edge_tuple(e) for e in db.list_edges()]


def cursor_of(kind, item):
    if kind == "n":
        return f"n:{item % U64}"
    return "e:{}:{}:{}".format(item[0] % U64, item[1], item[2] % U64)


def test_pages_of_250_nodes(open_db):
    db = open_db()
    ids = sorted(nodes(db, 250))
    expected = [(ids[:100], f"n:{ids[99]}", True), (ids[100:200], f"n:{ids[199]}", True), (ids[200:], None, False)]
    cursor = None
    for items, next_cursor, has_more in expected:
        p = db.get_nodes_page(PaginationOptions(cursor=cursor))
        assert (list(p.items), p.next_cursor, p.has_more, p.total) == (items, next_cursor, has_more, 250)
        cursor = p.next_cursor
    assert list(db.get_nodes_page(PaginationOptions(limit=0)).items) == ids[:100]
    assert list(db.get_nodes_page().items) == ids[:100]


def test_exactly_one_full_page(open_db):
    db = open_db()
    nodes(db, 100)
    p = db.get_nodes_page()
    assert (len(p.items), p.has_more, p.next_cursor, p.total) == (100, False, None, 100)
    empty = open_db("empty").get_nodes_page()
    assert (list(empty.items), empty.has_more, empty.next_cursor, empty.total) == ([], False, None, 0)


@pytest.mark.parametrize("method", ["get_nodes_page", "get_edges_page"])
def test_negative_limit_even_when_closed(open_db, method):
    db = open_db()
    with pytest.raises(RuntimeError, match="^limit must be non-negative$"):
        getattr(db, method)(PaginationOptions(limit=-1))
    db.close()
    with pytest.raises(RuntimeError, match="^limit must be non-negative$"):
        getattr(db, method)(PaginationOptions(limit=-1))
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        getattr(db, method)()


STREAMS = ["stream_nodes", "stream_nodes_with_props", "stream_edges", "stream_edges_with_props"]


@pytest.mark.parametrize("method", STREAMS)
def test_negative_batch_size_even_when_closed(open_db, method):
    db = open_db()
    with pytest.raises(RuntimeError, match="^batch_size must be non-negative$"):
        getattr(db, method)(StreamOptions(batch_size=-1))
    db.close()
    with pytest.raises(RuntimeError, match="^batch_size must be non-negative$"):
        getattr(db, method)(StreamOptions(batch_size=-1))
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        getattr(db, method)()


@pytest.mark.parametrize(
    "method, wrong",
    [(m, StreamOptions()) for m in ("get_nodes_page", "get_edges_page")]
    + [(m, PaginationOptions()) for m in STREAMS]
    + [("get_nodes_page", 5), ("stream_edges", "x")],
)
def test_options_of_the_wrong_class(open_db, method, wrong):
    with pytest.raises(TypeError, match="^argument 'options': "):
        getattr(open_db(), method)(wrong)


@pytest.mark.parametrize("method", ["get_nodes_page", "get_edges_page"] + STREAMS)
def test_signatures(method):
    fn = getattr(Database, method)
    assert fn.__text_signature__ == "($self, options=None)"
    assert fn.__doc__ is None


@pytest.mark.parametrize(
    "cursor",
    ["", "n", "n:", "n:+", "n:-", "n:-5", "n: 5", "n:5a", "N:5", "n:++5", f"n:{2**64}", "x:5", "e:5", "n:5 "],
)
def test_unusable_node_cursors_give_the_first_page(open_db, cursor):
    db = open_db()
    ids = sorted(nodes(db, 12))
    p = page(db, "n", 3, cursor)
    assert list(p.items) == ids[:3] and p.next_cursor == f"n:{ids[2]}" and p.total == 12


def test_node_cursor_forms_that_resume(open_db):
    db = open_db()
    ids = sorted(nodes(db, 12))
    assert ids[4] == 5, "ids count from 1"
    for cursor in ("n:5", "n:+5", "n:0005", "n:+005"):
        assert list(page(db, "n", 3, cursor).items) == ids[5:8]
    for cursor in ("n:999", "n:0", f"n:{2**64 - 1}"):
        p = page(db, "n", 3, cursor)
        assert (list(p.items), p.has_more, p.next_cursor, p.total) == ([], False, None, 12)


def edge_graph(db):
    a, b, c = nodes(db, 3)
    db.begin()
    for e in [(a, 1, b), (a, 2, c), (b, 1, c), (c, 7, a)]:
        db.add_edge(*e)
    db.commit()
    return a, b, c


@pytest.mark.parametrize(
    "cursor",
    ["", "e", "e:", "e:1:1", "e:1:1:2:3", "e:1::2", ":1:1:2", "e:+:1:2", "e:1:-:2", "e:1:1:-2",
     f"e:1:{2**32}:2", f"e:{2**64}:1:2", "E:1:1:2", "e:1:1:2a", "n:1"],
)
def test_unusable_edge_cursors_give_the_first_page(open_db, cursor):
    db = open_db()
    edge_graph(db)
    p = page(db, "e", 2, cursor)
    assert [edge_tuple(e) for e in p.items] == listed(db, "e")[:2] and p.total == 4


def test_edge_cursor_forms_that_resume(open_db):
    db = open_db()
    a, b, c = edge_graph(db)
    all_edges = listed(db, "e")
    at = all_edges.index((a, 2, c))
    for cursor in (f"e:{a}:2:{c}", f"e:+{a}:+2:+{c}", f"e:00{a}:002:0{c}"):
        assert [edge_tuple(e) for e in page(db, "e", 10, cursor).items] == all_edges[at + 1:]
    p = page(db, "e", 10, f"e:{a}:3:{c}")
    assert (list(p.items), p.has_more, p.next_cursor, p.total) == ([], False, None, 4)


def test_walks_match_the_lists_and_cursors_are_unsigned(open_db):
    db = open_db()
    ids = nodes(db, 7)
    db.begin()
    for e in [(-1, 3, ids[0]), (ids[2], 1, -2), (ids[0], 2**32 - 1, ids[1]), (ids[1], 0, ids[1])] + \
             [(ids[i], i % 3, ids[(i * 5) % 7]) for i in range(7)]:
        db.add_edge(*e)
    db.commit()
    for kind in ("n", "e"):
        full = listed(db, kind)
        for limit in (1, 2, 3, len(full), len(full) + 1):
            items, cursors = walk(db, kind, limit)
            assert items == full
            pages = [full[i:i + limit] for i in range(0, len(full), limit)]
            assert cursors == [cursor_of(kind, p[-1]) for p in pages[:-1]] + [None]
    assert f"e:{ids[2]}:1:{2**64 - 2}" in walk(db, "e", 1)[1]
    last = page(db, "e", 1, f"e:{ids[6]}:0:{ids[2]}")
    assert [edge_tuple(e) for e in last.items] == [(-1, 3, ids[0])] and not last.has_more
    assert list(page(db, "e", 1, f"e:{2**64 - 1}:3:{ids[0]}").items) == []


def layered_graph(db):
    """Nodes and edges in the image and in the committed delta, with deletions in both."""
    ids = nodes(db, 30, key=lambda i: f"k{i}")
    db.begin()
    for i in range(30):
        db.add_edge(ids[i], i % 2, ids[(i * 7 + 1) % 30])
        db.add_edge(ids[i], 1, ids[(i + 3) % 30])
    db.commit()
    db.checkpoint()
    more = nodes(db, 15)
    db.begin()
    for i, n in enumerate(more):
        db.add_edge(n, 2, ids[i])
        db.add_edge(ids[i * 2], 3, n)
    db.delete_node(ids[4])                   # image node
    db.delete_node(more[3])                  # delta node
    db.delete_edge(ids[10], 1, ids[13])      # image edge
    db.delete_edge(more[5], 2, ids[5])       # delta edge
    db.commit()
    return ids, more


@pytest.mark.parametrize("limit", [1, 4, 7, 100])
def test_walks_over_image_and_delta(open_db, limit):
    db = open_db()
    layered_graph(db)
    for kind in ("n", "e"):
        items, _ = walk(db, kind, limit)
        assert items == listed(db, kind)
        assert page(db, kind, limit).total == len(items)
    assert len(listed(db, "n")) == 30 + 15 - 2


def test_walks_inside_a_transaction_see_its_changes_only(open_db):
    db = open_db()
    ids, more = layered_graph(db)
    before = {k: listed(db, k) for k in ("n", "e")}
    db.begin()
    new = db.create_node("new")
    db.add_edge(new, 5, ids[0])
    db.add_edge(ids[1], 0, new)
    db.delete_node(ids[7])
    db.delete_node(more[0])
    db.delete_edge(ids[0], 1, ids[3])
    mine = {k: listed(db, k) for k in ("n", "e")}
    assert mine != before
    for kind in ("n", "e"):
        for limit in (1, 5, 1000):
            assert walk(db, kind, limit)[0] == mine[kind]
        assert page(db, kind).total == len(mine[kind])
    assert [b for batch in db.stream_nodes(StreamOptions(batch_size=4)) for b in batch] == mine["n"]

    seen = {}

    def other():
        seen.update({k: (walk(db, k, 6)[0], page(db, k).total) for k in ("n", "e")})

    t = threading.Thread(target=other)
    t.start()
    t.join(timeout=30)
    assert not t.is_alive()
    assert seen == {k: (before[k], len(before[k])) for k in ("n", "e")}
    db.rollback()


@pytest.mark.parametrize("kind", ["n", "e"])
def test_the_largest_limit_returns_everything(open_db, kind):
    db = open_db()
    edge_graph(db)
    full = listed(db, kind)
    for limit in (2**63 - 1, 2**62, len(full)):
        p = page(db, kind, limit)
        got = list(p.items) if kind == "n" else [edge_tuple(e) for e in p.items]
        assert (got, p.has_more, p.next_cursor, p.total) == (full, False, None, len(full))


@pytest.mark.parametrize("count, sizes", [(2500, [1000, 1000, 500]), (2000, [1000, 1000]), (0, [])])
def test_node_batches(open_db, count, sizes):
    db = open_db()
    ids = sorted(nodes(db, count))
    for options in (None, StreamOptions(), StreamOptions(batch_size=0)):
        batches = db.stream_nodes(options)
        assert [len(b) for b in batches] == sizes
        assert [i for b in batches for i in b] == ids


def test_edge_batches_follow_the_edge_list(open_db):
    db = open_db()
    layered_graph(db)
    full = listed(db, "e")
    for size in (1, 7, 1000):
        batches = db.stream_edges(StreamOptions(batch_size=size))
        assert all(len(b) == size for b in batches[:-1]) and 0 < len(batches[-1]) <= size
        assert [edge_tuple(e) for b in batches for e in b] == full
        with_props = db.stream_edges_with_props(StreamOptions(batch_size=size))
        assert [(e.src, e.etype, e.dst) for b in with_props for e in b] == full


@pytest.mark.parametrize("method", STREAMS)
def test_a_huge_batch_holds_everything(open_db, method):
    db = open_db()
    edge_graph(db)
    for size in (2**62, 2**63 - 1):
        batches = getattr(db, method)(StreamOptions(batch_size=size))
        assert len(batches) == 1 and len(batches[0]) in (3, 4)
    assert getattr(open_db("empty"), method)(StreamOptions(batch_size=2**62)) == []


def prop_set(props):
    def value(v):
        return (v.prop_type, v.bool_value, v.int_value, v.float_value, v.string_value,
                tuple(v.vector_value) if v.vector_value is not None else None)
    return {(p.key_id, value(p.value)) for p in props}


def test_streams_with_props(open_db):
    db = open_db()
    a, b, c = edge_graph(db)
    db.begin()
    for k, v in [(1, PropValue.int(7)), (2, PropValue.string("x")), (3, PropValue.vector([1.5]))]:
        db.set_node_prop(a, k, v)
        db.set_edge_prop(a, 1, b, k, v)
    db.set_node_prop(c, 1, PropValue.null())
    keyed = db.create_node("key")
    db.commit()
    got = {n.id: n for batch in db.stream_nodes_with_props(StreamOptions(batch_size=2)) for n in batch}
    assert sorted(got) == sorted(db.list_nodes())
    assert got[keyed].key == "key" and got[a].key is None and got[b].props == []
    for n in got.values():
        assert prop_set(n.props) == prop_set(db.get_node_props(n.id))
    for batch in db.stream_edges_with_props():
        for e in batch:
            assert prop_set(e.props) == prop_set(db.get_edge_props(e.src, e.etype, e.dst))
    edges = {(e.src, e.etype, e.dst): e for b in db.stream_edges_with_props() for e in b}
    assert len(edges[(a, 1, b)].props) == 3 and edges[(b, 1, c)].props == []
