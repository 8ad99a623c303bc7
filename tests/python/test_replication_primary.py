import json
import os
import subprocess
import sys
import time

import pytest

from _zentoq import Database, OpenOptions, SyncMode


def open_primary(tmp_path, name="g.zentoq", **opts):
    return Database.open(str(tmp_path / name), OpenOptions(replication_role="primary", **opts))


def commit_node(db, key):
    db.begin()
    db.create_node(key)
    return db.commit_with_token()


@pytest.fixture
def primary(tmp_path):
    d = open_primary(tmp_path)
    yield d
    d.close()


def fresh_status(path):
    return {
        "role": "primary", "epoch": 1, "head_log_index": 0, "retained_floor": 0,
        "sidecar_path": path + ".replication", "last_token": None,
        "append_attempts": 0, "append_failures": 0, "append_successes": 0, "replica_lags": [],
    }


def test_status_fresh_and_after_commits(tmp_path):
    path = str(tmp_path / "g.zentoq")
    db = open_primary(tmp_path)
    status = db.primary_replication_status()
    assert status == fresh_status(path)
    assert list(status) == list(fresh_status(path))
    assert db.replica_replication_status() is None
    assert [commit_node(db, k) for k in "abc"] == ["1:1", "1:2", "1:3"]
    db.primary_report_replica_progress("z", 1, 2)
    db.primary_report_replica_progress("a", 1, 1)
    status = db.primary_replication_status()
    assert status == dict(fresh_status(path), head_log_index=3, last_token="1:3", append_attempts=3,
                          append_successes=3, replica_lags=[
                              {"replica_id": "a", "epoch": 1, "applied_log_index": 1},
                              {"replica_id": "z", "epoch": 1, "applied_log_index": 2}])
    assert list(status["replica_lags"][0]) == ["replica_id", "epoch", "applied_log_index"]
    db.close()


def test_a_report_the_progress_file_could_not_hold_keeps_the_others(primary):
    # replica-progress.json is read back up to 64 MiB; a report that would make it larger
    # is refused, so that the next report does not find it unreadable and start afresh.
    progress = os.path.join(primary.primary_replication_status()["sidecar_path"], "replica-progress.json")
    primary.primary_report_replica_progress("a", 1, 1)
    with pytest.raises(RuntimeError, match="^Failed to report replica progress: .* over the 67108864 a reader"):
        primary.primary_report_replica_progress("x" * (64 << 20), 1, 1)
    primary.primary_report_replica_progress("b", 1, 1)
    with open(progress) as f:
        assert sorted(json.load(f)["replicas"]) == ["a", "b"]


@pytest.mark.parametrize("token,expected", [("1:3", True), ("0:900", True), ("1:2", True), ("1:4", False),
                                            ("2:0", False), ("0001:03", True)])
def test_wait_for_token_on_a_primary(primary, token, expected):
    for k in "abc":
        commit_node(primary, k)
    started = time.monotonic()
    assert primary.wait_for_token(token, 0) is expected
    assert time.monotonic() - started < 1


def test_wait_for_token_before_any_commit_times_out(primary):
    started = time.monotonic()
    assert primary.wait_for_token("0:0", 50) is False
    assert 0.04 <= time.monotonic() - started < 5


def test_read_only_commit_has_no_token(primary):
    primary.begin(read_only=True)
    assert primary.commit_with_token() is None
    primary.begin()
    assert primary.commit_with_token() == "1:1"


def test_promotion_retention_and_exports(primary):
    commit_node(primary, "a")
    assert primary.primary_promote_to_next_epoch() == 2
    assert commit_node(primary, "b") == "2:2"
    assert primary.primary_run_retention() == (0, 0)
    page = json.loads(primary.export_replication_log_transport_json())
    assert (page["frame_count"], page["epoch"], page["head_log_index"], page["eof"]) == (2, 2, 2, True)
    assert [(f["epoch"], f["log_index"]) for f in page["frames"]] == [(1, 1), (2, 2)]
    snap = json.loads(primary.export_replication_snapshot_transport_json())
    assert (snap["epoch"], snap["head_log_index"], snap["start_cursor"], snap["data_base64"]) == (2, 2, "2:0:0:0", None)
    with pytest.raises(RuntimeError) as e:
        primary.primary_report_replica_progress("r", 1, 1)
    assert str(e.value) == ("Failed to report replica progress: Invalid replication state: "
                            "replica progress epoch mismatch: reported 1, primary epoch 2")


def test_relaxed_mode_writes_frames_at_close(tmp_path):
    db = open_primary(tmp_path, sync_mode=SyncMode.normal())
    assert [commit_node(db, k) for k in "ab"] == ["1:1", "1:2"]
    db.close()
    side = str(tmp_path / "g.zentoq.replication")
    assert os.path.getsize(os.path.join(side, "segment-00000000000000000001.rlog")) > 0
    db = open_primary(tmp_path, sync_mode=SyncMode.normal())
    assert db.primary_replication_status()["head_log_index"] == 2
    assert commit_node(db, "c") == "1:3"
    db.close()


def test_second_process_cannot_open_the_primary(tmp_path, primary):
    import subprocess
    import sys
    code = ("import sys\nfrom _zentoq import Database, OpenOptions\n"
            "try:\n    Database.open(sys.argv[1], OpenOptions(replication_role='primary'))\n"
            "except RuntimeError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "other.zentoq")], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ),
                         ).stdout
    assert out == ""  # its own sidecar: no conflict
    code2 = code.replace("OpenOptions(replication_role='primary')",
                         "OpenOptions(replication_role='primary', replication_sidecar_path=sys.argv[2])")
    side = str(tmp_path / "g.zentoq.replication")
    out = subprocess.run([sys.executable, "-c", code2, str(tmp_path / "third.zentoq"), side], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ)).stdout
    assert out.startswith("Failed to open database: Failed to acquire lock: primary sidecar lock is held by "
                          "another process: " + os.path.realpath(side) + "/primary.lock (")


# A second primary on the sidecar can only be another file, which is refused; the fence a
# promotion raises against a stale primary of the same process is shown by the engine's
# own tests, which raise the process's fence directly.
def test_another_file_on_the_sidecar_is_refused_and_the_first_promotes(tmp_path):
    side = str(tmp_path / "side")
    a = open_primary(tmp_path, "a.zentoq", replication_sidecar_path=side)
    with pytest.raises(RuntimeError) as e:
        open_primary(tmp_path, "b.zentoq", replication_sidecar_path=side)
    assert str(e.value) == (
        "Failed to open database: Invalid replication state: replication sidecar %s belongs to the database file %s, "
        "not to %s: open that file as primary, or give this database a replication_sidecar_path of its own"
        % (side, os.path.realpath(tmp_path / "a.zentoq"), os.path.realpath(tmp_path / "b.zentoq")))
    assert commit_node(a, "a1") == "1:1"
    assert a.primary_promote_to_next_epoch() == 2
    assert commit_node(a, "a2") == "2:2"
    a.close()


def test_transport_functions_match_the_methods(primary, tmp_path):
    import base64
    import zlib
    from _zentoq import collect_replication_log_transport_json as collect_log
    from _zentoq import collect_replication_snapshot_transport_json as collect_snapshot
    for k in "abcde":
        commit_node(primary, k)
    assert collect_log(primary) == primary.export_replication_log_transport_json()
    assert collect_log(primary, "1:1:0:2", 2, 4096, False) == primary.export_replication_log_transport_json(
        cursor="1:1:0:2", max_frames=2, max_bytes=4096, include_payload=False)
    # Paging with next_cursor reaches every frame once, and eof.
    cursor, seen = None, []
    for _ in range(10):
        page = json.loads(collect_log(primary, cursor=cursor, max_frames=2))
        seen += [f["log_index"] for f in page["frames"]]
        cursor = page["next_cursor"]
        if page["eof"]:
            break
    assert seen == [1, 2, 3, 4, 5]
    snap = json.loads(collect_snapshot(primary, include_data=True))
    data = base64.b64decode(snap["data_base64"])
    assert (snap["byte_length"], snap["checksum_crc32c"]) == (len(data), "%08x" % zlib.crc32(data))
    assert snap["format"] == "single-file-db-copy"


def rename_and_replace(path):
    os.rename(path, path + ".moved")
    Database(path).close()


# The snapshot document copies the file the primary has open, holding every commit its
# head counts: commits of sync mode off that are still only in memory, and a file renamed
# and replaced by another under its name since the open.
@pytest.mark.parametrize("mode,then", [("off", lambda path: None), ("full", rename_and_replace)])
def test_snapshot_data_holds_every_commit_its_head_counts(tmp_path, mode, then):
    import base64
    db = open_primary(tmp_path, sync_mode=getattr(SyncMode, mode)())
    keys = ["a", "b", "c"]
    for k in keys:
        commit_node(db, k)
    then(str(tmp_path / "g.zentoq"))
    snap = json.loads(db.export_replication_snapshot_transport_json(include_data=True))
    copy = tmp_path / "copy.zentoq"
    copy.write_bytes(base64.b64decode(snap["data_base64"]))
    c = Database.open(str(copy), OpenOptions(read_only=True))
    assert snap["head_log_index"] == 3
    assert sorted(c.get_node_key(n) for n in c.list_nodes()) == keys
    assert c.check().is_valid()
    c.close()
    db.close()


@pytest.mark.parametrize("call,message", [
    (lambda f, d: f["log"](d, max_frames=0, max_bytes=0), "max_frames must be positive"),
    (lambda f, d: f["log"](d, max_bytes=0), "max_bytes must be positive"),
    (lambda f, d: f["log"](d), "Failed to export replication log: Invalid replication state: "
                              "database is not opened in primary role"),
    (lambda f, d: f["snapshot"](d), "Failed to export replication snapshot: Invalid replication state: "
                                   "database is not opened in primary role"),
])
def test_transport_functions_refuse(tmp_path, call, message):
    import _zentoq
    functions = {"log": _zentoq.collect_replication_log_transport_json,
                 "snapshot": _zentoq.collect_replication_snapshot_transport_json}
    d = Database.open(str(tmp_path / "plain.zentoq"))
    with pytest.raises(RuntimeError) as e:
        call(functions, d)
    assert str(e.value) == message
    d.close()
    with pytest.raises(TypeError, match="^argument 'db': 'int' object cannot be converted to 'Database'$"):
        functions["log"](5)


# A primary whose file cannot grow (RLIMIT_FSIZE stands in for a full disk: the kernel
# refuses every write past the limit with EFBIG) fails a commit whose WAL pages do not
# reach the file, and then cannot close. Its small segment file still has room, so
# whatever logs that transaction hands replicas a change the primary's file never holds.
FILE_LIMITED_PRIMARY = r"""
import resource, sys
from _zentoq import Database, OpenOptions, PropValue, SyncMode
db = Database(sys.argv[1], OpenOptions(replication_role="primary", sync_mode=getattr(SyncMode, sys.argv[3])()))
resource.setrlimit(resource.RLIMIT_FSIZE, (3 * 4096, resource.RLIM_INFINITY))
key = db.get_or_create_propkey("pad")
for i in range(100):
    db.begin()
    node = db.create_node("n%d" % i)
    db.set_node_prop(node, key, PropValue.string("x" * 400))
    try:
        db.commit()
    except RuntimeError as e:
        print("commit:", e)
        break
try:
    {"retention": db.primary_run_retention, "export": db.export_replication_log_transport_json,
     "promote": db.primary_promote_to_next_epoch, "checkpoint": db.checkpoint}[sys.argv[2]]()
except RuntimeError as e:
    print(sys.argv[2] + ":", e)
try:
    db.close()
except RuntimeError as e:
    print("close:", e)
"""


@pytest.mark.parametrize("call", ["retention", "export", "promote", "checkpoint"])
@pytest.mark.parametrize("sync", ["normal", "full"])
def test_the_log_never_carries_a_commit_the_full_file_lacks(tmp_path, call, sync):
    path = str(tmp_path / "g.zentoq")
    out = subprocess.run([sys.executable, "-c", FILE_LIMITED_PRIMARY, path, call, sync],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "commit: Failed to commit: IO error: File too large" in out.stdout
    primary = Database(path, OpenOptions(replication_role="primary"))
    replica = Database(str(tmp_path / "r.zentoq"), OpenOptions(replication_role="replica",
                                                               replication_source_db_path=path))
    try:
        while replica.replica_catch_up_once(1000):
            pass
        keys = sorted(primary.get_node_key(n) for n in primary.list_nodes())
        assert keys and sorted(replica.get_node_key(n) for n in replica.list_nodes()) == keys
    finally:
        replica.close()
        primary.close()
