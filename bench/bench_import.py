"""import_from_json against json.load + sqlite3 executemany of the same document.

One export document per size is made first (batch_create_nodes with a key and one integer
property per node, bench_python.py's edges, export_to_json). Then, in fresh child
processes, the two sides interleaved:

  zentoq   Database(path) with the default options (only the sync mode set), then
           import_from_json(document): parse, write and fold into the image.
  SQLite   json.load(document), then BEGIN, executemany of the nodes (id, key, val) and of
           the edges (src, type, dst), COMMIT; journal_mode=WAL, the same sync level,
           the schema and cache of bench_batch_load.py (indexes made first).

Printed per size: min and median seconds of each side, SQLite/zentoq speed (min-based and
median-based; above 1 zentoq is faster), each side's median peak resident memory, and
between the smallest and the largest size the growth of each side's median.

    PYTHONPATH=build/python python3.13 bench/bench_import.py --sizes 100000:500000,300000:1500000
"""

import argparse
import json
import os
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from bench_python import DataSet, sq_schema

now = time.perf_counter


def make_document(path, nodes, edges):
    import _zentoq as zq

    with tempfile.TemporaryDirectory(dir=os.path.dirname(path)) as d:
        db = zq.Database(os.path.join(d, "src.zentoq"),
                         zq.OpenOptions(wal_size=((nodes * 40 + edges * 24) * 3 // 2 // (1 << 20) + 8) << 20,
                                        auto_checkpoint=False))
        val = db.get_or_create_propkey("val")
        etypes = [db.get_or_create_etype(f"e{t}") for t in range(1, 5)]
        db.batch_create_nodes([(f"k{i}", [(val, zq.PropValue.int(i))]) for i in range(1, nodes + 1)])
        db.begin_bulk()
        rows = list(DataSet(nodes, edges).edge_rows(etypes))
        for i in range(0, len(rows), 100_000):
            db.add_edges_batch(rows[i:i + 100_000])
        db.commit()
        db.checkpoint()
        r = db.export_to_json(path)
        db.close()
        return r.node_count, r.edge_count


def child_zq(a):
    import _zentoq as zq

    db = zq.Database(a.path, zq.OpenOptions(sync_mode=getattr(zq.SyncMode, a.sync)()))
    s = now()
    r = db.import_from_json(a.doc)
    t = now() - s
    if (r.node_count, r.edge_count, r.skipped) != (a.nodes, a.edges, 0):
        raise SystemExit(f"unexpected counts {r.node_count} {r.edge_count} {r.skipped}")
    if len(db.get_out_edges(db.get_node_by_key("k1"))) == 0:
        raise SystemExit("wrong answer")
    db.close()
    return {"time": t, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


def child_sq(a):
    c = sqlite3.connect(a.path, isolation_level=None)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute(f"PRAGMA synchronous={a.sync.upper()}")
    c.execute(f"PRAGMA cache_size=-{a.sqlite_cache_mib * 1024}")
    c.execute("PRAGMA wal_autocheckpoint=0")
    sq_schema(c)
    s = now()
    with open(a.doc) as f:
        doc = json.load(f)
    c.execute("BEGIN")
    c.executemany("INSERT INTO nodes(id, key, val) VALUES(?, ?, ?)",
                  ((n["id"], n["key"], n["props"]["val"]["value"]) for n in doc["nodes"]))
    c.executemany("INSERT INTO edges(src, type, dst) VALUES(?, ?, ?)",
                  ((e["src"], e["etype"], e["dst"]) for e in doc["edges"]))
    c.execute("COMMIT")
    t = now() - s
    c.close()
    return {"time": t, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


def run_child(kind, a, doc, nodes, edges):
    with tempfile.TemporaryDirectory(dir=a.dir) as d:
        path = os.path.join(d, "f.zentoq" if kind == "zq" else "f.sqlite")
        args = [sys.executable, __file__, "--child", kind, "--path", path, "--doc", doc, "--nodes", str(nodes),
                "--edges", str(edges), "--sync", a.sync, "--sqlite-cache-mib", str(a.sqlite_cache_mib)]
        out = subprocess.run(args, capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(f"{kind} child failed: {out.stderr}")
        return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--child")
    p.add_argument("--path")
    p.add_argument("--doc")
    p.add_argument("--nodes", type=int, default=0)
    p.add_argument("--edges", type=int, default=0)
    p.add_argument("--sizes", default="100000:500000,300000:1500000")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--sync", default="full", choices=["full", "normal"])
    p.add_argument("--sqlite-cache-mib", type=int, default=1024)
    p.add_argument("--dir", default=os.environ.get("TMPDIR") or "/tmp")
    a = p.parse_args()
    if a.child:
        print(json.dumps({"zq": child_zq, "sq": child_sq}[a.child](a)))
        return
    med = statistics.median
    medians = {}
    with tempfile.TemporaryDirectory(dir=a.dir) as docs:
        for size in a.sizes.split(","):
            n, e = (int(x) for x in size.split(":"))
            doc = os.path.join(docs, f"doc-{n}.json")
            n_doc, e_doc = make_document(doc, n, e)
            runs = {"zentoq": [], "json.load+SQLite": []}
            for _ in range(a.reps):
                runs["zentoq"].append(run_child("zq", a, doc, n_doc, e_doc))
                runs["json.load+SQLite"].append(run_child("sq", a, doc, n_doc, e_doc))
            os.unlink(doc)
            times = {side: [r["time"] for r in rs] for side, rs in runs.items()}
            cells = " | ".join(f"{side} min {min(ts):8.3f} med {med(ts):8.3f}" for side, ts in times.items())
            zq_t, sq_t = times["zentoq"], times["json.load+SQLite"]
            print(f"{n}/{e} import s (sync {a.sync}, {a.reps} runs): {cells}")
            print(f"{n}/{e} speed SQLite/zentoq: min-based {min(sq_t) / min(zq_t):.2f}x, "
                  f"median {med(sq_t) / med(zq_t):.2f}x; peak memory MiB (whole process, document included): "
                  + ", ".join(f"{side} {med(r['peak'] for r in rs) / (1 << 20):.0f}" for side, rs in runs.items()))
            sys.stdout.flush()
            medians[n] = (med(zq_t), med(sq_t), min(zq_t), min(sq_t))
    if len(medians) > 1:
        lo, hi = min(medians), max(medians)
        growth = [medians[hi][i] / medians[lo][i] for i in range(4)]
        print(f"growth {lo} -> {hi} nodes: zentoq {growth[2]:.1f}x (min) {growth[0]:.1f}x (median), "
              f"SQLite {growth[3]:.1f}x (min) {growth[1]:.1f}x (median)")


if __name__ == "__main__":
    main()
