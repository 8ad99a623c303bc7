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


# (file, include, upward?)
PLANTED = [
    ("src/platform/file.cpp", "core/single_file/single_file_db.h", True),
    ("src/core/wal/record.cpp", "core/snapshot/reader.h", True),
    ("src/mvcc/guarded.h", "bindings/database.h", True),
    ("src/util/binary.cpp", "core/error.h", False),
    ("src/core/single_file/open.cpp", "core/wal/record.h", False),
    ("src/bindings/module.cpp", "mvcc/guarded.h", False),
    ("src/newfolder/x.cpp", "bindings/database.h", False),
]


@pytest.mark.parametrize("path,include,upward", PLANTED)
def test_a_planted_include(tmp_path, path, include, upward):
    target = tmp_path / path
    target.parent.mkdir(parents=True)
    target.write_text(f'#include <vector>\n\n#include "{include}"\n')
    r = run(tmp_path)
    assert r.returncode == (1 if upward else 0), r.stdout
    if upward:
        assert f'{path}:3: layer ' in r.stdout
        assert f'includes "{include}" of the higher layer' in r.stdout
