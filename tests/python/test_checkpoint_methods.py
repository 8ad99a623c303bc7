import math
import threading

import re
import pytest

from _zentoq import Database, OpenOptions, PropValue
from graph_stage import db  # noqa: F401  (fixture)


@pytest.mark.parametrize("threshold,due", [
    ((), False),  # the default, 0.5
    ((0.0,), True),  # 0 / size >= 0
    ((-1,), True),
    ((1,), False),  # an int is taken as a float
    ((1.5,), False),
    ((math.nan,), False),
    ((math.inf,), False),
])
def test_should_checkpoint_on_an_empty_wal(db, threshold, due):
    assert db.should_checkpoint(*threshold) is due


def test_should_checkpoint_arguments(db):
    assert db.should_checkpoint(threshold=0.0) is True
    with pytest.raises(TypeError) as e:
        db.should_checkpoint("0.5")
    assert str(e.value).startswith("argument 'threshold': ")


def fill(db, until):
    """Commits one node per transaction until should_checkpoint(until) holds."""
    for _ in range(10_000):
        db.begin()
        db.set_node_prop(db.create_node(), 1, PropValue.string("x" * 200))
        db.commit()
        if db.should_checkpoint(until):
            return
    raise AssertionError("the WAL never filled")


def test_checkpoints_empty_the_wal(tmp_path):
    path = str(tmp_path / "fill")
    options = OpenOptions(wal_size=256 * 1024)
    db = Database(path, options)
    fill(db, 0.25)
    assert not db.should_checkpoint(0.9)
    db.checkpoint()
    assert (db.should_checkpoint(1e-12), db.should_checkpoint(0.0)) == (False, True)
    fill(db, 0.25)
    db.background_checkpoint()
    assert db.should_checkpoint(1e-12) is False
    db.close()
    db = Database(path, options)
    assert db.should_checkpoint(1e-12) is False
    nodes = db.list_nodes()
    assert len(nodes) > 10 and all(db.get_node_prop_string(n, 1) == "x" * 200 for n in nodes)
    db.close()


def test_a_full_wal_refuses_writes_until_a_checkpoint(tmp_path):
    db = Database(str(tmp_path / "full"), OpenOptions(wal_size=64 * 1024))
    db.begin()
    n = db.create_node()
    with pytest.raises(RuntimeError) as e:
        for _ in range(10_000):
            db.set_node_prop(n, 1, PropValue.string("y" * 500))
    # The transaction alone outgrew the WAL region: a checkpoint after rolling it back
    # still frees the WAL for new work.
    assert re.fullmatch(r"Failed to set property: Transaction needs at least \d+ bytes of WAL but the WAL region holds 49152: split the transaction, or copy the database into a new file created with wal_size at least \d+ \(an existing file keeps the wal_size it was created with\)", str(e.value))
    assert db.should_checkpoint(0.9) is True
    db.rollback()
    db.checkpoint()
    db.begin()
    n = db.create_node()
    db.set_node_prop(n, 1, PropValue.int(1))
    db.commit()
    assert db.get_node_prop_int(n, 1) == 1
    db.close()


def test_checkpoint_refuses_an_open_transaction(db):
    db.begin()
    n = db.create_node("n")
    with pytest.raises(RuntimeError) as e:
        db.checkpoint()
    assert str(e.value) == "Failed to checkpoint: Transaction already in progress"
    assert db.node_exists(n)
    db.commit()

    def hold():
        db.begin()
        ready.set()
        done.wait()
        db.rollback()

    ready, done = threading.Event(), threading.Event()
    t = threading.Thread(target=hold)
    t.start()
    ready.wait()
    with pytest.raises(RuntimeError) as e:
        db.checkpoint()
    done.set()
    t.join()
    assert str(e.value) == "Failed to checkpoint: Transaction already in progress"
    db.checkpoint()
    assert db.get_node_by_key("n") == n


def test_background_checkpoint_keeps_an_open_transaction(tmp_path):
    path = str(tmp_path / "bg")
    db = Database(path)
    db.begin()
    before = db.create_node("before")
    db.commit()
    db.begin()
    during = db.create_node("during")
    db.set_node_prop(during, 1, PropValue.int(7))
    db.background_checkpoint()
    db.background_checkpoint()
    db.commit()
    db.close()
    db = Database(path)
    assert (db.get_node_by_key("before"), db.get_node_by_key("during")) == (before, during)
    assert db.get_node_prop_int(during, 1) == 7
    db.close()


def test_a_read_only_database_refuses_both_checkpoints(tmp_path):
    path = str(tmp_path / "ro")
    Database(path).close()
    db = Database(path, OpenOptions(read_only=True))
    for call, text in [(db.checkpoint, "Failed to checkpoint: Database is read-only"),
                       (db.background_checkpoint, "Failed to background checkpoint: Database is read-only")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == text
    assert db.should_checkpoint() is False
    db.close()
