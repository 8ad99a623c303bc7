"""Threads the module starts do not outlive the databases that use them: once every
database is closed the process is single-threaded again, and a later os.fork() gives no
"multi-threaded" DeprecationWarning. Run in a fresh interpreter, whose threads are all
the module's."""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import os, sys, time, warnings
    import _zentoq as z

    def threads():
        return len(os.listdir("/proc/self/task"))

    def threads_once_settled():
        # A thread that was joined has ended, but the kernel may list it a moment longer
        # (on a busy machine, one scheduling slice); a thread left running stays listed.
        deadline = time.monotonic() + 5
        while threads() > 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        return threads()

    def load_and_checkpoint(db, rounds):
        for r in range(rounds):
            db.begin()
            for i in range(60000):
                db.create_node(f"n{r}_{i}")
            db.commit()
            db.checkpoint()

    opts = z.OpenOptions(wal_size=64 << 20, checkpoint_compression=z.CompressionOptions(level=3))
    path = os.path.join(sys.argv[1], "pool.zentoq")
    for cycle in range(int(sys.argv[2])):
        dbs = [z.open_database(path, opts)]
        if sys.argv[3] == "two":
            dbs.append(z.open_database(os.path.join(sys.argv[1], f"other{cycle}.zentoq"), opts))
        for db in dbs:
            load_and_checkpoint(db, 2)
        assert threads() > 1, "the checkpoint used no background thread"
        dbs[0].close()
        if len(dbs) > 1:
            load_and_checkpoint(dbs[1], 1)  # the pool still serves the open one
            dbs[1].close()
        assert threads_once_settled() == 1, f"{threads()} threads after every database closed"
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    print("ok")
""")


@pytest.mark.parametrize("cycles, databases", [(1, "one"), (2, "one"), (2, "two")])
def test_no_thread_outlives_the_last_closed_database(tmp_path, cycles, databases):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path), str(cycles), databases], env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
