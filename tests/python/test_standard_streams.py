"""A program may start with stdin, stdout or stderr closed (`2>&-`). A database file
opened then must not take one of those descriptors: the warnings the engine writes to
stderr would be written into it."""
import json
import os
import subprocess
import sys

import pytest

import _zentoq as z

# Closes the given standard descriptors, then opens the database and makes the automatic
# checkpoint fail (a transaction of another thread is open) so that it warns on stderr.
# Writes what slots 0-2 hold to the report file and ends without closing the database, as
# a killed program would: at once when a warning shows in the file's first page.
CHILD = r"""
import json, os, sys, threading
import _zentoq as z
path, report, closed = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
for fd in closed:
    os.close(fd)
opts = z.OpenOptions(wal_size=256 * 1024, checkpoint_threshold=0.1, background_checkpoint=False)
db = z.open_database(path, opts)
started = threading.Event()
def hold():
    db.begin()
    db.create_node("long")
    started.set()
    threading.Event().wait()
threading.Thread(target=hold, daemon=True).start()
started.wait()
slots = {}
for fd in range(3):
    try:
        slots[fd] = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        slots[fd] = None
with open(report, "w") as f:
    json.dump(slots, f)
for i in range(200):
    db.begin()
    n = db.create_node(f"a{i}")
    db.set_node_prop(n, 1, z.PropValue.string("x" * 200))
    db.commit()
    with open(path, "rb") as f:
        if b"Warning" in f.read(4096):
            break
os._exit(0)
"""


@pytest.mark.parametrize("closed", [[2], [1, 2], [0, 1, 2]], ids=["stderr", "stdout-stderr", "all"])
def test_database_never_takes_a_standard_descriptor(tmp_path, closed):
    path = str(tmp_path / "streams.zentoq")
    report = str(tmp_path / "slots.json")
    proc = subprocess.run([sys.executable, "-c", CHILD, path, report, json.dumps(closed)], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p)))
    assert proc.returncode == 0, proc.stderr
    with open(report) as f:
        slots = json.load(f)
    db = z.open_database(path)
    try:
        result = db.check()
        assert result.valid, (result.errors, result.warnings)
        assert db.count_nodes() == 200
    finally:
        db.close()
    # The slots a database file would have taken hold /dev/null.
    assert all(slots[str(fd)] == "/dev/null" for fd in closed)
