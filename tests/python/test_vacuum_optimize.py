import os
import signal
import struct
import subprocess
import sys
import threading

import pytest

from _zentoq import (CompressionOptions, Database, OpenOptions, PropValue,
                     SingleFileOptimizeOptions, SyncMode)

PAGE = 4096
SMALL_WAL = OpenOptions(wal_size=65536)  # 16 pages: what vacuum() shrinks to
FIELDS = {  # header field -> (offset, struct format)
    "total_pages": (40, "<Q"), "snapshot_start_page": (48, "<Q"), "snapshot_page_count": (56, "<Q"),
    "wal_start_page": (64, "<Q"), "wal_page_count": (72, "<Q"), "wal_head": (80, "<Q"),
    "wal_tail": (88, "<Q"), "snapshot_generation": (96, "<Q"), "wal_primary_head": (144, "<Q"),
    "wal_secondary_head": (152, "<Q"), "active_wal_region": (160, "<B"), "checkpoint_in_progress": (161, "<B"),
}
SECTIONS = 29


def header(path):
    with open(path, "rb") as f:
        page = f.read(PAGE)
    return {name: struct.unpack_from(fmt, page, at)[0] for name, (at, fmt) in FIELDS.items()}


def wal_fields(h):
    return {k: h[k] for k in ("wal_head", "wal_tail", "wal_primary_head", "wal_secondary_head",
                              "active_wal_region", "checkpoint_in_progress")}


def empty_wal(pages):
    """The WAL fields of an empty WAL of `pages` pages: primary region active, the
    secondary one starting after the first three quarters."""
    return {"wal_head": 0, "wal_tail": 0, "wal_primary_head": 0, "wal_secondary_head": pages * PAGE * 3 // 4,
            "active_wal_region": 0, "checkpoint_in_progress": 0}


def section_table(path):
    """(compression code, uncompressed length) of every present section of the image."""
    h = header(path)
    with open(path, "rb") as f:
        f.seek(h["snapshot_start_page"] * PAGE)
        image = f.read(88 + 24 * SECTIONS)
    table = {}
    for i in range(SECTIONS):
        _, stored, code, raw = struct.unpack_from("<QQII", image, 88 + 24 * i)
        if stored:
            table[i] = (code, raw or stored)
    return table


BATCH = 50


def commit_graph(db, n=40, tag="v"):
    """n keyed nodes with a property each and, in transactions of BATCH nodes, a chain
    of edges with properties; a checkpoint whenever the WAL fills up."""
    ids = []
    for start in range(0, n, BATCH):
        db.begin()
        batch = [db.create_node(f"{tag}{i}") for i in range(start, min(n, start + BATCH))]
        for i, node in enumerate(batch, start):
            db.set_node_prop(node, 1, PropValue.string(f"{tag}-value-{i % 5}" * 4))
        for a, b in zip(batch, batch[1:]):
            db.add_edge(a, 2, b)
            db.set_edge_prop(a, 2, b, 3, PropValue.int(a))
        db.commit()
        ids += batch
        if db.should_checkpoint(0.3):
            db.checkpoint()
    return ids


def assert_graph(db, ids, tag="v"):
    for i, node in enumerate(ids):
        assert db.get_node_by_key(f"{tag}{i}") == node
        assert db.get_node_prop_string(node, 1) == f"{tag}-value-{i % 5}" * 4
        if (i + 1) % BATCH and i + 1 < len(ids):
            assert db.edge_exists(node, 2, ids[i + 1])
            assert db.get_edge_prop(node, 2, ids[i + 1], 3).int_value == node


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def commit_node(db, key):
    db.begin()
    node = db.create_node(key)
    db.commit()
    return node


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db.zentoq")


# ---- vacuum: the Part's cases -----------------------------------------------------------

def test_vacuum_of_a_fresh_database_shrinks_the_wal(path):
    db = Database(path)
    db.vacuum()
    db.close()
    assert os.path.getsize(path) == 17 * PAGE == 69632
    # An explicit WAL size must match; left unset, the file's own size is used.
    with pytest.raises(RuntimeError) as e:
        Database(path, OpenOptions(wal_size=4 * 1024 * 1024))
    assert str(e.value) == ("Failed to open database: Invalid snapshot: WAL size mismatch: "
                            "header has 16 pages, options require 1024 pages")
    Database(path).close()
    db = Database(path, SMALL_WAL)
    node = commit_node(db, "after")
    db.close()
    db = Database(path, SMALL_WAL)
    assert db.get_node_by_key("after") == node
    db.close()


def test_vacuum_without_shrinking_and_without_an_image_does_nothing(path):
    db = Database(path)
    commit_node(db, "a")
    db.close()
    before = file_bytes(path)
    db = Database(path)
    assert db.vacuum(shrink_wal=False) is None
    db.close()
    assert file_bytes(path) == before


@pytest.mark.parametrize("min_wal_size,pages", [(8192, 2), (8193, 3), (4096, 1), (65536, 16)])
def test_min_wal_size_rounds_up_to_pages(path, min_wal_size, pages):
    db = Database(path)
    db.vacuum(min_wal_size=min_wal_size)
    db.close()
    h = header(path)
    assert h["wal_page_count"] == pages
    assert os.path.getsize(path) == (1 + pages) * PAGE
    db = Database(path, OpenOptions(wal_size=pages * PAGE))
    commit_node(db, "x")
    db.close()


def test_vacuum_after_a_commit_keeps_the_wal_and_cuts_after_the_image(path):
    db = Database(path)
    ids = commit_graph(db)
    db.checkpoint()
    db.checkpoint()  # the second image lies behind the first
    commit_node(db, "pending")
    h = header(path)
    assert h["snapshot_start_page"] > 1 + 1024
    db.vacuum()
    h = header(path)
    assert h["wal_page_count"] == 1024
    assert h["snapshot_start_page"] == 1 + 1024
    assert os.path.getsize(path) == (1 + 1024 + h["snapshot_page_count"]) * PAGE == h["total_pages"] * PAGE
    assert_graph(db, ids)
    db.close()
    db = Database(path)
    assert_graph(db, ids)
    assert db.get_node_by_key("pending") is not None
    db.close()


@pytest.mark.parametrize("call,exc,message", [
    (lambda db: db.vacuum(None), TypeError, "argument 'shrink_wal': "),
    (lambda db: db.vacuum(1), TypeError, "argument 'shrink_wal': "),
    (lambda db: db.vacuum(min_wal_size=-1), OverflowError, ""),
    (lambda db: db.vacuum(min_wal_size="1"), TypeError, "argument 'min_wal_size': "),
    (lambda db: db.vacuum(True, 1, 2), TypeError, "Database.vacuum() takes from 0 to 2 positional arguments"),
    (lambda db: db.optimize("zstd"), TypeError,
     "argument 'options': 'str' object cannot be converted to 'SingleFileOptimizeOptions'"),
    (lambda db: db.optimize(CompressionOptions()), TypeError, "argument 'options': "),
    (lambda db: db.optimize(options=1, x=2), TypeError, "Database.optimize() got an unexpected keyword argument 'x'"),
])
def test_argument_errors(path, call, exc, message):
    db = Database(path)
    with pytest.raises(exc) as e:
        call(db)
    assert str(e.value).startswith(message)
    assert os.path.getsize(path) == 1025 * PAGE
    db.close()


COMPACT = [("vacuum", lambda db: db.vacuum()), ("optimize", lambda db: db.optimize())]


@pytest.mark.parametrize("name,call", COMPACT)
def test_refused_while_a_transaction_is_open(path, name, call):
    db = Database(path)
    db.begin()
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == f"Failed to {name}: Transaction already in progress"
    db.rollback()

    started, release = threading.Event(), threading.Event()

    def other():
        db.begin()
        started.set()
        release.wait(10)
        db.rollback()

    t = threading.Thread(target=other)
    t.start()
    assert started.wait(10)
    try:
        with pytest.raises(RuntimeError) as e:
            call(db)
        assert str(e.value) == f"Failed to {name}: Transaction already in progress"
    finally:
        release.set()
        t.join(10)
    call(db)
    db.close()


@pytest.mark.parametrize("name,call", COMPACT)
def test_refused_on_a_read_only_database(path, name, call):
    Database(path).close()
    db = Database(path, OpenOptions(read_only=True))
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == f"Failed to {name}: Database is read-only"
    db.close()
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == "Database is closed"


@pytest.mark.parametrize("read_only", [False, True])
def test_unknown_compression_type_is_raised_bare(path, read_only):
    Database(path).close()
    db = Database(path, OpenOptions(read_only=read_only))
    with pytest.raises(RuntimeError) as e:
        db.optimize(SingleFileOptimizeOptions(compression=CompressionOptions(compression_type="lz4")))
    assert str(e.value) == "Unknown compression_type: lz4"
    with pytest.raises(RuntimeError) as e:
        db.optimize(SingleFileOptimizeOptions(compression=CompressionOptions(compression_type="LZ4", enabled=True)))
    assert str(e.value) == "Unknown compression_type: LZ4"
    db.close()


# ---- optimize ------------------------------------------------------------------------------

def optimize_with(db, kind=None, enabled=None, **more):
    if kind is None and enabled is None and not more:
        return db.optimize()
    db.optimize(SingleFileOptimizeOptions(compression=CompressionOptions(
        compression_type=kind, enabled=enabled, **more)))


def test_optimize_folds_everything_into_a_new_image(path):
    db = Database(path)
    ids = commit_graph(db)
    db.checkpoint()
    gone = commit_node(db, "gone")
    more = commit_graph(db, 10, tag="w")
    db.begin()
    db.delete_node(gone)
    db.commit()
    generation = header(path)["snapshot_generation"]
    db.optimize()
    h = header(path)
    assert h["snapshot_generation"] == generation + 1
    assert wal_fields(h) == empty_wal(1024)
    assert not db.should_checkpoint(1e-12)
    for handle in (db, None):
        if handle is None:
            db.close()
            db = Database(path)
        assert_graph(db, ids)
        assert_graph(db, more, tag="w")
        assert not db.node_exists(gone) and db.get_node_by_key("gone") is None
    db.close()


def test_commits_after_optimize_survive_two_reopens(path):
    db = Database(path)
    commit_node(db, "before")
    commit_node(db, "before2")
    db.optimize()
    assert wal_fields(header(path)) == empty_wal(1024)
    db.close()
    db = Database(path)
    node = commit_node(db, "after")
    db.close()
    db = Database(path)
    assert db.get_node_by_key("after") == node
    assert db.get_node_by_key("before") is not None
    db.close()


# Sections that this graph always makes compressible.
COMPRESSIBLE = [0, 10, 19]


@pytest.mark.parametrize("kind,enabled,code", [
    (None, None, 0),  # no options: raw
    ("zstd", None, 0),  # enabled unset: raw
    (None, True, 1),  # zstd by default
    ("ZSTD", True, 1),
    ("gzip", True, 2),
    ("Deflate", True, 3),
    ("none", True, 0),
    ("NONE", False, 0),
])
def test_optimize_compression(path, kind, enabled, code):
    opts = OpenOptions(checkpoint_compression=CompressionOptions(enabled=True, compression_type="gzip"))
    db = Database(path, opts)
    commit_graph(db, n=300)
    optimize_with(db, kind, enabled)
    table = section_table(path)
    for section, (stored_code, raw) in table.items():
        if raw < 64 or code == 0:
            assert stored_code == 0, (section, raw)
        else:
            assert stored_code in (0, code), section
    for section in COMPRESSIBLE:
        assert table[section][0] == code, section
    # The next ordinary checkpoint uses the compression chosen at open again.
    commit_node(db, "next")
    db.checkpoint()
    assert all(section_table(path)[s][0] == 2 for s in COMPRESSIBLE)
    db.close()


def test_min_size_decides_which_sections_are_compressed(path):
    db = Database(path)
    commit_graph(db, n=300)
    optimize_with(db, "zstd", True, min_size=1 << 30)
    assert {code for code, _ in section_table(path).values()} == {0}
    db.close()


# ---- vacuum's moves ------------------------------------------------------------------------

def test_an_image_left_high_moves_down_and_the_file_is_cut(path):
    db = Database(path)
    ids = commit_graph(db, n=200)
    db.checkpoint()
    ids += commit_graph(db, n=10, tag="x")
    db.checkpoint()
    h = header(path)
    assert h["snapshot_start_page"] > 1025
    db.vacuum(shrink_wal=False)
    h = header(path)
    assert h["snapshot_start_page"] == 1025
    assert os.path.getsize(path) == h["total_pages"] * PAGE == (1025 + h["snapshot_page_count"]) * PAGE
    commit_node(db, "later")
    db.close()
    db = Database(path)
    assert_graph(db, ids[:200])
    assert db.get_node_by_key("later") is not None
    db.close()


def test_an_image_larger_than_the_freed_gap_arrives_intact(path):
    options = OpenOptions(wal_size=32 * PAGE)
    db = Database(path, options)
    ids = commit_graph(db, n=3000)
    db.checkpoint()
    h = header(path)
    assert h["snapshot_page_count"] > 16, "the image must overlap its new place"
    db.vacuum()
    h = header(path)
    assert (h["wal_page_count"], h["snapshot_start_page"]) == (16, 17)
    assert os.path.getsize(path) == (17 + h["snapshot_page_count"]) * PAGE
    assert_graph(db, ids)
    db.close()
    db = Database(path, SMALL_WAL)
    assert_graph(db, ids)
    db.close()


def test_after_a_vacuum_the_new_wal_takes_commits_and_checkpoints(path):
    db = Database(path)
    ids = commit_graph(db, n=50)
    db.checkpoint()
    db.vacuum()
    h = header(path)
    assert wal_fields(h) == empty_wal(16)
    keys = []
    for i in range(30):  # more than the 12 primary pages hold without a checkpoint
        db.begin()
        node = db.create_node(f"late{i}")
        db.set_node_prop(node, 1, PropValue.string("p" * 900))
        db.commit()
        keys.append(f"late{i}")
        if db.should_checkpoint(0.5):
            db.background_checkpoint()
    assert wal_fields(header(path))["wal_secondary_head"] == 16 * PAGE * 3 // 4
    db.close()
    db = Database(path, SMALL_WAL)
    assert_graph(db, ids)
    assert all(db.get_node_by_key(k) is not None for k in keys)
    db.close()


# ---- mends ---------------------------------------------------------------------------------

def test_a_zero_page_target_is_refused_and_changes_nothing(path):
    db = Database(path)
    commit_node(db, "a")
    db.checkpoint()
    before = file_bytes(path)
    with pytest.raises(RuntimeError) as e:
        db.vacuum(min_wal_size=0)
    assert str(e.value) == "Failed to vacuum: Internal error: WAL size must be greater than 0"
    assert file_bytes(path) == before
    db.vacuum(shrink_wal=False, min_wal_size=0)  # no shrink asked: the target does not matter
    db.close()


def test_a_shrink_resets_every_wal_field(path):
    db = Database(path)
    commit_graph(db)
    db.checkpoint()  # the WAL is empty again, its fields at their reset values
    db.vacuum(min_wal_size=40 * PAGE)
    assert wal_fields(header(path)) == empty_wal(40)
    db.close()


_COMMIT_VACUUM_KILL = """
import os, signal, sys
from _zentoq import Database, OpenOptions, SyncMode
mode, group = sys.argv[2], sys.argv[3] == "1"
db = Database(sys.argv[1], OpenOptions(sync_mode=getattr(SyncMode, mode)(), group_commit_enabled=group,
                                       group_commit_window_ms=0, wal_size=65536))
db.begin()
db.create_node("acknowledged")
db.commit()
db.vacuum()
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("mode,group", [("off", False), ("normal", True), ("normal", False)])
def test_vacuum_makes_earlier_commits_durable(path, mode, group):
    Database(path, SMALL_WAL).close()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _COMMIT_VACUUM_KILL, path, mode, "1" if group else "0"],
                          env=env, timeout=60)
    assert done.returncode == -signal.SIGKILL
    db = Database(path, SMALL_WAL)
    assert db.get_node_by_key("acknowledged") is not None
    db.close()
