import os

import pytest

import _zentoq
from _zentoq import CompressionOptions, Database, OpenOptions

DOORS = {
    "open_database": _zentoq.open_database,
    "Database.open": Database.open,
    "Database": Database,
}
DOOR_NAMES = {"open_database": "open_database()", "Database.open": "Database.open()",
              "Database": "Database.__new__()"}


@pytest.fixture(params=sorted(DOORS))
def door(request):
    return request.param


# given name -> file that must exist afterwards; None: refused with the extension error;
# "open": the extension rule passes, but the file's folder does not exist. (A trailing
# separator names a folder: when it exists the directory rule refuses it first.)
PATHS = [
    ("graph", "graph.zentoq"),
    ("graph.zentoq", "graph.zentoq"),
    ("a.b.zentoq", "a.b.zentoq"),
    (".zentoq", ".zentoq.zentoq"),
    ("..zentoq", "..zentoq"),
    ("sub//g", "sub//g.zentoq"),
    ("sub/./g.zentoq/.", "open"),
    ("sub/g/..", "open"),
    ("sub/new/", "open"),
    ("graph.ZENTOQ", None),
    ("graph.db", None),
    ("graph.", None),
    ("...", None),
    ("sub/x.y/graph.txt", None),
]
EXT_ERROR = "Single-file databases must use the .zentoq extension"
DIR_ERROR = "Single-file databases require a file path, not a directory"


@pytest.mark.parametrize("given,created", PATHS)
def test_path_rules(tmp_path, door, given, created):
    (tmp_path / "sub").mkdir()
    target = str(tmp_path) + "/" + given
    if created in (None, "open"):
        with pytest.raises(RuntimeError) as e:
            DOORS[door](target)
        if created is None:
            assert str(e.value) == EXT_ERROR
        else:
            assert str(e.value).startswith("Failed to open database: ")
        assert sorted(os.listdir(tmp_path)) == ["sub"]
        assert os.listdir(tmp_path / "sub") == []
        return
    db = DOORS[door](target)
    assert type(db) is Database
    assert db.path == str(tmp_path) + "/" + created
    assert os.path.isfile(db.path)
    db.close()


def test_empty_path_is_dot_zentoq_in_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = _zentoq.open_database("")
    assert db.path == ".zentoq"
    db.close()
    assert os.path.isfile(tmp_path / ".zentoq")


@pytest.mark.parametrize("name", ["dir", "dir.zentoq"])
def test_directory_refused_before_options(tmp_path, door, name):
    d = tmp_path / name
    d.mkdir()
    with pytest.raises(RuntimeError) as e:
        DOORS[door](str(d), OpenOptions(replication_role="leader"))
    assert str(e.value) == DIR_ERROR


def test_symlink_to_directory_is_a_directory(tmp_path):
    (tmp_path / "real").mkdir()
    os.symlink(tmp_path / "real", tmp_path / "link.zentoq")
    with pytest.raises(RuntimeError) as e:
        _zentoq.open_database(str(tmp_path / "link.zentoq"))
    assert str(e.value) == DIR_ERROR


@pytest.mark.parametrize("path,options,exc,message", [
    (5, None, TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
    (b"x", None, TypeError, "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
    ("x", 5, TypeError, "argument 'options': 'int' object cannot be converted to 'OpenOptions'"),
    ("x", CompressionOptions(), TypeError,
     "argument 'options': 'CompressionOptions' object cannot be converted to 'OpenOptions'"),
])
def test_argument_conversion(tmp_path, door, path, options, exc, message):
    with pytest.raises(exc) as e:
        DOORS[door](path, options)
    assert str(e.value) == message
    assert isinstance(e.value.__cause__, TypeError)


def test_path_like_and_surrogates_refused(tmp_path, door):
    with pytest.raises(TypeError) as e:
        DOORS[door](tmp_path / "x")
    assert str(e.value).startswith("argument 'path': ")
    with pytest.raises(UnicodeEncodeError):
        DOORS[door](str(tmp_path) + "/\udcff")
    assert os.listdir(tmp_path) == []


def test_argument_matching(door):
    name = DOOR_NAMES[door]
    cases = [
        ((), {}, f"{name} missing 1 required positional argument: 'path'"),
        (("a", None, 1), {}, f"{name} takes from 1 to 2 positional arguments but 3 were given"),
        (("a",), {"path": "b"}, f"{name} got multiple values for argument 'path'"),
        (("a",), {"opts": None}, f"{name} got an unexpected keyword argument 'opts'"),
        ((), {"options": None}, f"{name} missing 1 required positional argument: 'path'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as e:
            DOORS[door](*args, **kwargs)
        assert str(e.value) == message


def test_keywords_and_none_options(tmp_path, door):
    db = DOORS[door](path=str(tmp_path / "k"), options=None)
    assert db.is_open
    db.close()


PARSE = "Failed to parse options: "
OPTION_ERRORS = [
    (dict(replication_role="Primary"),
     PARSE + "ValueError: Invalid replication_role 'Primary': invalid replication role: Primary"),
    (dict(replication_role=""), PARSE + "ValueError: Invalid replication_role '': invalid replication role: "),
    (dict(replication_segment_max_bytes=-1), PARSE + "ValueError: replication_segment_max_bytes must be non-negative"),
    (dict(replication_retention_min_entries=-1),
     PARSE + "ValueError: replication_retention_min_entries must be non-negative"),
    (dict(replication_retention_min_ms=-(2**63)), PARSE + "ValueError: replication_retention_min_ms must be non-negative"),
    (dict(checkpoint_compression=CompressionOptions(compression_type="lz4")),
     PARSE + "RuntimeError: Unknown compression_type: lz4"),
    (dict(checkpoint_compression=CompressionOptions(compression_type="LZ4")),
     PARSE + "RuntimeError: Unknown compression_type: LZ4"),
    (dict(mvcc_gc_interval_ms=-1), PARSE + "ValueError: mvcc_gc_interval_ms must be non-negative"),
    (dict(mvcc_retention_ms=-1), PARSE + "ValueError: mvcc_retention_ms must be non-negative"),
    (dict(mvcc_max_chain_depth=-1), PARSE + "ValueError: mvcc_max_chain_depth must be non-negative"),
    (dict(cache_enabled=True, cache_max_node_props=-1), PARSE + "ValueError: cache_max_node_props must be non-negative"),
    (dict(cache_enabled=True, cache_max_edge_props=-1), PARSE + "ValueError: cache_max_edge_props must be non-negative"),
    (dict(cache_enabled=True, cache_max_traversal_entries=-1),
     PARSE + "ValueError: cache_max_traversal_entries must be non-negative"),
    (dict(cache_enabled=True, cache_max_query_entries=-1),
     PARSE + "ValueError: cache_max_query_entries must be non-negative"),
    (dict(cache_enabled=True, cache_query_ttl_ms=-1), PARSE + "ValueError: cache_query_ttl_ms must be non-negative"),
    # Checked in field order: the MVCC field comes before the role.
    (dict(replication_role="x", mvcc_retention_ms=-1), PARSE + "ValueError: mvcc_retention_ms must be non-negative"),
]


@pytest.mark.parametrize("kwargs,message", OPTION_ERRORS)
def test_option_errors(tmp_path, door, kwargs, message):
    with pytest.raises(RuntimeError) as e:
        DOORS[door](str(tmp_path / "o"), OpenOptions(**kwargs))
    assert str(e.value) == message
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("field", ["cache_max_node_props", "cache_max_edge_props",
                                   "cache_max_traversal_entries", "cache_max_query_entries"])
def test_zero_cache_size_fails_open(tmp_path, field):
    with pytest.raises(RuntimeError) as e:
        _zentoq.open_database(str(tmp_path / "c"), OpenOptions(cache_enabled=True, **{field: 0}))
    assert str(e.value).startswith("Failed to open database: ")
    assert "LRU cache max_size must be greater than 0" in str(e.value)
    assert os.listdir(tmp_path) == []  # refused before a file is created


@pytest.mark.parametrize("kwargs", [
    dict(cache_max_node_props=-1, cache_max_query_entries=0),   # ignored without cache_enabled
    dict(cache_enabled=False, cache_max_node_props=0),
    dict(cache_enabled=True, cache_max_node_props=5, cache_query_ttl_ms=0),
    dict(cache_snapshot=True),
    dict(group_commit_window_ms=-1),
    dict(group_commit_window_ms=0, group_commit_enabled=True),
    dict(checkpoint_threshold=1.5), dict(checkpoint_threshold=-0.25), dict(checkpoint_threshold=float("nan")),
    dict(replication_role="disabled"),
    dict(replication_segment_max_bytes=0),
    dict(checkpoint_compression=CompressionOptions(compression_type="GZIP")),
    dict(checkpoint_compression=CompressionOptions(enabled=True, compression_type="Deflate")),
    dict(checkpoint_compression=CompressionOptions(compression_type="none")),
    dict(mvcc=True, mvcc_gc_interval_ms=0, mvcc_retention_ms=0, mvcc_max_chain_depth=0),
    dict(sync_mode=_zentoq.SyncMode.off()),
    dict(snapshot_parse_mode=_zentoq.SnapshotParseMode.salvage()),
])
def test_accepted_options_open(tmp_path, kwargs):
    db = _zentoq.open_database(str(tmp_path / "ok"), OpenOptions(**kwargs))
    db.begin()
    db.commit()
    db.close()


def test_defaults_reach_the_engine(tmp_path):
    path = str(tmp_path / "d")
    _zentoq.open_database(path).close()
    # A new file gets the default WAL area; reopening checks it against the options.
    _zentoq.open_database(path, OpenOptions(wal_size=4194304, page_size=4096)).close()
    with pytest.raises(RuntimeError) as e:
        _zentoq.open_database(path, OpenOptions(wal_size=1 << 20))
    assert str(e.value).startswith("Failed to open database: ")
    db = _zentoq.open_database(path)
    assert (db.read_only, db.is_open) == (False, True)
    db.close()


@pytest.mark.parametrize("kwargs", [dict(page_size=3), dict(page_size=1 << 17)])
def test_engine_errors_are_prefixed(tmp_path, kwargs):
    with pytest.raises(RuntimeError) as e:
        _zentoq.open_database(str(tmp_path / "e"), OpenOptions(**kwargs))
    assert str(e.value).startswith("Failed to open database: ")
    assert os.listdir(tmp_path) == []


def test_empty_wal_fails_open(tmp_path):
    with pytest.raises(RuntimeError) as e:
        _zentoq.open_database(str(tmp_path / "w"), OpenOptions(wal_size=0))
    assert str(e.value) == "Failed to open database: Internal error: Must allocate at least 1 page"
    assert os.listdir(tmp_path) == []


def test_missing_file_without_create(tmp_path):
    for opts in (OpenOptions(create_if_missing=False), OpenOptions(read_only=True)):
        with pytest.raises(RuntimeError) as e:
            _zentoq.open_database(str(tmp_path / "m"), opts)
        assert str(e.value).startswith("Failed to open database: ")
    assert os.listdir(tmp_path) == []


def test_options_object_is_copied(tmp_path):
    opts = OpenOptions(read_only=False)
    db = _zentoq.open_database(str(tmp_path / "c"), opts)
    opts.read_only = True
    assert db.read_only is False
    assert repr(opts) == "OpenOptions(read_only=Some(true), create_if_missing=None, cache_enabled=None)"
    db.close()
