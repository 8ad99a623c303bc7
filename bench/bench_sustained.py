"""Small transactions arriving steadily on a graph that has grown, the checkpoint of a bulk
load, and the peak memory of load + commit + checkpoint: zentoq with its default options
against Python's sqlite3 in WAL mode at the same sync level.

Every measured run is a child process of its own; the sides (zentoq, SQLite, and a --before
build) take turns in each round, so that other work on the machine slows them alike.

  commits     a graph of N keyed nodes (one integer property "val" each) and E edges
              (bench_python.py's edges) loaded in bulk first, then --commits transactions
              (or --seconds of them) of 10 keyed nodes, 50 edges from the new nodes to
              random nodes of the graph (5 distinct ends each, types e1..e4 in turn) and 20
              "val" sets on random nodes, one call per row: zentoq begin, create_node,
              add_edge, set_node_prop, commit; SQLite BEGIN, one execute per row, COMMIT.
              Per run: commits/s over the whole series, the slowest commit and the 99th
              percentile (begin to commit's return), and zentoq's checkpoints in the series.
  checkpoint  a load of N nodes and E edges left in the WAL, then one checkpoint: zentoq
              checkpoint() against PRAGMA wal_checkpoint(TRUNCATE).
  memory      the same runs: the child's peak resident memory (ru_maxrss, the interpreter
              included) and its growth over load + commit + checkpoint.

zentoq: default options (4 MiB WAL, automatic checkpoints) but the sync mode. The graph of
the commit runs is loaded once per size and build through a WAL sized for it, checkpointed,
and the WAL area then shrunk to the default 4 MiB (vacuum), so each run starts from a copy of
a default file that holds the graph (a load through the 4 MiB WAL itself is what
bench_import.py measures). The load of the checkpoint runs stays in a WAL sized for it, with
no automatic checkpoint, as the load must be in the WAL when checkpoint() starts.
SQLite: journal_mode=WAL, synchronous NORMAL or FULL, cache_size=-65536 (64 MiB), its default
automatic checkpoint in the commit runs and none during the loads (wal_autocheckpoint=0),
bench_batch_load.py's schema (indexes made before the load), executemany for the loads.

Printed per workload and size: min and median of the --reps runs for each side, the ratios
(zentoq/SQLite speed, above 1 zentoq is faster; memory zentoq/SQLite, below 1 zentoq uses
less) and, for the commits, how much commits/s falls from the smallest size to the largest.

Options:
  --sizes N[:E],...   100000:500000,1000000:5000000   (E defaults to 5N)
  --reps N            3
  --sync MODE         normal | full | both             (default normal)
  --commits N         2000 transactions per commit run
  --seconds S         0: no limit; else a commit run stops after S seconds
  --only LIST         commits,checkpoint               (the memory figures come with checkpoint)
  --dir PATH          $TMPDIR or /tmp                  (a temporary directory is made in it)
  --before PATH       PYTHONPATH of another build, measured in the same rounds

    PYTHONPATH=build-bench/python python3.13 bench/bench_sustained.py --sync both
"""

import argparse
import itertools
import json
import os
import random
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from bench_python import DataSet, peak_rss_during, sq_schema, sync_latency

now = time.perf_counter
MIB = 1 << 20
DEFAULT_WAL = 4 * MIB
SQLITE_CACHE_KIB = 64 * 1024
CHUNK = 100_000
NODES_PER_COMMIT, EDGES_PER_NODE, PROPS_PER_COMMIT = 10, 5, 20


def load_wal_size(nodes, edges):
    # The load's WAL records with room to spare (bench_batch_load.py's sizing).
    return ((nodes * 40 + edges * 24) * 3 // 2 // MIB + 8) * MIB


def zq_sync(zq, sync):
    return getattr(zq.SyncMode, sync)()


def zq_load(db, nodes, edges):
    """batch_create_nodes in chunks (a bulk transaction each), then one bulk transaction of
    add_edges_batch calls: the chunks keep the rows in Python as small as executemany's."""
    import _zentoq as zq

    val = db.get_or_create_propkey("val")
    et = [db.get_or_create_etype(f"e{t}") for t in range(1, 5)]
    pv = zq.PropValue.int
    for first in range(1, nodes + 1, CHUNK):
        got = db.batch_create_nodes([(f"k{i}", [(val, pv(i))]) for i in range(first, min(nodes, first + CHUNK - 1) + 1)])
        if got[0] != first:
            raise SystemExit("unexpected node ids")
    rows = DataSet(nodes, edges).edge_rows(et)
    db.begin_bulk()
    while chunk := list(itertools.islice(rows, CHUNK)):
        db.add_edges_batch(chunk)
    db.commit()


def sq_connect(path, sync, autocheckpoint):
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute(f"PRAGMA synchronous={sync.upper()}")
    c.execute(f"PRAGMA cache_size=-{SQLITE_CACHE_KIB}")
    if not autocheckpoint:
        c.execute("PRAGMA wal_autocheckpoint=0")
    return c


def sq_load(c, nodes, edges):
    sq_schema(c)
    c.execute("BEGIN")
    c.executemany("INSERT INTO nodes(id, key, val) VALUES(?, ?, ?)", ((i, f"k{i}", i) for i in range(1, nodes + 1)))
    c.executemany("INSERT INTO edges(src, type, dst) VALUES(?, ?, ?)", DataSet(nodes, edges).edge_rows())
    c.execute("COMMIT")


def sq_truncate(c):
    busy, _, _ = c.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
    if busy:
        raise SystemExit("SQLite checkpoint did not complete")


# ------------------------------------------------------------------------------------
# Children


def child_base_zq(a):
    """The graph in a file of the default WAL size, folded into the image."""
    import _zentoq as zq

    db = zq.Database(a.path, zq.OpenOptions(sync_mode=zq.SyncMode.normal(), auto_checkpoint=False,
                                            wal_size=load_wal_size(a.nodes, a.edges)))
    zq_load(db, a.nodes, a.edges)
    db.checkpoint()
    db.vacuum(min_wal_size=DEFAULT_WAL)
    db.close()
    # A file whose WAL is not the default size refuses this open ("WAL size mismatch").
    db = zq.Database(a.path, zq.OpenOptions(wal_size=DEFAULT_WAL))
    if (db.count_nodes(), db.count_edges()) != (a.nodes, a.edges):
        raise SystemExit("unexpected counts after the load")
    db.close()
    return {}


def child_base_sq(a):
    c = sq_connect(a.path, "normal", autocheckpoint=False)
    sq_load(c, a.nodes, a.edges)
    sq_truncate(c)
    c.close()
    return {}


def commit_plan(a):
    """The rows of every commit, drawn before the clock starts (the same for every side):
    per commit, five distinct ends for each new node and (node, value) for the sets."""
    rng = random.Random(a.seed)
    plan = []
    for _ in range(a.commits):
        ends = [rng.sample(range(1, a.nodes + 1), EDGES_PER_NODE) for _ in range(NODES_PER_COMMIT)]
        sets = [(rng.randint(1, a.nodes), rng.randint(0, 1 << 40)) for _ in range(PROPS_PER_COMMIT)]
        plan.append((ends, sets))
    return plan


def commit_figures(times, total):
    times = sorted(times)
    return {"commits": len(times), "rate": len(times) / total, "max": times[-1],
            "p99": times[min(len(times) - 1, int(len(times) * 0.99))]}


def commit_loop(a, plan, one):
    """Runs one(i, ends, sets) per planned commit; the commit times and the whole time."""
    times = []
    start = now()
    for i, (ends, sets) in enumerate(plan):
        s = now()
        one(i, ends, sets)
        times.append(now() - s)
        if a.seconds and now() - start >= a.seconds:
            break
    return times, now() - start


def child_commits_zq(a):
    import _zentoq as zq

    plan = commit_plan(a)
    db = zq.Database(a.path, zq.OpenOptions(sync_mode=zq_sync(zq, a.sync)))
    val = db.get_propkey_id("val")
    et = [db.get_etype_id(f"e{t}") for t in range(1, 5)]
    pv = zq.PropValue.int
    begin, commit, create, add, put = db.begin, db.commit, db.create_node, db.add_edge, db.set_node_prop
    gen = db.stats().snapshot_gen

    def one(i, ends, sets):
        begin()
        base = a.nodes + i * NODES_PER_COMMIT
        for j, dsts in enumerate(ends):
            node = create(f"k{base + j + 1}")
            for t, dst in enumerate(dsts):
                add(node, et[t % 4], dst)
        for node, v in sets:
            put(node, val, pv(v))
        commit()

    times, total = commit_loop(a, plan, one)
    checkpoints = db.stats().snapshot_gen - gen
    last = db.get_node_by_key(f"k{a.nodes + len(times) * NODES_PER_COMMIT}")
    if db.count_nodes() != a.nodes + len(times) * NODES_PER_COMMIT or last is None or \
            len(db.get_out_edges(last)) != EDGES_PER_NODE:
        raise SystemExit("wrong answer after the commits")
    db.close()
    return dict(commit_figures(times, total), checkpoints=checkpoints)


def child_commits_sq(a):
    plan = commit_plan(a)
    c = sq_connect(a.path, a.sync, autocheckpoint=True)
    ex = c.execute

    def one(i, ends, sets):
        ex("BEGIN")
        base = a.nodes + i * NODES_PER_COMMIT
        for j, dsts in enumerate(ends):
            node = ex("INSERT INTO nodes(key) VALUES(?)", (f"k{base + j + 1}",)).lastrowid
            for t, dst in enumerate(dsts):
                ex("INSERT INTO edges(src, type, dst) VALUES(?, ?, ?)", (node, t % 4 + 1, dst))
        for node, v in sets:
            ex("UPDATE nodes SET val = ? WHERE id = ?", (v, node))
        ex("COMMIT")

    times, total = commit_loop(a, plan, one)
    (count,), = ex("SELECT count(*) FROM nodes").fetchall()
    if count != a.nodes + len(times) * NODES_PER_COMMIT:
        raise SystemExit("wrong answer after the commits")
    c.close()
    return commit_figures(times, total)


def child_load_zq(a):
    import _zentoq as zq

    db = zq.Database(a.path, zq.OpenOptions(sync_mode=zq_sync(zq, a.sync), auto_checkpoint=False,
                                            wal_size=load_wal_size(a.nodes, a.edges)))

    def work():
        zq_load(db, a.nodes, a.edges)
        s = now()
        db.checkpoint()
        return now() - s

    ckpt, added = peak_rss_during(work)
    if db.get_node_by_key("k7") != 7 or db.count_edges() != a.edges:
        raise SystemExit("wrong answer after the load")
    db.close()
    return {"ckpt": ckpt, "added": added, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


def child_load_sq(a):
    c = sq_connect(a.path, a.sync, autocheckpoint=False)

    def work():
        sq_load(c, a.nodes, a.edges)
        s = now()
        sq_truncate(c)
        return now() - s

    ckpt, added = peak_rss_during(work)
    c.close()
    return {"ckpt": ckpt, "added": added, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


CHILDREN = {"base-zq": child_base_zq, "base-sq": child_base_sq, "commits-zq": child_commits_zq,
            "commits-sq": child_commits_sq, "load-zq": child_load_zq, "load-sq": child_load_sq}


# ------------------------------------------------------------------------------------
# The parent


def run_child(kind, a, path, nodes, edges, sync, pythonpath=None):
    env = dict(os.environ, PYTHONPATH=pythonpath) if pythonpath else None
    flags = ["-X", "dev"] if sys.flags.dev_mode else []
    args = [sys.executable, *flags, __file__, "--child", kind, "--path", path, "--nodes", str(nodes), "--edges",
            str(edges), "--sync", sync, "--commits", str(a.commits), "--seconds", str(a.seconds), "--seed",
            str(a.seed)]
    out = subprocess.run(args, capture_output=True, text=True, env=env)
    sys.stderr.write(out.stderr)
    if out.returncode != 0:
        raise SystemExit(f"{kind} child failed (status {out.returncode})")
    return json.loads(out.stdout.strip().splitlines()[-1])


def zq_sides(a):
    """(name, PYTHONPATH) of each zentoq build: None is this process's own."""
    return ([("before", a.before)] if a.before else []) + [("zentoq", None)]


SUFFIX = {"zq": "zentoq", "sq": "sqlite"}


def kind(side):
    return "sq" if side == "SQLite" else "zq"


def cells(runs, key, scale=1.0, fmt="{:9.3f}"):
    return " | ".join(f"{side} min {fmt.format(min(r[key] for r in rs) * scale)} "
                      f"med {fmt.format(statistics.median(r[key] for r in rs) * scale)}" for side, rs in runs.items())


def ratio(zq_runs, sq_runs, key, pick, faster_higher):
    z, s = pick(r[key] for r in zq_runs), pick(r[key] for r in sq_runs)
    return z / s if faster_higher else s / z


def print_table(label, runs, rows, summary):
    """One line per (name, key, scale, format) with min and median of each side, then
    summary(runs of a zentoq build, SQLite's runs) for each zentoq build."""
    for name, key, scale, fmt in rows:
        print(f"{label} {name:16s} {cells(runs, key, scale, fmt)}")
    for side, rs in runs.items():
        if side != "SQLite":
            print(f"{label} {side}/SQLite {summary(rs, runs['SQLite'])}")


def commits_summary(rs, sq):
    med = statistics.median
    return (f"commits/s: min-based {ratio(rs, sq, 'rate', min, True):.2f}x, median "
            f"{ratio(rs, sq, 'rate', med, True):.2f}x; slowest commit median {med(r['max'] for r in rs) * 1e3:.1f} "
            f"vs {med(r['max'] for r in sq) * 1e3:.1f} ms; checkpoints per run "
            f"{', '.join(str(r['checkpoints']) for r in rs)}; commits per run {rs[0]['commits']}")


def loads_summary(rs, sq):
    med = statistics.median
    # Below a MiB SQLite's growth is within the sampling's grain: no ratio.
    growth = f"{ratio(rs, sq, 'added', med, True):.2f}x" if med(r["added"] for r in sq) >= MIB else "n/a"
    return (f"checkpoint speed: min-based {ratio(rs, sq, 'ckpt', min, False):.2f}x, median "
            f"{ratio(rs, sq, 'ckpt', med, False):.2f}x; peak memory median "
            f"{ratio(rs, sq, 'peak', med, True):.2f}x (growth {growth})")


COMMIT_ROWS = [("commits/s", "rate", 1, "{:8.1f}"), ("slowest ms", "max", 1e3, "{:8.1f}"),
               ("p99 ms", "p99", 1e3, "{:8.1f}")]
LOAD_ROWS = [("checkpoint s", "ckpt", 1, "{:9.3f}"), ("peak MiB", "peak", 1 / MIB, "{:7.0f}"),
             ("added MiB", "added", 1 / MIB, "{:7.0f}")]


def machine(dirname):
    # The sync latency bounds both sides' commits and checkpoints; on a shared machine it
    # varies by an order of magnitude, so it is sampled before each size.
    print(f"machine: fdatasync of a 4 KiB write median {sync_latency(dirname, os.fdatasync, 100) * 1e3:.2f} ms, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")


def main():
    p = argparse.ArgumentParser(description="Sustained small commits, the checkpoint of a load and peak "
                                "memory: zentoq (default options) against sqlite3 in WAL mode.")
    p.add_argument("--child", choices=sorted(CHILDREN))
    p.add_argument("--path")
    p.add_argument("--nodes", type=int, default=0)
    p.add_argument("--edges", type=int, default=0)
    p.add_argument("--seed", type=int, default=50)
    p.add_argument("--sizes", default="100000:500000,1000000:5000000")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--sync", default="normal", choices=["normal", "full", "both"])
    p.add_argument("--commits", type=int, default=2000)
    p.add_argument("--seconds", type=float, default=0.0)
    p.add_argument("--only", default="commits,checkpoint")
    p.add_argument("--dir", default=os.environ.get("TMPDIR") or "/tmp")
    p.add_argument("--before", help="PYTHONPATH of another build, measured in the same rounds")
    a = p.parse_args()
    if a.child:
        print(json.dumps(CHILDREN[a.child](a)))
        return
    only = set(a.only.split(","))
    syncs = ["normal", "full"] if a.sync == "both" else [a.sync]
    sizes = []
    for size in a.sizes.split(","):
        n, _, e = size.partition(":")
        sizes.append((int(n), int(e) if e else 5 * int(n)))
    sides = zq_sides(a)
    print(f"bench_sustained: sizes {a.sizes}, {a.reps} runs, sync {', '.join(syncs)}, {a.commits} commits per run"
          + (f" or {a.seconds} s" if a.seconds else "") + (f"; before = {a.before}" if a.before else ""))
    rates = {sync: {} for sync in syncs}
    everyone = sides + [("SQLite", None)]
    with tempfile.TemporaryDirectory(prefix="zentoq-sustained-", dir=a.dir) as top:
        def rounds(what, n, e, sync, bases=None):
            """--reps rounds of one run per side, each in a directory of its own (the files
            and SQLite's -wal and -shm go with it), from a copy of the side's base file."""
            runs = {side: [] for side, _ in everyone}
            for _ in range(a.reps):
                for side, pp in everyone:
                    d = tempfile.mkdtemp(dir=top)
                    path = os.path.join(d, f"f.{SUFFIX[kind(side)]}")
                    if bases:
                        shutil.copyfile(bases[side], path)
                    runs[side].append(run_child(f"{what}-{kind(side)}", a, path, n, e, sync, pp))
                    shutil.rmtree(d)
            return runs

        for n, e in sizes:
            machine(top)
            if "commits" in only:
                bases = {}
                for side, pp in everyone:
                    bases[side] = os.path.join(top, f"base-{side}.{SUFFIX[kind(side)]}")
                    run_child(f"base-{kind(side)}", a, bases[side], n, e, "normal", pp)
                for sync in syncs:
                    rates[sync][n] = rounds("commits", n, e, sync, bases)
                    print_table(f"commits {n}/{e} sync {sync:6s}", rates[sync][n], COMMIT_ROWS, commits_summary)
                    sys.stdout.flush()
                for path in bases.values():
                    os.unlink(path)
            if "checkpoint" in only:
                for sync in syncs:
                    print_table(f"load {n}/{e} sync {sync:6s}", rounds("load", n, e, sync), LOAD_ROWS, loads_summary)
                    sys.stdout.flush()
    med = statistics.median
    for sync, by_size in rates.items():
        if len(by_size) < 2:
            continue
        lo, hi = min(by_size), max(by_size)
        falls = [f"{side} {min(r['rate'] for r in by_size[lo][side]) / min(r['rate'] for r in by_size[hi][side]):.2f}x"
                 f" (min) {med(r['rate'] for r in by_size[lo][side]) / med(r['rate'] for r in by_size[hi][side]):.2f}x"
                 " (median)" for side in by_size[lo]]
        print(f"commits/s falls from {lo} to {hi} nodes, sync {sync}: " + ", ".join(falls))


if __name__ == "__main__":
    main()
