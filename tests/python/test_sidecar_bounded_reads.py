"""Files that another user may replace with anything are read without waiting and within
bounds: a FIFO, a link to /dev/zero, a device or a file of gigabytes in place of a
sidecar file or of a push option's file ends the call at once with an error that names
the file, instead of hanging with the interpreter lock held or reading until memory
runs out."""
import fcntl
import json
import os
import subprocess
import sys
import time

import pytest

import _zentoq as z
from _zentoq import Database, OpenOptions
from otlp_support import Peer, db, peers  # noqa: F401

push = z.push_replication_metrics_otel_json


def primary_db(path, **opts):
    return Database(path, OpenOptions(replication_role="primary", **opts))


def replica_db(path, source):
    return Database(path, OpenOptions(replication_role="replica", replication_source_db_path=source))


def closed_primary(source, commits=1):
    """A primary's file and sidecar with `commits` one-node commits, closed."""
    primary = primary_db(source)
    for i in range(commits):
        primary.begin()
        primary.create_node("n%d" % i)
        primary.commit()
    primary.close()


def replace_with(path, how):
    if os.path.lexists(path):
        os.remove(path)
    if how == "fifo":
        os.mkfifo(path)
    elif how == "dev_zero_link":
        os.symlink("/dev/zero", path)
    elif how == "huge":
        with open(path, "wb") as f:
            f.truncate(300 << 20)  # sparse: above every cap, costs no disk
    elif how == "directory":
        os.mkdir(path)


def expect_prompt_failure(call, path):
    t0 = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        call()
    assert time.monotonic() - t0 < 5
    assert path in str(e.value)
    return str(e.value)


HOW = ["fifo", "dev_zero_link", "huge", "directory"]


@pytest.mark.parametrize("how", HOW)
def test_primary_open_refuses_a_sidecar_file_that_is_not_one(tmp_path, how):
    source = str(tmp_path / "p.zentoq")
    primary_db(source).close()
    target = os.path.join(source + ".replication", "manifest.json")
    replace_with(target, how)
    text = expect_prompt_failure(lambda: primary_db(source), target)
    if how == "huge":
        assert "larger than" in text


@pytest.mark.parametrize("how", HOW)
def test_primary_opens_beside_a_progress_file_that_is_not_one(tmp_path, capfd, how):
    """replica-progress.json is advice to retention: the primary opens at once, warns
    naming it, and goes on."""
    source = str(tmp_path / "p.zentoq")
    primary_db(source).close()
    target = os.path.join(source + ".replication", "replica-progress.json")
    replace_with(target, how)
    capfd.readouterr()
    t0 = time.monotonic()
    primary = primary_db(source)
    assert time.monotonic() - t0 < 5
    warnings = [line for line in capfd.readouterr().err.splitlines() if line.startswith("Warning:")]
    assert len(warnings) == 1 and target in warnings[0], warnings
    if how == "huge":
        assert "larger than" in warnings[0]
    primary.close()


@pytest.mark.parametrize("how", ["fifo", "dev_zero_link", "huge"])
@pytest.mark.parametrize("what", ["manifest.json", "segment"])
def test_catch_up_refuses_a_source_file_that_is_not_one(tmp_path, how, what):
    source = str(tmp_path / "p.zentoq")
    closed_primary(source)
    side = source + ".replication"
    target = os.path.join(side, "manifest.json" if what == "manifest.json" else "segment-%020d.rlog" % 1)
    if what == "segment" and how == "huge":
        pytest.skip("a large segment is valid: its frames are bounded one by one")
    replica = Database(str(tmp_path / "r.zentoq"),
                       OpenOptions(replication_role="replica", replication_source_db_path=source))
    try:
        replace_with(target, how)
        expect_prompt_failure(lambda: replica.replica_catch_up_once(10), target)
    finally:
        replica.close()


@pytest.mark.parametrize("how", ["fifo", "dev_zero_link", "huge", "directory"])
def test_replica_open_refuses_a_cursor_file_that_is_not_one(tmp_path, how):
    source = str(tmp_path / "p.zentoq")
    primary_db(source).close()
    replica_path = str(tmp_path / "r.zentoq")
    Database(replica_path, OpenOptions(replication_role="replica", replication_source_db_path=source)).close()
    os.makedirs(replica_path + ".replication", exist_ok=True)
    target = os.path.join(replica_path + ".replication", "replica-cursor.json")
    replace_with(target, how)
    expect_prompt_failure(lambda: Database(replica_path, OpenOptions(
        replication_role="replica", replication_source_db_path=source)), target)


@pytest.mark.parametrize("option", ["ca_cert_pem_path", "client_key_pem_path"])
@pytest.mark.parametrize("how", ["fifo", "huge", "directory"])
def test_push_refuses_a_pem_path_that_is_not_a_file(db, tmp_path, peers, option, how):  # noqa: F811
    p = peers()
    target = str(tmp_path / "x.pem")
    replace_with(target, how)
    kw = {option: target}
    if option == "client_key_pem_path":
        kw["client_cert_pem_path"] = target
    t0 = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        push(db, p.url(scheme="https"), **kw)
    assert time.monotonic() - t0 < 5
    assert target in str(e.value)


@pytest.mark.parametrize("how", ["fifo", "dev_zero_link", "huge"])
def test_push_passes_over_a_breaker_state_file_that_is_not_one(db, tmp_path, peers, how):  # noqa: F811
    p = peers()
    target = str(tmp_path / "state.json")
    replace_with(target, how)
    t0 = time.monotonic()
    assert push(db, p.url(), circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=10,
                circuit_breaker_state_path=target) == (200, "")
    assert time.monotonic() - t0 < 5


PROGRESS_DAMAGE = {
    "garbage": b"\x00\xff not json",
    "truncated": b'{"version":1,"replicas":{"x":{"epoch":1,',
    "empty": b"",
    "version_2": b'{"version":2,"replicas":{}}',
}


@pytest.mark.parametrize("damage", list(PROGRESS_DAMAGE))
def test_a_damaged_progress_file_stops_nothing(tmp_path, capfd, damage):
    source = str(tmp_path / "p.zentoq")
    closed_primary(source)
    progress = os.path.join(source + ".replication", "replica-progress.json")
    with open(progress, "wb") as f:
        f.write(PROGRESS_DAMAGE[damage])
    capfd.readouterr()
    primary = primary_db(source)
    replica = replica_db(str(tmp_path / "r.zentoq"), source)
    try:
        primary.primary_run_retention()
        warnings = [line for line in capfd.readouterr().err.splitlines() if line.startswith("Warning:")]
        assert len(warnings) == 1, warnings
        assert progress in warnings[0]
        # The next reports start a fresh document: the primary's own, and a replica's.
        primary.primary_report_replica_progress("elsewhere", 1, 1)
        with open(progress) as f:
            assert json.load(f) == {"version": 1, "replicas": {"elsewhere": {"epoch": 1, "applied_log_index": 1}}}
        assert replica.replica_catch_up_once(100) == 1
        with open(progress) as f:
            doc = json.load(f)
        assert doc["version"] == 1 and len(doc["replicas"]) == 2
        primary.primary_run_retention()
        assert not [line for line in capfd.readouterr().err.splitlines() if line.startswith("Warning:")]
    finally:
        replica.close()
        primary.close()


OPEN_PRIMARY = r"""
import sys, time
from _zentoq import Database, OpenOptions
t0 = time.monotonic()
db = Database(sys.argv[1], OpenOptions(replication_role="primary"))
print(time.monotonic() - t0)
db.close()
"""


def test_a_held_progress_lock_keeps_the_primary_waiting_two_seconds_at_most(tmp_path):
    source = str(tmp_path / "p.zentoq")
    primary_db(source).close()
    lock_path = os.path.join(source + ".replication", "replica-progress.lock")
    with open(lock_path, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # another user's process that never lets go
        out = subprocess.run([sys.executable, "-c", OPEN_PRIMARY, source], capture_output=True, text=True,
                             timeout=60)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 5
    warnings = [line for line in out.stderr.splitlines() if line.startswith("Warning:")]
    assert len(warnings) == 1 and lock_path in warnings[0], warnings
    # Let go, the lock serves reports again.
    primary = primary_db(source)
    primary.primary_report_replica_progress("r", 1, 0)
    primary.close()


@pytest.mark.parametrize("where", ["recorded", "beyond_the_manifest"])
def test_a_sparse_segment_file_is_answered_at_once(tmp_path, where):
    source = str(tmp_path / "p.zentoq")
    closed_primary(source, commits=3)
    side = source + ".replication"
    segment = os.path.join(side, sorted(n for n in os.listdir(side) if n.startswith("segment-"))[-1])
    with open(segment, "r+b") as f:
        if where == "recorded":
            f.truncate(0)  # the frames the manifest records are gone: zeros in their place
        f.truncate(1 << 30)  # sparse: a gibibyte of zeros that costs no disk
    t0 = time.monotonic()
    if where == "recorded":
        with pytest.raises(RuntimeError) as e:
            primary_db(source)
        assert time.monotonic() - t0 < 1
        assert segment in str(e.value)
        return
    # Zeros past what the manifest records are a torn tail: cut off, and the log goes on.
    primary = primary_db(source)
    assert time.monotonic() - t0 < 1
    assert os.path.getsize(segment) < 4096
    primary.begin()
    primary.create_node("more")
    assert primary.commit_with_token() == "1:4"
    primary.close()
