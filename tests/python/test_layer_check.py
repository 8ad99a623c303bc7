import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")


def run(root):
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True, timeout=60)


def test_the_tree_keeps_its_layers():
    r = run(ROOT)
    assert r.returncode == 0, r.stdout + r.stderr


# (file, include, what the check says: None when it passes)
UPWARD = "of the higher layer"
INTERNAL = 'internal to the layer engine: include "core/single_file/engine.h"'
PLANTED = [
    ("src/platform/file.cpp", "core/single_file/single_file_db.h", UPWARD),
    ("src/core/wal/record.cpp", "core/snapshot/reader.h", UPWARD),
    ("src/mvcc/guarded.h", "bindings/database.h", UPWARD),
    ("src/bindings/database_nodes.cpp", "core/single_file/single_file_db.h", INTERNAL),
    ("src/util/binary.cpp", "base/error.h", None),
    ("src/core/single_file/open.cpp", "core/wal/record.h", None),
    ("src/metrics/snapshot.cpp", "core/single_file/single_file_db.h", INTERNAL),
    ("src/bindings/database_nodes.cpp", "core/single_file/engine.h", None),
    ("src/bindings/module.cpp", "mvcc/guarded.h", None),
    ("src/newfolder/x.cpp", "bindings/database.h", None),
]


@pytest.mark.parametrize("path,include,says", PLANTED)
def test_a_planted_include(tmp_path, path, include, says):
    target = tmp_path / path
    target.parent.mkdir(parents=True)
    target.write_text(f'#include <vector>\n\n#include "{include}"\n')
    r = run(tmp_path)
    assert r.returncode == (0 if says is None else 1), r.stdout
    if says is not None:
        assert f'{path}:3: layer ' in r.stdout
        assert f'includes "{include}"' in r.stdout and says in r.stdout, r.stdout


# Includes appended to real files of a copy of src/, which the copy's own table governs:
# layers that stand on neither each other (replication or the vector layer including the
# engine, the metrics push MVCC), upward includes and the engine's internal header.
COPIED = [
    ("src/replication/segment.cpp", "core/single_file/single_file_db.h"),
    ("src/replication/segment.cpp", "core/single_file/engine.h"),
    ("src/vector/store/manifest.cpp", "core/single_file/engine.h"),
    ("src/metrics_push/breaker.cpp", "mvcc/mvcc_manager.h"),
    ("src/api/traversal/path_search.cpp", "core/single_file/single_file_db.h"),
    ("src/metrics/health.cpp", "core/single_file/single_file_db.h"),
    ("src/backup/import.cpp", "core/single_file/single_file_db.h"),
    ("src/core/wal/buffer.cpp", "core/snapshot/reader.h"),
    ("src/platform/file.cpp", "util/binary.h"),
]


@pytest.fixture(scope="module")
def src_copy(tmp_path_factory):
    root = tmp_path_factory.mktemp("src_copy")
    shutil.copytree(os.path.join(ROOT, "src"), root / "src", ignore=shutil.ignore_patterns("*.o", "__pycache__"))
    return root


@pytest.mark.parametrize("path,include", COPIED)
def test_an_include_planted_in_a_copy_of_src(src_copy, path, include):
    target = src_copy / path
    assert target.exists(), f"{path}: no such file to plant into"
    before = target.read_text(encoding="utf-8")
    target.write_text(before + f'\n#include "{include}"\n', encoding="utf-8")
    try:
        r = run(src_copy)
    finally:
        target.write_text(before, encoding="utf-8")
    out = r.stdout + r.stderr
    assert r.returncode == 1 and f"{path}:" in out and f'"{include}"' in out, out
