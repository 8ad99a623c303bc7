"""Opening one database file: a writable handle (which takes the file's writer lock) and a
read-only one (which reads the image into its own memory), against sqlite3 opening the same
graph and answering its first query.

One file per size: N keyed nodes in a ring of edges folded into the image, then 1000
single-node commits left in the WAL. Each figure is the median of --reps open + first read +
close cycles.

With --wal-load the whole load stays in the WAL instead and every open runs in a fresh
process: --wal-nodes keyed nodes with one integer property (batch_create_nodes) and
--wal-edges edges (add_edges_batch in one bulk transaction, ten per source node), sync full,
no checkpoint; SQLite (journal_mode=WAL, synchronous=FULL, the same rows and indexes) keeps
its WAL at close, and its -shm is removed before each open so that the WAL index is rebuilt
from the WAL as a fresh start after a crash would. A child process times the module import,
the open and the first key lookup, and reports its peak resident memory; the two sides (and
a --before build) alternate, --reps rounds, min and median.

Options (command line, else environment, else default):
  --nodes N   ZENTOQ_BENCH_OPEN_NODES   100000
  --reps N    ZENTOQ_BENCH_OPEN_REPS    50 (3 with --wal-load)
  --dir PATH  ZENTOQ_BENCH_DIR          $TMPDIR or /tmp, + "/zentoq-bench-open"
  --wal-load                            the fresh-process open of a WAL holding the load
  --wal-nodes N, --wal-edges N          100000, 500000
  --before PATH                         PYTHONPATH of another build, measured in the same rounds
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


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


MASK64 = (1 << 64) - 1
DEGREE = 10


def wal_edge_rows(nodes, edges):
    """(src, type 1..4, dst): groups of ten edges from one source to scattered ends."""
    stride = nodes // DEGREE + 1
    for g in range((edges + DEGREE - 1) // DEGREE):
        s = 1 + g % nodes
        h = (s * 0x9E3779B97F4A7C15) & MASK64
        h ^= h >> 29
        for j in range(min(DEGREE, edges - g * DEGREE)):
            yield s, 1 + j % 4, 1 + ((h + j * stride) & MASK64) % nodes


def wal_size_for(nodes, edges):
    return ((nodes * 96 + edges * 48) * 3 // 2 // (1 << 20) + 8) << 20


def write_wal_load(zpath, spath, nodes, edges):
    import _zentoq as zq

    db = zq.Database(zpath, zq.OpenOptions(wal_size=wal_size_for(nodes, edges), sync_mode=zq.SyncMode.full(),
                                           auto_checkpoint=False, background_checkpoint=False))
    db.begin()
    db.set_node_prop_by_name(0, "val", zq.PropValue.int(0))
    for t in range(1, 5):
        db.add_edge_by_name(0, f"e{t}", 0)
    db.rollback()
    val = db.get_propkey_id("val")
    et = [db.get_etype_id(f"e{t}") for t in range(1, 5)]
    pv = zq.PropValue.int
    db.batch_create_nodes([(f"k{i}", [(val, pv(i))]) for i in range(1, nodes + 1)])
    db.begin_bulk()
    rows = [(s, et[t - 1], d) for s, t, d in wal_edge_rows(nodes, edges)]
    for i in range(0, len(rows), 100_000):
        db.add_edges_batch(rows[i:i + 100_000])
    db.commit()
    db.close()

    c = sqlite3.connect(spath, isolation_level=None)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("PRAGMA synchronous=FULL")
    c.execute("PRAGMA wal_autocheckpoint=0")
    c.setconfig(sqlite3.SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, True)
    c.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE, val INTEGER)")
    c.execute("CREATE TABLE edges(src INTEGER, type INTEGER, dst INTEGER)")
    c.execute("CREATE INDEX edges_out ON edges(src, type, dst)")
    c.execute("CREATE INDEX edges_in ON edges(dst, type, src)")
    c.execute("BEGIN")
    c.executemany("INSERT INTO nodes(id, key, val) VALUES(?, ?, ?)", ((i, f"k{i}", i) for i in range(1, nodes + 1)))
    c.executemany("INSERT INTO edges(src, type, dst) VALUES(?, ?, ?)", wal_edge_rows(nodes, edges))
    c.execute("COMMIT")
    c.close()


def child_open(kind, path, nodes, edges):
    """Times import, open and the first key lookup in this fresh process."""
    t0 = time.perf_counter()
    if kind == "zq":
        import _zentoq as zq

        t1 = time.perf_counter()
        db = zq.Database(path, zq.OpenOptions(wal_size=wal_size_for(nodes, edges)))
        t2 = time.perf_counter()
        got = db.get_node_by_key("k7")
    else:
        t1 = time.perf_counter()
        c = sqlite3.connect(path, isolation_level=None)
        c.setconfig(sqlite3.SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, True)
        t2 = time.perf_counter()
        row = c.execute("SELECT id FROM nodes WHERE key = 'k7'").fetchone()
        got = row[0] if row else None
    t3 = time.perf_counter()
    if got != 7:
        raise SystemExit(f"wrong answer: {got}")
    # VmHWM, not ru_maxrss: the latter keeps the forking parent's peak across exec.
    with open("/proc/self/status") as f:
        peak = next((int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:")), 0)
    print(json.dumps({"import": t1 - t0, "open": t2 - t1, "lookup": t3 - t2, "total": t3 - t0, "peak": peak}))
    # Leave without closing: the figures are those of the open alone.
    sys.stdout.flush()
    os._exit(0)


def run_open_child(kind, path, nodes, edges, pythonpath=None):
    if kind == "sq":
        try:
            os.unlink(path + "-shm")
        except FileNotFoundError:
            pass
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--path", path, "--wal-nodes", str(nodes),
                          "--wal-edges", str(edges)], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"{kind} child failed: {out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def wal_reopen(a, base):
    nodes, edges = int(a.wal_nodes), int(a.wal_edges)
    reps = int(a.reps) if a.reps is not None else 3
    d = os.path.join(base, "zentoq-bench-open-wal")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    zpath, spath = os.path.join(d, "w.zentoq"), os.path.join(d, "w.sqlite")
    write_wal_load(zpath, spath, nodes, edges)
    sides = {"zentoq": []}
    if a.before:
        sides["before"] = []
    sides["SQLite"] = []
    for _ in range(reps):
        for side in sides:
            if side == "SQLite":
                sides[side].append(run_open_child("sq", spath, nodes, edges))
            else:
                pp = a.before if side == "before" else None
                sides[side].append(run_open_child("zq", zpath, nodes, edges, pp))
    print(f"fresh-process open of a WAL holding {nodes} nodes + {edges} edges; min / median of {reps} (ms, MiB)")
    print(f"{'':8} {'import':>13} {'open':>15} {'lookup':>13} {'total':>15} {'peak RSS':>13}")
    for side, rs in sides.items():
        cells = []
        for what in ("import", "open", "lookup", "total"):
            v = [r[what] * 1e3 for r in rs]
            cells.append(f"{min(v):6.1f}/{statistics.median(v):6.1f}")
        pk = [r["peak"] / (1 << 20) for r in rs]
        cells.append(f"{min(pk):6.1f}/{statistics.median(pk):6.1f}")
        print(f"{side:8} " + " ".join(f"{c:>13}" for c in cells))
    sq_open = statistics.median(r["open"] + r["lookup"] for r in sides["SQLite"])
    sq_min = min(r["open"] + r["lookup"] for r in sides["SQLite"])
    for side, rs in sides.items():
        if side != "SQLite":
            zq_open = [r["open"] + r["lookup"] for r in rs]
            print(f"{side}: open + lookup ratio (SQLite / zentoq) min {sq_min / min(zq_open):.3f}x "
                  f"median {sq_open / statistics.median(zq_open):.3f}x")
    shutil.rmtree(d, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes")
    p.add_argument("--reps")
    p.add_argument("--dir")
    p.add_argument("--wal-load", action="store_true")
    p.add_argument("--wal-nodes", default=100000)
    p.add_argument("--wal-edges", default=500000)
    p.add_argument("--before")
    p.add_argument("--child")
    p.add_argument("--path")
    a = p.parse_args()
    if a.child:
        child_open(a.child, a.path, int(a.wal_nodes), int(a.wal_edges))
        return
    if a.wal_load:
        wal_reopen(a, option(a, "dir", "ZENTOQ_BENCH_DIR", tempfile.gettempdir(), str))
        return
    import _zentoq as zq

    nodes = option(a, "nodes", "ZENTOQ_BENCH_OPEN_NODES", 100000)
    reps = option(a, "reps", "ZENTOQ_BENCH_OPEN_REPS", 50)
    base = option(a, "dir", "ZENTOQ_BENCH_DIR", tempfile.gettempdir(), str)
    d = os.path.join(base, "zentoq-bench-open")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)

    zpath = os.path.join(d, "g.zentoq")
    wal = max(1 << 26, wal_size_for(nodes, nodes))  # holds the load in one transaction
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
