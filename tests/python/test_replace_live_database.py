"""A backup or restore that would replace a database file is refused while any handle, in
this process or another, holds that file open for writing: the error names the path,
the file is left as it is, and every commit of the writer survives. Once the writer has
closed, the same call replaces the file."""
import os
import subprocess
import sys

import pytest

from _zentoq import (BackupOptions, Database, OfflineBackupOptions, RestoreOptions, create_backup,
                     create_offline_backup, restore_backup)

TIMEOUT = 30

WRITER = """
import sys
sys.path[:0] = {paths!r}
from _zentoq import Database
db = Database({path!r})
def commit(tag):
    db.begin(); db.create_node(tag); db.commit()
commit("w0")
print("ready", flush=True)
sys.stdin.readline()
commit("w1")
db.close()
print("closed", flush=True)
"""


def keys(path):
    db = Database(path)
    try:
        return sorted(db.get_node_key(n) for n in db.list_nodes())
    finally:
        db.close()


def make_db(path, tags):
    db = Database(path)
    db.begin()
    for t in tags:
        db.create_node(t)
    db.commit()
    db.close()


REPLACERS = [
    pytest.param(lambda src, dst: restore_backup(src, dst, RestoreOptions(overwrite=True)), id="restore"),
    pytest.param(lambda src, dst: create_offline_backup(src, dst, OfflineBackupOptions(overwrite=True)), id="offline"),
    pytest.param(lambda src, dst: _backup_of(src, dst), id="backup"),
]


def _backup_of(src, dst):
    db = Database(src)
    try:
        return create_backup(db, dst, BackupOptions(overwrite=True))
    finally:
        db.close()


def refused_text(path):
    return f"Failed to acquire lock: Database is locked by another writer: {path}"


@pytest.mark.parametrize("replace", REPLACERS)
def test_refused_while_a_writer_in_another_process_holds_the_file(tmp_path, replace):
    src = str(tmp_path / "backup.zentoq")
    target = str(tmp_path / "live.zentoq")
    make_db(src, ["b0", "b1"])
    Database(target).close()
    writer = subprocess.Popen([sys.executable, "-c", WRITER.format(paths=sys.path, path=target)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        before = open(target, "rb").read()
        with pytest.raises(RuntimeError) as e:
            replace(src, target)
        assert str(e.value) == refused_text(target)
        assert open(target, "rb").read() == before
        assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.stdout.readline().strip() == "closed"
        assert writer.wait(timeout=TIMEOUT) == 0
    finally:
        writer.kill()
        writer.wait(timeout=TIMEOUT)
        writer.stdout.close()
        writer.stdin.close()
    assert keys(target) == ["w0", "w1"]
    replace(src, target)
    assert keys(target) == ["b0", "b1"]


@pytest.mark.parametrize("replace", REPLACERS)
def test_refused_while_a_handle_of_this_process_holds_the_file(tmp_path, replace):
    src = str(tmp_path / "backup.zentoq")
    target = str(tmp_path / "live.zentoq")
    make_db(src, ["b0"])
    db = Database(target)
    db.begin()
    db.create_node("w0")
    db.commit()
    with pytest.raises(RuntimeError) as e:
        replace(src, target)
    assert str(e.value) == refused_text(target)
    db.begin()
    db.create_node("w1")
    db.commit()
    db.close()
    assert keys(target) == ["w0", "w1"]


def test_a_read_only_handle_does_not_hold_the_file(tmp_path):
    src = str(tmp_path / "backup.zentoq")
    target = str(tmp_path / "live.zentoq")
    make_db(src, ["b0"])
    make_db(target, ["w0"])
    from _zentoq import OpenOptions
    reader = Database(target, OpenOptions(read_only=True))
    try:
        assert restore_backup(src, target, RestoreOptions(overwrite=True)) == target
    finally:
        reader.close()
    assert keys(target) == ["b0"]
