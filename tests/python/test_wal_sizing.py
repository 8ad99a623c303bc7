"""A transaction that the WAL region could never hold fails with a text that says so and
names the wal_size that would hold it; a WAL that is full of other work keeps the advice
to checkpoint. The wal_size named is the smallest that holds the transaction."""
import re

import pytest

from _zentoq import Database, OpenOptions, PropValue

DEFAULT_REGION = 3 * 1024 * 1024  # three quarters of the default 4 MiB WAL
CHECKPOINT_ADVICE = "WAL buffer full: checkpoint required before continuing writes"
TOO_LARGE = re.compile(r"Transaction needs (at least )?(\d+) bytes of WAL but the WAL region holds (\d+): "
                       r"open with a larger wal_size \(at least (\d+)\) or split the transaction$")


def load(db, count, prefix="k", value="v" * 24):
    for i in range(count):
        n = db.create_node(f"{prefix}{i}")
        db.set_node_prop(n, 1, PropValue.string(value))


def too_large(error, open_transaction):
    text = str(error)
    m = TOO_LARGE.search(text)
    assert m, text
    assert bool(m.group(1)) == open_transaction, text
    needed, region, wal_size = int(m.group(2)), int(m.group(3)), int(m.group(4))
    assert needed > region
    return needed, region, wal_size


def test_a_transaction_larger_than_the_wal_says_so(tmp_path):
    db = Database(str(tmp_path / "tx.zentoq"))
    try:
        db.begin()
        with pytest.raises(RuntimeError) as e:
            load(db, 100_000)
        needed, region, wal_size = too_large(e.value, open_transaction=True)
        assert region == DEFAULT_REGION
        assert wal_size * 3 // 4 >= needed
        db.rollback()
        db.begin()
        load(db, 10)
        db.commit()
        assert db.count_nodes() == 10
    finally:
        db.close()


def test_a_big_value_larger_than_the_wal_says_so(tmp_path):
    db = Database(str(tmp_path / "big.zentoq"))
    try:
        db.begin()
        n = db.create_node("big")
        with pytest.raises(RuntimeError) as e:
            db.set_node_prop(n, 1, PropValue.string("x" * (8 << 20)))
        needed, region, _ = too_large(e.value, open_transaction=True)
        assert needed > 8 << 20 and region == DEFAULT_REGION
        db.rollback()
    finally:
        db.close()


def bulk_commit(path, wal_size, count):
    db = Database(str(path), OpenOptions(wal_size=wal_size))
    try:
        db.begin_bulk()
        load(db, count)
        db.commit()
        return db.count_nodes()
    finally:
        db.close()


def test_a_bulk_load_larger_than_the_wal_names_the_smallest_wal_size_that_holds_it(tmp_path):
    with pytest.raises(RuntimeError) as e:
        bulk_commit(tmp_path / "default.zentoq", 4 << 20, 100_000)
    needed, region, wal_size = too_large(e.value, open_transaction=False)
    assert region == DEFAULT_REGION
    assert bulk_commit(tmp_path / "sized.zentoq", wal_size, 100_000) == 100_000
    with pytest.raises(RuntimeError) as e:
        bulk_commit(tmp_path / "one_page_less.zentoq", wal_size - 4096, 100_000)
    assert too_large(e.value, open_transaction=False)[0] == needed


def test_a_wal_full_of_other_work_keeps_the_checkpoint_advice(tmp_path):
    db = Database(str(tmp_path / "full.zentoq"), OpenOptions(auto_checkpoint=False))
    try:
        with pytest.raises(RuntimeError) as e:
            for i in range(100_000):
                db.begin()
                load(db, 10, prefix=f"t{i}_")
                db.commit()
        assert str(e.value).endswith(CHECKPOINT_ADVICE)
        if db.has_transaction():
            db.rollback()
        db.checkpoint()
        db.begin()
        load(db, 10, prefix="after_")
        db.commit()
    finally:
        db.close()
