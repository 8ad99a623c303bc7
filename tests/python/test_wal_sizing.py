"""A transaction that the WAL region could never hold fails with a text that says so and
names the wal_size of a new file that would hold it (an existing file keeps its WAL size);
a WAL that is full of other work keeps the advice to checkpoint. The wal_size named is the
smallest that holds the transaction. A write that fails leaves the transaction as it was:
its commit logs the writes that succeeded."""
import re

import pytest

from _zentoq import Database, OpenOptions, PropValue

DEFAULT_REGION = 3 * 1024 * 1024  # three quarters of the default 4 MiB WAL
CHECKPOINT_ADVICE = "WAL buffer full: checkpoint required before continuing writes"
TOO_LARGE = re.compile(r"Transaction needs (at least )?(\d+) bytes of WAL but the WAL region holds (\d+): "
                       r"split the transaction, or copy the database into a new file created with wal_size at least "
                       r"(\d+) \(an existing file keeps the wal_size it was created with\)$")
# A transaction open with most of the region in its own records: no checkpoint can run for it.
FILLED_BY_ITSELF = re.compile(r"Transaction needs at least (\d+) bytes of WAL and the WAL region of (\d+) is full: "
                              r"no checkpoint can make room while it is open; commit the writes that succeeded or "
                              r"roll back, then checkpoint, and split the transaction if it needs more$")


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


def test_a_transaction_filling_the_wal_after_a_small_commit_says_so_and_keeps_its_writes(tmp_path):
    path = str(tmp_path / "after_small.zentoq")
    db = Database(path)
    try:
        db.begin()
        load(db, 1, prefix="small")
        db.commit()
        db.begin()
        created = 0
        with pytest.raises(RuntimeError) as e:
            for i in range(100_000):
                n = db.create_node(f"k{i}")
                created += 1
                db.set_node_prop(n, 1, PropValue.string("v" * 24))
        text = str(e.value)
        m = TOO_LARGE.search(text) or FILLED_BY_ITSELF.search(text)
        assert m, text
        assert int(m.group(1) if m.re is FILLED_BY_ITSELF else m.group(2)) > DEFAULT_REGION // 2
        # The transaction is as it was before the failed write: its commit logs the rest.
        assert db.has_transaction()
        db.commit()
        assert db.count_nodes() == 1 + created
        assert db.get_node_by_key("k0") is not None and db.get_node_by_key(f"k{created - 1}") is not None
        db.checkpoint()
    finally:
        db.close()
    db = Database(path)
    try:
        assert db.count_nodes() == 1 + created
    finally:
        db.close()


def test_a_name_larger_than_the_wal_says_so(tmp_path):
    db = Database(str(tmp_path / "name.zentoq"))
    try:
        with pytest.raises(RuntimeError) as e:
            db.get_or_create_label("x" * (50 << 20))
        needed, region, wal_size = too_large(e.value, open_transaction=False)
        assert needed > 50 << 20 and region == DEFAULT_REGION and wal_size * 3 // 4 >= needed
        # The failed name's id is used up; a name that fits is made as ever.
        small = db.get_or_create_label("small")
        assert db.get_label_id("small") == small
    finally:
        db.close()


def test_the_advice_names_a_size_only_a_new_file_can_take(tmp_path):
    path = tmp_path / "existing.zentoq"
    Database(str(path)).close()
    with pytest.raises(RuntimeError) as e:
        bulk_commit(path, 4 << 20, 100_000)
    _, _, wal_size = too_large(e.value, open_transaction=False)
    # The existing file refuses the size; a new file created with it takes the load.
    with pytest.raises(RuntimeError, match="WAL size mismatch"):
        Database(str(path), OpenOptions(wal_size=wal_size))
    assert bulk_commit(tmp_path / "copy.zentoq", wal_size, 100_000) == 100_000


@pytest.mark.parametrize("mvcc", [False, True])
def test_an_edge_deletion_the_wal_cannot_hold_deletes_none_of_its_properties(tmp_path, mvcc):
    # delete_edge logs a record per property and one for the edge. With a region that
    # holds only some of them, the failed call must leave the edge and every property as
    # the transaction saw them, and its commit must not carry a part of the deletion.
    path = str(tmp_path / "edge_props.zentoq")
    options = OpenOptions(mvcc=mvcc, wal_size=64 << 10, auto_checkpoint=False, background_checkpoint=False)
    db = Database(path, options)
    try:
        etype, fill = db.get_or_create_etype("T"), db.get_or_create_propkey("fill")
        keys = [db.get_or_create_propkey(f"p{i}") for i in range(40)]
        db.begin()
        a, b = db.create_node("a"), db.create_node("b")
        db.add_edge(a, etype, b)
        for k in keys:
            db.set_edge_prop(a, etype, b, k, PropValue.int(k))
        db.commit()
        whole = {p.key_id: p.value.value() for p in db.get_edge_props(a, etype, b)}

        def attempt(filler):
            """Writes a filler of `filler` bytes, then deletes the edge in the same
            transaction; None when the filler itself does not fit, else whether the
            deletion did. Leaves the WAL empty."""
            db.checkpoint()
            db.begin()
            try:
                try:
                    db.set_node_prop(a, fill, PropValue.string("x" * filler))
                except RuntimeError:
                    return None
                try:
                    db.delete_edge(a, etype, b)
                    return True
                except RuntimeError as e:
                    assert str(e).startswith("Failed to delete edge: "), e
                    assert db.has_transaction()
                    assert db.edge_exists(a, etype, b)
                    assert {p.key_id: p.value.value() for p in db.get_edge_props(a, etype, b)} == whole
                    return False
            finally:
                db.rollback()

        lo, hi = 0, 64 << 10  # the largest filler that fits lies in [lo, hi)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if attempt(mid) is not None else (lo, mid)
        outcomes = [attempt(filler) for filler in range(lo, lo - 3000, -40)]
        assert False in outcomes and True in outcomes

        # A failed deletion followed by a commit leaves the edge whole, also after a reopen.
        db.checkpoint()
        db.begin()
        db.set_node_prop(a, fill, PropValue.string("x" * (lo - 1000)))
        with pytest.raises(RuntimeError):
            db.delete_edge(a, etype, b)
        db.commit()
        assert {p.key_id: p.value.value() for p in db.get_edge_props(a, etype, b)} == whole
    finally:
        db.close()
    db = Database(path, OpenOptions(mvcc=mvcc, auto_checkpoint=False))
    try:
        assert db.edge_exists(a, etype, b)
        assert {p.key_id: p.value.value() for p in db.get_edge_props(a, etype, b)} == whole
    finally:
        db.close()
