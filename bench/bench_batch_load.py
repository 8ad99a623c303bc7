"""Bulk load through the batch methods against Python's sqlite3 executemany.

Each measurement runs in a fresh child process, the two sides interleaved, so that one
side's memory never counts for the other:

  load      batch_create_nodes (keys + one integer property), then one bulk transaction of
            add_edges_batch calls of --chunk edges, commit; SQLite: BEGIN, executemany of
            the nodes and of the edges, COMMIT (journal_mode=WAL, indexes made first).
  memory    peak resident memory above the start of load + commit + checkpoint (SQLite:
            wal_checkpoint(TRUNCATE)).
  batches   in one bulk transaction, --batches calls of add_edges_batch of 10k edges each:
            the cost of the last batch against the mean of the first ten.

Both sides use sync full / synchronous=FULL and checkpoint only when asked. zentoq: default
options otherwise, except a WAL large enough to hold the load (a transaction must fit it);
SQLite: a cache of --sqlite-cache-mib (1 GiB, as bench_python.py; 0: SQLite's default).

    PYTHONPATH=build/python python3.13 bench/bench_batch_load.py --sizes 100000:500000,1000000:5000000
"""

import argparse
import itertools
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from bench_python import DataSet, peak_rss_during, sq_schema, zq_names

now = time.perf_counter
DEGREE = 10


def edge_rows(nodes, edges, types=(1, 2, 3, 4)):
    """bench_python.py's edges: (src, type, dst), groups of ten from one source; each side
    gets the rows with its own ids for the four types, built in the same one pass."""
    return DataSet(nodes, edges).edge_rows(types)


def zq_open(path, a):
    import _zentoq as zq

    nodes, edges = (200_000, 10_000 * a.batches) if a.child == "batches" else (a.nodes, a.edges)
    wal = ((nodes * 40 + edges * 24) * 3 // 2 // (1 << 20) + 8) << 20
    # As bench_python.py: checkpoints only when asked for.
    return zq.Database(path, zq.OpenOptions(sync_mode=zq.SyncMode.full(), wal_size=wal, auto_checkpoint=False,
                                            background_checkpoint=False))


def zq_ids(db):
    names = zq_names(db)
    return names["val"], names["etypes"]


def child_zq(a, path):
    import _zentoq as zq

    db = zq_open(path, a)
    val, et = zq_ids(db)
    pv = zq.PropValue.int
    (load, ckpt), peak = peak_rss_during(lambda: zq_work(a, db, val, et, pv))
    if len(db.get_out_edges(1)) != DEGREE or db.get_node_by_key("k7") != 7:
        raise SystemExit("wrong answer")
    db.close()
    return {"load": load, "ckpt": ckpt, "peak": peak}


def zq_work(a, db, val, et, pv):
    """Load, commit and checkpoint: (load seconds, checkpoint seconds)."""
    s = now()
    got = db.batch_create_nodes([(f"k{i}", [(val, pv(i))]) for i in range(1, a.nodes + 1)])
    if len(got) != a.nodes or got[-1] != a.nodes:
        raise SystemExit("unexpected ids")
    del got
    db.begin_bulk()
    rows = edge_rows(a.nodes, a.edges, et)
    # The chunks are taken from the generator by islice, as executemany takes its rows.
    while chunk := list(itertools.islice(rows, a.chunk)):
        db.add_edges_batch(chunk)
    db.commit()
    load = now() - s
    s = now()
    db.checkpoint()
    return load, now() - s


def sq_connect(path, a):
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("PRAGMA synchronous=FULL")
    if a.sqlite_cache_mib:
        c.execute(f"PRAGMA cache_size=-{a.sqlite_cache_mib * 1024}")
    c.execute("PRAGMA wal_autocheckpoint=0")
    return c


def child_sq(a, path):
    c = sq_connect(path, a)
    sq_schema(c)
    (load, ckpt), peak = peak_rss_during(lambda: sq_work(a, c))
    c.close()
    return {"load": load, "ckpt": ckpt, "peak": peak}


def sq_work(a, c):
    s = now()
    c.execute("BEGIN")
    c.executemany("INSERT INTO nodes(id, key, val) VALUES(?, ?, ?)", ((i, f"k{i}", i) for i in range(1, a.nodes + 1)))
    c.executemany("INSERT INTO edges(src, type, dst) VALUES(?, ?, ?)", edge_rows(a.nodes, a.edges))
    c.execute("COMMIT")
    load = now() - s
    s = now()
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return load, now() - s


def child_batches(a, path):
    db = zq_open(path, a)
    nodes = 200_000
    db.batch_create_nodes([(f"k{i}", []) for i in range(1, nodes + 1)])
    rows = list(edge_rows(nodes, 10_000 * a.batches))
    chunks = [rows[i:i + 10_000] for i in range(0, len(rows), 10_000)]
    times = []
    db.begin_bulk()
    for ch in chunks:
        s = now()
        db.add_edges_batch(ch)
        times.append(now() - s)
    s = now()
    db.commit()
    commit = now() - s
    db.close()
    return {"first10": statistics.mean(times[:10]), "last": times[-1], "max": max(times), "commit": commit}


def run_child(kind, a, nodes, edges, pythonpath=None):
    env = dict(os.environ, PYTHONPATH=pythonpath) if pythonpath else None
    with tempfile.TemporaryDirectory(dir=a.dir) as d:
        path = os.path.join(d, "f.zentoq" if kind != "sq" else "f.sqlite")
        args = [sys.executable, __file__, "--child", kind, "--nodes", str(nodes), "--edges", str(edges),
                "--chunk", str(a.chunk), "--batches", str(a.batches), "--path", path,
                "--sqlite-cache-mib", str(a.sqlite_cache_mib)]
        out = subprocess.run(args, capture_output=True, text=True, env=env)
        if out.returncode != 0:
            raise SystemExit(f"{kind} child failed: {out.stderr}")
        return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--child")
    p.add_argument("--path")
    p.add_argument("--nodes", type=int, default=0)
    p.add_argument("--edges", type=int, default=0)
    p.add_argument("--sizes", default="100000:500000,1000000:5000000")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--chunk", type=int, default=100_000)
    p.add_argument("--batches", type=int, default=150)
    p.add_argument("--sqlite-cache-mib", type=int, default=1024)
    p.add_argument("--only", default="load,batches")
    p.add_argument("--dir", default=os.environ.get("TMPDIR") or "/tmp")
    p.add_argument("--before", help="PYTHONPATH of another build, measured in the same rounds")
    a = p.parse_args()
    if a.child:
        fn = {"zq": child_zq, "sq": child_sq, "batches": child_batches}[a.child]
        print(json.dumps(fn(a, a.path)))
        return
    only = set(a.only.split(","))
    if "load" in only:
        for size in a.sizes.split(","):
            n, e = (int(x) for x in size.split(":"))
            sides = {"zentoq": [], "SQLite": []}
            if a.before:
                sides["before"] = []
            for _ in range(a.reps):
                if a.before:
                    sides["before"].append(run_child("zq", a, n, e, a.before))
                sides["zentoq"].append(run_child("zq", a, n, e))
                sides["SQLite"].append(run_child("sq", a, n, e))
            med = statistics.median
            for what, unit, scale in (("load", "s", 1), ("ckpt", "s", 1), ("peak", "MiB", 1 / (1 << 20))):
                cells = [f"{side} min {min(r[what] * scale for r in rs):8.3f} med {med(r[what] * scale for r in rs):8.3f}"
                         for side, rs in sides.items()]
                print(f"{n}/{e} {what:5s} {unit:3s} " + " | ".join(cells))
            sl = [r["load"] for r in sides["SQLite"]]
            sp = med(r["peak"] for r in sides["SQLite"])
            for side, rs in sides.items():
                if side == "SQLite":
                    continue
                zl = [r["load"] for r in rs]
                print(f"{n}/{e} {side}: load speed SQLite/zentoq min-based {min(sl) / min(zl):.2f}x, median "
                      f"{med(sl) / med(zl):.2f}x; peak memory zentoq/SQLite median "
                      f"{med(r['peak'] for r in rs) / max(1, sp):.2f}x")
            sys.stdout.flush()
    if "batches" in only:
        bs = [run_child("batches", a, 0, 0) for _ in range(a.reps)]
        for r in bs:
            print(f"batches: first ten mean {r['first10'] * 1e3:.2f} ms, #{a.batches} {r['last'] * 1e3:.2f} ms "
                  f"({r['last'] / r['first10']:.2f}x), max {r['max'] * 1e3:.2f} ms, commit {r['commit']:.3f} s")


if __name__ == "__main__":
    main()
