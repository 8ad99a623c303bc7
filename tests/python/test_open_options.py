import pytest

from _zentoq import CompressionOptions, OpenOptions, SnapshotParseMode, SyncMode

FIELDS = [
    ("read_only", "bool", "Open in read-only mode"),
    ("create_if_missing", "bool", "Create database if it doesn't exist"),
    ("mvcc", "bool", "Enable MVCC (snapshot isolation + conflict detection)"),
    ("mvcc_gc_interval_ms", "i64", "MVCC GC interval in ms"),
    ("mvcc_retention_ms", "i64", "MVCC retention in ms"),
    ("mvcc_max_chain_depth", "i64", "MVCC max version chain depth"),
    ("page_size", "u32", "Page size in bytes (default 4096)"),
    ("wal_size", "u32", "WAL size in bytes (default 4MB for a new file; an existing file keeps its own)"),
    ("auto_checkpoint", "bool", "Enable auto-checkpoint when WAL usage exceeds threshold"),
    ("checkpoint_threshold", "f64", "WAL usage threshold (0.0-1.0) to trigger auto-checkpoint"),
    ("background_checkpoint", "bool", "Use background (non-blocking) checkpoint"),
    ("checkpoint_compression", "compression", "Compression options for checkpoint snapshots (single-file only)"),
    ("cache_snapshot", "bool", "Cache parsed snapshot in memory (single-file only)"),
    ("cache_enabled", "bool", "Enable caching"),
    ("cache_max_node_props", "i64", "Max node properties in cache"),
    ("cache_max_edge_props", "i64", "Max edge properties in cache"),
    ("cache_max_traversal_entries", "i64", "Max traversal cache entries"),
    ("cache_max_query_entries", "i64", "Max query cache entries"),
    ("cache_query_ttl_ms", "i64", "Query cache TTL in milliseconds"),
    ("group_commit_enabled", "bool", "Enable group commit (coalesce WAL flushes across commits)"),
    ("group_commit_window_ms", "i64", "Group commit window in milliseconds"),
    ("snapshot_parse_mode", "parse_mode", 'Snapshot parse mode: "strict" or "salvage" (single-file only)'),
    ("replication_role", "str", 'Replication role: "disabled", "primary", or "replica"'),
    ("replication_sidecar_path", "str", "Replication sidecar path override"),
    ("replication_source_db_path", "str", "Source primary db path (replica role only)"),
    ("replication_source_sidecar_path", "str", "Source primary sidecar path (replica role only)"),
    ("replication_segment_max_bytes", "i64", "Segment rotation threshold in bytes (primary role only)"),
    ("replication_retention_min_entries", "i64", "Minimum retained entries window (primary role only)"),
    ("replication_retention_min_ms", "i64", "Minimum retained segment age in milliseconds (primary role only)"),
]
NAMES = [f[0] for f in FIELDS]


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class NumpyBool:
    """Stands for numpy.bool_: recognised by module and type name."""

    def __init__(self, v):
        self.v = v

    def __bool__(self):
        return self.v


NumpyBool.__module__ = "numpy"
NumpyBool.__name__ = "bool_"

# kind -> [(given, stored)], [(given, exception type, message or None)]
ACCEPTED = {
    "bool": [(True, True), (False, False), (NumpyBool(True), True), (NumpyBool(False), False)],
    "i64": [(0, 0), (-5, -5), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63)), (Idx(7), 7), (True, 1)],
    "u32": [(0, 0), (4096, 4096), (2**32 - 1, 2**32 - 1), (Idx(9), 9)],
    "f64": [(1, 1.0), (0.25, 0.25), (Idx(3), 3.0), (float("inf"), float("inf"))],
    "str": [("", ""), ("x/y", "x/y"), ("é✓", "é✓")],
}
OUT_OF_RANGE = "out of range integral type conversion attempted"
REFUSED = {
    "bool": [(1, TypeError, "'int' object cannot be converted to 'PyBool'"),
             ("true", TypeError, "'str' object cannot be converted to 'PyBool'")],
    "i64": [(1.5, TypeError, None), ("1", TypeError, None), (2**63, OverflowError, None)],
    "u32": [(-1, OverflowError, OUT_OF_RANGE), (2**32, OverflowError, OUT_OF_RANGE),
            (2**63, OverflowError, None), (4096.0, TypeError, None)],
    "f64": [("0.5", TypeError, None), ([], TypeError, None)],
    "str": [(b"x", TypeError, "'bytes' object cannot be converted to 'PyString'"),
            (1, TypeError, "'int' object cannot be converted to 'PyString'")],
    "compression": [("zstd", TypeError, "'str' object cannot be converted to 'CompressionOptions'")],
    "parse_mode": [(SyncMode.full(), TypeError, "'SyncMode' object cannot be converted to 'SnapshotParseMode'")],
}


def test_defaults_and_repr():
    o = OpenOptions()
    for name in NAMES:
        assert getattr(o, name) is None, name
    assert repr(o) == "OpenOptions(read_only=None, create_if_missing=None, cache_enabled=None)"
    assert repr(OpenOptions(True)) == "OpenOptions(read_only=Some(true), create_if_missing=None, cache_enabled=None)"
    assert repr(OpenOptions(create_if_missing=False, cache_enabled=True, mvcc=True)) == (
        "OpenOptions(read_only=None, create_if_missing=Some(false), cache_enabled=Some(true))")


def test_properties_in_order_with_help_texts():
    props = [k for k, v in vars(OpenOptions).items() if type(v).__name__ == "getset_descriptor"]
    assert props == NAMES
    for name, _, doc in FIELDS:
        assert getattr(OpenOptions, name).__doc__ == doc


def test_positional_parameters_follow_field_order():
    o = OpenOptions(None, None, None, None, None, None, 8192)
    assert o.page_size == 8192
    with pytest.raises(TypeError) as e:
        OpenOptions(*([None] * 31))
    assert str(e.value) == "OpenOptions.__new__() takes from 0 to 30 positional arguments but 31 were given"
    with pytest.raises(TypeError) as e:
        OpenOptions(nope=1)
    assert str(e.value) == "OpenOptions.__new__() got an unexpected keyword argument 'nope'"
    with pytest.raises(TypeError) as e:
        OpenOptions(True, read_only=True)
    assert str(e.value) == "OpenOptions.__new__() got multiple values for argument 'read_only'"


@pytest.mark.parametrize("name,kind", [(n, k) for n, k, _ in FIELDS if k in ACCEPTED])
def test_accepted_values_in_constructor_and_setter(name, kind):
    for given, stored in ACCEPTED[kind]:
        o = OpenOptions(**{name: given})
        got = getattr(o, name)
        assert got == stored and type(got) is type(stored), (given, got)
        o2 = OpenOptions()
        setattr(o2, name, given)
        assert getattr(o2, name) == stored
        setattr(o2, name, None)
        assert getattr(o2, name) is None


@pytest.mark.parametrize("name,kind", [(n, k) for n, k, _ in FIELDS if k in REFUSED])
def test_refused_values_keep_old_value(name, kind):
    for given, exc, message in REFUSED[kind]:
        with pytest.raises(exc) as e:
            OpenOptions(**{name: given})
        if exc is TypeError:
            assert str(e.value).startswith(f"argument '{name}': ")
            assert isinstance(e.value.__cause__, TypeError)
            if message:
                assert str(e.value) == f"argument '{name}': {message}"
        elif message:
            assert str(e.value) == message
        o = OpenOptions()
        with pytest.raises(exc):
            setattr(o, name, given)
        assert getattr(o, name) is None


def test_overflow_passes_unwrapped():
    with pytest.raises(OverflowError) as e:
        OpenOptions(page_size=-1)
    assert str(e.value) == OUT_OF_RANGE
    assert e.value.__cause__ is None


def test_delete_and_sync_mode_attribute():
    o = OpenOptions(wal_size=1 << 20, sync_mode=SyncMode.off())
    with pytest.raises(AttributeError) as e:
        del o.wal_size
    assert str(e.value) == "can't delete attribute"
    assert o.wal_size == 1 << 20
    assert not hasattr(o, "sync_mode")
    with pytest.raises(AttributeError):
        o.sync_mode = SyncMode.full()
    with pytest.raises(TypeError) as e:
        OpenOptions(sync_mode="off")
    assert str(e.value) == "argument 'sync_mode': 'str' object cannot be converted to 'SyncMode'"
    with pytest.raises(AttributeError):
        o.other = 1


def test_object_valued_fields_are_copies():
    o = OpenOptions(checkpoint_compression=CompressionOptions(level=9),
                    snapshot_parse_mode=SnapshotParseMode.salvage())
    c = o.checkpoint_compression
    assert isinstance(c, CompressionOptions) and c.level == 9
    c.level = 1
    assert o.checkpoint_compression.level == 9
    assert o.checkpoint_compression is not o.checkpoint_compression
    assert repr(o.snapshot_parse_mode) == "SnapshotParseMode.salvage()"
    assert o.snapshot_parse_mode is not o.snapshot_parse_mode
    o.checkpoint_compression = CompressionOptions(level=2)
    assert o.checkpoint_compression.level == 2


def test_values_are_stored_unchecked():
    o = OpenOptions(page_size=3, checkpoint_threshold=7.5, cache_max_node_props=-4,
                    replication_role="leader")
    assert (o.page_size, o.checkpoint_threshold, o.cache_max_node_props, o.replication_role) == (
        3, 7.5, -4, "leader")
    assert OpenOptions(checkpoint_threshold=1).checkpoint_threshold == 1.0


def test_identity_semantics():
    a, b = OpenOptions(), OpenOptions()
    assert a != b and a == a
    assert hash(a) != hash(b)
