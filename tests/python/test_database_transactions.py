import os
import subprocess
import sys
import threading
import time

import pytest

from _zentoq import Database, OpenOptions


@pytest.fixture
def db(tmp_path):
    d = Database(str(tmp_path / "tx"))
    yield d
    d.close()


def test_begin_returns_increasing_ids(db):
    first = db.begin()
    assert isinstance(first, int) and first > 0
    db.commit()
    second = db.begin(read_only=None)
    assert second > first
    db.rollback()


def test_begin_twice(db):
    db.begin()
    with pytest.raises(RuntimeError) as e:
        db.begin()
    assert str(e.value) == "Failed to begin transaction: Transaction already in progress"
    with pytest.raises(RuntimeError) as e:
        db.begin_bulk()
    assert str(e.value) == "Failed to begin bulk transaction: Transaction already in progress"
    db.rollback()


@pytest.mark.parametrize("call,message", [
    ("rollback", "Failed to rollback: No active transaction"),
    ("commit", "Failed to commit: No active transaction"),
    ("commit_with_token", "Failed to commit: No active transaction"),
])
def test_ending_without_a_transaction(db, call, message):
    with pytest.raises(RuntimeError) as e:
        getattr(db, call)()
    assert str(e.value) == message


def test_has_transaction_tracks_the_calling_thread(db):
    assert db.has_transaction() is False
    db.begin()
    seen = {}

    def other():
        seen["before"] = db.has_transaction()
        seen["id"] = db.begin()
        seen["inside"] = db.has_transaction()
        db.rollback()

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen == {"before": False, "id": seen["id"], "inside": True}
    assert db.has_transaction() is True
    db.commit()
    assert db.has_transaction() is False


@pytest.mark.parametrize("value,ok", [
    (True, True), (False, True), (None, True),
    (1, False), (0, False), ("yes", False), (1.0, False),
])
def test_begin_read_only_argument(db, value, ok):
    if ok:
        db.begin(value)
        db.rollback()
        db.begin(read_only=value)
        db.rollback()
        return
    with pytest.raises(TypeError) as e:
        db.begin(value)
    assert str(e.value) == (f"argument 'read_only': '{type(value).__name__}' object cannot be "
                            f"converted to 'PyBool'")
    assert db.has_transaction() is False


def test_begin_argument_matching(db):
    with pytest.raises(TypeError) as e:
        db.begin(True, True)
    assert str(e.value) == "Database.begin() takes from 0 to 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as e:
        db.begin(readonly=True)
    assert str(e.value) == "Database.begin() got an unexpected keyword argument 'readonly'"
    with pytest.raises(TypeError) as e:
        db.begin(True, read_only=True)
    assert str(e.value) == "Database.begin() got multiple values for argument 'read_only'"


def test_read_only_database(tmp_path):
    path = str(tmp_path / "ro")
    Database(path).close()
    ro = Database(path, OpenOptions(read_only=True))
    with pytest.raises(RuntimeError) as e:
        ro.begin()
    assert str(e.value) == "Failed to begin transaction: Database is read-only"
    with pytest.raises(RuntimeError) as e:
        ro.begin_bulk()
    assert str(e.value) == "Failed to begin bulk transaction: Database is read-only"
    ro.begin(True)
    ro.commit()
    ro.close()


def test_bulk_refused_with_mvcc(tmp_path):
    d = Database(str(tmp_path / "m"), OpenOptions(mvcc=True))
    with pytest.raises(RuntimeError) as e:
        d.begin_bulk()
    assert str(e.value).startswith("Failed to begin bulk transaction: ")
    d.close()


def test_bulk_transaction(db):
    tx = db.begin_bulk()
    assert tx > 0 and db.has_transaction()
    db.commit()


@pytest.mark.parametrize("begin", ["begin", "begin_bulk"])
def test_begin_without_memory_for_the_id_leaves_no_transaction(db, begin):
    _testcapi = pytest.importorskip("_testcapi")
    # Ids above the interpreter's cached small ints take memory to hand out.
    while db.begin() < 300:
        db.rollback()
    db.rollback()
    call = getattr(db, begin)
    refused = False
    _testcapi.set_nomemory(0, 1)
    try:
        call()
    except MemoryError:
        refused = True
    finally:
        _testcapi.remove_mem_hooks()
    assert refused
    assert not db.has_transaction()
    assert call() > 300
    db.rollback()


def test_commit_with_token_without_replication(db):
    db.begin()
    assert db.commit_with_token() is None
    assert db.has_transaction() is False


INVALID = "Invalid token: "
TOKEN_ERRORS = [
    ("12", INVALID + "invalid replication identifier (log_index missing): 12"),
    ("", INVALID + "invalid epoch: "),
    ("1:2:3", INVALID + "invalid token format: 1:2:3"),
    ("1:2:", INVALID + "invalid token format: 1:2:"),
    ("a:1", INVALID + "invalid epoch: a"),
    ("1:", INVALID + "invalid log_index: "),
    (":1", INVALID + "invalid epoch: "),
    ("+1:1", INVALID + "invalid epoch: +1"),
    ("1: 2", INVALID + "invalid log_index:  2"),
    ("1:-2", INVALID + "invalid log_index: -2"),
    ("١:1", INVALID + "invalid epoch: ١"),
    ("18446744073709551616:0", INVALID + "invalid replication identifier (epoch overflow): 18446744073709551616:0"),
    ("0:99999999999999999999", INVALID + "invalid replication identifier (log_index overflow): 0:99999999999999999999"),
    ("x:1:2", INVALID + "invalid epoch: x"),
]


@pytest.mark.parametrize("token,message", TOKEN_ERRORS)
def test_wait_for_token_parse_errors(db, token, message):
    with pytest.raises(RuntimeError) as e:
        db.wait_for_token(token, 0)
    assert str(e.value) == message


@pytest.mark.parametrize("args,kwargs,exc,message", [
    (("1:1", -1), {}, RuntimeError, "timeout_ms must be non-negative"),
    (("garbage", -5), {}, RuntimeError, "timeout_ms must be non-negative"),
    ((5, 0), {}, TypeError, "argument 'token': 'int' object cannot be converted to 'PyString'"),
    (("1:1", 0.5), {}, TypeError, None),
    (("1:1", 2**63), {}, OverflowError, None),
    (("1:1",), {}, TypeError, "Database.wait_for_token() missing 1 required positional argument: 'timeout_ms'"),
    ((), {}, TypeError,
     "Database.wait_for_token() missing 2 required positional arguments: 'token' and 'timeout_ms'"),
    (("1:1", 0, 1), {}, TypeError,
     "Database.wait_for_token() takes 2 positional arguments but 3 were given"),
    (("1:1",), {"token": "1:1"}, TypeError, "Database.wait_for_token() got multiple values for argument 'token'"),
])
def test_wait_for_token_arguments(db, args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        db.wait_for_token(*args, **kwargs)
    if message:
        assert str(e.value) == message
    if exc is TypeError and message and message.startswith("argument"):
        assert isinstance(e.value.__cause__, TypeError)


def test_wait_for_token_without_replication_times_out(db):
    assert db.wait_for_token("0:0", 0) is False
    assert db.wait_for_token(timeout_ms=0, token="18446744073709551615:18446744073709551615") is False
    start = time.monotonic()
    assert db.wait_for_token("0:0", 50) is False
    elapsed = time.monotonic() - start
    assert 0.045 <= elapsed < 1.0


HUGE_WAIT = r"""
import sys, _zentoq
db = _zentoq.Database(sys.argv[1])
print(db.wait_for_token("0:0", 2**63 - 1), flush=True)
"""


def test_wait_for_token_with_a_huge_timeout_saturates(tmp_path):
    # A deadline that wrapped around would lie in the past and return False at once.
    p = subprocess.Popen([sys.executable, "-c", HUGE_WAIT, str(tmp_path / "w")],
                         stdout=subprocess.PIPE, text=True,
                         env=dict(os.environ, PYTHONPATH=":".join(x for x in sys.path if x)))
    try:
        time.sleep(0.5)
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()


def test_wait_releases_the_interpreter_lock(db):
    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        before = count[0]
        time.sleep(0.1)
        free_rate = count[0] - before
        before = count[0]
        db.wait_for_token("0:0", 100)
        during = count[0] - before
    finally:
        stop.set()
        t.join()
    assert free_rate > 0
    assert during > free_rate / 4
