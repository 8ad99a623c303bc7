"""An automatic checkpoint that keeps failing for the same cause is warned about once,
not at every commit that tries it; after a checkpoint that succeeds, a new failure is
warned about again."""
import threading

import pytest

import _zentoq as z

WARNING = ("Warning: Auto-checkpoint failed: Transaction already in progress; commits go on in the WAL, "
           "and the next commit tries again")


class LongTransaction:
    """A transaction held open on its own thread (transactions belong to a thread)."""

    def __init__(self, db):
        self._db = db
        self._started = threading.Event()
        self._finish = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        self._db.begin()
        self._db.create_node("long")
        self._started.set()
        self._finish.wait()
        self._db.rollback()

    def __enter__(self):
        self._thread.start()
        self._started.wait()
        return self

    def __exit__(self, *exc):
        self._finish.set()
        self._thread.join()


def commit_nodes(db, prefix, count):
    for i in range(count):
        db.begin()
        n = db.create_node(f"{prefix}{i}")
        db.set_node_prop(n, 1, z.PropValue.string("x" * 200))
        db.commit()


def succeed_by_commits(db):
    commit_nodes(db, "b", 5)  # the automatic checkpoint now succeeds


@pytest.mark.parametrize("succeed", [succeed_by_commits, lambda db: db.checkpoint(), lambda db: db.optimize()],
                         ids=["automatic", "checkpoint", "optimize"])
@pytest.mark.parametrize("mvcc", [False, True], ids=["plain", "mvcc"])
def test_one_warning_per_cause(tmp_path, capfd, mvcc, succeed):
    opts = z.OpenOptions(mvcc=mvcc, wal_size=256 * 1024, checkpoint_threshold=0.1, background_checkpoint=False)
    db = z.open_database(str(tmp_path / "warn.zentoq"), opts)
    try:
        with LongTransaction(db):
            commit_nodes(db, "a", 200)
        assert capfd.readouterr().err.splitlines() == [WARNING]
        succeed(db)
        assert capfd.readouterr().err == ""
        with LongTransaction(db):
            commit_nodes(db, "c", 200)
        assert capfd.readouterr().err.splitlines() == [WARNING]
        assert db.count_nodes() == 400 + (5 if succeed is succeed_by_commits else 0)
    finally:
        db.close()
