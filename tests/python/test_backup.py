import os
import signal
import subprocess
import sys
import time

import pytest
from conftest import assert_error

from _zentoq import (BackupOptions, BackupResult, Database, OfflineBackupOptions, OpenOptions,
                     RestoreOptions, SyncMode, backup_info, create_backup, create_offline_backup, restore_backup)

EXISTS = "Internal error: Backup already exists at path (use overwrite: true)"
MISSING = "Internal error: Backup not found at path"
RESTORE_EXISTS = "Internal error: Database already exists at restore path (use overwrite: true)"
NOT_A_BACKUP = "Internal error: Backup path must be a single-file .zentoq backup"
DB_MISSING = "Internal error: Database not found at path"
NOT_A_DB = "Internal error: Database path must be a single-file .zentoq database"
BACKUP_IS_SOURCE = "Internal error: Backup path must not be the database file or a directory that holds it"
RESTORE_IS_SOURCE = "Internal error: Restore path must not be the backup file or a directory that holds it"


def raises(text, fn, *args):
    assert_error(lambda: fn(*args), RuntimeError, text)


def keys(db):
    return sorted(db.get_node_key(n) for n in db.list_nodes())


@pytest.fixture
def src(tmp_path):
    db = Database(str(tmp_path / "src"))
    db.begin()
    for k in ("a", "b", "c"):
        db.create_node(k)
    db.commit()
    yield db
    if db.is_open:
        db.close()


def test_backup_copies_the_file_and_describes_it(tmp_path, src):
    os.chmod(src.path, 0o640)
    before = int(time.time() * 1000)
    r = create_backup(src, str(tmp_path / "b"))
    after = int(time.time() * 1000) + 1
    target = str(tmp_path / "b.zentoq")
    assert type(r) is BackupResult
    assert (r.path, r.size, r.type) == (target, os.path.getsize(target), "single-file")
    assert before <= r.timestamp <= after
    assert repr(r) == f"BackupResult(path='{target}', size={r.size}, type='single-file')"
    assert [p for p in dir(BackupResult) if not p.startswith("_")] == ["path", "size", "timestamp", "type"]
    with open(target, "rb") as a, open(src.path, "rb") as b:
        assert a.read() == b.read()
    assert os.stat(target).st_mode & 0o7777 == 0o640
    copy = Database(target)
    assert keys(copy) == ["a", "b", "c"]
    copy.close()
    with pytest.raises(TypeError, match="No constructor defined for BackupResult"):
        BackupResult()


@pytest.mark.parametrize("given,completed", [
    ("b", "b.zentoq"), ("b.zentoq", "b.zentoq"), ("b.ZENTOQ", "b.ZENTOQ.zentoq"), (".zentoq", ".zentoq"),
])
def test_target_names_are_completed(tmp_path, src, given, completed):
    r = create_backup(src, str(tmp_path / given))
    assert r.path == str(tmp_path / completed)
    assert restore_backup(r.path, str(tmp_path / "r" / given)) == str(tmp_path / "r" / completed)
    # The offline copy keeps the name as given.
    assert create_offline_backup(r.path, str(tmp_path / "o" / given)).path == str(tmp_path / "o" / given)


def test_existing_targets_need_overwrite(tmp_path, src):
    b = str(tmp_path / "b")
    create_backup(src, b)
    raises(EXISTS, create_backup, src, b)
    raises(EXISTS, create_backup, src, b, BackupOptions(overwrite=False))
    src.begin()
    src.create_node("d")
    src.commit()
    assert create_backup(src, b, BackupOptions(overwrite=True)).path == b + ".zentoq"
    r = restore_backup(b + ".zentoq", str(tmp_path / "r"))
    raises(RESTORE_EXISTS, restore_backup, b + ".zentoq", str(tmp_path / "r"))
    restore_backup(b + ".zentoq", r, RestoreOptions(overwrite=True))
    db = Database(r)
    assert keys(db) == ["a", "b", "c", "d"]
    db.close()
    raises(EXISTS, create_offline_backup, r, b + ".zentoq")
    create_offline_backup(r, b + ".zentoq", OfflineBackupOptions(overwrite=True))


@pytest.mark.parametrize("options", [None, BackupOptions(), BackupOptions(checkpoint=None),
                                     BackupOptions(checkpoint=True)])
def test_a_checkpointing_backup_refuses_an_open_transaction(tmp_path, src, options):
    src.begin()
    args = (src, str(tmp_path / "b")) + (() if options is None else (options,))
    raises("Transaction already in progress", create_backup, *args)
    assert not os.path.exists(tmp_path / "b.zentoq")
    src.rollback()


def test_checkpoint_false_copies_while_a_transaction_is_open(tmp_path, src):
    src.begin()
    src.create_node("pending")
    r = create_backup(src, str(tmp_path / "b"), BackupOptions(checkpoint=False))
    src.rollback()
    db = Database(r.path)
    assert keys(db) == ["a", "b", "c"]
    db.close()


def test_checkpoint_false_holds_commits_of_sync_mode_off(tmp_path):
    db = Database(str(tmp_path / "off"), OpenOptions(sync_mode=SyncMode.off()))
    db.begin()
    db.create_node("x")
    db.commit()
    r = create_backup(db, str(tmp_path / "b"), BackupOptions(checkpoint=False))
    copy = Database(r.path)
    assert keys(copy) == ["x"]
    copy.close()
    db.close()


def test_a_read_only_database_is_copied_as_it_is(tmp_path, src):
    path = src.path
    src.close()
    with open(path, "rb") as f:
        original = f.read()
    ro = Database(path, OpenOptions(read_only=True))
    r = create_backup(ro, str(tmp_path / "b"))
    with open(r.path, "rb") as f:
        assert f.read() == original
    ro.close()


@pytest.mark.parametrize("read_only", [False, True])
@pytest.mark.parametrize("then", ["replaced", "removed"])
def test_a_renamed_database_is_copied_from_the_file_it_has_open(tmp_path, src, read_only, then):
    path = src.path
    db = src
    if read_only:
        src.close()
        db = Database(path, OpenOptions(read_only=True))
    os.rename(path, str(tmp_path / "moved.zentoq"))
    if then == "replaced":
        other = Database(path)
        other.begin()
        other.create_node("other")
        other.commit()
        other.close()
    r = create_backup(db, str(tmp_path / "b"))
    copy = Database(r.path, OpenOptions(read_only=True))
    assert keys(copy) == ["a", "b", "c"]
    copy.close()
    db.close()


def test_backup_of_a_closed_handle(tmp_path, src):
    src.close()
    raises("Database is closed", create_backup, src, str(tmp_path / "b"))
    assert not os.path.exists(tmp_path / "b.zentoq")


def test_missing_parents_are_created_and_a_file_parent_fails(tmp_path, src):
    r = create_backup(src, str(tmp_path / "x" / "y" / "b"))
    assert os.path.isfile(r.path)
    (tmp_path / "f").write_text("")
    with pytest.raises(RuntimeError) as e:
        create_backup(src, str(tmp_path / "f" / "b"))
    assert str(e.value).startswith("IO error: ")


def test_overwrite_removes_a_directory_tree_but_only_a_link(tmp_path, src):
    tree = tmp_path / "t.zentoq"
    (tree / "sub").mkdir(parents=True)
    (tree / "sub" / "file").write_text("x")
    create_backup(src, str(tree), BackupOptions(overwrite=True))
    assert os.path.isfile(tree)
    kept = tmp_path / "kept"
    kept.mkdir()
    (kept / "file").write_text("x")
    link = tmp_path / "l.zentoq"
    os.symlink(kept, link)
    create_backup(src, str(link), BackupOptions(overwrite=True))
    assert os.path.isfile(link) and not os.path.islink(link)
    assert (kept / "file").read_text() == "x"


def test_a_backup_never_removes_its_own_source(tmp_path, src):
    path = src.path
    raises(BACKUP_IS_SOURCE, create_backup, src, path, BackupOptions(overwrite=True))
    (tmp_path / "dir.zentoq").mkdir()
    inner = Database(str(tmp_path / "dir.zentoq" / "inner"))
    raises(BACKUP_IS_SOURCE, create_backup, inner, str(tmp_path / "dir"), BackupOptions(overwrite=True))
    assert os.path.isfile(inner.path)
    inner.close()
    os.link(path, tmp_path / "hard.zentoq")
    raises(BACKUP_IS_SOURCE, create_backup, src, str(tmp_path / "hard"), BackupOptions(overwrite=True))
    os.symlink(path, tmp_path / "soft.zentoq")
    raises(BACKUP_IS_SOURCE, create_backup, src, str(tmp_path / "soft"), BackupOptions(overwrite=True))
    assert keys(src) == ["a", "b", "c"]
    src.close()
    raises(BACKUP_IS_SOURCE, create_offline_backup, path, path, OfflineBackupOptions(overwrite=True))
    raises(BACKUP_IS_SOURCE, create_offline_backup, path, str(tmp_path), OfflineBackupOptions(overwrite=True))
    raises(RESTORE_IS_SOURCE, restore_backup, path, path, RestoreOptions(overwrite=True))
    raises(RESTORE_IS_SOURCE, restore_backup, path, str(tmp_path / "hard"), RestoreOptions(overwrite=True))
    db = Database(path)
    assert keys(db) == ["a", "b", "c"]
    db.close()


def test_refusals(tmp_path, src):
    src.close()
    raises(MISSING, restore_backup, str(tmp_path / "none"), str(tmp_path / "r"))
    raises(MISSING, backup_info, str(tmp_path / "none"))
    raises(NOT_A_BACKUP, restore_backup, str(tmp_path), str(tmp_path / "r"))
    raises(NOT_A_BACKUP, backup_info, str(tmp_path))
    raises(DB_MISSING, create_offline_backup, str(tmp_path / "none"), str(tmp_path / "c"))
    raises(NOT_A_DB, create_offline_backup, str(tmp_path), str(tmp_path / "c"))
    os.symlink(tmp_path / "nowhere", tmp_path / "dangling")
    raises(MISSING, backup_info, str(tmp_path / "dangling"))


def test_backup_info_reads_any_regular_file(tmp_path):
    f = tmp_path / "notes.txt"
    f.write_text("hello")
    os.utime(f, ns=(0, 1_234_567_891_234_000_000))
    r = backup_info(str(f))
    assert (r.path, r.size, r.timestamp, r.type) == (str(f), 5, 1_234_567_891_234, "single-file")
    os.utime(f, ns=(0, -5_000_000_000))
    assert backup_info(str(f)).timestamp == 0


def test_offline_backup_keeps_the_name(tmp_path, src):
    path = src.path
    src.close()
    r = create_offline_backup(path, str(tmp_path / "copy"))
    assert r.path == str(tmp_path / "copy") and os.path.isfile(r.path)
    assert r.size == os.path.getsize(path)


@pytest.mark.parametrize("cls,fields,text", [
    (BackupOptions, ("checkpoint", "overwrite"), "Options for creating a backup"),
    (RestoreOptions, ("overwrite",), "Options for restoring a backup"),
    (OfflineBackupOptions, ("overwrite",), "Options for offline backup"),
])
def test_option_classes(cls, fields, text):
    name = cls.__name__
    sig = "(" + ", ".join(f + "=None" for f in fields) + ")"
    assert cls.__text_signature__ == sig
    assert cls.__doc__ == text
    assert repr(cls()) == f"{name}(" + ", ".join(f + "=None" for f in fields) + ")"
    o = cls(**{f: True for f in fields})
    assert repr(o) == f"{name}(" + ", ".join(f + "=Some(true)" for f in fields) + ")"
    o = cls(*[False for _ in fields])
    assert repr(o) == f"{name}(" + ", ".join(f + "=Some(false)" for f in fields) + ")"
    for f in fields:
        setattr(o, f, None)
        assert getattr(o, f) is None
        setattr(o, f, True)
        assert getattr(o, f) is True
        with pytest.raises(TypeError):
            setattr(o, f, 1)
        assert getattr(o, f) is True
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(o, f)
        with pytest.raises(TypeError, match=f"argument '{f}'"):
            cls(**{f: "yes"})


def test_function_arguments(tmp_path, src):
    with pytest.raises(TypeError, match="^argument 'db': 'str' object cannot be converted to 'Database'$"):
        create_backup("db", 1)
    with pytest.raises(TypeError, match="^argument 'backup_path'"):
        create_backup(src, 1)
    with pytest.raises(TypeError, match="^argument 'options': 'RestoreOptions' object cannot be converted to 'BackupOptions'$"):
        create_backup(src, str(tmp_path / "b"), RestoreOptions())
    with pytest.raises(TypeError, match="^argument 'options'"):
        restore_backup("a", "b", BackupOptions())
    with pytest.raises(TypeError, match="^argument 'backup_path'"):
        backup_info(None)
    with pytest.raises(TypeError, match="^argument 'options'"):
        create_offline_backup("a", "b", RestoreOptions())
    for fn, sig in [(create_backup, "(db, backup_path, options=None)"),
                    (restore_backup, "(backup_path, restore_path, options=None)"),
                    (backup_info, "(backup_path)"),
                    (create_offline_backup, "(db_path, backup_path, options=None)")]:
        assert fn.__text_signature__ == sig


KILL_DURING_BACKUP = """
import sys
from _zentoq import Database, BackupOptions, create_backup
db = Database(sys.argv[1])
print("ready", flush=True)
i = 0
while True:
    create_backup(db, sys.argv[2], BackupOptions(overwrite=True, checkpoint=(i % 2 == 0)))
    i += 1
"""


def test_a_kill_during_backup_leaves_the_source_intact(tmp_path, src):
    path = src.path
    src.begin()
    for i in range(2000):
        src.create_node(f"n{i}")
    src.commit()
    src.close()
    for delay in (0.05, 0.15, 0.3):
        p = subprocess.Popen([sys.executable, "-c", KILL_DURING_BACKUP, path, str(tmp_path / "b")],
                             stdout=subprocess.PIPE, env=dict(os.environ))
        assert p.stdout.readline().strip() == b"ready"
        time.sleep(delay)
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=30)
        p.stdout.close()
        db = Database(path)
        assert len(db.list_nodes()) == 2003
        db.close()


def test_a_path_with_an_embedded_nul_is_refused(tmp_path, src):
    # The system would read such a path up to the NUL: "victim\0" would replace "victim"
    # without the extension the backup functions complete, and a source would be read
    # from a file other than the one named.
    victim = tmp_path / "victim"
    victim.write_text("kept")
    cut = str(victim) + "\0"
    copy = create_backup(src, str(tmp_path / "copy")).path
    calls = [
        (create_backup, src, cut, BackupOptions(overwrite=True)),
        (create_backup, src, str(tmp_path / "new\0")),
        (restore_backup, copy, cut, RestoreOptions(overwrite=True)),
        (restore_backup, copy + "\0.old", str(tmp_path / "r")),
        (create_offline_backup, copy, cut, OfflineBackupOptions(overwrite=True)),
        (create_offline_backup, copy + "\0.old", str(tmp_path / "o")),
        (backup_info, copy + "\0.old"),
    ]
    for fn, *args in calls:
        with pytest.raises(ValueError) as e:
            fn(*args)
        assert str(e.value) == "embedded null byte"
    assert victim.read_text() == "kept"
    assert sorted(os.listdir(tmp_path)) == sorted(["copy.zentoq", "src.zentoq", "victim"])
