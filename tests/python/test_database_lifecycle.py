import gc
import os
import subprocess
import sys

import pytest

import _zentoq
from _zentoq import Database, OpenOptions

CLOSED = "Database is closed"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db")


# Every method this frame defines, with arguments that would be valid on an open handle.
CALLS = [
    ("begin", ()), ("begin", (True,)), ("begin_bulk", ()), ("commit", ()), ("rollback", ()),
    ("has_transaction", ()), ("commit_with_token", ()), ("wait_for_token", ("1:1", 0)),
]


def test_method_table():
    sigs = {
        "close": "($self)", "close_with_checkpoint_if_wal_over": "($self, threshold)",
        "__enter__": "($self)", "__exit__": "($self, _exc_type=None, _exc_value=None, _traceback=None)",
        "begin": "($self, read_only=None)", "begin_bulk": "($self)", "commit": "($self)",
        "rollback": "($self)", "has_transaction": "($self)", "commit_with_token": "($self)",
        "wait_for_token": "($self, token, timeout_ms)",
    }
    for name, sig in sigs.items():
        assert getattr(Database, name).__text_signature__ == sig, name
    assert Database.open.__text_signature__ == "(path, options=None)"
    assert Database.begin_bulk.__doc__ == "Begin a bulk-load transaction (fast path, MVCC disabled)"
    assert Database.commit_with_token.__doc__ == (
        'Commit and return replication commit token (e.g. "2:41") when available.')
    assert Database.wait_for_token.__doc__ == (
        "Wait until this DB has observed at least the provided commit token.")
    for prop in ("is_open", "path", "read_only"):
        assert type(vars(Database)[prop]).__name__ == "getset_descriptor"
    names = list(vars(Database))
    order = ["open", "close", "close_with_checkpoint_if_wal_over", "__enter__", "__exit__", "begin",
             "begin_bulk", "commit", "rollback", "has_transaction", "commit_with_token", "wait_for_token"]
    assert [n for n in names if n in order] == order


def test_properties(path):
    db = _zentoq.open_database(path)
    assert (db.is_open, db.path, db.read_only) == (True, path + ".zentoq", False)
    db.close()
    ro = _zentoq.open_database(path, OpenOptions(read_only=True))
    assert ro.read_only is True
    ro.close()
    for prop in ("is_open", "path", "read_only"):
        with pytest.raises(AttributeError):
            setattr(ro, prop, 1)


def test_closed_handle(path):
    db = Database(path)
    assert db.close() is None
    assert db.close() is None
    assert db.is_open is False
    assert db.close_with_checkpoint_if_wal_over(float("nan")) is None
    assert db.__exit__(None, None, None) is False
    assert db.__enter__() is db
    for prop in ("path", "read_only"):
        with pytest.raises(RuntimeError) as e:
            getattr(db, prop)
        assert str(e.value) == CLOSED
    for name, args in CALLS:
        with pytest.raises(RuntimeError) as e:
            getattr(db, name)(*args)
        assert str(e.value) == CLOSED, name


def test_closed_handle_still_checks_arguments(path):
    db = Database(path)
    db.close()
    with pytest.raises(TypeError):
        db.close_with_checkpoint_if_wal_over("x")
    with pytest.raises(TypeError):
        db.begin(1)
    with pytest.raises(RuntimeError) as e:
        db.wait_for_token("1:1", -1)
    assert str(e.value) == "timeout_ms must be non-negative"


def test_context_manager(path):
    made = Database(path)
    with made as db:
        assert db is made
        assert db.is_open
    assert not made.is_open
    with pytest.raises(ValueError, match="boom"):
        with Database(path) as db:
            raise ValueError("boom")
    assert not db.is_open


@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2, 3), {}), ((), {"_traceback": "x"})])
def test_exit_arguments_are_ignored(path, args, kwargs):
    db = Database(path)
    assert db.__exit__(*args, **kwargs) is False
    assert not db.is_open


def test_exit_refuses_bad_argument_lists(path):
    db = Database(path)
    with pytest.raises(TypeError) as e:
        db.__exit__(1, 2, 3, 4)
    assert str(e.value) == "Database.__exit__() takes from 0 to 3 positional arguments but 4 were given"
    with pytest.raises(TypeError) as e:
        db.__exit__(exc=1)
    assert str(e.value) == "Database.__exit__() got an unexpected keyword argument 'exc'"
    assert db.is_open
    db.close()


@pytest.mark.parametrize("threshold", [0.0, 0.5, 1.0, 7, -3.0, 1e308])
def test_close_with_checkpoint_threshold(path, threshold):
    db = Database(path)
    db.begin()
    db.commit()
    assert db.close_with_checkpoint_if_wal_over(threshold) is None
    assert not db.is_open
    Database(path).close()


@pytest.mark.parametrize("threshold,shown", [(float("nan"), "NaN"), (float("inf"), "inf"),
                                             (float("-inf"), "-inf")])
def test_close_with_non_finite_threshold_closes_and_reports(path, threshold, shown):
    db = Database(path)
    with pytest.raises(RuntimeError) as e:
        db.close_with_checkpoint_if_wal_over(threshold)
    # The engine's error display text follows the prefix.
    assert str(e.value).startswith("Failed to close: ")
    assert str(e.value).endswith(f"invalid close checkpoint threshold: {shown}")
    assert not db.is_open
    assert db.close() is None
    Database(path).close()


def test_close_with_checkpoint_argument_errors(path):
    db = Database(path)
    with pytest.raises(TypeError) as e:
        db.close_with_checkpoint_if_wal_over("0.5")
    assert str(e.value).startswith("argument 'threshold': ")
    with pytest.raises(TypeError) as e:
        db.close_with_checkpoint_if_wal_over()
    assert str(e.value) == ("Database.close_with_checkpoint_if_wal_over() missing 1 required "
                            "positional argument: 'threshold'")
    assert db.is_open
    db.close_with_checkpoint_if_wal_over(threshold=0.5)
    assert not db.is_open


@pytest.mark.parametrize("name", ["close", "__enter__", "begin_bulk", "commit", "rollback",
                                  "has_transaction", "commit_with_token"])
def test_methods_without_parameters_refuse_arguments(path, name):
    db = Database(path)
    with pytest.raises(TypeError):
        getattr(db, name)(1)
    db.close()


def test_unbound_call_with_other_object():
    with pytest.raises(TypeError):
        Database.begin(5)
    with pytest.raises(TypeError):
        Database.close(5)


def test_dropping_an_open_handle_releases_the_file(path):
    db = Database(path)
    db.begin()
    del db
    gc.collect()
    db = Database(path)
    assert db.has_transaction() is False
    db.close()


def test_handles_are_independent(path, tmp_path):
    a = Database(path)
    b = Database(str(tmp_path / "other"))
    a.close()
    assert b.is_open
    b.begin()
    b.commit()
    b.close()


DROP_SCRIPT = r"""
import os, sys, _zentoq
db = _zentoq.open_database(sys.argv[1], _zentoq.OpenOptions(sync_mode=_zentoq.SyncMode.full()))
keys = []
for i in range(20):
    db.begin()
    db.create_node(f"k{i}")
    db.commit()
db.begin()
db.create_node("uncommitted")
sys.stdout.write("done\n")
sys.stdout.flush()
os._exit(0)   # no close, no destructor: only what commit made durable survives
"""


def test_full_mode_commits_survive_a_process_that_never_closes(path):
    if not hasattr(Database, "create_node"):
        pytest.skip("graph writes are not part of this build yet")
    r = subprocess.run([sys.executable, "-c", DROP_SCRIPT, path], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, PYTHONPATH=":".join(p for p in sys.path if p)))
    assert r.returncode == 0, r.stderr
    db = Database(path)
    for i in range(20):
        assert db.get_node_by_key(f"k{i}") is not None
    assert db.get_node_by_key("uncommitted") is None
    db.close()
