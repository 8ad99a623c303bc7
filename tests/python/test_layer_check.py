import os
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
    ("src/metrics/snapshot.cpp", "core/single_file/single_file_db.h", None),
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
