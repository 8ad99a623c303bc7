"""Per-call cost of the metrics functions from Python, and collect_metrics against SQLite.

  1. collect_metrics, health_check and the three replication documents (Prometheus text,
     OTLP JSON, OTLP protobuf), in microseconds per call, on databases whose committed
     delta holds 0, 100k and 1M nodes with 0 and 5 edges per node (no image), and on a
     checkpointed image of the largest graph. The cost may grow with the node entries of
     the delta maps, never with the edges per node or with the image.
  2. Peer: on the checkpointed graph of N nodes and 5N edges, collect_metrics against what
     a SQLite user runs for the same counts, SELECT count(*) over nodes and over edges, in
     Python's sqlite3 in the same run (nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE),
     edges(src, type, dst) indexed on (src, type, dst)). Target: at least 100x faster.

Options (command line, else environment, else default):
  --sizes LIST   ZENTOQ_BENCH_METRICS_SIZES   0,100000,1000000   (delta nodes)
  --dir PATH     ZENTOQ_BENCH_DIR             $TMPDIR or /tmp, + "/zentoq-bench-metrics"
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import sys
import time

import _zentoq as zq

EDGES_PER_NODE = 5
BATCH = 100_000
now = time.perf_counter

FUNCTIONS = [
    ("collect_metrics", zq.collect_metrics),
    ("health_check", zq.health_check),
    ("prometheus", zq.collect_replication_metrics_prometheus),
    ("otel_json", zq.collect_replication_metrics_otel_json),
    ("otel_protobuf", zq.collect_replication_metrics_otel_protobuf),
]


def parse_options():
    tmp = os.environ.get("TMPDIR") or "/tmp"
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sizes", default=os.environ.get("ZENTOQ_BENCH_METRICS_SIZES", "0,100000,1000000"))
    p.add_argument("--dir", default=os.environ.get("ZENTOQ_BENCH_DIR", os.path.join(tmp, "zentoq-bench-metrics")))
    o = p.parse_args()
    o.sizes = [int(s) for s in o.sizes.split(",") if s]
    return o


def per_call_us(fn, db, budget=0.3):
    """Median of five rounds, each as many calls as fit the budget (at least one)."""
    start = now()
    fn(db)
    once = max(now() - start, 1e-7)
    calls = max(1, min(20_000, int(budget / 5 / once)))
    rounds = []
    for _ in range(5):
        start = now()
        for _ in range(calls):
            fn(db)
        rounds.append((now() - start) / calls * 1e6)
    return statistics.median(rounds)


def load(db, nodes, edges_per_node):
    """`nodes` keyed nodes, then edges_per_node edges from each, in batches; all committed."""
    if nodes == 0:
        return
    etype = db.get_or_create_etype("e")
    ids = []
    for lo in range(0, nodes, BATCH):
        db.begin()
        ids += db.create_nodes_batch([f"k{i}" for i in range(lo, min(nodes, lo + BATCH))])
        db.commit()
    if edges_per_node:
        n = len(ids)
        edges = [(ids[i], etype, ids[(i + j + 1) % n]) for i in range(n) for j in range(edges_per_node)]
        for lo in range(0, len(edges), BATCH * EDGES_PER_NODE):
            db.begin()
            db.add_edges_batch(edges[lo:lo + BATCH * EDGES_PER_NODE])
            db.commit()


def open_db(path, wal_bytes):
    return zq.Database(path, zq.OpenOptions(auto_checkpoint=False, sync_mode=zq.SyncMode.normal(), wal_size=wal_bytes))


def wal_for(nodes, edges_per_node):
    need = nodes * 64 + nodes * edges_per_node * 24 + (16 << 20)
    return 1 << max(24, (need - 1).bit_length())


def sqlite_counts(path, nodes):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE)")
    con.execute("CREATE TABLE edges(src INTEGER, type INTEGER, dst INTEGER)")
    con.executemany("INSERT INTO nodes VALUES (?, ?)", ((i, f"k{i}") for i in range(nodes)))
    con.executemany("INSERT INTO edges VALUES (?, 1, ?)",
                    ((i, (i + j + 1) % nodes) for i in range(nodes) for j in range(EDGES_PER_NODE)))
    con.execute("CREATE INDEX edges_out ON edges(src, type, dst)")
    con.commit()

    def counts(_):
        return (con.execute("SELECT count(*) FROM nodes").fetchone()[0],
                con.execute("SELECT count(*) FROM edges").fetchone()[0])

    return con, counts


def main():
    o = parse_options()
    shutil.rmtree(o.dir, ignore_errors=True)
    os.makedirs(o.dir)
    print(f"metrics per call from Python (us), Python {sys.version.split()[0]}")
    header = f"{'delta nodes':>11} {'edges/node':>10} " + " ".join(f"{n:>15}" for n, _ in FUNCTIONS)
    print(header)
    largest = None
    try:
        for nodes in o.sizes:
            for epn in (0, EDGES_PER_NODE):
                path = os.path.join(o.dir, f"d{nodes}_{epn}.zentoq")
                db = open_db(path, wal_for(nodes, epn))
                load(db, nodes, epn)
                costs = [per_call_us(fn, db) for _, fn in FUNCTIONS]
                print(f"{nodes:>11} {epn:>10} " + " ".join(f"{c:>15.1f}" for c in costs), flush=True)
                if epn and nodes == max(o.sizes):
                    largest = (db, path, nodes)
                else:
                    db.close()
                    os.remove(path)
        if largest is None or largest[2] == 0:
            return
        db, path, nodes = largest
        db.checkpoint()
        costs = [per_call_us(fn, db) for _, fn in FUNCTIONS]
        print(f"{'image ' + str(nodes):>11} {EDGES_PER_NODE:>10} " + " ".join(f"{c:>15.1f}" for c in costs))

        con, counts = sqlite_counts(os.path.join(o.dir, "peer.sqlite"), nodes)
        assert counts(None) == (nodes, nodes * EDGES_PER_NODE)
        m = zq.collect_metrics(db)
        assert (m.data.node_count, m.data.edge_count) == (nodes, nodes * EDGES_PER_NODE)
        ours = per_call_us(zq.collect_metrics, db)
        theirs = per_call_us(counts, None, budget=2.0)
        print(f"\npeer, checkpointed graph of {nodes} nodes and {nodes * EDGES_PER_NODE} edges:")
        print(f"  collect_metrics                       {ours:12.1f} us")
        print(f"  sqlite3 count(*) nodes + count(*) edges {theirs:10.1f} us")
        print(f"  ratio                                 {theirs / ours:12.0f}x  (target >= 100x)")
        con.close()
        db.close()
    finally:
        shutil.rmtree(o.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
