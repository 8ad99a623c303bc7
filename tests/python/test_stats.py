import pytest

import _zentoq
from _zentoq import CacheStats, CheckResult, DbStats, MvccStats

CLASSES = [
    (DbStats, "Database statistics"),
    (CheckResult, "Database integrity check result"),
    (CacheStats, "Cache statistics"),
    (MvccStats, "MVCC stats (from stats())"),
]


@pytest.mark.parametrize("cls, doc", CLASSES)
def test_no_constructor_and_docs(cls, doc):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {cls.__name__}"
    assert cls.__doc__ == doc
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "cls, properties",
    [
        (MvccStats, ["active_transactions", "min_active_ts", "versions_pruned", "gc_runs", "last_gc_time",
                     "committed_writes_size", "committed_writes_pruned"]),
        (CacheStats, ["property_cache_hits", "property_cache_misses", "property_cache_size",
                      "traversal_cache_hits", "traversal_cache_misses", "traversal_cache_size",
                      "query_cache_hits", "query_cache_misses", "query_cache_size"]),
        (CheckResult, ["valid", "errors", "warnings"]),
        (DbStats, ["snapshot_gen", "snapshot_nodes", "snapshot_edges", "snapshot_max_node_id",
                   "delta_nodes_created", "delta_nodes_deleted", "delta_edges_added", "delta_edges_deleted",
                   "wal_segment", "wal_bytes", "recommend_compact", "mvcc_stats"]),
    ],
)
def test_properties(cls, properties):
    getset = type(CheckResult.__dict__["valid"])
    assert [n for n, d in cls.__dict__.items() if isinstance(d, getset)] == properties
    assert all(cls.__dict__[n].__doc__ is None for n in properties)


@pytest.mark.parametrize(
    "cls, method, doc",
    [
        (CacheStats, "property_hit_rate", "Get property cache hit rate"),
        (CacheStats, "traversal_hit_rate", "Get traversal cache hit rate"),
        (CacheStats, "query_hit_rate", "Get query cache hit rate"),
        (CheckResult, "is_valid", "Check if the database is valid (no errors)"),
        (CheckResult, "has_warnings", "Check if there are any warnings"),
        (CheckResult, "error_count", "Get error count"),
        (CheckResult, "warning_count", "Get warning count"),
        (DbStats, "node_count", "Get the current node count (snapshot + delta)"),
        (DbStats, "edge_count", "Get the current edge count (snapshot + delta)"),
    ],
)
def test_method_signatures(cls, method, doc):
    fn = getattr(cls, method)
    assert fn.__text_signature__ == "($self)"
    assert fn.__doc__ == doc


# Instances come only from the Database methods that produce them.
needs = pytest.mark.skipif(
    not all(hasattr(getattr(_zentoq, "Database", None), m) for m in ("stats", "check", "cache_stats")),
    reason="needs Database.stats, Database.check and Database.cache_stats",
)


@pytest.fixture
def open_db(tmp_path):
    opened = []

    def make(**options):
        db = _zentoq.Database(str(tmp_path / f"s{len(opened)}.zentoq"), _zentoq.OpenOptions(**options))
        opened.append(db)
        return db

    yield make
    for db in opened:
        db.close()


@needs
def test_check_of_an_empty_database(open_db):
    result = open_db().check()
    assert repr(result) == "CheckResult(valid=true, errors=0, warnings=1)"
    assert result.valid and result.is_valid() and bool(result)
    assert result.has_warnings() and result.warning_count() == 1 and result.error_count() == 0
    assert result.warnings == ["No nodes in database"]
    errors = result.errors
    errors.append("x")
    assert result.errors == [] and result.errors is not result.errors
    assert result.error_count() == 0
    with pytest.raises(AttributeError):
        result.valid = False


@needs
def test_stats_without_and_with_mvcc(open_db):
    plain = open_db().stats()
    assert plain.mvcc_stats is None
    assert plain.wal_segment == 0
    assert plain.node_count() == 0 and plain.edge_count() == 0
    assert repr(plain).startswith("DbStats(nodes=0, edges=0, wal_bytes=")
    assert repr(plain).endswith(", recommend_compact=false)")

    stats = open_db(mvcc=True).stats()
    a, b = stats.mvcc_stats, stats.mvcc_stats
    assert isinstance(a, MvccStats) and a is not b
    fields = ["active_transactions", "min_active_ts", "versions_pruned", "gc_runs", "last_gc_time",
              "committed_writes_size", "committed_writes_pruned"]
    assert [getattr(a, f) for f in fields] == [getattr(b, f) for f in fields]
    assert repr(a) == f"MvccStats(active_tx={a.active_transactions}, gc_runs={a.gc_runs}, versions_pruned={a.versions_pruned})"


@needs
def test_cache_stats(open_db):
    assert open_db().cache_stats() is None
    stats = open_db(cache_enabled=True).cache_stats()
    assert repr(stats) == "CacheStats(property_hits=0, traversal_hits=0, query_hits=0)"
    assert stats.property_hit_rate() == 0.0
    assert stats.traversal_hit_rate() == 0.0
    assert stats.query_hit_rate() == 0.0
