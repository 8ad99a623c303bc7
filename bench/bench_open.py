"""Opening one database file: a writable handle (which takes the file's writer lock) and a
read-only one (which reads the image into its own memory), against sqlite3 opening the same
graph and answering its first query.

One file per size: N keyed nodes in a ring of edges folded into the image, then 1000
single-node commits left in the WAL. Each figure is the median of --reps open + first read +
close cycles.

Options (command line, else environment, else default):
  --nodes N   ZENTOQ_BENCH_OPEN_NODES   100000
  --reps N    ZENTOQ_BENCH_OPEN_REPS    50
  --dir PATH  ZENTOQ_BENCH_DIR          $TMPDIR or /tmp, + "/zentoq-bench-open"
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import tempfile
import time

import _zentoq as zq


def option(args, name, env, default, kind=int):
    v = getattr(args, name)
    if v is None:
        v = os.environ.get(env, default)
    return kind(v)


def median_us(fn, reps):
    samples = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples) * 1e6


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes")
    p.add_argument("--reps")
    p.add_argument("--dir")
    a = p.parse_args()
    nodes = option(a, "nodes", "ZENTOQ_BENCH_OPEN_NODES", 100000)
    reps = option(a, "reps", "ZENTOQ_BENCH_OPEN_REPS", 50)
    base = option(a, "dir", "ZENTOQ_BENCH_DIR", tempfile.gettempdir(), str)
    d = os.path.join(base, "zentoq-bench-open")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)

    zpath = os.path.join(d, "g.zentoq")
    wal = 1 << 26  # holds the load in one transaction
    db = zq.Database(zpath, zq.OpenOptions(wal_size=wal))
    db.begin()
    ids = [db.create_node(f"k{i}") for i in range(nodes)]
    for x, y in zip(ids, ids[1:] + ids[:1]):
        db.add_edge(x, 1, y)
    db.commit()
    db.checkpoint()
    for i in range(1000):
        db.begin()
        db.create_node(f"w{i}")
        db.commit()
    db.close()

    spath = os.path.join(d, "g.sqlite")
    c = sqlite3.connect(spath)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE)")
    c.execute("CREATE TABLE edges(src INTEGER, type INTEGER, dst INTEGER)")
    c.execute("CREATE INDEX e_out ON edges(src, type, dst)")
    c.executemany("INSERT INTO nodes(id, key) VALUES (?, ?)", ((i, f"k{i}") for i in range(1, nodes + 1)))
    c.executemany("INSERT INTO edges VALUES (?, 1, ?)", ((i, i % nodes + 1) for i in range(1, nodes + 1)))
    c.commit()
    c.close()

    rw = zq.OpenOptions(wal_size=wal)
    ro = zq.OpenOptions(wal_size=wal, read_only=True)

    def zq_open(opts):
        def run():
            h = zq.Database(zpath, opts)
            h.get_node_by_key("k1")
            h.close()
        return run

    def sq_open():
        h = sqlite3.connect(spath)
        h.execute("SELECT id FROM nodes WHERE key = 'k1'").fetchone()
        h.close()

    rows = [
        ("open writable + first read", median_us(zq_open(rw), reps)),
        ("open read-only + first read", median_us(zq_open(ro), reps)),
    ]
    sq = median_us(sq_open, reps)
    print(f"open ({nodes} nodes in the image, 1000 commits in the WAL; median of {reps})")
    print(f"{'':32} {'zentoq':>12} {'sqlite3':>12} {'ratio':>8}")
    for name, us in rows:
        print(f"{name:32} {us:10.0f}us {sq:10.0f}us {sq / us:7.4f}x")
    shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
