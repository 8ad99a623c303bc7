"""The name dictionary methods: get-or-create and the two lookups for labels, edge types
and property keys; names are durable as soon as they are made, a name that finds the WAL
full waits for the automatic checkpoint that empties it, and a name that cannot be made
durable is not made at all."""
import os
import signal
import subprocess
import sys

import pytest

from _zentoq import Database, OpenOptions, PropValue
from graph_stage import db, staged  # noqa: F401  (fixtures)

KINDS = [("label", "label"), ("etype", "edge type"), ("propkey", "property key")]


def methods(d, kind):
    return (getattr(d, f"get_or_create_{kind}"), getattr(d, f"get_{kind}_id"), getattr(d, f"get_{kind}_name"))


def build_names(d):
    made = {}
    for kind, _ in KINDS:
        create, _, _ = methods(d, kind)
        made[kind] = [create(n) for n in ["a", "a", "A", "", "é", "a"]]
    d.begin()
    made["rolled back"] = d.get_or_create_label("rolled back")
    d.rollback()
    return made


def test_names(staged):
    d, made = staged(build_names)
    for kind, _ in KINDS:
        create, id_of, name_of = methods(d, kind)
        assert made[kind] == [1, 1, 2, 3, 4, 1]
        assert [id_of(n) for n in ["a", "A", "", "é", "b"]] == [1, 2, 3, 4, None]
        assert [name_of(i) for i in [0, 1, 2, 3, 4, 6, 2**32 - 1]] == [None, "a", "A", "", "é", None, None]
        assert create("a") == 1
    assert (made["rolled back"], d.get_label_id("rolled back")) == (5, 5)
    assert (d.get_or_create_etype("new"), d.get_or_create_propkey("new"), d.get_or_create_label("new")) == (5, 5, 6)


def test_lookups_create_nothing(db):
    assert (db.get_label_id("x"), db.get_etype_name(1), db.get_propkey_id("x")) == (None, None, None)
    assert (db.get_or_create_label("y"), db.get_or_create_etype("y"), db.get_or_create_propkey("y")) == (1, 1, 1)


def test_a_read_only_database_still_names(tmp_path):
    path = str(tmp_path / "ro")
    Database(path).close()
    d = Database(path, OpenOptions(read_only=True))
    assert (d.get_or_create_etype("x"), d.get_etype_id("x"), d.get_etype_name(1)) == (1, 1, "x")
    d.close()


@pytest.mark.parametrize("call,exc", [
    (lambda d: d.get_label_name(-1), OverflowError),
    (lambda d: d.get_etype_name(2**32), OverflowError),
    (lambda d: d.get_propkey_name("1"), TypeError),
    (lambda d: d.get_or_create_label(1), TypeError),
    (lambda d: d.get_etype_id(None), TypeError),
    (lambda d: d.get_or_create_propkey(b"x"), TypeError),
])
def test_argument_errors_come_before_the_handle(db, call, exc):
    db.close()
    with pytest.raises(exc):
        call(db)


@pytest.mark.parametrize("kind", [k for k, _ in KINDS])
def test_a_closed_handle(db, kind):
    db.close()
    for method, arg in zip(methods(db, kind), ["n", "n", 1]):
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            method(arg)


_KILLED = """
import sys
from _zentoq import Database, OpenOptions, PropValue, SyncMode
d = Database(sys.argv[1], OpenOptions(sync_mode=SyncMode.full()))
made = [d.get_or_create_label("label"), d.get_or_create_etype("etype"), d.get_or_create_propkey("propkey")]
for call in (lambda: d.add_node_label_by_name(1, "by name"), lambda: d.add_edge_by_name(1, "by name", 2),
             lambda: d.set_node_prop_by_name(1, "by name", PropValue.int(1))):
    try:
        call()  # no transaction: the write fails, the name stays
    except RuntimeError:
        pass
d.begin()
d.add_node_label_by_name(1, "pending")
print(*made, flush=True)
sys.stdin.read()  # killed here: no commit, no close, no checkpoint
"""


def test_names_survive_a_killed_process(tmp_path):
    path = str(tmp_path / "killed")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", _KILLED, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=env, text=True)
    try:
        line = child.stdout.readline()
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=10)
    assert line.split() == ["1", "1", "1"]
    d = Database(path)
    assert [d.get_label_id(n) for n in ["label", "by name", "pending"]] == [1, 2, 3]
    assert (d.get_etype_id("etype"), d.get_etype_id("by name")) == (1, 2)
    assert (d.get_propkey_id("propkey"), d.get_propkey_id("by name")) == (1, 2)
    # Their ids never go to another name.
    assert (d.get_or_create_label("x"), d.get_or_create_etype("x"), d.get_or_create_propkey("x")) == (4, 3, 3)
    assert d.get_node_labels(1) == []
    d.close()


def fill_wal_region(d):
    """Fills the WAL region to its last few bytes with a transaction that rolls back."""
    d.begin()
    for size in (1000, 100, 0):
        with pytest.raises(RuntimeError, match="Transaction needs at least"):
            for _ in range(1000):
                d.set_node_prop(1, 1, PropValue.string("x" * size))
    d.rollback()  # its marker does not fit either, which a rollback does not need
    assert not d.has_transaction()


def expect_late_names_after_reopen(path, options, made):
    d = Database(path, options)
    assert {kind: methods(d, kind)[1]("late") for kind, _ in KINDS} == made
    assert {kind: methods(d, kind)[2](made[kind]) for kind, _ in KINDS} == {k: "late" for k, _ in KINDS}
    d.close()


def test_a_name_that_cannot_be_logged_is_not_made(tmp_path):
    # No automatic checkpoint that could make room.
    path = str(tmp_path / "full")
    options = OpenOptions(wal_size=64 * 1024, auto_checkpoint=False)
    d = Database(path, options)
    fill_wal_region(d)
    for kind, what in KINDS:
        create, id_of, _ = methods(d, kind)
        with pytest.raises(RuntimeError) as e:
            create("late")
        assert str(e.value) == f"Failed to create {what}: WAL buffer full: checkpoint required before continuing writes"
        assert id_of("late") is None
    d.checkpoint()
    made = {kind: methods(d, kind)[0]("late") for kind, _ in KINDS}
    d.close()
    expect_late_names_after_reopen(path, options, made)


def test_a_name_waits_for_the_automatic_checkpoint_that_makes_room(tmp_path):
    # The full region asks for the automatic checkpoint, which empties it; the name is
    # made once it has, and is as durable as any.
    path = str(tmp_path / "full")
    options = OpenOptions(wal_size=64 * 1024)
    d = Database(path, options)
    fill_wal_region(d)
    made = {kind: methods(d, kind)[0]("late") for kind, _ in KINDS}
    assert {kind: methods(d, kind)[1]("late") for kind, _ in KINDS} == made
    d.close()
    expect_late_names_after_reopen(path, options, made)
