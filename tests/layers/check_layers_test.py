#!/usr/bin/env python3
"""scripts/check-layers over a copy of src/: it passes the tree as it is, and fails on each
include planted below, naming the file and the header. Each plant is an include that the
layer's library does not link (or a header internal to the engine), appended to a file of
that layer in the copy.

Usage: check_layers_test.py [REPO]   (REPO defaults to the repository holding this file)
"""
import os
import shutil
import subprocess
import sys
import tempfile

# (file of the copy that gets the include, the include)
PLANTS = [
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


def run(script, root):
    r = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    repo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    script = os.path.join(repo, "scripts", "check-layers")
    failures = []
    code, out = run(script, repo)
    if code != 0:
        failures.append(f"the tree as it is: exit {code}, want 0\n{out}")
    with tempfile.TemporaryDirectory(prefix="zq_check_layers_") as tmp:
        shutil.copytree(os.path.join(repo, "src"), os.path.join(tmp, "src"),
                        ignore=shutil.ignore_patterns("*.o", "__pycache__"))
        for path, header in PLANTS:
            target = os.path.join(tmp, path)
            if not os.path.exists(target):
                failures.append(f"{path}: no such file to plant into")
                continue
            with open(target, encoding="utf-8") as fh:
                before = fh.read()
            with open(target, "a", encoding="utf-8") as fh:
                fh.write(f'\n#include "{header}"\n')
            code, out = run(script, tmp)
            with open(target, "w", encoding="utf-8") as fh:
                fh.write(before)
            if code != 1 or f'{path}:' not in out or f'"{header}"' not in out:
                failures.append(f"{path} including {header}: exit {code}, want 1 naming both\n{out}")
    for f in failures:
        print("FAIL:", f)
    print(f"check-layers test: {len(PLANTS) + 1 - len(failures)} of {len(PLANTS) + 1} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
