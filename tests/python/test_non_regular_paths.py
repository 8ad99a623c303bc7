"""A FIFO, a device or a directory where the database, a backup, a restore, an export or
an import expects a regular file is refused at once, without waiting on it with the
interpreter lock held or reading it without end: every call runs in a child process,
which must answer within a second (a call that hangs is killed at the timeout), and the
error names the path."""
import json
import os
import subprocess
import sys

import pytest


TIMEOUT = 30

CHILD = r"""
import json, os, sys, time
sys.path[:0] = json.loads(sys.argv[1])
from _zentoq import (BackupOptions, Database, OfflineBackupOptions, OpenOptions, RestoreOptions,
                     backup_info, create_backup, create_offline_backup, restore_backup)
role, kind, tmp = sys.argv[2], sys.argv[3], sys.argv[4]
special = os.path.join(tmp, "special.zentoq")
src = os.path.join(tmp, "src.zentoq")

def make_special(path):
    if os.path.lexists(path):
        os.remove(path)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.symlink("/dev/zero", path)
    else:
        os.mkdir(path)

db = Database(src)
db.begin(); db.create_node("a"); db.commit()
calls = {
    "open": lambda: Database(special),
    "open_read_only": lambda: Database(special, OpenOptions(read_only=True)),
    "import": lambda: db.import_from_json(special),
    "export_json": lambda: db.export_to_json(special),
    "export_jsonl": lambda: db.export_to_jsonl(special),
    "backup_target": lambda: create_backup(db, special, BackupOptions(overwrite=True)),
    "offline_source": lambda: create_offline_backup(special, os.path.join(tmp, "copy")),
    "offline_target": lambda: create_offline_backup(src, special, OfflineBackupOptions(overwrite=True)),
    "restore_source": lambda: restore_backup(special, os.path.join(tmp, "restored")),
    "restore_target": lambda: restore_backup(src, special, RestoreOptions(overwrite=True)),
    "backup_info": lambda: backup_info(special),
    "replica_source": lambda: Database(os.path.join(tmp, "r.zentoq"), OpenOptions(
        replication_role="replica", replication_source_db_path=special)),
}
if role == "backup_source":
    # The open database's own file is replaced by something else under its name: the
    # backup copies the file the handle has open and never opens that name again.
    db.close()
    live = Database(special)
    make_special(special)
    call = lambda: create_backup(live, os.path.join(tmp, "b"), BackupOptions(checkpoint=False)).size
else:
    make_special(special)
    call = calls[role]
t0 = time.monotonic()
try:
    call()
    out = {"error": None}
except Exception as e:
    out = {"error": type(e).__name__, "text": str(e)}
out["elapsed"] = time.monotonic() - t0
print(json.dumps(out), flush=True)
os._exit(0)
"""

NOT_REGULAR = "not a regular file"
IS_DIR = "Is a directory (os error 21)"

# (role, kind, what the message holds: the path and this text, or, for the fixed texts
# of the backup functions, this text alone)
CASES = [
    ("open", "fifo", NOT_REGULAR),
    ("open", "device", NOT_REGULAR),
    ("open_read_only", "fifo", NOT_REGULAR),
    ("open_read_only", "device", NOT_REGULAR),
    ("open_read_only", "directory", "Single-file databases require a file path, not a directory"),
    ("import", "fifo", NOT_REGULAR),
    ("import", "device", NOT_REGULAR),
    ("import", "directory", IS_DIR),
    ("export_json", "fifo", NOT_REGULAR),
    ("export_json", "device", NOT_REGULAR),
    ("export_json", "directory", IS_DIR),
    ("export_jsonl", "fifo", NOT_REGULAR),
    ("export_jsonl", "device", NOT_REGULAR),
    ("export_jsonl", "directory", IS_DIR),
    ("backup_target", "fifo", NOT_REGULAR),
    ("backup_target", "device", NOT_REGULAR),
    ("offline_target", "fifo", NOT_REGULAR),
    ("offline_target", "device", NOT_REGULAR),
    ("restore_target", "fifo", NOT_REGULAR),
    ("restore_target", "device", NOT_REGULAR),
    ("offline_source", "fifo", "Database path must be a single-file .zentoq database"),
    ("offline_source", "device", "Database path must be a single-file .zentoq database"),
    ("offline_source", "directory", "Database path must be a single-file .zentoq database"),
    ("restore_source", "fifo", "Backup path must be a single-file .zentoq backup"),
    ("restore_source", "device", "Backup path must be a single-file .zentoq backup"),
    ("restore_source", "directory", "Backup path must be a single-file .zentoq backup"),
    ("backup_info", "fifo", "Backup path must be a single-file .zentoq backup"),
    ("backup_info", "device", "Backup path must be a single-file .zentoq backup"),
    ("backup_info", "directory", "Backup path must be a single-file .zentoq backup"),
    ("replica_source", "fifo", "replica source db path must be a file"),
    ("replica_source", "device", "replica source db path must be a file"),
    ("replica_source", "directory", "replica source db path must be a file"),
]
FIXED_TEXTS = ("Single-file", "Database path must", "Backup path must")


def run_child(tmp_path, role, kind):
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(sys.path), role, kind, str(tmp_path)],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["fifo", "device", "directory"])
def test_backup_of_a_database_whose_name_leads_elsewhere_copies_its_file(tmp_path, kind):
    out = run_child(tmp_path, "backup_source", kind)
    assert out["error"] is None and out["elapsed"] < 1.0, out
    assert os.path.getsize(tmp_path / "b.zentoq") > 0


@pytest.mark.parametrize("role,kind,text", CASES, ids=[f"{r}-{k}" for r, k, _ in CASES])
def test_refused_at_once(tmp_path, role, kind, text):
    try:
        out = run_child(tmp_path, role, kind)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{role} on a {kind} did not return within {TIMEOUT} s")
    assert out["error"] == "RuntimeError", out
    assert out["elapsed"] < 1.0, out
    assert text in out["text"], out
    if not any(fixed in out["text"] for fixed in FIXED_TEXTS):
        assert os.path.join(str(tmp_path), "special.zentoq") in out["text"], out
