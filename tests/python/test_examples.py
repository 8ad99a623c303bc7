"""Every script in examples/ runs to the end, as a user would run it, in a directory of
its own; the quickstart twice on one database without creating anything twice; mypy
--strict accepts the examples against the generated stub."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _zentoq

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
MODULE_DIR = Path(_zentoq.__file__).resolve().parent
SCRIPTS = sorted(p.name for p in EXAMPLES.glob("*.py"))
# What each script must print, beyond exiting with 0.
EXPECTED = {
    "quickstart.py": [r"4 nodes, 4 edges"],
    "walks.py": [r"ayr to fyvie: \['ayr', 'elgin', 'dunoon', 'fyvie'\] weight 3\.0", r"within 2 edges: False"],
    "vectors.py": [r"IVF    n_probe=16 +recall@10 = (0\.9\d\d|1\.000)", r"IVF-PQ n_probe=16 +recall@10 = 0\.\d{3}"],
    "backup_export.py": [r"restored: 100 nodes, 99 edges", r"offline backup: offline\.zentoq: 100 nodes, 99 edges",
                         r"imported: 100 nodes, 99 edges", r"again: 100 skipped"],
    "replication.py": [r"replica at 1:4: 5 nodes, 4 edges"],
    "metrics.py": [r"healthy: True", r"push: status 200", r"collector: /v1/metrics got \d+ metrics"],
}


def run(script, cwd, *args):
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    return subprocess.run([sys.executable, str(EXAMPLES / script), *args], cwd=cwd, env=env, text=True,
                          capture_output=True, timeout=300)


def test_every_example_is_listed():
    assert SCRIPTS == sorted(EXPECTED)


@pytest.mark.parametrize("script", SCRIPTS)
def test_example_runs(script, tmp_path):
    r = run(script, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    for pattern in EXPECTED[script]:
        assert re.search(pattern, r.stdout), f"{pattern!r} not in:\n{r.stdout}"
    # Nothing is left in the working directory: each example works in a temporary one.
    assert list(tmp_path.iterdir()) == []


def test_quickstart_twice_on_one_database(tmp_path):
    outputs = []
    for _ in range(2):
        r = run("quickstart.py", tmp_path, str(tmp_path))
        assert r.returncode == 0, r.stdout + r.stderr
        outputs.append(r.stdout)
    assert outputs[0] == outputs[1]
    assert outputs[1].count("4 nodes, 4 edges") == 2
    assert outputs[1].count("person:alice ['Person']") == 2  # once before, once after the reopen


def mypy():
    """Debian's mypy runs under Debian's Python (it parses with that interpreter's
    grammar, so the stub and the examples keep to syntax Python 3.11 reads)."""
    for python in ("/usr/bin/python3", shutil.which("python3")):
        if python and subprocess.run([python, "-m", "mypy", "--version"], capture_output=True).returncode == 0:
            return python
    return None


def test_mypy_strict_on_examples(tmp_path):
    python = mypy()
    if python is None:
        pytest.fail("mypy is missing: scripts/install-deps installs python3-mypy")
    assert (MODULE_DIR / "_zentoq.pyi").exists(), "the build writes _zentoq.pyi beside the module"
    env = dict(os.environ, MYPYPATH=str(MODULE_DIR))
    env.pop("PYTHONPATH", None)
    r = subprocess.run([python, "-m", "mypy", "--strict", "--python-version", "3.13", "--no-incremental",
                        "--cache-dir", str(tmp_path / "cache"), *map(str, sorted(EXAMPLES.glob("*.py")))],
                       env=env, text=True, capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


def test_readme_sample_twice_creates_nothing_twice(tmp_path):
    text = (ROOT / "README.md").read_text()
    sample = text.split("```python\n", 1)[1].split("```", 1)[0]
    (tmp_path / "sample.py").write_text(sample)
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    outputs = [subprocess.run([sys.executable, "sample.py"], cwd=tmp_path, env=env, text=True, capture_output=True,
                              timeout=60) for _ in range(2)]
    assert [r.returncode for r in outputs] == [0, 0], outputs[0].stderr + outputs[1].stderr
    assert outputs[0].stdout == outputs[1].stdout
    assert outputs[1].stdout.startswith("2 ")  # two nodes, however often it runs


def test_guide_manifest_example_searches_as_the_guide_says():
    """The worked manifest of docs/guide.md: vector 1 (node 11) is deleted, the others are found."""
    from _zentoq import IvfConfig, IvfIndex
    guide = (ROOT / "docs" / "guide.md").read_text()
    manifest = guide.split("```json\n", 1)[1].split("```", 1)[0]
    idx = IvfIndex(2, IvfConfig(n_clusters=1, metric="euclidean"))
    vectors = [[0.0, 0.0], [1.0, 1.0], [5.0, 5.0]]
    idx.add_training_vectors([x for v in vectors for x in v], 3)
    idx.train()
    for vector_id, v in enumerate(vectors):
        idx.insert(vector_id, v)
    assert [r.node_id for r in idx.search(manifest, [1.0, 1.0], 3)] == [10, 12]
