"""A history that forks under its replicas: a primary's file older than its log (a backup
restored over it, or the file created anew beside its sidecar) is refused as primary, so
no commit of the new history lands at positions its replicas hold from the old one."""
import os
import shutil

import pytest

from _zentoq import Database, OpenOptions, PropValue, RestoreOptions, create_backup, restore_backup


def primary_db(path):
    return Database(path, OpenOptions(replication_role="primary"))


def replica_db(path, source):
    return Database(path, OpenOptions(replication_role="replica", replication_source_db_path=source))


def keys_of(db):
    return sorted(db.get_node_key(n) or "" for n in db.list_nodes())


def commit_nodes(db, tag, n):
    for i in range(n):
        db.begin()
        db.create_node("%s%d" % (tag, i))
        db.commit()


def set_flag(db, key_name, value):
    key = db.get_or_create_propkey(key_name)
    db.begin()
    db.set_node_prop(db.get_node_by_key("a0"), key, PropValue.int(value))
    db.commit()


# How the file at the primary's path comes to be older than its log: (backup taken
# before the last commits, promoted after them, file removed instead of restored).
FORKS = {
    "restored_from_older_backup": (True, False, False),
    "restored_after_promotion": (True, True, False),  # the active segment is empty
    "created_anew": (False, False, True),
}


@pytest.mark.parametrize("how", FORKS)
def test_a_file_older_than_its_log_is_refused_as_primary(tmp_path, how):
    backup_first, promote, remove = FORKS[how]
    source = str(tmp_path / "p.zentoq")
    primary = primary_db(source)
    commit_nodes(primary, "a", 2)
    if backup_first:
        backup = create_backup(primary, str(tmp_path / "old.zentoq")).path
    set_flag(primary, "late", 1)
    commit_nodes(primary, "late", 2)
    if promote:
        assert primary.primary_promote_to_next_epoch() == 2
    replica = replica_db(str(tmp_path / "r.zentoq"), source)
    assert replica.replica_catch_up_once(100) == 5
    held = keys_of(replica)
    primary.close()
    if remove:
        os.remove(source)
    else:
        restore_backup(backup, source, RestoreOptions(overwrite=True))

    with pytest.raises(RuntimeError) as e:
        primary_db(source)
    assert "the file is older than its log (restored from an older copy, or created anew)" in str(e.value)
    assert source + ".replication" in str(e.value)
    # Nothing of another history reached the log: the replica stays where it was.
    assert replica.replica_catch_up_once(100) == 0
    assert replica.replica_replication_status()["last_error"] is None
    assert keys_of(replica) == held

    # The way out the error names: a new log, which the replica leaves only by a reseed.
    os.rename(source + ".replication", str(tmp_path / "old-log"))
    primary = primary_db(source)
    commit_nodes(primary, "b", 1)
    with pytest.raises(RuntimeError, match="replica needs reseed"):
        replica.replica_catch_up_once(100)
    replica.replica_reseed_from_snapshot()
    assert keys_of(replica) == keys_of(primary)
    replica.close()
    primary.close()


# How a replica's database comes to hold nothing of the frames its cursor counts (the
# cursor file kept beside it): removed and created anew, or a copy from before its first
# catch-up put back.
def _removed(path, early_copy):
    os.remove(path)


def _early_copy_back(path, early_copy):
    shutil.copyfile(early_copy, path)


EMPTIED = {"created_anew": _removed, "copy_from_before_catch_up": _early_copy_back}


@pytest.mark.parametrize("how", EMPTIED)
def test_a_replica_file_that_never_committed_is_not_taken_at_its_cursor_word(tmp_path, how):
    source = str(tmp_path / "p.zentoq")
    path = str(tmp_path / "r.zentoq")
    primary = primary_db(source)
    commit_nodes(primary, "a", 3)
    replica_db(path, source).close()
    early_copy = str(tmp_path / "early.zentoq")
    shutil.copyfile(path, early_copy)
    replica = replica_db(path, source)
    assert replica.replica_catch_up_once(100) == 3
    replica.close()
    EMPTIED[how](path, early_copy)
    commit_nodes(primary, "b", 1)

    replica = replica_db(path, source)
    status = replica.replica_replication_status()
    assert status["needs_reseed"] is True
    assert "says applied log 1:3, but the replica database holds the primary's log only up to 0:0" in (
        status["last_error"])
    with pytest.raises(RuntimeError, match="replica needs reseed"):
        replica.replica_catch_up_once(100)
    assert keys_of(replica) == []
    replica.replica_reseed_from_snapshot()
    assert keys_of(replica) == keys_of(primary)
    replica.close()
    primary.close()
