"""A replica never reports a clean status over a graph that differs from its primary's:
values equal only by IEEE comparison, a log that lost or changed its identity, a cursor
that was edited, a sidecar shared by two databases, a hostile manifest, and the texts of
the errors that tell the user which file to look at."""
import json
import os
import shutil
import struct
import zlib

import pytest

from _zentoq import Database, OpenOptions, PropValue, SyncMode


def bits(value):
    if isinstance(value, float):
        return struct.pack("<d", value)
    return b"".join(struct.pack("<f", v) for v in value)


def primary_db(path, **opts):
    return Database(path, OpenOptions(replication_role="primary", **opts))


def replica_db(path, source, **opts):
    return Database(path, OpenOptions(replication_role="replica", replication_source_db_path=source, **opts))


@pytest.fixture
def pair(tmp_path):
    source = str(tmp_path / "primary.zentoq")
    primary = primary_db(source)
    replica = replica_db(str(tmp_path / "replica.zentoq"), source)
    yield primary, replica
    replica.close()
    primary.close()


NEG_ZERO = -0.0
QNAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]
QNAN2 = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000002))[0]
FNAN = struct.unpack("<f", struct.pack("<I", 0x7FC00001))[0]
FNAN2 = struct.unpack("<f", struct.pack("<I", 0x7FC00002))[0]

# (what changes, first value, second value): each pair is equal by IEEE comparison or
# unequal only through NaN, but differs in its bits.
FLOAT_CHANGES = [
    ("node_prop", 0.0, NEG_ZERO),
    ("node_prop", NEG_ZERO, 0.0),
    ("node_prop", QNAN, QNAN2),
    ("edge_prop", 0.0, NEG_ZERO),
    ("edge_prop", QNAN, QNAN2),
    ("vector", [0.0, 1.0], [NEG_ZERO, 1.0]),
    ("prop_vector", [FNAN, 1.0], [FNAN2, 1.0]),
    ("prop_vector", [0.0, 1.0], [NEG_ZERO, 1.0]),
]


def write_value(db, kind, node, etype, key, value):
    db.begin()
    if kind == "node_prop":
        db.set_node_prop(node, key, PropValue.float(value))
    elif kind == "edge_prop":
        db.set_edge_prop(node, etype, node, key, PropValue.float(value))
    elif kind == "vector":
        db.set_node_vector(node, key, value)
    else:
        db.set_node_prop(node, key, PropValue.vector(value))
    return db.commit_with_token()


def read_value(db, kind, node, etype, key):
    if kind == "node_prop":
        return bits(db.get_node_prop(node, key).float_value)
    if kind == "edge_prop":
        return bits(db.get_edge_prop(node, etype, node, key).float_value)
    if kind == "vector":
        return bits(list(db.get_node_vector(node, key)))
    return bits(list(db.get_node_prop(node, key).vector_value))


@pytest.mark.parametrize("kind,first,second", FLOAT_CHANGES)
@pytest.mark.parametrize("how", ["catch_up", "reseed"])
def test_values_reach_the_replica_bit_for_bit(pair, kind, first, second, how):
    primary, replica = pair
    etype = primary.get_or_create_etype("e")
    key = primary.get_or_create_propkey("k")
    primary.begin()
    node = primary.create_node("n")
    primary.add_edge(node, etype, node)
    primary.commit()
    write_value(primary, kind, node, etype, key, first)
    replica.replica_catch_up_once(100)
    assert read_value(replica, kind, node, etype, key) == read_value(primary, kind, node, etype, key)
    token = write_value(primary, kind, node, etype, key, second)
    if how == "catch_up":
        replica.replica_catch_up_once(100)
    else:
        replica.replica_reseed_from_snapshot()
    assert replica.wait_for_token(token, 0)
    assert replica.replica_replication_status()["last_error"] is None
    assert read_value(replica, kind, node, etype, key) == read_value(primary, kind, node, etype, key)


def caught_up_pair(tmp_path, n, tag="n"):
    """A primary with `n` commits and a replica that has applied them all."""
    source = str(tmp_path / "p.zentoq")
    replica_path = str(tmp_path / "r.zentoq")
    primary = primary_db(source)
    commit_nodes(primary, n, tag)
    replica = replica_db(replica_path, source)
    assert replica.replica_catch_up_once(100) == n
    return source, replica_path, primary, replica


def sidecar_of(path):
    return path + ".replication"


def read_envelope(sidecar):
    with open(os.path.join(sidecar, "manifest.json"), "rb") as f:
        return json.loads(f.read())


def write_envelope(sidecar, manifest, log_id):
    """manifest.json with a valid checksum over whatever `manifest` holds."""
    body = json.dumps(manifest, separators=(",", ":"))
    text = '{"version":1,"payload_crc32":%d,"manifest":%s' % (zlib.crc32(body.encode()), body)
    if log_id is not None:
        text += ',"log_id":"%s"' % log_id
    with open(os.path.join(sidecar, "manifest.json"), "w") as f:
        f.write(text + "}")


def commit_nodes(db, n, tag="n"):
    token = None
    for i in range(n):
        db.begin()
        db.create_node("%s%d" % (tag, i))
        token = db.commit_with_token()
    return token


def keys_of(db):
    return sorted(db.get_node_key(n) or "" for n in db.list_nodes())


def cursor_file(replica_path):
    with open(os.path.join(sidecar_of(replica_path), "replica-cursor.json")) as f:
        return json.load(f)


def test_log_id_is_carried_by_manifest_and_cursor(tmp_path):
    source, replica_path, primary, replica = caught_up_pair(tmp_path, 2)
    envelope = read_envelope(sidecar_of(source))
    assert list(envelope) == ["version", "payload_crc32", "manifest", "log_id", "database"]
    assert len(envelope["log_id"]) == 32 and int(envelope["log_id"], 16) >= 0
    cursor = cursor_file(replica_path)
    assert list(cursor)[:7] == ["applied_epoch", "applied_log_index", "last_error", "needs_reseed",
                                "transient_missing_attempts", "transient_missing_epoch",
                                "transient_missing_log_index"]
    assert cursor["log_id"] == envelope["log_id"]
    replica.close()
    primary.close()
    # A reopen keeps the log's id; a new sidecar gets another one.
    primary_db(source).close()
    assert read_envelope(sidecar_of(source))["log_id"] == envelope["log_id"]
    other = str(tmp_path / "q.zentoq")
    primary_db(other).close()
    assert read_envelope(sidecar_of(other))["log_id"] != envelope["log_id"]


def test_primary_refuses_segments_without_a_manifest(tmp_path):
    source = str(tmp_path / "p.zentoq")
    primary = primary_db(source)
    commit_nodes(primary, 3)
    primary.close()
    side = sidecar_of(source)
    os.remove(os.path.join(side, "manifest.json"))
    with pytest.raises(RuntimeError) as e:
        primary_db(source)
    assert "replication sidecar %s holds segment files but no manifest.json" % side in str(e.value)
    assert "move the sidecar directory aside" in str(e.value)
    assert not os.path.exists(os.path.join(side, "manifest.json"))


@pytest.mark.parametrize("attack", ["sidecar_replaced", "manifest_deleted_and_sidecar_moved"])
def test_replica_of_another_log_demands_a_reseed(tmp_path, attack):
    source, replica_path, primary, replica = caught_up_pair(tmp_path, 10, "a")
    primary.close()
    side = sidecar_of(source)
    shutil.rmtree(side) if attack == "sidecar_replaced" else shutil.move(side, side + ".old")
    primary = primary_db(source)
    token = commit_nodes(primary, 3, "b")
    assert token == "1:3"  # the new log starts over: only its id tells it from the old one
    with pytest.raises(RuntimeError) as e:
        replica.replica_catch_up_once(100)
    assert "replica needs reseed: the primary's log is" in str(e.value)
    status = replica.replica_replication_status()
    assert status["needs_reseed"] is True
    assert keys_of(replica) != keys_of(primary)
    replica.replica_reseed_from_snapshot()
    status = replica.replica_replication_status()
    assert (status["needs_reseed"], status["last_error"], status["applied_log_index"]) == (False, None, 3)
    assert keys_of(replica) == keys_of(primary)
    commit_nodes(primary, 2, "c")
    assert replica.replica_catch_up_once(100) == 2
    assert keys_of(replica) == keys_of(primary)
    replica.close()
    primary.close()


def test_a_reseed_onto_another_log_reads_that_log_from_its_frames(tmp_path):
    """Where the last catch-up stopped reading the old log (segment 1, past three large
    frames) is no place in the new one: after the reseed onto it, the catch-up reads the
    new log's frames, not the bytes at the old offset."""
    source, replica_path, primary, replica = caught_up_pair(tmp_path, 3, "a" * 300)
    primary.close()
    shutil.rmtree(sidecar_of(source))
    primary = primary_db(source)
    commit_nodes(primary, 20, "b")
    with pytest.raises(RuntimeError, match="replica needs reseed: the primary's log is"):
        replica.replica_catch_up_once(100)
    replica.replica_reseed_from_snapshot()
    assert replica.replica_replication_status()["applied_log_index"] == 20
    commit_nodes(primary, 2, "c")
    assert replica.replica_catch_up_once(100) == 2
    status = replica.replica_replication_status()
    assert (status["applied_log_index"], status["last_error"]) == (22, None)
    assert keys_of(replica) == keys_of(primary)
    replica.close()
    primary.close()


@pytest.mark.parametrize("edit", [lambda head: head + 5, lambda head: head + 1000])
def test_cursor_above_the_head_demands_a_reseed(tmp_path, edit):
    source, replica_path, primary, replica = caught_up_pair(tmp_path, 5)
    replica.close()
    cursor = cursor_file(replica_path)
    cursor["applied_log_index"] = edit(5)
    with open(os.path.join(sidecar_of(replica_path), "replica-cursor.json"), "w") as f:
        json.dump(cursor, f)
    replica = replica_db(replica_path, source)
    with pytest.raises(RuntimeError) as e:
        replica.replica_catch_up_once(100)
    # The replica's database holds the log up to 1:5: the cursor file says more.
    assert "replica needs reseed: " in str(e.value)
    assert "applied log 1:%d" % edit(5) in str(e.value) and "only up to 1:5" in str(e.value)
    assert replica.replica_replication_status()["needs_reseed"] is True
    replica.replica_reseed_from_snapshot()
    status = replica.replica_replication_status()
    assert (status["needs_reseed"], status["applied_log_index"]) == (False, 5)
    token = commit_nodes(primary, 1, "more")
    assert replica.replica_catch_up_once(100) == 1
    assert replica.wait_for_token(token, 0)
    assert keys_of(replica) == keys_of(primary)
    replica.close()
    primary.close()


def hostile(manifest, segs):
    """Edits of a manifest with a valid checksum, each naming what it breaks."""
    active = manifest["active_segment_id"]
    return {
        "head_at_the_top": (dict(manifest, head_log_index=2**64 - 2), "a head that cannot grow"),
        "head_max": (dict(manifest, head_log_index=2**64 - 1), "a head that cannot grow"),
        "epoch_0": (dict(manifest, epoch=0), "epoch 0"),
        "active_segment_back": (dict(manifest, active_segment_id=active - 1), "segment"),
        "active_segment_dropped": (dict(manifest, active_segment_id=active + 5), "segment"),
        "head_back": (dict(manifest, head_log_index=manifest["head_log_index"] - 3), "segment"),
        "floor_above_head": (dict(manifest, retained_floor=manifest["head_log_index"] + 5), "retained_floor"),
        "older_copy": (dict(manifest, head_log_index=segs[0]["end_log_index"], active_segment_id=segs[0]["id"],
                            segments=segs[:1]), "segment"),
    }


@pytest.mark.parametrize("case", ["head_at_the_top", "head_max", "epoch_0", "active_segment_back",
                                  "active_segment_dropped", "head_back", "floor_above_head", "older_copy"])
def test_primary_refuses_a_hostile_manifest(tmp_path, case):
    source = str(tmp_path / "p.zentoq")
    # Small segments: several of them, the active one holding frames.
    primary = primary_db(source, replication_segment_max_bytes=200)
    commit_nodes(primary, 12)
    primary.close()
    side = sidecar_of(source)
    envelope = read_envelope(side)
    manifest = envelope["manifest"]
    assert len(manifest["segments"]) >= 3
    edited, words = hostile(manifest, manifest["segments"])[case]
    write_envelope(side, edited, envelope["log_id"])
    before = open(os.path.join(side, "manifest.json"), "rb").read()
    with pytest.raises(RuntimeError) as e:
        primary_db(source, replication_segment_max_bytes=200)
    assert "does not describe the log in %s" % side in str(e.value)
    assert words in str(e.value)
    assert open(os.path.join(side, "manifest.json"), "rb").read() == before


# Positions no primary stores. (A replica reads the segment list loosely, as written by
# hand or lagging behind its files, so the other cases are no refusal of its own.)
@pytest.mark.parametrize("case", ["head_at_the_top", "head_max", "epoch_0", "floor_above_head"])
def test_replica_refuses_a_hostile_manifest_and_keeps_its_cursor(tmp_path, case):
    source = str(tmp_path / "p.zentoq")
    replica_path = str(tmp_path / "r.zentoq")
    primary = primary_db(source, replication_segment_max_bytes=200)
    commit_nodes(primary, 12)
    replica = replica_db(replica_path, source)
    assert replica.replica_catch_up_once(100) == 12
    side = sidecar_of(source)
    good = open(os.path.join(side, "manifest.json"), "rb").read()
    envelope = read_envelope(side)
    edited, words = hostile(envelope["manifest"], envelope["manifest"]["segments"])[case]
    write_envelope(side, edited, envelope["log_id"])
    before = cursor_file(replica_path)
    for attempt in [lambda: replica.replica_catch_up_once(100), replica.replica_reseed_from_snapshot] * 9:
        with pytest.raises(RuntimeError) as e:
            attempt()
        assert "replication manifest %s" % os.path.join(side, "manifest.json") in str(e.value)
        assert words in str(e.value)
    # No position or reseed demand was taken from it: the refusal is the last error.
    after = cursor_file(replica_path)
    assert words in after.pop("last_error") and before.pop("last_error") is None
    assert after == before and not after["needs_reseed"]
    with open(os.path.join(side, "manifest.json"), "wb") as f:
        f.write(good)
    token = commit_nodes(primary, 1, "more")
    assert replica.replica_catch_up_once(100) == 1
    assert replica.wait_for_token(token, 0)
    assert keys_of(replica) == keys_of(primary)
    assert replica.replica_replication_status()["last_error"] is None
    replica.close()
    primary.close()


def test_reseed_after_an_unlisted_frame_takes_the_proven_head(tmp_path):
    """Full mode, primary stopped after a frame's sync and before the manifest store: the
    manifest says 2, the segment holds 3, and the replica has applied 3."""
    source = str(tmp_path / "p.zentoq")
    replica_path = str(tmp_path / "r.zentoq")
    primary = primary_db(source)
    commit_nodes(primary, 2)
    side = sidecar_of(source)
    listed = read_envelope(side)
    commit_nodes(primary, 1, "unlisted")
    replica = replica_db(replica_path, source)
    assert replica.replica_catch_up_once(100) == 3
    primary.close()
    write_envelope(side, listed["manifest"], listed["log_id"])
    for _ in range(2):
        replica.replica_reseed_from_snapshot()
        status = replica.replica_replication_status()
        assert (status["applied_log_index"], status["last_error"], status["needs_reseed"]) == (3, None, False)
    replica.close()
    # The primary's open raises its head over the frame, and the log goes on after it.
    primary = primary_db(source)
    assert commit_nodes(primary, 1, "next") == "1:4"
    primary.close()


@pytest.mark.parametrize("change", ["prop", "label"])
def test_bootstrap_ahead_of_the_log_replays_a_deleted_node_away(tmp_path, change):
    """A relaxed primary keeps its newest frames in memory while its file holds their
    commits: a bootstrap copies a graph ahead of the log and replays those frames over it.
    A property or label given to a node that a later frame deletes must go with it."""
    source = str(tmp_path / "p.zentoq")
    primary = primary_db(source, sync_mode=SyncMode.normal())
    primary.begin()
    node = primary.create_node("doomed")
    key, label = primary.get_or_create_propkey("k"), primary.get_or_create_label("L")
    primary.commit()
    primary.primary_run_retention()  # the creation's frame reaches the segment
    primary.begin()
    if change == "prop":
        primary.set_node_prop(node, key, PropValue.int(7))
    else:
        primary.add_node_label(node, label)
    primary.commit()
    primary.begin()
    primary.delete_node(node)
    primary.commit()
    replica = replica_db(str(tmp_path / "r.zentoq"), source)
    replica.replica_bootstrap_from_snapshot()
    assert replica.replica_replication_status()["applied_log_index"] == 1
    primary.close()  # writes the two queued frames
    assert replica.replica_catch_up_once(100) == 2
    status = replica.replica_replication_status()
    assert (status["applied_log_index"], status["last_error"]) == (3, None)
    assert replica.list_nodes() == []
    assert replica.get_node_prop(node, key) is None
    assert replica.get_node_labels(node) == []
    replica.close()


@pytest.mark.parametrize("form", ["link", "relative", "dotted"])
def test_a_source_leading_to_the_replica_itself_is_named_so(tmp_path, monkeypatch, form):
    replica_path = str(tmp_path / "r.zentoq")
    if form == "link":
        source = str(tmp_path / "link.zentoq")
        os.symlink(replica_path, source)  # dangling until the replica's file exists
    elif form == "relative":
        monkeypatch.chdir(tmp_path)
        source = "r.zentoq"
    else:
        source = str(tmp_path / "." / "sub" / ".." / "r.zentoq")
        os.mkdir(tmp_path / "sub")
    with pytest.raises(RuntimeError) as e:
        replica_db(replica_path, source)
    assert "replica source db path must differ from replica db path" in str(e.value)
    assert not os.path.exists(replica_path)


def test_errors_name_the_file_to_act_on(tmp_path, capfd):
    source = str(tmp_path / "p.zentoq")
    primary = primary_db(source)
    commit_nodes(primary, 1)
    primary.close()
    progress = os.path.join(sidecar_of(source), "replica-progress.json")
    with open(progress, "w") as f:
        f.write('{"version":1,"replicas":')
    # The progress file is advice: the primary opens, and its warning names the file.
    capfd.readouterr()
    primary_db(source).close()
    err = capfd.readouterr().err
    assert "decode replica progress envelope" in err and progress in err
    # A source without a sidecar: the manifest it lacks is named.
    bare = str(tmp_path / "bare.zentoq")
    Database(bare).close()
    replica = replica_db(str(tmp_path / "r1.zentoq"), bare)
    with pytest.raises(RuntimeError) as e:
        replica.replica_bootstrap_from_snapshot()
    assert os.path.join(sidecar_of(bare), "manifest.json") in str(e.value)
    replica.close()
    # An empty source file: the source is named, not the replica's private copy.
    empty = str(tmp_path / "empty.zentoq")
    Database(empty, OpenOptions(replication_role="primary")).close()
    open(empty, "wb").close()
    replica = replica_db(str(tmp_path / "r2.zentoq"), empty)
    with pytest.raises(RuntimeError) as e:
        replica.replica_bootstrap_from_snapshot()
    assert empty in str(e.value) and "reseed-source.copy" not in str(e.value)
    replica.close()


SECOND_PRIMARY = """
import sys
from _zentoq import Database, OpenOptions
try:
    db = Database(sys.argv[1], OpenOptions(replication_role="primary", replication_sidecar_path=sys.argv[2]))
    db.begin()
    db.create_node("foreign")
    db.commit_with_token()
    db.close()
    print("opened")
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("where", ["same_process", "next_process"])
def test_a_sidecar_belongs_to_one_database_file(tmp_path, where):
    import subprocess
    import sys
    side = str(tmp_path / "side")
    first, second = str(tmp_path / "a.zentoq"), str(tmp_path / "b.zentoq")
    primary = primary_db(first, replication_sidecar_path=side)
    commit_nodes(primary, 1, "a")
    replica = replica_db(str(tmp_path / "r.zentoq"), first, replication_source_sidecar_path=side)
    assert replica.replica_catch_up_once(10) == 1
    refused = ("Invalid replication state: replication sidecar %s belongs to the database file %s, not to %s: open "
               "that file as primary, or give this database a replication_sidecar_path of its own"
               % (side, os.path.realpath(first), os.path.realpath(second)))
    if where == "same_process":
        with pytest.raises(RuntimeError) as e:
            other = primary_db(second, replication_sidecar_path=side)
            commit_nodes(other, 1, "foreign")
        assert str(e.value) == "Failed to open database: " + refused
    else:
        primary.close()
        out = subprocess.run([sys.executable, "-c", SECOND_PRIMARY, second, side], capture_output=True, text=True,
                             timeout=60, env=dict(os.environ)).stdout
        assert out.strip() == "Failed to open database: " + refused
        primary = primary_db(first, replication_sidecar_path=side)
    token = commit_nodes(primary, 1, "b")
    assert token == "1:2"
    replica.replica_catch_up_once(10)
    assert replica.wait_for_token(token, 0)
    assert keys_of(replica) == ["a0", "b0"] == keys_of(primary)
    assert replica.replica_replication_status()["last_error"] is None
    replica.close()
    primary.close()


def _symlink(tmp_path, path):
    link = str(tmp_path / "link.zentoq")
    os.symlink(path, link)
    return link


def _relative(tmp_path, path):
    return os.path.basename(path)  # the test runs in tmp_path


def _renamed(tmp_path, path):
    moved = str(tmp_path / "moved.zentoq")
    os.rename(path, moved)
    return moved


def _restored(tmp_path, path):
    from _zentoq import RestoreOptions, create_backup, restore_backup
    db = Database(path, OpenOptions())
    backup = create_backup(db, str(tmp_path / "backup.zentoq")).path
    db.close()
    restore_backup(backup, path, RestoreOptions(overwrite=True))
    return path


def _unbound(tmp_path, path):
    side = str(tmp_path / "side")
    envelope = read_envelope(side)
    write_envelope(side, envelope["manifest"], envelope["log_id"])
    assert "database" not in read_envelope(side)
    return path


# How the same database file comes back to its sidecar: each keeps the log going.
SAME_FILE = {
    "symlink": _symlink,
    "relative_path": _relative,
    "renamed": _renamed,
    "restored_in_place": _restored,
    "written_before_files_were_recorded": _unbound,
    "vacuumed": lambda tmp_path, path: path,
    "optimized": lambda tmp_path, path: path,
}


@pytest.mark.parametrize("how", SAME_FILE)
def test_the_same_file_keeps_its_sidecar(tmp_path, monkeypatch, how):
    monkeypatch.chdir(tmp_path)
    side = str(tmp_path / "side")
    path = str(tmp_path / "a.zentoq")
    primary = primary_db(path, replication_sidecar_path=side)
    commit_nodes(primary, 2, "a")
    if how in ("vacuumed", "optimized"):
        getattr(primary, {"vacuumed": "vacuum", "optimized": "optimize"}[how])()
    primary.close()
    again = SAME_FILE[how](tmp_path, path)
    primary = primary_db(again, replication_sidecar_path=side)
    assert commit_nodes(primary, 1, "b").startswith("1:")
    primary.close()
    recorded = read_envelope(side)["database"]
    assert recorded["path"] == os.path.realpath(again)
    assert (recorded["device"], recorded["inode"]) == (os.stat(again).st_dev, os.stat(again).st_ino)
    # The file recorded last is the only one let in.
    with pytest.raises(RuntimeError, match="belongs to the database file"):
        primary_db(str(tmp_path / "other.zentoq"), replication_sidecar_path=side)
