"""The replica's Python methods: status, catch-up, bootstrap and reseed, wait_for_token.

The primary's sidecar is written here by hand: its frames carry the committed
transactions read back from a plain source database's WAL, so the replica applies what
the engine really logged."""
import json
import os
import struct
import time
import zlib

import pytest

from _zentoq import Database, OpenOptions, PropValue
import wal_frames

BEGIN, COMMIT = 1, 2


def manifest_bytes(epoch, head, floor, segments):
    m = {"version": 1, "epoch": epoch, "head_log_index": head, "retained_floor": floor,
         "active_segment_id": segments[-1]["id"] if segments else 1, "segments": segments}
    text = json.dumps(m, separators=(",", ":"))
    crc = zlib.crc32(text.encode())
    return ('{"version":1,"payload_crc32":%d,"manifest":%s}' % (crc, text)).encode()


def wal_record(rtype, tx, payload):
    head = struct.pack("<IBBHQI", len(payload) + 24, rtype, 0, 0, tx, len(payload))
    body = head + payload
    crc = zlib.crc32(body[4:])
    out = body + struct.pack("<I", crc)
    return out + b"\0" * (-len(out) % 8)


def frame(epoch, index, batch, tx=1):
    payload = struct.pack("<IQI", 0x314C5052, tx, len(batch)) + batch
    head = struct.pack("<IHHQQII", 0x474F4C52, 1, 0, epoch, index, len(payload), zlib.crc32(payload))
    return head + payload


def committed_batches(db_path):
    """The record batch of every committed transaction in the file's WAL, in order."""
    open_txs, out = {}, []
    for rtype, tx, payload in wal_frames.frames(db_path):
        if rtype == BEGIN:
            open_txs[tx] = b""
        elif rtype == COMMIT:
            out.append(open_txs.pop(tx, b""))
        elif tx in open_txs:
            open_txs[tx] += wal_record(rtype, tx, payload)
        else:
            open_txs.pop(tx, None)
    return out


def write_log(sidecar, frames, epoch, head, floor=0):
    os.makedirs(sidecar, exist_ok=True)
    seg = b"".join(frames)
    with open(os.path.join(sidecar, "segment-%020d.rlog" % 1), "wb") as f:
        f.write(seg)
    with open(os.path.join(sidecar, "manifest.json"), "wb") as f:
        f.write(manifest_bytes(epoch, head, floor,
                               [{"id": 1, "start_log_index": 1, "end_log_index": 0, "size_bytes": len(seg)}]))


@pytest.fixture
def pair(tmp_path):
    source = str(tmp_path / "source.zentoq")
    Database(source).close()
    replica = Database(str(tmp_path / "replica.zentoq"),
                       OpenOptions(replication_role="replica", replication_source_db_path=source))
    yield source, replica
    replica.close()


METHODS = [
    ("replica_catch_up_once", "($self, max_frames)", "Pull and apply at most max_frames frames on replica."),
    ("replica_bootstrap_from_snapshot", "($self)", "Bootstrap replica state from source snapshot."),
    ("replica_reseed_from_snapshot", "($self)", "Force a replica reseed from source snapshot."),
]


@pytest.mark.parametrize("name,sig,doc", METHODS)
def test_signatures(name, sig, doc):
    m = getattr(Database, name)
    assert m.__text_signature__ == sig
    assert m.__doc__ == doc


def test_fresh_status_exact(pair, tmp_path):
    source, replica = pair
    assert replica.replica_replication_status() == {
        "role": "replica", "source_db_path": source, "source_sidecar_path": source + ".replication",
        "applied_epoch": 0, "applied_log_index": 0, "last_error": None, "needs_reseed": False}
    assert list(replica.replica_replication_status()) == [
        "role", "source_db_path", "source_sidecar_path", "applied_epoch", "applied_log_index", "last_error",
        "needs_reseed"]
    assert replica.primary_replication_status() is None


@pytest.mark.parametrize("closed", [False, True])
def test_negative_max_frames_first(pair, closed):
    _, replica = pair
    if closed:
        replica.close()
    with pytest.raises(RuntimeError, match="^max_frames must be non-negative$"):
        replica.replica_catch_up_once(-1)


def test_not_a_replica(tmp_path):
    db = Database(str(tmp_path / "plain"))
    role = "Invalid replication state: database is not opened in replica role"
    with pytest.raises(RuntimeError) as e:
        db.replica_catch_up_once(1)
    assert str(e.value) == "Failed replica catch-up: " + role
    with pytest.raises(RuntimeError) as e:
        db.replica_bootstrap_from_snapshot()
    assert str(e.value) == "Failed to bootstrap replica: " + role
    with pytest.raises(RuntimeError) as e:
        db.replica_reseed_from_snapshot()
    assert str(e.value) == "Failed to reseed replica: " + role
    assert db.replica_replication_status() is None
    db.close()
    for call in (lambda: db.replica_catch_up_once(1), db.replica_bootstrap_from_snapshot,
                 db.replica_replication_status):
        with pytest.raises(RuntimeError, match="^Database is closed$"):
            call()


def test_status_after_floor_and_gap(pair):
    source, replica = pair
    write_log(source + ".replication", [], 1, 9, floor=5)
    with pytest.raises(RuntimeError) as e:
        replica.replica_catch_up_once(10)
    floor = "replica needs reseed: applied log 0 is below retained floor 5"
    assert str(e.value) == "Failed replica catch-up: Invalid replication state: " + floor
    s = replica.replica_replication_status()
    assert (s["last_error"], s["needs_reseed"]) == (floor, True)

    # A log whose floor no longer stands in the way does not end the demand: only a
    # reseed does.
    write_log(source + ".replication", [], 1, 3)
    with pytest.raises(RuntimeError) as e:
        replica.replica_catch_up_once(10)
    assert str(e.value) == "Failed replica catch-up: Invalid replication state: " + floor
    s = replica.replica_replication_status()
    assert (s["last_error"], s["needs_reseed"]) == (floor, True)

    # A replica without a demand meets the gap: five misses within the call.
    other = Database(source[:-len(".zentoq")] + "-other-replica.zentoq",
                     OpenOptions(replication_role="replica", replication_source_db_path=source))
    with pytest.raises(RuntimeError) as e:
        other.replica_catch_up_once(10)
    s = other.replica_replication_status()
    other.close()
    assert s["needs_reseed"] is False
    assert s["last_error"] == str(e.value)[len("Failed replica catch-up: "):]
    assert "transient retry 5/8" in s["last_error"]


def build_source(source):
    db = Database(source)
    db.begin()
    a = db.create_node("a")
    b = db.create_node("b")
    db.add_edge(a, db.get_or_create_etype("knows"), b)
    db.set_node_prop(a, db.get_or_create_propkey("age"), PropValue.int(41))
    db.commit()
    db.begin()
    db.delete_node(b)
    db.commit()
    db.close()


def graph(db):
    nodes = db.list_nodes()
    return (sorted((n, db.get_node_key(n)) for n in nodes),
            sorted((e.src, e.etype, e.dst) for e in db.list_edges()))


def test_catch_up_applies_what_the_source_logged(pair):
    source, replica = pair
    build_source(source)
    batches = committed_batches(source)
    write_log(source + ".replication", [frame(1, i + 1, b) for i, b in enumerate(batches)], 1, len(batches))
    assert replica.replica_catch_up_once(1000) == len(batches)
    src = Database(source, OpenOptions(read_only=True))
    assert graph(replica) == graph(src)
    src.close()
    assert replica.wait_for_token("1:%d" % len(batches), 0) is True
    assert replica.wait_for_token("1:%d" % (len(batches) + 1), 0) is False
    assert replica.replica_catch_up_once(0) == 0


def test_bootstrap_then_token(pair):
    source, replica = pair
    build_source(source)
    write_log(source + ".replication", [], 3, 7, floor=7)
    assert replica.wait_for_token("3:7", 0) is False
    replica.replica_bootstrap_from_snapshot()
    s = replica.replica_replication_status()
    assert (s["applied_epoch"], s["applied_log_index"], s["needs_reseed"]) == (3, 7, False)
    assert replica.wait_for_token("3:7", 0) is True
    assert replica.wait_for_token("2:99", 0) is True
    src = Database(source, OpenOptions(read_only=True))
    assert graph(replica) == graph(src)
    src.close()


def test_reseed_failure_prefix(pair):
    source, replica = pair
    with pytest.raises(RuntimeError) as e:
        replica.replica_reseed_from_snapshot()
    assert str(e.value).startswith("Failed to reseed replica: IO error: ")
    assert replica.replica_replication_status()["last_error"] is None


def mixed_workload(db, tag=""):
    """Every record type the engine writes, bulk, rolled-back and empty transactions.
    `tag` makes the keys of one round differ from another's."""
    label = db.get_or_create_label("Person")
    etype = db.get_or_create_etype("knows")
    keys = [db.get_or_create_propkey(n) for n in ("n", "b", "i", "f", "s", "v", "emb")]
    db.begin()
    a, b, c = db.create_node("a" + tag), db.create_node("b" + tag), db.create_node(None)
    db.set_node_prop(a, keys[0], PropValue.null())
    db.set_node_prop(a, keys[1], PropValue.bool(True))
    db.set_node_prop(a, keys[2], PropValue.int(-3))
    db.set_node_prop(b, keys[3], PropValue.float(2.5))
    db.set_node_prop(b, keys[4], PropValue.string("text"))
    db.set_node_prop(c, keys[5], PropValue.vector([1.0, 2.0]))
    db.add_node_label(a, label)
    db.add_node_label(b, label)
    db.set_node_vector(a, keys[6], [1.0, 0.0, 0.0])
    db.set_node_vector(b, keys[6], [0.0, 1.0, 0.0])
    db.add_edge(a, etype, b)
    db.add_edge(b, etype, c)
    db.set_edge_prop(a, etype, b, keys[2], PropValue.int(7))
    db.commit()
    db.begin()  # an empty transaction
    db.commit()
    db.begin()  # rolled back: never seen by the replica
    db.create_node("ghost")
    db.rollback()
    db.begin()
    db.remove_node_label(b, label)
    db.delete_node_prop(a, keys[1])
    db.delete_edge_prop(a, etype, b, keys[2])
    db.delete_node_vector(b, keys[6])
    db.delete_edge(b, etype, c)
    db.delete_node(c)
    db.commit()
    db.begin()
    ids = db.create_nodes_batch(["x" + tag, None, "y" + tag])
    db.add_edges_batch([(ids[0], etype, ids[1]), (ids[1], etype, ids[2])])
    db.add_edges_with_props_batch([(ids[2], etype, ids[0], [(keys[2], PropValue.int(1))])])
    db.commit()
    db.begin_bulk()
    bulk = db.create_nodes_batch(["bulk1" + tag, "bulk2" + tag])
    db.add_edges_batch([(bulk[0], etype, bulk[1])])
    db.commit()
    return keys[6]


def dump(db, emb):
    out = []
    for n in db.list_nodes():
        props = sorted((p.key_id, repr(p.value)) for p in db.get_node_props(n) or [])
        vec = list(db.get_node_vector(n, emb)) if db.has_node_vector(n, emb) else None
        out.append((n, db.get_node_key(n), sorted(db.get_node_labels(n)), props, vec))
    for e in sorted((e.src, e.etype, e.dst) for e in db.list_edges()):
        props = sorted((p.key_id, repr(p.value)) for p in db.get_edge_props(*e) or [])
        out.append((e, props))
    return out


def test_mixed_workload_replicates_frame_by_frame(pair):
    source, replica = pair
    src = Database(source)
    emb = mixed_workload(src)
    src.close()
    batches = committed_batches(source)
    write_log(source + ".replication", [frame(1, i + 1, b) for i, b in enumerate(batches)], 1, len(batches))
    applied = 0
    while True:
        n = replica.replica_catch_up_once(2)
        if n == 0:
            break
        applied += n
    assert applied == len(batches)
    src = Database(source, OpenOptions(read_only=True))
    assert dump(replica, emb) == dump(src, emb)
    assert replica.get_node_by_key("ghost") is None
    # The replica created no names: lookups answer only for its own.
    assert replica.get_label_id("Person") is None
    src.close()
    status = replica.replica_replication_status()
    assert (status["applied_epoch"], status["applied_log_index"]) == (1, len(batches))

