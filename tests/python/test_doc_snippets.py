"""Every fenced Python block of README.md and docs/guide.md runs as written, as a user
would paste it into a script: each one alone, in an empty directory of its own, with
nothing imported for it. A block that is deliberately not runnable starts with the line
"# not run: <why>"; it is skipped, and must say why."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _zentoq

ROOT = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(_zentoq.__file__).resolve().parent
DOCS = ("README.md", "docs/guide.md")
NOT_RUN = "# not run:"
FENCE = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def blocks():
    """(document, line of the opening fence, code) of every Python block."""
    for doc in DOCS:
        text = (ROOT / doc).read_text()
        for m in FENCE.finditer(text):
            yield doc, text.count("\n", 0, m.start()) + 1, m.group(1)


BLOCKS = list(blocks())
RUNNABLE = [pytest.param(code, id=f"{doc}:{line}") for doc, line, code in BLOCKS if not code.startswith(NOT_RUN)]


def test_every_block_runs_or_says_why_not():
    assert {doc for doc, _, _ in BLOCKS} == set(DOCS), "each document has Python blocks"
    for doc, line, code in BLOCKS:
        first = code.splitlines()[0] if code else ""
        if first.startswith(NOT_RUN):
            assert first[len(NOT_RUN):].strip(), f"{doc}:{line}: a block that is not run says why"


@pytest.mark.parametrize("code", RUNNABLE)
def test_block_runs_as_written(code, tmp_path):
    (tmp_path / "snippet.py").write_text(code)
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    r = subprocess.run([sys.executable, "snippet.py"], cwd=tmp_path, env=env, text=True, capture_output=True,
                       timeout=120)
    assert r.returncode == 0, f"exit {r.returncode}\n--- code\n{code}--- stdout\n{r.stdout}--- stderr\n{r.stderr}"
