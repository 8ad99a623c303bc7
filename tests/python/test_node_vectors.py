"""Node vectors: set, get, has and delete inside transactions, what commit, replay,
checkpoints and reopens keep, damaged stores, and the faults the engine guards against."""
import math
import os
import struct
import subprocess
import sys
import threading
import zlib

import pytest

from _zentoq import Database, OpenOptions, PropValue


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def ref_normalise(v):
    """The kernels' order: eight partial sums, tail into partial 0, left-to-right combine,
    one division, then multiplications; all in 32-bit floats."""
    v = [f32(x) for x in v]
    p = [0.0] * 8
    full = len(v) // 8 * 8
    for i, x in enumerate(v):
        j = i % 8 if i < full else 0
        p[j] = f32(p[j] + f32(x * x))
    s = p[0]
    for j in range(1, 8):
        s = f32(s + p[j])
    norm = f32(math.sqrt(s))
    if not norm > f32(1e-10):
        return v
    inv = f32(1.0 / norm)
    return [f32(x * inv) for x in v]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "vectors")


@pytest.fixture
def db(path):
    d = Database(path)
    yield d
    d.close()


def commit_vectors(db, items):
    db.begin()
    for node, key, vec in items:
        db.set_node_vector(node, key, vec)
    db.commit()


# ---- method frame and argument errors ----------------------------------------------

def test_writes_need_a_write_transaction(path):
    db = Database(path)
    for call in (lambda: db.set_node_vector(1, 5, [1.0]), lambda: db.delete_node_vector(1, 5)):
        with pytest.raises(RuntimeError, match="^Failed to (set|delete) vector: No active transaction$"):
            call()
    db.begin(read_only=True)
    with pytest.raises(RuntimeError, match="^Failed to set vector: Database is read-only$"):
        db.set_node_vector(1, 5, [1.0])
    with pytest.raises(RuntimeError, match="^Failed to delete vector: Database is read-only$"):
        db.delete_node_vector(1, 5)
    db.rollback()
    db.close()
    for call in (lambda: db.get_node_vector(1, 5), lambda: db.has_node_vector(1, 5),
                 lambda: db.set_node_vector(1, 5, [1.0]), lambda: db.delete_node_vector(1, 5)):
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            call()


@pytest.mark.parametrize("key", [-1, 2**32])
def test_prop_key_id_must_fit_u32(db, key):
    db.begin()
    for call in (lambda: db.set_node_vector(1, key, [1.0]), lambda: db.get_node_vector(1, key),
                 lambda: db.has_node_vector(1, key), lambda: db.delete_node_vector(1, key)):
        with pytest.raises(OverflowError):
            call()


@pytest.mark.parametrize("vec, text", [
    ([0.0, 0.0, 0.0], "Vector is all zeros"),
    ([], "Vector is all zeros"),
    ([1.0, math.nan, math.inf], "Vector contains NaN"),
    ([math.inf, math.nan], "Vector contains Infinity"),
    ([1e300], "Vector contains Infinity"),  # rounds to a 32-bit infinity
])
def test_invalid_vectors_nest_three_texts(db, vec, text):
    db.begin()
    with pytest.raises(RuntimeError) as e:
        db.set_node_vector(1, 5, vec)
    assert str(e.value) == f"Failed to set vector: Invalid query: Invalid vector: {text}"


def test_dimension_checks_come_before_validation_and_leave_pending_writes(db):
    commit_vectors(db, [(1, 7, [1.0, 2.0, 3.0, 4.0])])
    db.begin()
    db.set_node_vector(1, 5, [1.0, 2.0, 3.0, 4.0])
    for key in (5, 7):  # pending for 5, committed store for 7
        with pytest.raises(RuntimeError, match="^Failed to set vector: Vector dimension mismatch: expected 4, got 3$"):
            db.set_node_vector(2, key, [0.0, 0.0, 0.0])
    assert db.get_node_vector(1, 5) == [1.0, 2.0, 3.0, 4.0]
    assert db.get_node_vector(2, 5) is None
    # A pending set replaced by a delete no longer fixes the key's length.
    db.delete_node_vector(1, 5)
    db.set_node_vector(2, 5, [1.0, 2.0])
    db.commit()
    assert db.get_node_vector(2, 5) == ref_normalise([1.0, 2.0])


def test_a_deleted_nodes_pending_vector_no_longer_fixes_the_length(db):
    db.begin()
    n = db.create_node()
    db.set_node_vector(n, 6, [1.0, 2.0, 3.0])
    db.delete_node(n)
    db.set_node_vector(n + 1, 6, [1.0, 2.0])
    db.commit()
    assert db.get_node_vector(n + 1, 6) == ref_normalise([1.0, 2.0])
    assert db.get_node_vector(n, 6) is None


def test_unnormalised_in_the_transaction_normalised_after_commit(db):
    db.begin()
    db.set_node_vector(1, 5, [3, 4])
    assert db.get_node_vector(1, 5) == [3.0, 4.0]
    assert db.has_node_vector(1, 5)
    db.commit()
    assert db.get_node_vector(1, 5) == [f32(0.6), f32(0.8)]
    vec = [0.1 * i - 1.3 for i in range(37)]
    commit_vectors(db, [(2, 9, vec)])
    assert db.get_node_vector(2, 9) == ref_normalise(vec)
    tiny = [1e-12, 0.0]
    commit_vectors(db, [(3, 10, tiny)])
    assert db.get_node_vector(3, 10) == [f32(1e-12), 0.0]


HUGE = [
    ([3.4e38, 3.4e38], [f32(0.5 ** 0.5)] * 2),
    ([3.4e38, 0.0, -3.4e38, 0.0], [f32(0.5 ** 0.5), 0.0, -f32(0.5 ** 0.5), 0.0]),
    ([2e19, 0.0], [1.0, 0.0]),
]


@pytest.mark.parametrize("vec, unit", HUGE)
def test_a_norm_beyond_float_still_gives_the_unit_vector(path, vec, unit):
    db = Database(path)
    commit_vectors(db, [(1, 5, vec)])
    assert db.get_node_vector(1, 5) == unit
    db.checkpoint()
    db.close()
    db = Database(path)
    assert db.get_node_vector(1, 5) == unit
    db.close()


def test_pending_delete_is_seen_only_by_its_thread(db):
    commit_vectors(db, [(1, 5, [1.0, 0.0])])
    db.begin()
    db.delete_node_vector(1, 5)
    db.delete_node_vector(99, 5)  # no vector: still succeeds
    assert not db.has_node_vector(1, 5)
    assert db.get_node_vector(1, 5) is None
    seen = []
    t = threading.Thread(target=lambda: seen.append((db.has_node_vector(1, 5), db.get_node_vector(1, 5))))
    t.start()
    t.join(10)
    assert seen == [(True, [1.0, 0.0])]
    db.commit()
    assert not db.has_node_vector(1, 5)


def test_a_node_deleted_in_the_transaction_has_no_vector(db):
    db.begin()
    n = db.create_node()
    db.commit()
    commit_vectors(db, [(n, 5, [1.0, 0.0])])
    db.begin()
    db.delete_node(n)
    assert db.get_node_vector(n, 5) is None and not db.has_node_vector(n, 5)
    db.commit()
    assert db.get_node_vector(n, 5) is None


def node_made_at_a_vectors_id(path, image):
    """A database at `path` whose id 9 holds a committed vector under key 5 (in the image
    when `image`), in a transaction that has just made a node at 9."""
    d = Database(path)
    commit_vectors(d, [(9, 5, [1.0, 0.0])])
    if image:
        d.checkpoint()
    d.begin()
    d.upsert_node_by_id(9, [])
    return d


# A vector set while no node had the id goes when a node made at the id is deleted: at
# commit, and in a replay of the records, whether the vector lies in the delta or in the
# image, and whether the node is made and deleted in one transaction or in two.
@pytest.mark.parametrize("image", [False, True])
@pytest.mark.parametrize("one_transaction", [True, False])
def test_a_node_made_and_deleted_takes_the_ids_vector(path, image, one_transaction):
    d = node_made_at_a_vectors_id(path, image)
    if not one_transaction:
        d.commit()
        d.begin()
    d.delete_node(9)
    d.commit()
    for _ in range(2):
        assert (d.get_node_vector(9, 5), d.has_node_vector(9, 5)) == (None, False)
        d.close()
        d = Database(path)
    d.close()


# Inside the transaction that makes a node at the id and deletes it (and perhaps makes it
# again), the id's vector reads as gone already, as the commit leaves it.
@pytest.mark.parametrize("image", [False, True])
@pytest.mark.parametrize("again", [False, True])
def test_a_node_made_and_deleted_hides_the_ids_vector_in_its_transaction(path, image, again):
    d = node_made_at_a_vectors_id(path, image)
    d.delete_node(9)
    if again:
        d.upsert_node_by_id(9, [])
    in_transaction = (d.get_node_vector(9, 5), d.has_node_vector(9, 5))
    d.commit()
    assert in_transaction == (d.get_node_vector(9, 5), d.has_node_vector(9, 5)) == (None, False)
    d.close()


# ---- what commit, replay and checkpoints keep ------------------------------------------

# A key whose vectors were all deleted, or went with their nodes, keeps its store's length
# through a reopen that replays those commits, as it does with no reopen or after a
# checkpoint: a primary that forgot it would log vectors its replicas refuse.
@pytest.mark.parametrize("gone", ["vector", "node"])
@pytest.mark.parametrize("checkpoint", [False, True])
def test_an_emptied_keys_length_survives_the_replay(path, gone, checkpoint):
    db = Database(path)
    db.begin()
    n = db.create_node()
    db.set_node_vector(n, 5, [1.0, 0.0, 0.0])
    db.commit()
    if checkpoint:
        db.checkpoint()
    db.begin()
    if gone == "vector":
        db.delete_node_vector(n, 5)
    else:
        db.delete_node(n)
    db.commit()
    db.close()
    db = Database(path)
    db.begin()
    m = db.create_node()
    with pytest.raises(RuntimeError, match=r"^Failed to set vector: Vector dimension mismatch: expected 3, got 2$"):
        db.set_node_vector(m, 5, [0.0, 1.0])
    db.set_node_vector(m, 5, [0.0, 1.0, 0.0])
    db.commit()
    db.close()


VECTORS = [(n, key, [float((n * 7 + key * 3 + i) % 11) - 5.0 for i in range(dim)])
           for key, dim in ((1, 4), (2, 13)) for n in range(1, 30)]


def expected_vectors():
    return {(n, key): ref_normalise(v) for n, key, v in VECTORS if any(v)}


@pytest.mark.parametrize("how", ["commit", "replay", "checkpoint", "background", "checkpoint+reopen",
                                 "two checkpoints+reopen"])
def test_vectors_survive(path, how):
    db = Database(path)
    commit_vectors(db, [x for x in VECTORS if any(x[2])])
    db.begin()
    db.delete_node_vector(3, 1)
    db.commit()
    if how == "replay":
        db.close()
        db = Database(path)
    elif how == "checkpoint":
        db.checkpoint()
    elif how == "background":
        db.background_checkpoint()
    elif how.endswith("+reopen"):
        db.checkpoint()
        if how.startswith("two"):
            db.checkpoint()
        db.close()
        db = Database(path)
    want = expected_vectors()
    want.pop((3, 1))
    for (n, key), v in want.items():
        assert db.get_node_vector(n, key) == v, (how, n, key)
    assert db.get_node_vector(3, 1) is None and not db.has_node_vector(3, 1)
    db.close()


@pytest.mark.parametrize("checkpoint", [False, True])
def test_replay_keeps_the_last_entry_per_node_and_key(path, checkpoint):
    db = Database(path)
    if checkpoint:
        commit_vectors(db, [(1, 2, [1.0, 1.0])])
        db.checkpoint()
    db.begin()
    db.set_node_vector(5, 3, [1.0, 2.0, 3.0, 4.0])
    db.delete_node_vector(5, 3)
    db.commit()
    commit_vectors(db, [(6, 4, [0.0, 2.0])])
    db.close()
    db = Database(path)
    assert db.get_node_vector(5, 3) is None
    db.begin()
    db.set_node_vector(7, 3, [1.0, 2.0])  # no store was made for key 3
    db.commit()
    assert db.get_node_vector(6, 4) == [0.0, 1.0]
    if checkpoint:
        assert db.get_node_vector(1, 2) == ref_normalise([1.0, 1.0])
    db.close()


# ---- the file: flag bit 6, section 27 and VEC1 records --------------------------------

def image_of(path):
    data = bytearray(open(path + ".zentoq", "rb").read())
    page_size = struct.unpack_from("<I", data, 16)[0]
    start = struct.unpack_from("<Q", data, 48)[0] * page_size
    return data, start


def section(data, start, sid):
    off, length = struct.unpack_from("<QQ", data, start + 88 + 24 * sid)
    return start + off, length


def fix_crc(data, start):
    end = 0
    for sid in range(29):
        off, length = struct.unpack_from("<QQ", data, start + 88 + 24 * sid)
        if length:
            end = max(end, off + length)
    crc_at = (end + 63) // 64 * 64
    struct.pack_into("<I", data, start + crc_at, zlib.crc32(bytes(data[start:start + crc_at])))


def test_checkpoint_writes_flag_bit_6_and_vec1_records(path):
    db = Database(path)
    commit_vectors(db, [(1, 7, [1.0, 0.0, 0.0]), (2, 7, [0.0, 2.0, 0.0]), (1, 3, [1.0, 1.0])])
    db.checkpoint()
    db.close()
    data, start = image_of(path)
    flags = struct.unpack_from("<I", data, start + 12)[0]
    assert flags & 0x40
    idx_at, idx_len = section(data, start, 27)
    blob_at, blob_len = section(data, start, 28)
    count = struct.unpack_from("<I", data, idx_at)[0]
    assert count == 2 and idx_len == 4 + 40
    entries = [struct.unpack_from("<IQQ", data, idx_at + 4 + 20 * i) for i in range(count)]
    assert [e[0] for e in entries] == [3, 7]
    assert entries[0][1] == 0 and entries[1][1] == entries[0][2]
    assert entries[1][1] + entries[1][2] == blob_len
    for key, off, length in entries:
        rec = blob_at + off
        magic, dims, metric, rgs, target, norm = struct.unpack_from("<IIIIIB", data, rec)
        assert (magic, metric, rgs, target, norm) == (0x56454331, 0, 1024, 100000, 1)
        n_frag, active, total, deleted, next_id = struct.unpack_from("<IIIIQ", data, rec + 24)
        n = 2 if key == 7 else 1
        assert (dims, n_frag, active, total, deleted, next_id) == (3 if key == 7 else 2, 1, 0, n, 0, n)
        fid, state, n_groups, ftotal, fdel, bitmap_len = struct.unpack_from("<IBxxxIIII", data, rec + 68)
        assert (fid, state, n_groups, ftotal, fdel, bitmap_len) == (0, 0, 1, n, 0, 4)
        gid, count_, data_len = struct.unpack_from("<III", data, rec + 100)
        assert (gid, count_, data_len) == (0, n, 4 * n * dims)
        assert length == 68 + 32 + 16 + 4 * n * dims + 4 + 4 + 16 * n + 4 + 16 * n


def damage(path, how):
    data, start = image_of(path)
    idx_at, _ = section(data, start, 27)
    blob_at, blob_len = section(data, start, 28)
    key, off, length = struct.unpack_from("<IQQ", data, idx_at + 4)
    if how == "metric":
        struct.pack_into("<I", data, blob_at + off + 8, 3)
    elif how == "length 67":
        struct.pack_into("<Q", data, idx_at + 4 + 12, 67)
    elif how == "past the blob":
        struct.pack_into("<Q", data, idx_at + 4 + 12, blob_len - off + 1)
    fix_crc(data, start)
    open(path + ".zentoq", "wb").write(bytes(data))
    return key, off, length


READER_TEXTS = {
    "metric": "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)",
    "length 67": "Buffer underflow in manifest header: need 68 bytes at offset 0, but only 67 available",
}


@pytest.mark.parametrize("how", ["metric", "length 67"])
def test_a_damaged_store_reads_as_absent_and_fails_every_write(path, how):
    db = Database(path)
    commit_vectors(db, [(1, 4, [1.0, 0.0]), (2, 4, [0.0, 1.0])])
    db.checkpoint()
    db.close()
    key, off, length = damage(path, how)
    db = Database(path)
    assert db.get_node_vector(1, 4) is None and not db.has_node_vector(1, 4)
    text = f"Invalid snapshot: Failed to deserialize vector store for prop key 4: {READER_TEXTS[how]}"
    for _ in range(2):
        db.begin()
        with pytest.raises(RuntimeError) as e:
            db.set_node_vector(3, 4, [1.0, 1.0])
        assert str(e.value) == f"Failed to set vector: {text}"
        db.rollback()
        with pytest.raises(RuntimeError) as e:
            db.checkpoint()
        assert str(e.value) == f"Failed to checkpoint: {text}"
        db.begin()
        db.delete_node_vector(1, 4)
        with pytest.raises(RuntimeError) as e:
            db.commit()
        assert str(e.value) == f"Failed to commit: {text}"
    db.close()
    # Repaired, the file still holds every vector: nothing was replaced or lost.
    data, start = image_of(path)
    idx_at, _ = section(data, start, 27)
    blob_at, _ = section(data, start, 28)
    struct.pack_into("<Q", data, idx_at + 4 + 12, length)
    struct.pack_into("<I", data, blob_at + off + 8, 0)
    fix_crc(data, start)
    open(path + ".zentoq", "wb").write(bytes(data))
    db = Database(path)
    assert db.get_node_vector(1, 4) == [1.0, 0.0]
    assert db.get_node_vector(2, 4) == [0.0, 1.0]
    db.close()


def test_an_index_entry_past_the_blob_fails_the_open(path):
    db = Database(path)
    commit_vectors(db, [(1, 4, [1.0, 0.0])])
    db.checkpoint()
    db.close()
    damage(path, "past the blob")
    with pytest.raises(RuntimeError, match=r"Vector store entry 0 out of bounds: 0\.\.\d+ exceeds blob size \d+"):
        Database(path)


# ---- faults the engine guards against -------------------------------------------------

def test_two_threads_with_different_first_lengths(path):
    db = Database(path)
    barrier = threading.Barrier(2, timeout=10)
    errors = {}

    def writer(node, vec):
        db.begin()
        db.set_node_vector(node, 8, vec)
        barrier.wait()
        try:
            db.commit()
        except RuntimeError as e:
            errors[node] = str(e)

    threads = [threading.Thread(target=writer, args=(1, [1.0] * 4)), threading.Thread(target=writer, args=(2, [1.0] * 3))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(errors) == 1, errors
    [(loser, text)] = errors.items()
    winner = 2 if loser == 1 else 1
    want = (4, 3) if winner == 1 else (3, 4)
    assert text == f"Failed to commit: Vector dimension mismatch: expected {want[0]}, got {want[1]}"
    db.close()
    db = Database(path)
    assert db.get_node_vector(winner, 8) is not None
    assert db.get_node_vector(loser, 8) is None
    db.close()


def test_vector_properties_survive_checkpoints_and_make_no_stores(path, capfd):
    db = Database(path)
    db.begin()
    ids = [db.create_node() for _ in range(4)]
    values = [[0.0, 0.0, 0.0, 0.0], [3.0, 4.0, 0.0, 0.0], [1.0, 2.0, 3.0], [0.0, 0.0, 1.0, 0.0]]
    for n, v in zip(ids, values):
        db.set_node_prop(n, 2, PropValue.vector(v))
    db.commit()
    for _ in range(2):
        db.checkpoint()
        db.close()
        db = Database(path)
        for n, v in zip(ids, values):
            assert db.get_node_prop(n, 2).vector_value == v
    # The images this writer makes list their (no) stores: nothing is rebuilt from the
    # properties, so the refused vectors print nothing at any open.
    err = capfd.readouterr().err
    assert "Warning: Skipped vector property while rebuilding vector stores: " not in err
    assert all(db.get_node_vector(n, 2) is None for n in ids)
    db.close()


# A vector property is a property, not a node vector: the node has no vector for the key
# while the handle is open, after a checkpoint and after a reopen alike, and a zero or NaN
# vector property prints nothing at any open.
@pytest.mark.parametrize("value", [[3.0, 4.0], [0.0, 0.0], [float("nan"), 1.0]], ids=["plain", "zeros", "nan"])
@pytest.mark.parametrize("background", [False, True])
def test_a_vector_property_is_not_a_node_vector_before_or_after_reopen(path, capfd, value, background):
    db = Database(path)
    db.begin()
    n = db.create_node()
    db.set_node_prop(n, 6, PropValue.vector(value))
    db.commit()
    stages = []

    def check(stage):
        stages.append(stage)
        assert db.get_node_vector(n, 6) is None and not db.has_node_vector(n, 6), stage
        got = db.get_node_prop(n, 6).vector_value
        assert len(got) == 2 and (got == value or math.isnan(got[0])), stage

    check("open")
    if background:
        db.background_checkpoint()
    else:
        db.checkpoint()
    check("checkpoint")
    for stage in ("reopen", "second reopen"):
        db.close()
        db = Database(path)
        check(stage)
    db.checkpoint()
    db.close()
    db = Database(path)
    check("checkpoint and reopen")
    # Node vectors of the same key still work beside the property.
    commit_vectors(db, [(n, 6, [3.0, 4.0])])
    assert db.get_node_vector(n, 6) == [f32(0.6), f32(0.8)]
    db.checkpoint()
    db.close()
    db = Database(path)
    assert db.get_node_vector(n, 6) == [f32(0.6), f32(0.8)]
    db.close()
    assert "Warning" not in capfd.readouterr().err


def test_a_deleted_nodes_vector_stays_gone(path):
    db = Database(path)
    db.begin()
    a, b = db.create_node(), db.create_node()
    db.commit()
    commit_vectors(db, [(a, 5, [1.0, 0.0]), (b, 5, [0.0, 1.0])])
    db.checkpoint()
    db.begin()
    db.delete_node(a)
    db.commit()
    assert db.get_node_vector(a, 5) is None
    db.checkpoint()
    assert db.get_node_vector(a, 5) is None and not db.has_node_vector(a, 5)
    db.close()
    db = Database(path)
    assert db.get_node_vector(a, 5) is None and not db.has_node_vector(a, 5)
    assert db.get_node_vector(b, 5) == [0.0, 1.0]
    db.close()


def test_commits_during_background_checkpoints_keep_every_vector(path):
    db = Database(path)
    done = threading.Event()
    written = []

    def writer():
        i = 0
        while not done.is_set() and i < 400:
            db.begin()
            db.set_node_vector(i, 9, [1.0, float(i)])
            if i % 4 == 3:
                db.delete_node_vector(i - 1, 9)
            db.commit()
            written.append(i)
            i += 1

    t = threading.Thread(target=writer)
    t.start()
    for _ in range(5):
        db.background_checkpoint()
    done.set()
    t.join(30)
    assert not t.is_alive()
    db.close()
    db = Database(path)
    for i in written:
        deleted = i % 4 == 2 and (i + 1) in written
        got = db.get_node_vector(i, 9)
        assert (got is None) if deleted else got == ref_normalise([1.0, float(i)]), i
    db.close()


# A commit applies its vectors after its Commit record is in the WAL. A new row group's
# up-front reservation (1024 vectors: 4 MiB at 1024 dimensions) refused for want of
# address space must not end the process: the group grows with its vectors instead.
ROW_GROUP_REFUSED = """
import resource, sys
from _zentoq import Database, OpenOptions
path, mvcc = sys.argv[1], sys.argv[2] == "1"
db = Database(path, OpenOptions(mvcc=mvcc))
db.begin()
n = db.create_node("n")
db.set_node_vector(n, 2, [1.0] * 1024)
size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, ((size + 1024) << 10, resource.RLIM_INFINITY))
db.commit()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
db.close()
db = Database(path, OpenOptions(read_only=True))
print(db.check().valid, db.get_node_vector(n, 2) == [1.0 / 32] * 1024)
"""


@pytest.mark.parametrize("mvcc", ["0", "1"])
def test_refused_row_group_reservation_does_not_end_the_commit(tmp_path, mvcc):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", ROW_GROUP_REFUSED, str(tmp_path / "v.zentoq"), mvcc], env=env,
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout.split()) == (0, ["True", "True"]), r.stderr
