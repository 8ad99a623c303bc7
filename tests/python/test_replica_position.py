"""A replica's database records how far it has applied its primary's log, so a cursor
file that disagrees with it cannot make the replica skip frames under a clean status:
an edited cursor, a database file restored from an older copy, and a reseed demand that
later frames would otherwise clear. The primary runs in a child process where the
replica must find what the primary's files say on their own."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from _zentoq import Database, OpenOptions

COMMITS = r"""
import sys
from _zentoq import Database, OpenOptions
db = Database(sys.argv[1], OpenOptions(replication_role="primary"))
for i in range(int(sys.argv[3])):
    db.begin()
    db.create_node("%s%d" % (sys.argv[2], i))
    token = db.commit_with_token()
print(token)
db.close()
"""


def commit_in_child(source, tag, n):
    """`n` commits of a primary in another process; its last commit token."""
    out = subprocess.run([sys.executable, "-c", COMMITS, source, tag, str(n)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def primary_db(path, **opts):
    return Database(path, OpenOptions(replication_role="primary", **opts))


def replica_db(path, source):
    return Database(path, OpenOptions(replication_role="replica", replication_source_db_path=source))


def cursor_path(replica_path):
    return os.path.join(replica_path + ".replication", "replica-cursor.json")


def edit_cursor(replica_path, **fields):
    path = cursor_path(replica_path)
    cursor = {}
    if os.path.exists(path):
        with open(path) as f:
            cursor = json.load(f)
    cursor.update(fields)
    with open(path, "w") as f:
        json.dump(cursor, f)


def keys_of(db):
    return sorted(db.get_node_key(n) or "" for n in db.list_nodes())


def primary_keys(source):
    db = Database(source, OpenOptions(read_only=True))
    try:
        return keys_of(db)
    finally:
        db.close()


def expect_reseed_demand(replica):
    with pytest.raises(RuntimeError) as e:
        replica.replica_catch_up_once(100)
    assert "replica needs reseed" in str(e.value)
    status = replica.replica_replication_status()
    assert status["needs_reseed"] is True, status
    return str(e.value)


def reseed_and_follow(replica, source):
    """A reseed ends the demand; the replica then follows the primary again."""
    replica.replica_reseed_from_snapshot()
    status = replica.replica_replication_status()
    assert (status["needs_reseed"], status["last_error"]) == (False, None)
    assert keys_of(replica) == primary_keys(source)
    token = commit_in_child(source, "after", 2)
    assert replica.replica_catch_up_once(100) == 2
    assert replica.wait_for_token(token, 0)
    assert keys_of(replica) == primary_keys(source)


@pytest.mark.parametrize("ahead,why", [
    ((1, 8), "applied log 1:8 is above the primary's head 1:3"),
    ((2, 1), "applied log 2:1 is in an epoch after the primary's epoch 1"),
], ids=["past_the_head", "in_a_later_epoch"])
@pytest.mark.parametrize("recorded", [True, False], ids=["database_records_its_position", "older_database"])
def test_a_reseed_demand_stays_until_a_reseed(tmp_path, recorded, ahead, why):
    source = str(tmp_path / "p.zentoq")
    replica_path = str(tmp_path / "r.zentoq")
    assert commit_in_child(source, "a", 3) == "1:3"
    replica = replica_db(replica_path, source)
    if recorded:
        assert replica.replica_catch_up_once(100) == 3
    else:
        # A committed transaction and no recorded position, as in a database written
        # before positions were recorded (one that never committed holds no frame).
        replica.get_or_create_propkey("local")
    replica.close()
    # Without a recorded position the cursor is believed until the primary contradicts it.
    edit_cursor(replica_path, applied_epoch=ahead[0], applied_log_index=ahead[1])
    replica = replica_db(replica_path, source)
    first = expect_reseed_demand(replica)
    if not recorded:
        assert why in first
    held = keys_of(replica)
    # The primary goes past the edited position: frames 9-13 exist now, and 4-8 were
    # never applied. Nothing is applied over the demand, and it stays.
    assert commit_in_child(source, "b", 10) == "1:13"
    for _ in range(2):
        assert expect_reseed_demand(replica) == first
    assert keys_of(replica) == held
    replica.close()
    replica = replica_db(replica_path, source)
    assert expect_reseed_demand(replica) == first
    reseed_and_follow(replica, source)
    replica.close()


@pytest.mark.parametrize("checkpoint", [False, True], ids=["in_the_wal", "in_the_image"])
@pytest.mark.parametrize("how", ["cursor_edited_ahead", "database_restored_from_older_copy"])
def test_frames_the_database_lacks_are_never_skipped(tmp_path, how, checkpoint):
    source = str(tmp_path / "p.zentoq")
    replica_path = str(tmp_path / "r.zentoq")
    commit_in_child(source, "a", 3)
    replica = replica_db(replica_path, source)
    assert replica.replica_catch_up_once(100) == 3
    if checkpoint:
        replica.checkpoint()
    replica.close()
    if how == "cursor_edited_ahead":
        assert commit_in_child(source, "b", 10) == "1:13"
        edit_cursor(replica_path, applied_log_index=8)
    else:
        shutil.copyfile(replica_path, str(tmp_path / "older.zentoq"))
        replica = replica_db(replica_path, source)
        assert commit_in_child(source, "b", 10) == "1:13"
        assert replica.replica_catch_up_once(100) == 10
        replica.close()
        shutil.copyfile(str(tmp_path / "older.zentoq"), replica_path)
    replica = replica_db(replica_path, source)
    # The demand is there from the open on, before any catch-up.
    status = replica.replica_replication_status()
    assert status["needs_reseed"] is True, status
    assert "replica-cursor.json" in status["last_error"]
    assert "holds the primary's log only up to 1:3" in status["last_error"]
    expect_reseed_demand(replica)
    assert keys_of(replica) == ["a0", "a1", "a2"]
    reseed_and_follow(replica, source)
    replica.close()


@pytest.mark.parametrize("checkpoint", [False, True], ids=["in_the_wal", "in_the_image"])
def test_a_cursor_behind_the_database_is_moved_up_to_it(tmp_path, checkpoint):
    """A stop between a frame's local commit and the cursor's store leaves the cursor
    behind: the open moves it up to what the database holds, with nothing to re-apply."""
    source = str(tmp_path / "p.zentoq")
    replica_path = str(tmp_path / "r.zentoq")
    commit_in_child(source, "a", 6)
    replica = replica_db(replica_path, source)
    assert replica.replica_catch_up_once(100) == 6
    if checkpoint:
        replica.checkpoint()
    replica.close()
    edit_cursor(replica_path, applied_log_index=2)
    replica = replica_db(replica_path, source)
    status = replica.replica_replication_status()
    assert (status["applied_log_index"], status["needs_reseed"], status["last_error"]) == (6, False, None)
    with open(cursor_path(replica_path)) as f:
        assert json.load(f)["applied_log_index"] == 6
    assert replica.replica_catch_up_once(100) == 0
    commit_in_child(source, "b", 1)
    assert replica.replica_catch_up_once(100) == 1
    assert keys_of(replica) == primary_keys(source)
    replica.close()
