"""Relative paths given at open keep naming what they named then: the working directory
changing later leads no backup, primary log or replica to another directory."""
import os

import pytest

import _zentoq
from _zentoq import Database, OpenOptions


def keys_of(db):
    return sorted(db.get_node_key(n) or "" for n in db.list_nodes())


def add(db, *keys):
    token = None
    for k in keys:
        db.begin()
        db.create_node(k)
        token = db.commit_with_token()
    return token


def backup_after_move(here, there):
    db = Database("g.zentoq")
    add(db, "here")
    os.chdir(there)
    target = str(here / "copy.zentoq")
    _zentoq.create_backup(db, target)
    db.close()
    copy = Database(target, OpenOptions(read_only=True))
    assert keys_of(copy) == ["here"]
    copy.close()


def primary_after_move(here, there):
    db = Database("g.zentoq", OpenOptions(replication_role="primary", replication_sidecar_path="side"))
    add(db, "a")
    os.chdir(there)
    assert add(db, "b") == "1:2"
    db.close()
    assert not os.path.exists(there / "side")
    replica = Database(str(here / "r.zentoq"), OpenOptions(replication_role="replica",
                                                           replication_source_db_path=str(here / "g.zentoq"),
                                                           replication_source_sidecar_path=str(here / "side")))
    assert replica.replica_catch_up_once(10) == 2
    assert keys_of(replica) == ["a", "b"]
    replica.close()


def replica_after_move(here, there):
    primary = Database(str(here / "p.zentoq"), OpenOptions(replication_role="primary"))
    add(primary, "a")
    replica = Database("r.zentoq", OpenOptions(replication_role="replica", replication_source_db_path="p.zentoq"))
    assert replica.replica_catch_up_once(10) == 1
    os.chdir(there)
    add(primary, "b")
    assert replica.replica_catch_up_once(10) == 1
    assert keys_of(replica) == ["a", "b"]
    replica.close()
    primary.close()
    assert os.listdir(there) == ["g.zentoq"]
    with open(here / "r.zentoq.replication" / "replica-cursor.json") as f:
        assert '"applied_log_index":2' in f.read()


@pytest.mark.parametrize("case", [backup_after_move, primary_after_move, replica_after_move])
def test_working_directory_changed_while_open(tmp_path, monkeypatch, case):
    here, there = tmp_path / "here", tmp_path / "there"
    here.mkdir()
    there.mkdir()
    # Another database under the same name in the directory moved to.
    other = Database(str(there / "g.zentoq"))
    add(other, "there")
    other.close()
    monkeypatch.chdir(here)
    case(here, there)


def test_the_path_shown_is_the_one_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = Database("g")
    assert db.path == "g.zentoq"
    assert _zentoq.collect_metrics(db).path == "g.zentoq"
    db.close()
