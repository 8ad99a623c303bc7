"""One database file shared by handles, processes and forked children; path and size checks at open."""
import os
import signal
import subprocess
import sys
import time

import pytest

import _zentoq
from _zentoq import Database, OpenOptions

LOCKED = "Failed to open database: Database is locked by another writer: "
IN_CHILD = "Database handle cannot be used in a child process"
TIMEOUT = 20.0


def wait_pid(pid, timeout=TIMEOUT):
    """Exit status of a forked child; kills it and fails when it outlives `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("child process did not finish in time")


def start_child(body):
    """Forks a child that runs body() and exits with its return value; returns its pid."""
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            code = body()
        finally:
            os._exit(code)
    return pid


def run_in_child(body):
    return wait_pid(start_child(body))


def add_nodes(db, n):
    db.begin()
    for _ in range(n):
        db.create_node()
    db.commit()


HOLDER = """
import sys
sys.path[:0] = {paths!r}
from _zentoq import Database
db = Database({path!r})
db.begin(); db.create_node(); db.commit()
print("ready", flush=True)
sys.stdin.readline()
db.close()
print("closed", flush=True)
sys.stdin.readline()
"""


def start_holder(path):
    p = subprocess.Popen([sys.executable, "-c", HOLDER.format(paths=sys.path, path=path)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    return p


def test_second_writer_in_one_process_is_refused(tmp_path):
    path = str(tmp_path / "two.zentoq")
    a = Database(path)
    add_nodes(a, 3)
    for door in (Database, Database.open, _zentoq.open_database):
        with pytest.raises(RuntimeError) as e:
            door(path)
        assert str(e.value) == LOCKED + path
    # Readers are not refused, and see what was committed.
    r = Database(path, OpenOptions(read_only=True))
    assert r.count_nodes() == 3
    r.close()
    add_nodes(a, 2)
    a.close()
    b = Database(path)
    assert b.count_nodes() == 5
    b.close()


def test_second_writer_in_another_process_is_refused_until_close_or_kill(tmp_path):
    path = str(tmp_path / "proc.zentoq")
    Database(path).close()
    for end in ("close", "kill"):
        holder = start_holder(path)
        try:
            with pytest.raises(RuntimeError) as e:
                Database(path)
            assert str(e.value) == LOCKED + path
            if end == "close":
                holder.stdin.write("\n")
                holder.stdin.flush()
                assert holder.stdout.readline().strip() == "closed"
            else:
                holder.kill()
                holder.wait(timeout=TIMEOUT)
            db = Database(path)
        finally:
            holder.kill()
            holder.wait(timeout=TIMEOUT)
            holder.stdout.close()
            holder.stdin.close()
        db.close()
    # Each holder's acknowledged commit is there.
    db = Database(path, OpenOptions(read_only=True))
    assert db.count_nodes() == 2
    db.close()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("mvcc", [False, True])
def test_forked_child_cannot_use_the_handle(tmp_path, mvcc):
    path = str(tmp_path / "fork.zentoq")
    db = Database(path, OpenOptions(mvcc=mvcc))
    add_nodes(db, 2)
    db.begin()
    db.create_node()

    def child():
        calls = [lambda: db.create_node(), lambda: db.count_nodes(), lambda: db.begin(),
                 lambda: db.commit(), lambda: db.path, lambda: db.close()]
        for call in calls:
            try:
                call()
                return 1
            except RuntimeError as e:
                if str(e) != IN_CHILD:
                    return 2
        # The parent still writes the file: the child's own writer is refused.
        try:
            Database(path)
            return 3
        except RuntimeError as e:
            if not str(e).startswith(LOCKED):
                return 4
        return 0 if Database(path, OpenOptions(read_only=True)).count_nodes() == 2 else 5

    assert run_in_child(child) == 0
    db.commit()
    assert db.count_nodes() == 3
    db.close()


def test_forked_child_may_open_the_file_once_the_parent_closed_it(tmp_path):
    path = str(tmp_path / "after.zentoq")
    db = Database(path)
    add_nodes(db, 1)
    r, w = os.pipe()

    def child():
        os.close(w)
        os.read(r, 1)
        child_db = Database(path)
        add_nodes(child_db, 1)
        child_db.close()
        return 0

    pid = start_child(child)
    os.close(r)
    db.close()
    os.write(w, b"x")
    os.close(w)
    assert wait_pid(pid) == 0
    db = Database(path)
    assert db.count_nodes() == 2
    db.close()



# A writer forks while it has no descriptor to spare, prints its child's pid and waits.
FORKING_HOLDER = """
import os, resource, sys, warnings
warnings.simplefilter("ignore", DeprecationWarning)
sys.path[:0] = {paths!r}
from _zentoq import Database
db = Database({path!r})
db.begin(); db.create_node(); db.commit()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
lowest_free = os.dup(0)
os.close(lowest_free)
resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, hard))
pid = os.fork()
if pid == 0:
    # The fork handlers have run by the time the child runs Python code: only now may
    # the test kill the writer and expect the lock to be free.
    print(os.getpid(), flush=True)
    sys.stdin.readline()
    os._exit(0)
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
sys.stdin.readline()
"""


def test_child_forked_with_no_descriptor_to_spare_does_not_keep_the_lock(tmp_path):
    path = str(tmp_path / "full.zentoq")
    holder = subprocess.Popen([sys.executable, "-c", FORKING_HOLDER.format(paths=sys.path, path=path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    child = int(holder.stdout.readline())
    try:
        # The writer dies; its child lives on. The child's fork handler could make no
        # stand-in for the locked descriptor, yet must not have kept the writer's lock.
        holder.kill()
        holder.wait(timeout=TIMEOUT)
        db = Database(path)
        assert db.count_nodes() == 1
        db.close()
    finally:
        holder.kill()
        holder.wait(timeout=TIMEOUT)
        os.kill(child, signal.SIGKILL)
        holder.stdout.close()
        holder.stdin.close()

def test_reader_keeps_the_state_it_opened(tmp_path):
    path = str(tmp_path / "reader.zentoq")
    w = Database(path)
    add_nodes(w, 4)
    r = Database(path, OpenOptions(read_only=True))
    for _ in range(3):
        add_nodes(w, 50)
        w.begin()
        for n in w.list_nodes()[:40]:
            w.delete_node(n)
        w.commit()
        w.checkpoint()
        assert r.count_nodes() == 4
    expected = w.count_nodes()
    w.close()
    assert r.count_nodes() == 4
    r.close()
    r = Database(path, OpenOptions(read_only=True))
    assert r.count_nodes() == expected
    r.close()


def test_path_with_embedded_nul_is_refused(tmp_path):
    for door in (Database, Database.open, _zentoq.open_database):
        with pytest.raises(ValueError) as e:
            door(str(tmp_path / "cut") + "\0.zentoq")
        assert str(e.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("field, role", [
    ("replication_sidecar_path", "primary"),
    ("replication_source_db_path", "replica"),
    ("replication_source_sidecar_path", "replica"),
])
def test_replication_path_with_embedded_nul_is_refused(tmp_path, field, role):
    # Cut at the NUL, the path would name a directory made before the open failed.
    opts = OpenOptions(replication_role=role, **{field: str(tmp_path / "side") + "\0junk"})
    with pytest.raises(ValueError) as e:
        Database(str(tmp_path / "db.zentoq"), opts)
    assert str(e.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []


def test_empty_file_is_named_as_such(tmp_path):
    path = str(tmp_path / "empty.zentoq")
    open(path, "wb").close()
    for opts in (None, OpenOptions(read_only=True)):
        with pytest.raises(RuntimeError) as e:
            Database(path, opts)
        assert str(e.value) == f"Failed to open database: Invalid database path: Database file is empty: {path}"
    assert os.path.getsize(path) == 0


def test_existing_file_keeps_its_wal_size(tmp_path):
    path = str(tmp_path / "bal.zentoq")
    Database(path, _zentoq.recommended_balanced_profile().open_options).close()
    for opts in (None, OpenOptions(read_only=True), OpenOptions(page_size=4096)):
        db = Database(path, opts)
        if not db.read_only:
            add_nodes(db, 1)
        db.close()
    with pytest.raises(RuntimeError) as e:
        Database(path, OpenOptions(wal_size=1 << 20))
    assert "WAL size mismatch" in str(e.value)
    db = Database(path)
    assert db.count_nodes() == 2
    db.close()


def test_no_temporary_file_is_left_beside_a_new_database(tmp_path):
    Database(str(tmp_path / "new.zentoq")).close()
    assert os.listdir(tmp_path) == ["new.zentoq"]


# ---- An edge deleted and added again has no properties -------------------------------

@pytest.mark.parametrize("mvcc", [False, True])
@pytest.mark.parametrize("between", ["same transaction", "commit", "reopen", "checkpoint", "snapshot edge"])
def test_readded_edge_has_no_old_properties(tmp_path, between, mvcc):
    from _zentoq import PropValue
    path = str(tmp_path / "edge.zentoq")
    opts = OpenOptions(mvcc=mvcc)
    db = Database(path, opts)
    db.begin()
    a, b = db.create_node(), db.create_node()
    db.add_edge(a, 1, b)
    db.set_edge_prop(a, 1, b, 7, PropValue.int(5))
    db.set_edge_prop(a, 1, b, 8, PropValue.string("x"))
    if between == "snapshot edge":
        db.commit()
        db.checkpoint()
        db.begin()
    db.delete_edge(a, 1, b)
    if between not in ("same transaction", "snapshot edge"):
        db.commit()
        if between == "reopen":
            db.close()
            db = Database(path, opts)
        elif between == "checkpoint":
            db.checkpoint()
        db.begin()
    db.add_edge(a, 1, b)
    assert db.edge_exists(a, 1, b)
    assert db.get_edge_prop(a, 1, b, 7) is None
    assert db.get_edge_props(a, 1, b) == []
    db.commit()
    for step in ("committed", "reopened", "checkpointed"):
        if step == "reopened":
            db.close()
            db = Database(path, opts)
        elif step == "checkpointed":
            db.checkpoint()
        assert db.get_edge_prop(a, 1, b, 7) is None, step
        assert db.get_edge_props(a, 1, b) == [], step
    db.close()


# ---- Transactions that roll back cannot fill the WAL ---------------------------------

ROLLBACK_LOOPS = int(os.environ.get("ZENTOQ_ROLLBACK_LOOPS", "0"))


@pytest.mark.parametrize("writes", [False, True])
@pytest.mark.parametrize("mvcc", [False, True])
def test_rollback_loop_never_fills_the_wal(tmp_path, writes, mvcc):
    # A small WAL is filled many times over by the loop; ZENTOQ_ROLLBACK_LOOPS runs the
    # long form with default options.
    opts = OpenOptions(mvcc=mvcc) if ROLLBACK_LOOPS else OpenOptions(mvcc=mvcc, wal_size=1 << 16)
    db = Database(str(tmp_path / "rb.zentoq"), opts)
    for i in range(ROLLBACK_LOOPS or 6000):
        db.begin()
        if writes:
            db.create_node(f"n{i % 7}")
        db.rollback()
    db.begin()
    db.create_node("kept")
    db.commit()
    db.close()
    db = Database(str(tmp_path / "rb.zentoq"), OpenOptions(read_only=True))
    assert db.count_nodes() == 1
    db.close()


# ---- A reader process beside a writer that checkpoints and cuts the file back --------

WRITER = """
import sys, time
sys.path[:0] = {paths!r}
from _zentoq import Database, OpenOptions
db = Database({path!r}, OpenOptions(wal_size=1 << 16))
deadline = time.monotonic() + {seconds}
rounds = 0
while time.monotonic() < deadline:
    # Groups of 4 nodes in a ring, committed together: a reader sees whole groups only.
    db.begin()
    for _ in range(10):
        ids = [db.create_node() for _ in range(4)]
        for a, b in zip(ids, ids[1:] + ids[:1]):
            db.add_edge(a, 1, b)
    db.commit()
    db.begin()
    nodes = db.list_nodes()
    for n in nodes[: len(nodes) - 4 * (len(nodes) // 8 // 4)]:
        db.delete_node(n)
    db.commit()
    db.checkpoint()
    rounds += 1
print(rounds, flush=True)
db.close()
"""


def test_reader_process_beside_a_checkpointing_writer(tmp_path):
    path = str(tmp_path / "rw.zentoq")
    Database(path, OpenOptions(wal_size=1 << 16)).close()
    writer = subprocess.Popen([sys.executable, "-c", WRITER.format(paths=sys.path, path=path, seconds=2.0)],
                              stdout=subprocess.PIPE, text=True)
    reads = 0
    try:
        deadline = time.monotonic() + 1.8
        while time.monotonic() < deadline:
            r = Database(path, OpenOptions(read_only=True))
            for _ in range(3):
                nodes = set(r.list_nodes())
                edges = r.list_edges()
                assert len(nodes) % 4 == 0
                assert all(e.src in nodes and e.dst in nodes for e in edges)
                assert len(edges) == len(nodes)
            r.close()
            reads += 1
        out, _ = writer.communicate(timeout=TIMEOUT)
    finally:
        writer.kill()
        writer.wait(timeout=TIMEOUT)
    assert writer.returncode == 0
    assert int(out) > 0 and reads > 0
    # With the reader gone the writer's last checkpoint cut the file back.
    db = Database(path, OpenOptions(wal_size=1 << 16))
    db.checkpoint()
    db.close()
    assert os.path.getsize(path) < 1 << 20


PRIMARY_HOLDER = """
import sys
sys.path[:0] = {paths!r}
from _zentoq import Database, OpenOptions
db = Database({path!r}, OpenOptions(replication_role="primary"))
db.begin(); db.create_node(); db.commit()
print("ready", flush=True)
sys.stdin.readline()
"""


def test_read_only_handle_of_a_primary_takes_no_sidecar_lock_and_writes_nothing(tmp_path):
    # Options kept from the writer with read_only added: the reader is not refused beside
    # a primary in another process, does not keep one from opening, and makes no sidecar.
    path = str(tmp_path / "p.zentoq")
    sidecar = path + ".replication"
    reader_options = OpenOptions(read_only=True, replication_role="primary")
    db = Database(path)
    add_nodes(db, 1)
    db.close()
    r = Database(path, reader_options)
    assert not os.path.exists(sidecar)
    holder = subprocess.Popen([sys.executable, "-c", PRIMARY_HOLDER.format(paths=sys.path, path=path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready", holder.stderr.read()
        r.close()
        r = Database(path, reader_options)
        assert r.count_nodes() == 2
        r.close()
    finally:
        holder.kill()
        holder.wait(timeout=TIMEOUT)
        holder.stdout.close()
        holder.stdin.close()
        holder.stderr.close()
