"""Traversal and shortest paths: zentoq against igraph, networkx and SQLite.

A random directed graph (fixed seed; ZQ_TRAV_NODES nodes, ZQ_TRAV_EDGES distinct edges over
four edge types; 1M and 10M by default) is loaded into zentoq in bulk, committed,
checkpointed and reopened, so that the walks read the image. The same edge list goes to
a temporary binary file, from which a child process of Debian's Python 3.11 builds the
igraph and networkx graphs while this process loads zentoq and SQLite. The two processes
take turns: only one of them times at any moment.

Workloads (each with a time limit of ZQ_TRAV_LIMIT seconds per system; a workload cut
short reports its rate over the queries it finished):
  full BFS     from a few start nodes        edges traversed per second
  3-hop        from a thousand start nodes   edges traversed per second
  paths        random pairs, unit weights    queries per second

Edges traversed = the out-degrees of the nodes a breadth-first walk expands, computed by
the bench from the generated graph. Figures are medians over groups of queries. Every
system must reach the same number of nodes and find paths of the same length; a
disagreement voids the figure ("VOID").
"""

import array
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import _zentoq as zq

NODES = int(os.environ.get("ZQ_TRAV_NODES", 1_000_000))
EDGES = int(os.environ.get("ZQ_TRAV_EDGES", 10_000_000))
LIMIT = float(os.environ.get("ZQ_TRAV_LIMIT", 60))
ETYPES = 4
SEED = 20261212
FULL_STARTS, HOP_STARTS, PAIRS, GROUPS = 3, 1000, 20, 5
PEER_PYTHON = "/usr/bin/python3.11"
UNBOUNDED = 2**32 - 1

CHILD = r'''
import array, json, sys, time, statistics
import igraph, networkx
path, n = sys.argv[1], int(sys.argv[2])
flat = array.array("q")
with open(path, "rb") as f:
    flat.frombytes(f.read())
pairs = list(zip(flat[0::3], flat[1::3]))
g = igraph.Graph(n=n, edges=pairs, directed=True)
w = [1.0] * len(pairs)
G = networkx.DiGraph()
G.add_nodes_from(range(n))
G.add_edges_from(pairs)
del flat, pairs
print(json.dumps({"ready": True}), flush=True)

def timed(groups, one, limit):
    rates, counts, spent = [], [], 0.0
    for group in groups:
        t0 = time.perf_counter(); got = [one(q) for q in group]; dt = time.perf_counter() - t0
        spent += dt; rates.append((len(group), dt)); counts.extend(got)
        if spent > limit: break
    return {"groups": rates, "counts": counts}

def nx_path(q):
    try:
        return len(networkx.dijkstra_path(G, q[0], q[1], weight="weight")) - 1
    except networkx.NetworkXNoPath:
        return -1

def ig_path(q):
    p = g.get_shortest_paths(q[0], to=q[1], weights=w, mode="out", output="vpath")[0]
    return len(p) - 1 if p else (0 if q[0] == q[1] else -1)

work = {
    ("igraph", "bfs"): lambda q: len(g.bfs(q, mode="out")[0]) - 1,
    ("networkx", "bfs"): lambda q: len(networkx.single_source_shortest_path_length(G, q)) - 1,
    ("igraph", "hop3"): lambda q: len(g.neighborhood(q, order=3, mode="out")) - 1,
    ("networkx", "hop3"): lambda q: len(networkx.single_source_shortest_path_length(G, q, cutoff=3)) - 1,
    ("igraph", "path"): ig_path,
    ("networkx", "path"): nx_path,
}
for line in sys.stdin:
    cmd = json.loads(line)
    out = timed(cmd["groups"], work[(cmd["system"], cmd["workload"])], cmd["limit"])
    print(json.dumps(out), flush=True)
'''


def generate():
    """Distinct (src, dst) pairs: each node draws its out-degree, then distinct targets."""
    rng = random.Random(SEED)
    flat = array.array("q")
    outdeg = [0] * NODES
    left = EDGES
    for src in range(NODES):
        k = min(left, NODES, rng.randint(0, 2 * EDGES // NODES) if src < NODES - 1 else left)
        left -= k
        outdeg[src] = k
        for dst in rng.sample(range(NODES), k):
            flat.extend((src, dst, rng.randrange(ETYPES)))
    return flat, outdeg


def load_zentoq(path, flat):
    opts = zq.OpenOptions(wal_size=256 << 20, auto_checkpoint=False)
    db = zq.Database(path, opts)
    ids = []
    db.begin_bulk()
    for _ in range(NODES):
        ids.append(db.create_node())
    db.commit()
    chunk = 1_000_000
    for lo in range(0, len(flat), 3 * chunk):
        db.begin_bulk()
        part = flat[lo:lo + 3 * chunk]
        for i in range(0, len(part), 3):
            db.add_edge(ids[part[i]], part[i + 2], ids[part[i + 1]])
        db.commit()
        db.checkpoint()
    db.close()
    return zq.Database(path, opts), ids


def load_sqlite(path, flat):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE edges(src INTEGER, dst INTEGER, etype INTEGER, PRIMARY KEY(src, dst)) WITHOUT ROWID")
    con.executemany("INSERT INTO edges VALUES (?, ?, ?)", zip(flat[0::3], flat[1::3], flat[2::3]))
    con.commit()
    return con


SQL_BFS = ("WITH RECURSIVE r(n) AS (SELECT ? UNION SELECT e.dst FROM edges e JOIN r ON e.src = r.n) "
           "SELECT count(*) - 1 FROM r")
SQL_HOP3 = ("WITH RECURSIVE r(n, d) AS (SELECT ?, 0 UNION SELECT e.dst, r.d + 1 FROM edges e JOIN r ON e.src = r.n "
            "WHERE r.d < 3) SELECT count(DISTINCT n) - 1 FROM r")


def timed(groups, one, limit=LIMIT):
    rates, counts, spent = [], [], 0.0
    for group in groups:
        t0 = time.perf_counter()
        got = [one(q) for q in group]
        dt = time.perf_counter() - t0
        spent += dt
        rates.append((len(group), dt))
        counts.extend(got)
        if spent > limit:
            break
    return {"groups": rates, "counts": counts}


def split(items, n):
    size = max(1, len(items) // n)
    return [items[i:i + size] for i in range(0, len(items), size)]


def main():
    flat, outdeg = generate()
    tmp = tempfile.mkdtemp(prefix="zq_trav_")
    edge_file = os.path.join(tmp, "edges.bin")
    with open(edge_file, "wb") as f:
        flat.tofile(f)
    child = subprocess.Popen([PEER_PYTHON, "-c", CHILD, edge_file, str(NODES)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    t0 = time.perf_counter()
    db, ids = load_zentoq(os.path.join(tmp, "g.zentoq"), flat)
    t_zq = time.perf_counter() - t0
    t0 = time.perf_counter()
    con = load_sqlite(os.path.join(tmp, "g.sqlite"), flat)
    t_sql = time.perf_counter() - t0
    assert json.loads(child.stdout.readline())["ready"]
    print(f"graph: {NODES} nodes, {len(flat) // 3} edges; load zentoq {t_zq:.1f}s, sqlite {t_sql:.1f}s")
    back = {z: i for i, z in enumerate(ids)}
    del flat

    def peer(system, workload, groups):
        child.stdin.write(json.dumps({"system": system, "workload": workload, "groups": groups, "limit": LIMIT}) + "\n")
        child.stdin.flush()
        return json.loads(child.stdout.readline())

    rng = random.Random(SEED + 1)
    full = [rng.randrange(NODES) for _ in range(FULL_STARTS)]
    hops = [rng.randrange(NODES) for _ in range(HOP_STARTS)]
    pairs = [[rng.randrange(NODES), rng.randrange(NODES)] for _ in range(PAIRS)]

    # Edges traversed per query, from zentoq's walk: the start and every node above the
    # depth bound are expanded.
    def expanded_edges(start, max_depth):
        hits = db.traverse(ids[start], max_depth)
        return outdeg[start] + sum(outdeg[back[h.node_id]] for h in hits if h.depth < max_depth)

    workloads = [
        ("bfs", [[s] for s in full], UNBOUNDED, SQL_BFS),
        ("hop3", split(hops, GROUPS), 3, SQL_HOP3),
    ]
    print(f"{'workload':<10}{'system':<22}{'queries':>8}{'rate':>22}  check")
    for name, groups, depth, sql in workloads:
        weight = {q: expanded_edges(q, depth) for g in groups for q in g}
        runs = {
            "zentoq reachable": timed(groups, lambda q: len(db.reachable_nodes(ids[q], depth))),
            "zentoq traverse": timed(groups, lambda q: len(db.traverse(ids[q], depth))),
            "sqlite cte": timed(groups, lambda q: con.execute(sql, (q,)).fetchone()[0]),
            "igraph": peer("igraph", name, groups),
            "networkx": peer("networkx", name, groups),
        }
        report(name, runs, groups, lambda g: sum(weight[q] for q in g), "edges/s", base="igraph")

    pgroups = split(pairs, GROUPS)

    def zq_path(q):
        r = db.find_path_dijkstra(ids[q[0]], ids[q[1]])
        return len(r.edges) if r.found else -1

    runs = {
        "zentoq dijkstra": timed(pgroups, zq_path),
        "igraph": peer("igraph", "path", pgroups),
        "networkx": peer("networkx", "path", pgroups),
    }
    report("paths", runs, pgroups, len, "queries/s", base="igraph")
    child.stdin.close()
    child.wait(timeout=60)
    db.close()
    con.close()
    shutil.rmtree(tmp, ignore_errors=True)


def report(name, runs, groups, amount, unit, base):
    reference = runs["zentoq reachable" if "zentoq reachable" in runs else "zentoq dijkstra"]["counts"]
    rates = {}
    for system, run in runs.items():
        done = run["counts"]
        # Either side may have been cut short by the time limit: compare what both ran.
        common = min(len(done), len(reference))
        agree = common > 0 and done[:common] == reference[:common]
        per_group = [amount(g) / dt for g, (_, dt) in zip(groups, run["groups"]) if dt > 0]
        rate = statistics.median(per_group) if per_group else 0.0
        rates[system] = rate if agree else None
        shown = (f"{rate:,.0f} {unit}" if rate >= 100 else f"{rate:.3g} {unit}") if agree else "VOID"
        print(f"{name:<10}{system:<22}{len(done):>8}{shown:>22}  {'same' if agree else 'DIFFERENT'}")
    if rates.get(base):
        for system, rate in rates.items():
            if rate and system.startswith("zentoq"):
                extra = f", {rate / rates['sqlite cte']:.1f}x sqlite" if rates.get("sqlite cte") else ""
                print(f"{'':<10}{system} = {rate / rates[base]:.2f}x {base}{extra}")


if __name__ == "__main__":
    main()
