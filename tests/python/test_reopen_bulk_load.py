"""A bulk load left in the WAL and replayed at open, then changed: the replay builds the
delta's edge runs, property lists and values in bulk, and the commits, deletions,
checkpoint and reopens that follow must see and keep exactly the graph a model holds."""
import random

import pytest

from _zentoq import Database, OpenOptions, PropValue

NODES = 20_000
EDGES = 120_000
WAL = 64 << 20


def options():
    return OpenOptions(wal_size=WAL, auto_checkpoint=False, background_checkpoint=False)


class Model:
    def __init__(self):
        self.out, self.props, self.keys = {}, {}, {}

    def add(self, s, t, d):
        if s in self.keys and d in self.keys:
            self.out.setdefault(s, set()).add((t, d))

    def delete_edge(self, s, t, d):
        self.out.get(s, set()).discard((t, d))

    def delete_nodes(self, gone):
        for n in gone:
            del self.keys[n]
            self.props.pop(n, None)
            self.out.pop(n, None)
        for ends in self.out.values():
            ends -= {e for e in ends if e[1] in gone}

    def check(self, db, val):
        assert db.count_nodes() == len(self.keys)
        assert db.count_edges() == sum(len(v) for v in self.out.values())
        ins = {}
        for s, ends in self.out.items():
            for t, d in ends:
                ins.setdefault(d, set()).add((t, s))
        for n in range(1, NODES + 1):
            if n not in self.keys:
                assert db.get_node_props(n) is None
                continue
            assert db.get_node_by_key(self.keys[n]) == n
            assert [(e.etype, e.node_id) for e in db.get_out_edges(n)] == sorted(self.out.get(n, ()))
            assert [(e.etype, e.node_id) for e in db.get_in_edges(n)] == sorted(ins.get(n, ()))
            got = db.get_node_prop(n, val)
            assert (got.value() if got is not None else None) == self.props.get(n)


def load(path, m):
    db = Database(path, options())
    val = db.get_or_create_propkey("val")
    ets = [db.get_or_create_etype(f"e{t}") for t in range(4)]
    ids = db.batch_create_nodes([(f"k{i}", [(val, PropValue.int(i))]) for i in range(1, NODES + 1)])
    assert ids == list(range(1, NODES + 1))
    for i in ids:
        m.keys[i], m.props[i] = f"k{i}", i
    rng = random.Random(5)
    rows = []
    for _ in range(EDGES):
        # Node 1 is a hub whose runs pass the block size; the rest are scattered.
        s = 1 if rng.random() < 0.02 else rng.randint(1, NODES)
        rows.append((s, rng.choice(ets), rng.randint(1, NODES)))
    db.begin_bulk()
    for i in range(0, len(rows), 30_000):
        db.add_edges_batch(rows[i:i + 30_000])
    db.commit()
    for s, t, d in rows:
        m.add(s, t, d)
    db.close()
    return val, ets


def change(db, m, val, ets, seed):
    rng = random.Random(seed)
    db.begin()
    gone = set(rng.sample(sorted(m.keys), 300))
    for n in gone:
        db.delete_node(n)
    m.delete_nodes(gone)
    live = sorted(m.keys)
    for s in rng.sample(sorted(m.out), 400):
        if m.out[s]:
            t, d = sorted(m.out[s])[0]
            db.delete_edge(s, t, d)
            m.delete_edge(s, t, d)
    # Runs the replay built grow and gain edges at both ends.
    for _ in range(5000):
        s, t, d = rng.choice(live), rng.choice(ets), rng.choice(live)
        db.add_edge(s, t, d)
        m.add(s, t, d)
    for n in rng.sample(live, 500):
        if rng.random() < 0.5:
            db.delete_node_prop(n, val)
            m.props.pop(n, None)
        else:
            db.set_node_prop(n, val, PropValue.int(-n))
            m.props[n] = -n
    db.commit()


@pytest.mark.parametrize("checkpoint", [False, True], ids=["replayed-again", "checkpointed"])
def test_changes_after_replaying_a_bulk_load(tmp_path, checkpoint):
    path = str(tmp_path / "g.zentoq")
    m = Model()
    val, ets = load(path, m)
    db = Database(path, options())
    m.check(db, val)
    change(db, m, val, ets, 1)
    m.check(db, val)
    if checkpoint:
        db.checkpoint()
        m.check(db, val)
    db.close()
    # The second open replays the load and the changes (or reads the image), changes
    # again and checkpoints: the same graph throughout.
    db = Database(path, options())
    m.check(db, val)
    change(db, m, val, ets, 2)
    db.checkpoint()
    m.check(db, val)
    db.close()
    db = Database(path, options())
    m.check(db, val)
    db.close()
