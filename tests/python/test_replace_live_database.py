"""A backup, restore or export that would replace a database file is refused while any
handle, in this process or another, holds that file open for writing: the error names
the path, the file is left as it is, and every commit of the writer survives. Once the
writer has closed, the same call replaces the file."""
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


def _backup_of(src, dst):
    db = Database(src)
    try:
        return create_backup(db, dst, BackupOptions(overwrite=True))
    finally:
        db.close()


def _export_of(method):
    """An export of the database at src onto dst, written the way a backup is."""
    def run(src, dst):
        db = Database(src)
        try:
            return getattr(db, method)(dst)
        finally:
            db.close()
    return run


def _holds_the_copy(target):
    assert keys(target) == ["b0", "b1"]


def _holds_the_export(target):
    text = open(target, encoding="utf-8").read()
    assert text.startswith("{") and '"b0"' in text and '"b1"' in text


# (replace src onto dst, what dst holds afterwards)
REPLACERS = [
    pytest.param(lambda src, dst: restore_backup(src, dst, RestoreOptions(overwrite=True)), _holds_the_copy,
                 id="restore"),
    pytest.param(lambda src, dst: create_offline_backup(src, dst, OfflineBackupOptions(overwrite=True)),
                 _holds_the_copy, id="offline"),
    pytest.param(_backup_of, _holds_the_copy, id="backup"),
    pytest.param(_export_of("export_to_json"), _holds_the_export, id="export_json"),
    pytest.param(_export_of("export_to_jsonl"), _holds_the_export, id="export_jsonl"),
]


def refused_text(path):
    return f"Failed to acquire lock: Database is locked by another writer: {path}"


@pytest.mark.parametrize("replace,holds", REPLACERS)
def test_refused_while_a_writer_in_another_process_holds_the_file(tmp_path, replace, holds):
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
    holds(target)


@pytest.mark.parametrize("replace,holds", REPLACERS)
def test_refused_while_a_handle_of_this_process_holds_the_file(tmp_path, replace, holds):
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


# An export is written the way a backup is, so it never lands on a live database either.
EXPORTERS = ["export_to_json", "export_to_jsonl"]

SELF_EXPORT = """
import sys
sys.path[:0] = {paths!r}
from _zentoq import Database
db = Database({path!r})
db.begin(); db.create_node("w0"); db.commit()
try:
    db.{method}({path!r})
    print("exported")
except RuntimeError as e:
    print(e)
db.begin(); db.create_node("w1"); db.commit()
db.close()
"""


@pytest.mark.parametrize("method", EXPORTERS)
def test_an_export_onto_its_own_open_database_is_refused(tmp_path, method):
    # In a child process: before exports were refused, the next commit died of SIGBUS.
    path = str(tmp_path / "live.zentoq")
    child = subprocess.run([sys.executable, "-c", SELF_EXPORT.format(paths=sys.path, path=path, method=method)],
                           capture_output=True, text=True, timeout=TIMEOUT)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == refused_text(path)
    assert keys(path) == ["w0", "w1"]
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []
