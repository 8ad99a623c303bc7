"""collect_metrics and the metrics classes, on real databases in temporary directories."""
import json
import time

import pytest

import _zentoq as z
from conftest import assert_error

# class, docstring, properties in order
CLASSES = [
    (z.DatabaseMetrics, "Database metrics (complete snapshot)",
     ["path", "is_single_file", "read_only", "data", "cache", "mvcc", "replication", "memory", "collected_at"]),
    (z.DataMetrics, "Data metrics (node/edge counts)",
     ["node_count", "edge_count", "delta_nodes_created", "delta_nodes_deleted", "delta_edges_added",
      "delta_edges_deleted", "snapshot_generation", "max_node_id", "schema_labels", "schema_etypes",
      "schema_prop_keys"]),
    (z.CacheMetrics, "Cache metrics (all cache layers)", ["enabled", "property_cache", "traversal_cache", "query_cache"]),
    (z.CacheLayerMetrics, "Cache layer metrics (single layer - property, traversal, or query)",
     ["hits", "misses", "hit_rate", "size", "max_size", "utilization_percent"]),
    (z.MvccMetrics, "MVCC metrics",
     ["enabled", "active_transactions", "versions_pruned", "gc_runs", "min_active_timestamp",
      "committed_writes_size", "committed_writes_pruned"]),
    (z.ReplicationMetrics, "Replication metrics", ["enabled", "role", "primary", "replica"]),
    (z.PrimaryReplicationMetrics, "Primary replication metrics",
     ["epoch", "head_log_index", "retained_floor", "replica_count", "stale_epoch_replica_count", "max_replica_lag",
      "min_replica_applied_log_index", "sidecar_path", "last_token", "append_attempts", "append_failures",
      "append_successes"]),
    (z.ReplicaReplicationMetrics, "Replica replication metrics",
     ["applied_epoch", "applied_log_index", "needs_reseed", "last_error"]),
    (z.MemoryMetrics, "Memory metrics",
     ["delta_estimate_bytes", "cache_estimate_bytes", "snapshot_bytes", "total_estimate_bytes"]),
]

FUNCTIONS = ["collect_metrics", "collect_replication_metrics_prometheus", "collect_replication_metrics_otel_json",
             "collect_replication_metrics_otel_protobuf", "health_check"]

GETSET = type(z.DbStats.__dict__["snapshot_gen"])


@pytest.fixture
def open_db(tmp_path):
    opened = []

    def make(name=None, **options):
        db = z.Database(str(tmp_path / (name or f"m{len(opened)}.zentoq")), z.OpenOptions(**options))
        opened.append(db)
        return db

    yield make
    for db in opened:
        db.close()


def now_ms():
    return time.time_ns() // 1_000_000


@pytest.mark.parametrize("cls, doc, properties", CLASSES, ids=[c[0].__name__ for c in CLASSES])
def test_class_shape(cls, doc, properties):
    assert cls.__doc__ == doc
    assert cls.__module__ == "builtins"
    assert [n for n, d in cls.__dict__.items() if isinstance(d, GETSET)] == properties
    assert all(cls.__dict__[n].__doc__ is None for n in properties)
    assert cls.__str__ is object.__str__
    assert_error(cls, TypeError, f"No constructor defined for {cls.__name__}")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_frame(name, tmp_path):
    fn = getattr(z, name)
    assert fn.__text_signature__ == "(db)"
    assert fn.__doc__ is None
    assert_error(lambda: fn(5), TypeError, "argument 'db': 'int' object cannot be converted to 'Database'")
    assert_error(lambda: fn(None), TypeError, "argument 'db': 'NoneType' object cannot be converted to 'Database'")
    assert_error(lambda: fn(), TypeError)
    db = z.Database(str(tmp_path / "closed.zentoq"))
    assert fn(db=db) is not None
    db.close()
    assert_error(lambda: fn(db), RuntimeError, "Database is closed")


def test_fresh_database(open_db):
    db = open_db()
    before = now_ms()
    m = z.collect_metrics(db)
    after = now_ms()
    assert before <= m.collected_at <= after
    assert m.is_single_file is True and m.read_only is False
    assert m.path == db.path
    d = m.data
    assert [getattr(d, p) for p in CLASSES[1][2]] == [0] * 11
    assert m.mvcc is None
    c = m.cache
    assert c.enabled is False
    for layer in (c.property_cache, c.traversal_cache, c.query_cache):
        assert [getattr(layer, p) for p in CLASSES[3][2]] == [0, 0, 0.0, 0, 0, 0.0]
        assert repr(layer) == "CacheLayerMetrics(hit_rate=0.00%, size=0/0)"
    assert repr(c) == "CacheMetrics(enabled=false, property=0.0%, traversal=0.0%, query=0.0%)"
    r = m.replication
    assert (r.enabled, r.role, r.primary, r.replica) == (False, "disabled", None, None)
    assert repr(r) == "ReplicationMetrics(enabled=false, role='disabled')"
    mem = m.memory
    assert [getattr(mem, p) for p in CLASSES[8][2]] == [0, 0, 0, 0]
    assert repr(mem) == "MemoryMetrics(total=0 B, delta=0, cache=0, snapshot=0)"
    assert mem.human_readable() == "0 B"
    assert z.MemoryMetrics.human_readable.__text_signature__ == "($self)"
    assert z.MemoryMetrics.human_readable.__doc__ == "Get memory in human-readable format"
    assert repr(d) == "DataMetrics(nodes=0, edges=0, gen=0)"
    assert repr(m) == f"DatabaseMetrics(path='{db.path}', nodes=0, edges=0, memory=0 B)"
    assert str(m) == repr(m)


def test_counts_through_commits_checkpoints_deletes_and_creates(open_db):
    db = open_db()
    knows = db.get_or_create_etype("knows")
    db.begin()
    a = db.create_node("a")
    b = db.create_node()
    c = db.create_node()
    db.add_edge(a, knows, b)
    db.add_edge(b, knows, c)
    db.define_label("Person")
    pending = z.collect_metrics(db).data
    assert (pending.node_count, pending.edge_count, pending.delta_nodes_created) == (0, 0, 0)
    db.commit()

    m = z.collect_metrics(db)
    d = m.data
    assert (d.node_count, d.edge_count, d.delta_nodes_created, d.delta_edges_added) == (3, 2, 3, 2)
    assert (d.snapshot_generation, d.max_node_id) == (0, 0)
    assert d.schema_labels == 1
    assert d.schema_etypes == 0  # made by get-or-create
    # 3 created nodes, 4 (edge, node) pairs (out and in), 1 key
    assert m.memory.delta_estimate_bytes == 3 * 100 + 4 * 24 + 40
    assert m.memory.snapshot_bytes == 0

    db.checkpoint()
    m = z.collect_metrics(db)
    d = m.data
    assert (d.node_count, d.edge_count, d.delta_nodes_created, d.delta_edges_added) == (3, 2, 0, 0)
    assert (d.snapshot_generation, d.max_node_id) == (1, max(a, b, c))
    assert (d.schema_labels, d.schema_etypes, d.schema_prop_keys) == (0, 0, 0)
    assert db.get_label_id("Person") is not None  # the name stays defined
    assert m.memory.snapshot_bytes == 3 * 50 + 2 * 20
    assert m.memory.total_estimate_bytes == m.memory.snapshot_bytes
    assert repr(m.memory) == "MemoryMetrics(total=190 B, delta=0, cache=0, snapshot=190)"

    db.begin()
    db.delete_node(c)
    e = db.create_node()
    db.commit()
    d = z.collect_metrics(db).data
    assert (d.node_count, d.delta_nodes_created, d.delta_nodes_deleted) == (3, 1, 1)
    assert d.max_node_id == max(a, b, c) and e > d.max_node_id  # frozen until a checkpoint

    db.checkpoint()
    d = z.collect_metrics(db).data
    assert (d.snapshot_generation, d.max_node_id, d.node_count) == (2, e, 3)


# Names made on demand count nowhere in the schema counts; a definition counts at once.
ON_DEMAND = {
    "get_or_create_label": lambda db, n: db.get_or_create_label("L"),
    "get_or_create_etype": lambda db, n: db.get_or_create_etype("E"),
    "get_or_create_propkey": lambda db, n: db.get_or_create_propkey("P"),
    "add_node_label_by_name": lambda db, n: db.add_node_label_by_name(n, "L"),
    "add_edge_by_name": lambda db, n: db.add_edge_by_name(n, "E", n),
    "set_node_prop_by_name": lambda db, n: db.set_node_prop_by_name(n, "P", z.PropValue.int(1)),
}


@pytest.mark.parametrize("make", ON_DEMAND.values(), ids=ON_DEMAND.keys())
def test_names_made_on_demand_are_not_counted(open_db, make):
    db = open_db()
    db.begin()
    n = db.create_node()
    make(db, n)
    db.commit()
    d = z.collect_metrics(db).data
    assert (d.schema_labels, d.schema_etypes, d.schema_prop_keys) == (0, 0, 0)
    db.begin()
    db.define_label("Defined")
    db.commit()
    d = z.collect_metrics(db).data
    assert (d.schema_labels, d.schema_etypes, d.schema_prop_keys) == (1, 0, 0)


def test_imported_names_are_counted_as_definitions(open_db, tmp_path):
    src = open_db()
    src.begin()
    a, b = src.create_node("a"), src.create_node("b")
    src.add_node_label(a, src.get_or_create_label("L"))
    src.add_edge(a, src.get_or_create_etype("E"), b)
    src.set_node_prop(a, src.get_or_create_propkey("P"), z.PropValue.int(1))
    src.commit()
    src.export_to_json(str(tmp_path / "doc.json"))
    dst = open_db()
    dst.import_from_json(str(tmp_path / "doc.json"))
    d = z.collect_metrics(dst).data
    assert (d.schema_labels, d.schema_etypes, d.schema_prop_keys) == (1, 1, 1)


def test_cache_layers(open_db):
    db = open_db(cache_enabled=True, cache_max_node_props=10, cache_max_edge_props=20, cache_max_traversal_entries=30,
                 cache_max_query_entries=40)
    db.begin()
    db.create_node("x")
    db.commit()
    c = z.collect_metrics(db).cache
    assert c.enabled is True
    assert [(l.max_size, l.size, l.hits, l.misses, l.hit_rate, l.utilization_percent)
            for l in (c.property_cache, c.traversal_cache, c.query_cache)] == [
        (30, 0, 0, 0, 0.0, 0.0), (30, 0, 0, 0, 0.0, 0.0), (40, 0, 0, 0, 0.0, 0.0)]
    assert repr(c.query_cache) == "CacheLayerMetrics(hit_rate=0.00%, size=0/40)"
    assert z.collect_metrics(db).memory.cache_estimate_bytes == 0


def test_mvcc_block(open_db):
    db = open_db(mvcc=True)
    m = z.collect_metrics(db).mvcc
    assert m.enabled is True and m.active_transactions == 0
    db.begin()
    during = z.collect_metrics(db).mvcc
    assert during.active_transactions == 1
    assert during.min_active_timestamp <= z.collect_metrics(db).mvcc.min_active_timestamp
    db.create_node()
    db.commit()
    after = z.collect_metrics(db).mvcc
    assert after.active_transactions == 0
    assert repr(after) == f"MvccMetrics(enabled=true, active_tx=0, gc_runs={after.gc_runs})"


def test_objects_are_copies_and_read_only(open_db):
    m = z.collect_metrics(open_db(mvcc=True))
    for name in ("data", "cache", "mvcc", "replication", "memory"):
        first, second = getattr(m, name), getattr(m, name)
        assert first is not second
        assert repr(first) == repr(second)
    assert m.cache.query_cache is not m.cache.query_cache
    d1, d2 = m.data, m.data
    assert [getattr(d1, p) for p in CLASSES[1][2]] == [getattr(d2, p) for p in CLASSES[1][2]]
    with pytest.raises(AttributeError):
        m.path = "x"
    with pytest.raises(AttributeError):
        m.data.node_count = 1
    with pytest.raises(AttributeError):
        del m.cache.enabled


def test_path_with_a_quote_is_shown_raw(open_db):
    db = open_db(name="it's \"q\".zentoq")
    m = z.collect_metrics(db)
    assert m.path.endswith("it's \"q\".zentoq")
    assert repr(m) == f"DatabaseMetrics(path='{m.path}', nodes=0, edges=0, memory=0 B)"


def test_read_only_setting(open_db, tmp_path):
    open_db(name="ro.zentoq").close()
    assert z.collect_metrics(open_db(name="ro.zentoq", read_only=True)).read_only is True


def open_primary(tmp_path, replicas, commits):
    """A primary whose sidecar holds replica-progress.json with `replicas` before it opens."""
    path = tmp_path / "p.zentoq"
    sidecar = tmp_path / "p.zentoq.replication"
    sidecar.mkdir()
    (sidecar / "replica-progress.json").write_text(json.dumps({"version": 1, "replicas": {
        rid: {"epoch": e, "applied_log_index": i} for rid, (e, i) in replicas.items()}}))
    db = z.Database(str(path), z.OpenOptions(replication_role="primary"))
    for k in range(commits):
        db.begin()
        db.create_node(f"k{k}")
        db.commit()
    return db, str(sidecar)


PRIMARY_FIELDS = ["epoch", "head_log_index", "retained_floor", "replica_count", "stale_epoch_replica_count",
                  "max_replica_lag", "min_replica_applied_log_index", "last_token", "append_attempts",
                  "append_failures", "append_successes"]


@pytest.mark.parametrize("replicas, commits, expected", [
    # behind and ahead of the head at the current epoch, one older, one newer
    ({"behind": (1, 1), "ahead": (1, 5), "older": (0, 2), "newer": (2, 0)}, 3,
     [1, 3, 0, 4, 2, 3, 1, "1:3", 3, 0, 3]),
    ({"older": (0, 2), "newer": (2, 0)}, 3, [1, 3, 0, 2, 2, 3, None, "1:3", 3, 0, 3]),
    ({"behind": (1, 0)}, 0, [1, 0, 0, 1, 0, 0, 0, None, 0, 0, 0]),
    ({}, 1, [1, 1, 0, 0, 0, 0, None, "1:1", 1, 0, 1]),
], ids=["four-epochs", "other-epochs-only", "no-commit", "no-replicas"])
def test_primary_block(tmp_path, replicas, commits, expected):
    db, sidecar = open_primary(tmp_path, replicas, commits)
    try:
        r = z.collect_metrics(db).replication
        assert (r.enabled, r.role, r.replica) == (True, "primary", None)
        assert repr(r) == "ReplicationMetrics(enabled=true, role='primary')"
        p = r.primary
        assert [getattr(p, f) for f in PRIMARY_FIELDS] == expected
        assert p.sidecar_path == sidecar
        assert repr(p) == (f"PrimaryReplicationMetrics(epoch={expected[0]}, head={expected[1]}, "
                           f"retained_floor={expected[2]}, replicas={expected[3]})")
        assert r.primary is not r.primary
    finally:
        db.close()


def open_replica(tmp_path, name):
    """A replica whose replica-cursor.json holds chosen values before it opens: an applied
    index that reads as -1, a reseed demand and an empty (present) last error."""
    source = tmp_path / "source.zentoq"
    z.Database(str(source)).close()
    # A database that has committed a transaction and recorded no position trusts its
    # cursor (one that never committed holds no frame, which the cursor would contradict).
    local = z.Database(str(tmp_path / name))
    local.get_or_create_propkey("local")
    local.close()
    sidecar = tmp_path / (name + ".replication")
    sidecar.mkdir()
    (sidecar / "replica-cursor.json").write_text(json.dumps(
        {"applied_epoch": 3, "applied_log_index": 2**64 - 1, "last_error": "", "needs_reseed": True}))
    return z.Database(str(tmp_path / name),
                      z.OpenOptions(replication_role="replica", replication_source_db_path=str(source)))


def test_replica_block(tmp_path):
    db = open_replica(tmp_path, "r.zentoq")
    try:
        r = z.collect_metrics(db).replication
        assert (r.enabled, r.role, r.primary) == (True, "replica", None)
        rep = r.replica
        assert (rep.applied_epoch, rep.applied_log_index, rep.needs_reseed, rep.last_error) == (3, -1, True, "")
        assert repr(rep) == "ReplicaReplicationMetrics(epoch=3, applied_log_index=-1, needs_reseed=true)"
        assert repr(r) == "ReplicationMetrics(enabled=true, role='replica')"
    finally:
        db.close()
