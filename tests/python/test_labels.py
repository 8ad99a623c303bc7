"""Node labels: the set a node carries through every layer, the writes' failures and
records, define_label, and labels under MVCC (snapshots of readers, ids of any size,
reads racing the collector)."""
import struct
import threading
import time

import pytest

from _zentoq import Database, OpenOptions
from graph_stage import db, staged  # noqa: F401  (fixtures)
import wal_frames as wal

NO_NODE = 12345


def build_labels(d):
    d.begin()
    n = d.create_node()
    for label in (7, 3, 5, 3):
        d.add_node_label(n, label)
    d.add_node_label(n, 9)
    d.remove_node_label(n, 9)
    d.remove_node_label(n, 11)
    d.add_node_label(-5, 2)
    d.add_node_label(NO_NODE, 2**32 - 1)
    assert (d.get_node_labels(n), d.node_has_label(n, 9), d.node_has_label(n, 3)) == ([3, 5, 7], False, True)
    d.commit()
    d.begin()
    d.remove_node_label(n, 5)
    d.commit()
    return n


def test_labels(staged):
    d, n = staged(build_labels)
    assert d.get_node_labels(n) == [3, 7]
    assert [d.node_has_label(n, label) for label in (3, 5, 7, 9, 11)] == [True, False, True, False, False]
    assert (d.get_node_labels(999), d.node_has_label(999, 3)) == ([], False)
    if staged.mode != "checkpointed+reopened":  # a checkpoint keeps labels of nodes only
        assert (d.get_node_labels(-5), d.node_has_label(-5, 2)) == ([2], True)
        assert d.get_node_labels(NO_NODE) == [2**32 - 1]


def test_labels_of_a_deleted_node(db):
    db.begin()
    n = db.create_node()
    db.add_node_label(n, 1)
    db.commit()
    db.begin()
    db.delete_node(n)
    assert (db.get_node_labels(n), db.node_has_label(n, 1)) == ([], False)
    db.commit()
    assert (db.get_node_labels(n), db.node_has_label(n, 1)) == ([], False)


def test_labels_are_private_until_commit(db):
    db.begin()
    n = db.create_node()
    db.add_node_label(n, 4)
    out = []
    t = threading.Thread(target=lambda: out.append((db.get_node_labels(n), db.node_has_label(n, 4))))
    t.start()
    t.join(10)
    assert out == [([], False)] and db.get_node_labels(n) == [4]
    db.commit()


def test_label_records(db):
    db.begin()
    db.add_node_label(-1, 3)
    db.add_node_label(-1, 3)
    db.remove_node_label(2, 8)
    db.commit()
    assert wal.of_type(db.path, wal.ADD_NODE_LABEL, wal.REMOVE_NODE_LABEL) == [
        (wal.ADD_NODE_LABEL, struct.pack("<QI", 2**64 - 1, 3)),
        (wal.ADD_NODE_LABEL, struct.pack("<QI", 2**64 - 1, 3)),
        (wal.REMOVE_NODE_LABEL, struct.pack("<QI", 2, 8)),
    ]


@pytest.mark.parametrize("call,action", [
    (lambda d: d.add_node_label(1, 2), "add label"),
    (lambda d: d.add_node_label_by_name(1, "L"), "add label"),
    (lambda d: d.remove_node_label(1, 2), "remove label"),
    (lambda d: d.define_label("L"), "define label"),
])
def test_write_failures(db, call, action):
    db.begin()
    db.get_or_create_label("L")  # define_label wants a transaction even for a known name
    db.commit()
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == f"Failed to {action}: No active transaction"
    db.begin(read_only=True)
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == f"Failed to {action}: Database is read-only"
    db.rollback()
    assert db.get_node_labels(1) == []


def test_by_name_creates_the_name_even_when_the_add_fails(db):
    with pytest.raises(RuntimeError):
        db.add_node_label_by_name(1, "made")
    assert db.get_label_id("made") == 1
    db.begin()
    db.add_node_label_by_name(1, "made")
    db.add_node_label_by_name(1, "other")
    db.commit()
    assert (db.get_node_labels(1), db.get_label_id("other")) == ([1, 2], 2)


def test_define_label(tmp_path):
    path = str(tmp_path / "d")
    d = Database(path)
    d.begin()
    assert d.get_or_create_label("known") == 1
    assert d.define_label("known") == 1
    assert d.define_label("new") == 2
    d.rollback()  # the name outlives the rollback
    assert (d.get_label_id("new"), d.get_label_name(2)) == (2, "new")
    d.close()
    d = Database(path)
    assert (d.get_label_id("known"), d.get_label_id("new"), d.get_or_create_label("later")) == (1, 2, 3)
    d.close()


@pytest.mark.parametrize("call,exc", [
    (lambda d: d.add_node_label("1", 2), TypeError),
    (lambda d: d.add_node_label(1, -1), OverflowError),
    (lambda d: d.remove_node_label(1, 2**32), OverflowError),
    (lambda d: d.node_has_label(1, 2**32), OverflowError),
    (lambda d: d.add_node_label_by_name(1, 5), TypeError),
    (lambda d: d.get_node_labels(None), TypeError),
    (lambda d: d.define_label(b"x"), TypeError),
])
def test_argument_errors(db, call, exc):
    db.close()  # raised before the handle is looked at
    with pytest.raises(exc):
        call(db)


def mvcc_db(tmp_path, **options):
    return Database(str(tmp_path / "m"), OpenOptions(mvcc=True, **options))


def run_in_thread(steps):
    """Runs the generator `steps` on its own thread, one step per next(); each step's
    value is handed back. Bounded by a timeout per step."""
    requests, replies = [], []
    cv = threading.Condition()

    def loop():
        gen = steps()
        while True:
            with cv:
                cv.wait_for(lambda: requests, timeout=10)
                if not requests:
                    return
                requests.pop()
            try:
                value = next(gen)
            except StopIteration:
                value = None
            with cv:
                replies.append(value)
                cv.notify_all()
            if value is None:
                return

    t = threading.Thread(target=loop)
    t.start()

    def step():
        with cv:
            requests.append(1)
            cv.notify_all()
            assert cv.wait_for(lambda: replies, timeout=10)
            return replies.pop()
    return t, step


def test_a_reader_keeps_the_labels_it_began_with(tmp_path):
    d = mvcc_db(tmp_path)
    d.begin()
    n = d.create_node()
    d.add_node_label(n, 1)
    d.add_node_label(n, 2)
    d.commit()

    def reader():
        d.begin(read_only=True)
        yield (d.get_node_labels(n), d.node_has_label(n, 1), d.node_has_label(n, 3))
        yield (d.get_node_labels(n), d.node_has_label(n, 1), d.node_has_label(n, 3))
        d.rollback()

    t, step = run_in_thread(reader)
    assert step() == ([1, 2], True, False)
    d.begin()
    d.remove_node_label(n, 1)
    d.add_node_label(n, 3)
    d.commit()
    assert step() == ([1, 2], True, False)
    assert step() is None
    t.join(10)
    assert (d.get_node_labels(n), d.node_has_label(n, 1), d.node_has_label(n, 3)) == ([2, 3], False, True)
    d.close()


def test_label_and_node_ids_of_any_size_under_mvcc(tmp_path):
    d = mvcc_db(tmp_path)
    big_node, big_label = 2**40 + 5, 2**24 + 3
    # Pairs that a combined 64-bit key (node * 2^24 + label) would confuse.
    pairs = [(big_node, 3), (5, big_label), (2**64 - 1, 2**32 - 1), (5, 7)]
    d.begin(read_only=True)  # an old reader keeps versions in the chains
    holder = d
    writer_done = []

    def write():
        d.begin()
        for node, label in pairs:
            d.add_node_label(node - 2**64 if node >= 2**63 else node, label)
        d.commit()
        writer_done.append(True)

    t = threading.Thread(target=write)
    t.start()
    t.join(10)
    assert writer_done
    assert holder.get_node_labels(5) == []
    holder.rollback()
    assert d.get_node_labels(5) == [7, big_label]
    assert d.get_node_labels(big_node) == [3]
    assert d.get_node_labels(-1) == [2**32 - 1]
    assert [d.node_has_label(5, 3), d.node_has_label(6, 3), d.node_has_label(big_node, big_label)] == [False] * 3
    assert d.get_node_labels(6) == [] and d.get_node_labels(2**40 + 6) == []
    d.begin()
    d.remove_node_label(5, big_label)
    d.commit()
    assert (d.get_node_labels(5), d.get_node_labels(big_node)) == ([7], [3])
    d.close()


def test_label_reads_race_commits_and_the_collector(tmp_path):
    d = mvcc_db(tmp_path, mvcc_gc_interval_ms=0)
    d.begin()
    nodes = [d.create_node() for _ in range(20)]
    d.commit()
    stop = threading.Event()
    errors = []

    def writer():
        try:
            i = 0
            while not stop.is_set():
                d.begin()
                for n in nodes[i % 4::4]:
                    d.add_node_label(n, i % 7)
                    d.remove_node_label(n, (i + 3) % 7)
                d.commit()
                i += 1
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    t = threading.Thread(target=writer)
    t.start()
    deadline = time.monotonic() + 2.0
    reads = 0
    while time.monotonic() < deadline:
        for n in nodes:
            labels = d.get_node_labels(n)
            assert labels == sorted(set(labels))
            d.node_has_label(n, reads % 7)
            reads += 1
        d.begin()
        d.get_node_labels(nodes[reads % 20])
        d.node_has_label(nodes[0], 1)
        d.rollback()
    stop.set()
    t.join(10)
    assert not t.is_alive() and not errors and reads > 100
    d.close()


def test_bulk_label_writes(tmp_path):
    path = str(tmp_path / "bulk")
    d = Database(path, OpenOptions(cache_enabled=True))
    d.begin_bulk()
    d.add_node_label(1, 2)
    d.add_node_label_by_name(1, "named")
    d.remove_node_label(1, 2)
    assert d.get_node_labels(1) == [1]
    d.commit()
    d.close()
    d = Database(path)
    assert d.get_node_labels(1) == [1]
    d.close()
