"""The eleven cache-control methods of Database from Python: results, argument
conversion, docstrings, and the closed handle. What each does to the caches is shown by
the engine's tests, which can fill them."""
import pytest

from _zentoq import Database, OpenOptions

NO_ARGS = ["cache_clear", "cache_clear_query", "cache_clear_key", "cache_clear_property", "cache_clear_traversal",
           "cache_reset_stats"]
CALLS = [(m, ()) for m in NO_ARGS] + [
    ("cache_invalidate_node", (5,)),
    ("cache_invalidate_node", (-1,)),
    ("cache_invalidate_edge", (1, 2, 3)),
    ("cache_invalidate_edge", (-1, 2**32 - 1, -5)),
    ("cache_invalidate_key", ("k",)),
]
SIGNATURES = {"cache_invalidate_node": "($self, node_id)", "cache_invalidate_edge": "($self, src, etype, dst)",
              "cache_invalidate_key": "($self, key)"}
ALL = ["cache_is_enabled", "cache_invalidate_node", "cache_invalidate_edge", "cache_invalidate_key"] + \
    NO_ARGS[:5] + ["cache_stats", "cache_reset_stats"]
FIGURES = ["property_cache_hits", "property_cache_misses", "property_cache_size", "traversal_cache_hits",
           "traversal_cache_misses", "traversal_cache_size", "query_cache_hits", "query_cache_misses",
           "query_cache_size"]


@pytest.fixture(params=[False, True], ids=["plain", "cached"])
def db(request, tmp_path):
    d = Database(str(tmp_path / "c"), OpenOptions(cache_enabled=request.param))
    d.begin()
    n = d.create_node("k")
    d.add_edge(n, 1, n)
    d.commit()
    yield d, request.param
    d.close()


def test_results(db):
    d, cached = db
    assert d.cache_is_enabled() is cached
    for method, args in CALLS:
        assert getattr(d, method)(*args) is None
    stats = d.cache_stats()
    if not cached:
        assert stats is None
        return
    values = [getattr(stats, f) for f in FIGURES]
    assert all(type(v) is int for v in values) and values == [0] * 9


@pytest.mark.parametrize(
    "method, args, error",
    [("cache_invalidate_edge", (1, -1, 2), OverflowError), ("cache_invalidate_edge", (1, 2**32, 2), OverflowError),
     ("cache_invalidate_node", (2**64,), OverflowError), ("cache_invalidate_key", (5,), TypeError),
     ("cache_invalidate_key", (b"k",), TypeError), ("cache_invalidate_node", ("1",), TypeError),
     ("cache_invalidate_node", (), TypeError), ("cache_clear", (1,), TypeError)],
)
def test_bad_arguments(db, method, args, error):
    with pytest.raises(error):
        getattr(db[0], method)(*args)


def test_negative_ids_name_the_same_bits(db):
    d, _ = db
    assert d.cache_invalidate_node(-(2**63)) is None
    assert d.cache_invalidate_edge(src=-1, etype=0, dst=2**63 - 1) is None


@pytest.mark.parametrize("method", ALL)
def test_docstring_is_the_signature(method):
    fn = getattr(Database, method)
    assert fn.__text_signature__ == SIGNATURES.get(method, "($self)")
    assert fn.__doc__ is None


@pytest.mark.parametrize("method", ALL)
def test_closed(tmp_path, method):
    d = Database(str(tmp_path / "c"), OpenOptions(cache_enabled=True))
    d.close()
    args = dict(CALLS).get(method, ())
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        getattr(d, method)(*args)
