"""A primary and a replica in two processes: the replica catches up while the primary
runs a mixed workload, falls below the retained floor and is reseeded, and reseeds
beside a primary that keeps checkpointing and vacuuming. Every wait is bounded."""
import os
import subprocess
import sys
import time

import pytest

from _zentoq import Database, OpenOptions, PropValue
from test_replica import dump

# The rounds of test_replica's mixed workload, with checkpoints of both kinds, retention
# after every round and a promotion half way.
WORKLOAD = r"""
import os, sys
sys.path.insert(0, os.environ["REPLICA_TESTS"])
from _zentoq import Database, OpenOptions
from test_replica import mixed_workload
db = Database(sys.argv[1], OpenOptions(replication_role="primary"))
rounds = int(sys.argv[2])
for round in range(rounds):
    mixed_workload(db, str(round))
    if round % 3 == 0:
        db.checkpoint()
    if round % 3 == 1:
        db.background_checkpoint()
    if round == rounds // 2:
        db.primary_promote_to_next_epoch()
    db.primary_run_retention()
print(db.primary_replication_status()["last_token"])
db.close()
"""


def run(code, *args):
    env = dict(os.environ, REPLICA_TESTS=os.path.dirname(os.path.abspath(__file__)))
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, text=True, env=env)


def open_replica(path, source, **opts):
    return Database(path, OpenOptions(replication_role="replica", replication_source_db_path=source, **opts))


def catch_up_until(replica, token, deadline):
    while time.monotonic() < deadline:
        try:
            replica.replica_catch_up_once(64)
        except RuntimeError:
            pass  # a frame being written: the next call reads it whole
        if replica.wait_for_token(token, 0):
            return True
    return False


def test_replica_follows_a_primary_process(tmp_path):
    source = str(tmp_path / "primary.zentoq")
    proc = run(WORKLOAD, source, 8)
    # The replica opens once the primary's file exists, then catches up in a loop.
    deadline = time.monotonic() + 60
    while not os.path.exists(source) and time.monotonic() < deadline:
        time.sleep(0.01)
    replica = open_replica(str(tmp_path / "replica.zentoq"), source)
    try:
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                replica.replica_catch_up_once(16)
            except RuntimeError:
                pass
        out, _ = proc.communicate(timeout=60)
        assert proc.returncode == 0
        token = out.strip()
        assert token.startswith("2:")
        assert catch_up_until(replica, token, time.monotonic() + 30), replica.replica_replication_status()
        status = replica.replica_replication_status()
        assert (status["last_error"], status["needs_reseed"]) == (None, False)
        src = Database(source, OpenOptions(read_only=True))
        emb = src.get_propkey_id("emb")
        assert dump(replica, emb) == dump(src, emb)
        assert replica.get_node_by_key("ghost") is None
        src.close()
    finally:
        replica.close()


def test_replica_below_the_floor_is_reseeded(tmp_path):
    source = str(tmp_path / "primary.zentoq")
    primary = Database(source, OpenOptions(replication_role="primary", replication_segment_max_bytes=1,
                                           replication_retention_min_entries=1))
    replica = open_replica(str(tmp_path / "replica.zentoq"), source)
    try:
        for i in range(10):
            primary.begin()
            primary.create_node("n%d" % i)
            primary.commit()
        assert replica.replica_catch_up_once(3) == 3
        # Progress was reported at 3; a promotion clears it, and retention then keeps only
        # what its settings ask for.
        primary.primary_promote_to_next_epoch()
        primary.begin()
        primary.create_node("after")
        token = primary.commit_with_token()
        _, floor = primary.primary_run_retention()
        assert floor > 4
        with pytest.raises(RuntimeError) as e:
            replica.replica_catch_up_once(100)
        assert "replica needs reseed: applied log 3 is below retained floor %d" % floor in str(e.value)
        assert replica.replica_replication_status()["needs_reseed"] is True
        replica.replica_reseed_from_snapshot()
        status = replica.replica_replication_status()
        assert (status["needs_reseed"], status["last_error"]) == (False, None)
        assert replica.wait_for_token(token, 0)
        assert sorted(replica.get_node_key(n) for n in replica.list_nodes()) == sorted(
            primary.get_node_key(n) for n in primary.list_nodes())
    finally:
        replica.close()
        primary.close()


VACUUMING = r"""
import sys, time
from _zentoq import Database, OpenOptions, PropValue
db = Database(sys.argv[1], OpenOptions(replication_role="primary"))
key = db.get_or_create_propkey("n")
print("ready", flush=True)
deadline = time.monotonic() + float(sys.argv[2])
i = 0
while time.monotonic() < deadline:
    for _ in range(20):
        db.begin()
        n = db.create_node(None)
        db.set_node_prop(n, key, PropValue.int(i))
        db.commit()
        i += 1
    db.checkpoint()
    for _ in range(20):
        db.begin()
        db.delete_node(db.list_nodes()[-1])
        db.commit()
    db.vacuum()  # shrinks the file: the image moves down behind a smaller WAL
    time.sleep(0.03)
db.close()
"""


def test_reseed_beside_a_primary_that_checkpoints_and_vacuums(tmp_path):
    """The replica never maps the live file, so a source that shrinks it under a reseed
    can only make an attempt fail with a quiesce error, never end this process."""
    source = str(tmp_path / "primary.zentoq")
    proc = run(VACUUMING, source, 2.5)
    assert proc.stdout.readline().strip() == "ready"
    replica = open_replica(str(tmp_path / "replica.zentoq"), source)
    outcomes = []
    try:
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            try:
                replica.replica_reseed_from_snapshot()
                outcomes.append("ok")
            except RuntimeError as e:
                assert "quiesce writes and retry" in str(e), str(e)
                outcomes.append("quiesce")
        assert proc.wait(timeout=60) == 0
        assert outcomes
        replica.replica_reseed_from_snapshot()
        src = Database(source, OpenOptions(read_only=True))
        assert dump(replica, 1) == dump(src, 1)
        src.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
        replica.close()


# A replica whose file cannot grow (RLIMIT_FSIZE stands in for a full disk: the kernel
# refuses every write past the limit with EFBIG) cannot close; the frames whose local
# commits never reached the file (a commit that failed, or any commit in sync mode off)
# must not count as applied in replica-cursor.json, or the next open finds the cursor
# ahead of the file: it demands a reseed, or, with no position in the file at all, skips
# those frames. Reopened with room, the replica goes on from what its file holds.
FILE_LIMITED_REPLICA = r"""
import resource, sys
from _zentoq import Database, OpenOptions, SyncMode
replica = Database(sys.argv[1], OpenOptions(replication_role="replica", replication_source_db_path=sys.argv[2],
                                           sync_mode=getattr(SyncMode, sys.argv[4])()))
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), resource.RLIM_INFINITY))
try:
    getattr(replica, sys.argv[5])(*map(int, sys.argv[6:]))
except RuntimeError as e:
    print(sys.argv[5] + ":", e)
try:
    replica.close()
except RuntimeError as e:
    print("close:", e)
"""


@pytest.mark.parametrize("call", [["replica_catch_up_once", 1000], ["replica_reseed_from_snapshot"]])
@pytest.mark.parametrize("sync", ["full", "normal", "off"])
def test_replica_cursor_stays_with_what_a_full_file_holds(tmp_path, sync, call):
    source = str(tmp_path / "primary.zentoq")
    primary = Database(source, OpenOptions(replication_role="primary", wal_size=256 * 1024))
    key = primary.get_or_create_propkey("pad")
    for i in range(100):
        primary.begin()
        node = primary.create_node("n%d" % i)
        primary.set_node_prop(node, key, PropValue.string("x" * 8000))
        primary.commit()
    primary.checkpoint()
    path = str(tmp_path / "replica.zentoq")
    open_replica(path, source, wal_size=8 << 20).close()
    # Room for the reseed's copy of the primary's file, not for the replica's WAL of
    # every frame.
    limit = os.path.getsize(source) + 8192
    out = subprocess.run([sys.executable, "-c", FILE_LIMITED_REPLICA, path, source, str(limit), sync, *map(str, call)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "close: Failed to close: IO error: File too large" in out.stdout
    replica = open_replica(path, source)
    try:
        while replica.replica_catch_up_once(1000):
            pass
        assert dump(replica, key) == dump(primary, key)
    finally:
        replica.close()
        primary.close()
