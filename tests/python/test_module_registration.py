import re
import os
import subprocess
import sys

import pytest

import _zentoq

OPEN_OPTIONS_SIG = (
    "(read_only=None, create_if_missing=None, mvcc=None, mvcc_gc_interval_ms=None, "
    "mvcc_retention_ms=None, mvcc_max_chain_depth=None, page_size=None, wal_size=None, "
    "auto_checkpoint=None, checkpoint_threshold=None, background_checkpoint=None, "
    "checkpoint_compression=None, cache_snapshot=None, cache_enabled=None, "
    "cache_max_node_props=None, cache_max_edge_props=None, cache_max_traversal_entries=None, "
    "cache_max_query_entries=None, cache_query_ttl_ms=None, sync_mode=None, "
    "group_commit_enabled=None, group_commit_window_ms=None, snapshot_parse_mode=None, "
    "replication_role=None, replication_sidecar_path=None, replication_source_db_path=None, "
    "replication_source_sidecar_path=None, replication_segment_max_bytes=None, "
    "replication_retention_min_entries=None, replication_retention_min_ms=None)"
)

SYNC_MODE_DOC = (
    "Synchronization mode for WAL writes\n\n"
    "Controls the durability vs performance trade-off for commits.\n"
    '- "full": Fsync on every commit (durable to OS, slowest)\n'
    '- "normal": Fsync only on checkpoint (~1000x faster, safe from app crash)\n'
    '- "off": No fsync (fastest, data may be lost on any crash)'
)
PARSE_MODE_DOC = (
    "Snapshot parse behavior for single-file databases\n\n"
    '- "strict": Fail open if snapshot parsing fails\n'
    '- "salvage": Ignore snapshot parse errors and recover from WAL only'
)

# (name, constructor text signature or None, doc text or None when checked elsewhere)
CLASSES = [
    ("Database", "(path, options=None)", None),
    ("OpenOptions", OPEN_OPTIONS_SIG, "Options for opening a database"),
    ("RuntimeProfile", None, "Runtime profile preset for open/close behavior."),
    ("SyncMode", None, SYNC_MODE_DOC),
    ("SnapshotParseMode", None, PARSE_MODE_DOC),
    ("CompressionOptions", "(enabled=None, compression_type=None, min_size=None, level=None)",
     "Compression options for database optimization"),
    ("SingleFileOptimizeOptions", "(compression=None)", "Options for optimizing a single-file database"),
    ("VacuumOptions", "(shrink_wal=None, min_wal_size=None)", "Options for vacuuming a single-file database"),
    ("ExportOptions", "(include_nodes=None, include_edges=None, include_schema=None, pretty=None)",
     "Options for exporting a database"),
    ("ImportOptions", "(skip_existing=None, batch_size=None)", "Options for importing into a database"),
    ("StreamOptions", "(batch_size=None)", "Options for streaming node/edge batches"),
    ("PaginationOptions", "(limit=None, cursor=None)", "Options for cursor-based pagination"),
    ("BackupOptions", "(checkpoint=None, overwrite=None)", "Options for creating a backup"),
    ("RestoreOptions", "(overwrite=None)", "Options for restoring a backup"),
    ("OfflineBackupOptions", "(overwrite=None)", "Options for offline backup"),
    ("DbStats", None, "Database statistics"),
    ("CheckResult", None, "Database integrity check result"),
    ("CacheStats", None, "Cache statistics"),
    ("CacheLayerMetrics", None, "Cache layer metrics (single layer - property, traversal, or query)"),
    ("CacheMetrics", None, "Cache metrics (all cache layers)"),
    ("DataMetrics", None, "Data metrics (node/edge counts)"),
    ("MvccMetrics", None, "MVCC metrics"),
    ("PrimaryReplicationMetrics", None, "Primary replication metrics"),
    ("ReplicaReplicationMetrics", None, "Replica replication metrics"),
    ("ReplicationMetrics", None, "Replication metrics"),
    ("MvccStats", None, "MVCC stats (from stats())"),
    ("MemoryMetrics", None, "Memory metrics"),
    ("DatabaseMetrics", None, "Database metrics (complete snapshot)"),
    ("HealthCheckEntry", None, "Health check entry"),
    ("HealthCheckResult", None, "Health check result"),
    ("PropValue", None, "Property value wrapper for Python"),
    ("Edge", "(etype, node_id)", "Edge representation (neighbor style - used for traversal results)"),
    ("FullEdge", "(src, etype, dst)", "Full edge representation (src, etype, dst)"),
    ("NodeProp", "(key_id, value)", "Node property key-value pair"),
    ("NodeWithProps", "(id, key=None, props=...)", "Node entry with properties (used in streaming)"),
    ("EdgeWithProps", "(src, etype, dst, props)", "Edge entry with properties (used in streaming)"),
    ("NodePage", "(items, next_cursor=None, has_more=False, total=None)", "Page of node IDs (cursor-based pagination)"),
    ("EdgePage", "(items, next_cursor=None, has_more=False, total=None)", "Page of edges (cursor-based pagination)"),
    ("ExportResult", "(node_count, edge_count)", "Export result information"),
    ("ImportResult", "(node_count, edge_count, skipped)", "Import result information"),
    ("BackupResult", None, "Backup result information"),
    ("TraversalResult", None, "A single result from a traversal"),
    ("PathResult", None, "Result of a pathfinding query"),
    ("PathEdge", None, "An edge in a path result"),
    ("IvfIndex", "(dimensions, config=None)", "IVF (Inverted File) index for approximate nearest neighbor search"),
    ("IvfPqIndex", "(dimensions, ivf_config=None, pq_config=None, use_residuals=None)",
     "IVF-PQ combined index for memory-efficient approximate nearest neighbor search"),
    ("IvfConfig", "(n_clusters=None, n_probe=None, metric=None)", "Configuration for IVF index"),
    ("PqConfig", "(num_subspaces=None, num_centroids=None, max_iterations=None)", "Configuration for Product Quantization"),
    ("SearchOptions", "(n_probe=None, threshold=None)", "Options for vector search"),
    ("SearchResult", None, "Result of a vector search"),
    ("IvfStats", None, "Statistics for IVF index"),
]

FUNCTIONS = [
    ("open_database", "(path, options=None)", None),
    ("recommended_safe_profile", "()", None),
    ("recommended_balanced_profile", "()", None),
    ("recommended_reopen_heavy_profile", "()", None),
    ("collect_metrics", "(db)", None),
    ("collect_replication_metrics_prometheus", "(db)", None),
    ("collect_replication_metrics_otel_json", "(db)", None),
    ("collect_replication_metrics_otel_protobuf", "(db)", None),
    ("collect_replication_snapshot_transport_json", "(db, include_data=False)", None),
    ("collect_replication_log_transport_json",
     "(db, cursor=None, max_frames=128, max_bytes=1048576, include_payload=True)", None),
    ("push_replication_metrics_otel_json", None, None),
    ("push_replication_metrics_otel_protobuf", None, None),
    ("push_replication_metrics_otel_grpc", None, None),
    ("health_check", "(db)", None),
    ("create_backup", "(db, backup_path, options=None)", None),
    ("restore_backup", "(backup_path, restore_path, options=None)", None),
    ("backup_info", "(backup_path)", None),
    ("create_offline_backup", "(db_path, backup_path, options=None)", None),
    ("version", "()", "Get Zentoq version"),
    ("brute_force_search", "(vectors, node_ids, query, k, metric=None)", "Perform brute-force search over all vectors"),
]

CLASS_NAMES = [c[0] for c in CLASSES]
FUNCTION_NAMES = [f[0] for f in FUNCTIONS]
PRESENT_CLASSES = [c for c in CLASSES if hasattr(_zentoq, c[0])]
PRESENT_FUNCTIONS = [f for f in FUNCTIONS if hasattr(_zentoq, f[0])]
# Classes whose subsystems are built together with this frame must be present.
REQUIRED = ["Database", "OpenOptions", "RuntimeProfile", "SyncMode", "SnapshotParseMode",
            "open_database", "recommended_safe_profile", "recommended_balanced_profile",
            "recommended_reopen_heavy_profile", "version"]


def test_required_names_are_registered():
    for name in REQUIRED:
        assert hasattr(_zentoq, name), name


def test_all_lists_registered_names_in_registration_order():
    expected = [n for n in CLASS_NAMES + FUNCTION_NAMES if hasattr(_zentoq, n)]
    assert _zentoq.__all__ == expected
    assert _zentoq.__all__[0] == "Database"
    if len(_zentoq.__all__) == 71:
        assert _zentoq.__all__[50] == "IvfStats"
        assert _zentoq.__all__[51] == "open_database"
        assert _zentoq.__all__[-1] == "brute_force_search"


def test_module_identity():
    assert _zentoq.__doc__ == "Zentoq Python module"
    assert not hasattr(_zentoq, "NodePageIterator")
    assert not hasattr(_zentoq, "BruteForceResult")


@pytest.mark.parametrize("name,signature,doc", PRESENT_CLASSES, ids=[c[0] for c in PRESENT_CLASSES])
def test_class_table(name, signature, doc):
    cls = getattr(_zentoq, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == signature
    if doc is not None:
        assert cls.__doc__ == doc
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if signature is None:
        with pytest.raises(TypeError) as e:
            cls()
        assert str(e.value) == f"No constructor defined for {name}"


def test_database_doc_describes_thread_safety():
    doc = _zentoq.Database.__doc__
    assert doc.startswith("Single-file database handle.\n\nThread Safety and Concurrent Access")
    for word in ("close()", "__enter__()", "reading", "writing"):
        assert word in doc
    # Every method the text names is one the class has.
    for name in re.findall(r"([A-Za-z_]+)\(\)", doc):
        assert hasattr(_zentoq.Database, name), name


@pytest.mark.parametrize("name,signature,doc", PRESENT_FUNCTIONS, ids=[f[0] for f in PRESENT_FUNCTIONS])
def test_function_table(name, signature, doc):
    fn = getattr(_zentoq, name)
    assert fn.__module__ == "_zentoq"
    assert fn.__name__ == name
    if signature is not None:
        assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


def test_version():
    assert _zentoq.version() == "0.2.18"
    with pytest.raises(TypeError):
        _zentoq.version(1)


@pytest.mark.parametrize("fn", ["recommended_safe_profile", "recommended_balanced_profile",
                                "recommended_reopen_heavy_profile", "version"])
def test_functions_without_parameters_refuse_arguments(fn):
    with pytest.raises(TypeError):
        getattr(_zentoq, fn)(1)
    with pytest.raises(TypeError):
        getattr(_zentoq, fn)(x=1)


def test_reimport_yields_the_same_module():
    first = sys.modules.pop("_zentoq")
    try:
        import _zentoq as again
        assert again is first
        assert again.Database is first.Database
    finally:
        sys.modules["_zentoq"] = first


def _run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p)))


def test_second_interpreter_is_refused_and_first_keeps_working():
    code = (
        "import _testcapi, _zentoq\n"
        "rc = _testcapi.run_in_subinterp('import _zentoq')\n"
        "print('rc', rc)\n"
        "print('version', _zentoq.version())\n"
    )
    r = _run(code)
    assert r.returncode == 0, r.stderr
    assert "rc -1" in r.stdout
    assert "version 0.2.18" in r.stdout
    assert "ImportError" in r.stderr and "sub-interpreters" in r.stderr


def test_a_replaced_new_cannot_make_an_object_without_its_value():
    # The classes are mutable: a __new__ set from Python that calls object.__new__
    # must not give an object whose C++ value was never constructed.
    code = (
        "import _zentoq as z\n"
        "classes = [getattr(z, n) for n in z.__all__ if isinstance(getattr(z, n), type)]\n"
        "classes.append(type(iter(z.NodePage([]))))\n"
        "for cls in classes:\n"
        "    cls.__new__ = lambda c, *a, **k: object.__new__(c)\n"
        "    try:\n"
        "        obj = cls()\n"
        "        print(cls.__name__, 'made', type(obj).__name__)\n"
        "    except TypeError as e:\n"
        "        print(cls.__name__, e)\n"
    )
    r = _run(code)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == len(CLASSES) + 1
    for line in lines:
        name = line.split()[0]
        assert line == f"{name} object.__new__(builtins.{name}) is not safe, use builtins.{name}.__new__()"


# A program that embeds the interpreter three times over (Py_Initialize ... Py_FinalizeEx),
# importing the module and opening a database in each round.
EMBEDDER = r"""
#include <Python.h>
#include <stdio.h>
int main(int argc, char** argv) {
  for (int round = 0; round < 3; ++round) {
    Py_Initialize();
    PyRun_SimpleString(argv[1]);
    if (Py_FinalizeEx() < 0) return 2;
  }
  return 0;
}
"""

EMBEDDED_ROUND = """
import os, sys
sys.path[:0] = {paths!r}
try:
    import _zentoq
    db = _zentoq.open_database(os.path.join({folder!r}, "r%d.zentoq" % len(os.listdir({folder!r}))))
    db.begin(); db.create_node("k"); db.commit()
    print("ok", _zentoq.version(), db.get_node_by_key("k"), flush=True)
    kept = db
except ImportError as e:
    print("ImportError", e, flush=True)
except BaseException as e:
    print("broken", type(e).__name__, e, flush=True)
"""


def test_a_reinitialised_interpreter_refuses_the_module(tmp_path):
    """After Py_FinalizeEx the module object of the first initialisation belongs to an
    ended interpreter (its dict cleared): a later Py_Initialize in the same process must
    refuse the import, not hand that module out."""
    import sysconfig
    config = sys.executable + "-config"
    if not os.path.exists(config):
        pytest.skip("no python-config beside the interpreter")
    flags = subprocess.run([config, "--embed", "--cflags", "--ldflags"], capture_output=True, text=True)
    if flags.returncode != 0:
        pytest.skip("the interpreter cannot be embedded")
    src = tmp_path / "embed.c"
    src.write_text(EMBEDDER)
    exe = tmp_path / "embed"
    # The module resolves the interpreter's symbols in the program: exported when the
    # interpreter is linked in statically.
    exported = (sysconfig.get_config_var("LINKFORSHARED") or "").split()
    libdir = sysconfig.get_config_var("LIBDIR")
    subprocess.run(["gcc", str(src), "-o", str(exe), *flags.stdout.split(), *exported, f"-Wl,-rpath,{libdir}"],
                   check=True)
    folder = tmp_path / "dbs"
    folder.mkdir()
    round_code = EMBEDDED_ROUND.format(paths=[p for p in sys.path if p], folder=str(folder))
    r = subprocess.run([str(exe), round_code], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PYTHONHOME=sys.base_prefix))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 3, r.stdout + r.stderr
    assert lines[0] == f"ok {_zentoq.version()} 1"
    for line in lines[1:]:
        assert line.startswith("ImportError _zentoq cannot be imported again"), r.stdout


def test_import_with_one_allocation_refused_gives_the_whole_module_or_an_error():
    """Each run refuses one allocation of the interpreter during a first import, the
    n-th, for n from 0 until the import no longer meets a refusal. A run either raises
    or gives a module whose __all__ lists every name. Each run is a forked child of a
    process that has not imported the module yet; a child ended by a signal is not
    counted: the interpreter itself (3.13) can crash while creating a type when an
    allocation is refused, for any extension module."""
    pytest.importorskip("_testcapi")
    code = (
        "import _imp, importlib.util, os, sys, _testcapi\n"
        f"expected = {_zentoq.__all__!r}\n"
        "module_spec = importlib.util.find_spec('_zentoq')\n"
        "short, n, clean, running = [], 0, 0, {}\n"
        "def reap():\n"
        "    global clean\n"
        "    pid, status = os.wait()\n"
        "    code = os.waitstatus_to_exitcode(status)\n"
        "    if code == 1: short.append(running[pid])\n"
        "    clean = clean + 1 if code == 0 else 0\n"
        "    del running[pid]\n"
        "while clean < 50 and n < 50000:\n"
        "    if len(running) >= 3: reap(); continue\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        _testcapi.set_nomemory(n, n + 1)\n"
        "        try:\n"
        "            m = _imp.create_dynamic(module_spec)\n"
        "        except BaseException:\n"
        "            _testcapi.remove_mem_hooks()\n"
        "            os._exit(3)\n"
        "        _testcapi.remove_mem_hooks()\n"
        "        os._exit(0 if m.__all__ == expected else 1)\n"
        "    running[pid] = n\n"
        "    n += 1\n"
        "while running: reap()\n"
        "print('short', sorted(short))\n"
        "print('runs', n)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                       env=dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p)))
    assert r.returncode == 0, r.stderr[-2000:]
    assert "short []" in r.stdout, r.stdout
    assert "runs 50000" not in r.stdout
