"""Names created by the by-name writers: one id per name, ids counted per kind, and a
created name is durable on its own (it outlives a failed write, a rollback, a reopen
without a checkpoint and a killed process) and its id never goes to another name."""
import os
import subprocess
import sys

import pytest

from _zentoq import Database, OpenOptions, PropValue, SyncMode
from graph_stage import db, staged  # noqa: F401  (fixtures)

V = PropValue.int(1)


# Each kind observed through a write: the id the name got.
def etype_of(d, name):
    d.add_edge_by_name(5, name, 6)
    (edge,) = d.get_out_edges(5)
    d.delete_edge(5, edge.etype, 6)
    return edge.etype


def node_key_of(d, name):
    d.set_node_prop_by_name(1, name, V)
    (prop,) = d.get_node_props(1)
    d.delete_node_prop(1, prop.key_id)
    return prop.key_id


def edge_key_of(d, name):
    d.set_edge_prop_by_name(1, 0, 2, name, V)
    (prop,) = [p for p in d.get_edge_props(1, 0, 2) if p.value.int_value == 1]
    d.delete_edge_prop(1, 0, 2, prop.key_id)
    return prop.key_id


def ids_of(d, lookup, names):
    d.begin()
    d.add_edge(1, 0, 2)
    ids = [lookup(d, name) for name in names]
    d.commit()
    return ids


LOOKUPS = [etype_of, node_key_of, edge_key_of]


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_one_id_per_name_counted_from_1(db, lookup):
    # Case matters; the empty name is a name like any other.
    assert ids_of(db, lookup, ["a", "a", "A", "", "a", ""]) == [1, 1, 2, 3, 1, 3]


def test_each_kind_counts_on_its_own(db):
    assert ids_of(db, etype_of, ["x"]) == [1]
    assert ids_of(db, node_key_of, ["y"]) == [1]
    # Property keys are one dictionary, whether named for a node or for an edge.
    assert ids_of(db, edge_key_of, ["y", "z"]) == [1, 2]


# (failing call, what it creates)
FAILED_WRITES = [
    (lambda d: d.add_edge_by_name(1, "made", 2), etype_of),
    (lambda d: d.set_node_prop_by_name(1, "made", V), node_key_of),
    (lambda d: d.set_edge_prop_by_name(1, 0, 2, "made", V), edge_key_of),
]


@pytest.mark.parametrize("call,lookup", FAILED_WRITES)
def test_a_failed_write_keeps_the_name_it_created(db, call, lookup):
    with pytest.raises(RuntimeError, match="No active transaction"):
        call(db)
    db.begin(read_only=True)
    with pytest.raises(RuntimeError, match="Database is read-only"):
        call(db)
    db.rollback()
    assert ids_of(db, lookup, ["other", "made"]) == [2, 1]


@pytest.mark.parametrize("call,lookup", [
    (lambda d: d.set_node_prop_by_name(1, "made", 5), node_key_of),
    (lambda d: d.set_edge_prop_by_name(1, 0, 2, "made", "x"), edge_key_of),
    (lambda d: d.set_node_prop_by_name(1, "made", None), node_key_of),
])
def test_a_value_of_the_wrong_type_creates_no_name(db, call, lookup):
    db.begin()
    with pytest.raises(TypeError, match="argument 'value'"):
        call(db)
    db.commit()
    assert ids_of(db, lookup, ["other", "made"]) == [1, 2]


def build_names(d):
    """Names made inside a transaction, outside one, and in one rolled back."""
    with pytest.raises(RuntimeError):
        d.add_edge_by_name(1, "outside", 2)
    d.begin()
    d.add_edge_by_name(1, "rolled back", 2)
    d.set_node_prop_by_name(1, "rolled back", V)
    d.rollback()
    d.begin()
    d.add_edge_by_name(1, "committed", 2)
    d.set_edge_prop_by_name(1, 3, 2, "committed", V)
    d.commit()


@pytest.mark.parametrize("lookup,names", [
    (etype_of, ["outside", "rolled back", "committed", "new"]),
    (node_key_of, ["rolled back", "committed", "new"]),
])
def test_names_outlive_reopen_and_checkpoint(staged, lookup, names):
    db, _ = staged(build_names)
    assert ids_of(db, lookup, names) == list(range(1, len(names) + 1))


@pytest.mark.parametrize("sync_mode", ["full", "normal", "off"])
def test_names_survive_a_reopen_in_every_sync_mode(tmp_path, sync_mode):
    options = OpenOptions(sync_mode=getattr(SyncMode, sync_mode)())
    path = str(tmp_path / "modes")
    d = Database(path, options)
    with pytest.raises(RuntimeError):
        d.add_edge_by_name(1, "first", 2)
    d.close()
    d = Database(path, options)
    assert ids_of(d, etype_of, ["second", "first"]) == [2, 1]
    d.close()


_KILLED = """
import os, sys
from _zentoq import Database, OpenOptions, PropValue, SyncMode
d = Database(sys.argv[1], OpenOptions(sync_mode=getattr(SyncMode, sys.argv[2])()))
try:
    d.set_node_prop_by_name(1, "kept", PropValue.int(1))
except RuntimeError:
    pass
d.begin()
d.set_node_prop_by_name(1, "pending", PropValue.int(1))
os._exit(0)  # no close, no commit
"""


@pytest.mark.parametrize("sync_mode", ["full", "normal"])
def test_a_name_survives_a_killed_process(tmp_path, sync_mode):
    path = str(tmp_path / "killed")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", _KILLED, path, sync_mode], check=True, env=env)
    d = Database(path)
    assert ids_of(d, node_key_of, ["new", "pending", "kept"]) == [3, 2, 1]
    d.close()


def test_a_read_only_database_still_names(tmp_path):
    path = str(tmp_path / "ro")
    Database(path).close()
    d = Database(path, OpenOptions(read_only=True))
    for call, _ in FAILED_WRITES:
        with pytest.raises(RuntimeError) as e:
            call(d)
        assert str(e.value).endswith(": No active transaction")
    d.close()
