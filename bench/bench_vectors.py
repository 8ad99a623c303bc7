"""Vector figures from Python: brute_force_search on 100k clustered 128-dimensional
vectors (with the share spent converting the lists, against array.array('f') converting
the same lists), and set_node_vector of many vectors in transactions of 10k against
Python's sqlite3 storing the same vectors as 512-byte BLOBs keyed by node id.

ZENTOQ_BENCH_VECTORS sets the set_node_vector count (default 1000000); the brute-force
set is 100k vectors. The FAISS figure at 100k comes from bench_vectors (C++)."""
import array
import os
import random
import shutil
import sqlite3
import struct
import tempfile
import time

import _zentoq


def clustered(n, dim=128, seed=20, latent=16, clusters=256):
    rng = random.Random(seed)
    centres = [[4.0 * rng.gauss(0, 1) for _ in range(latent)] for _ in range(clusters)]
    proj = [[rng.gauss(0, 1) / 4.0 for _ in range(dim)] for _ in range(latent)]
    out = []
    for _ in range(n):
        c = centres[rng.randrange(clusters)]
        z = [c[j] + rng.gauss(0, 1) for j in range(latent)]
        out.append([sum(z[j] * proj[j][k] for j in range(latent)) + 0.05 * rng.gauss(0, 1) for k in range(dim)])
    return out


def brute_force(vectors, queries):
    ids = list(range(len(vectors)))
    t0 = time.perf_counter()
    for q in queries:
        _zentoq.brute_force_search(vectors, ids, q, 10, "euclidean")
    per_query = (time.perf_counter() - t0) / len(queries)
    # Conversion alone: the same call with k = 0 still ranks; a wrong-length query
    # stops it right after converting every list.
    bad = queries[0] + [0.0]
    t0 = time.perf_counter()
    for _ in queries:
        try:
            _zentoq.brute_force_search(vectors, ids, bad, 10)
        except BaseException:
            pass
    convert = (time.perf_counter() - t0) / len(queries)
    t0 = time.perf_counter()
    for _ in queries:
        a = array.array("f")
        for v in vectors:
            a.extend(v)
    arr = (time.perf_counter() - t0) / len(queries)
    print(f"brute_force_search, top 10 of {len(vectors)} x {len(vectors[0])}:")
    print(f"  {1 / per_query:8.2f} queries/s; converting the lists {convert / per_query:5.1%} of the time")
    print(f"  conversion {convert * 1e3:7.1f} ms vs array.array('f') {arr * 1e3:7.1f} ms: {convert / arr:4.2f}x")


def inserts(total, batch_vectors, workdir):
    per_tx = 10000
    db = _zentoq.Database(os.path.join(workdir, "v"), _zentoq.OpenOptions(sync_mode=_zentoq.SyncMode.normal(), wal_size=256 << 20))
    t_ours = 0.0
    for start in range(0, total, per_tx):
        t0 = time.perf_counter()
        db.begin()
        for i in range(per_tx):
            db.set_node_vector(start + i, 1, batch_vectors[i])
        db.commit()
        if db.should_checkpoint(0.5):
            db.checkpoint()
        t_ours += time.perf_counter() - t0
    db.close()
    con = sqlite3.connect(os.path.join(workdir, "v.sqlite"))
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("CREATE TABLE v (node INTEGER PRIMARY KEY, vec BLOB)")
    t_sqlite = 0.0
    for start in range(0, total, per_tx):
        t0 = time.perf_counter()
        with con:
            con.executemany("INSERT INTO v VALUES (?, ?)",
                            ((start + i, struct.pack("128f", *batch_vectors[i])) for i in range(per_tx)))
        t_sqlite += time.perf_counter() - t0
    con.close()
    print(f"set_node_vector of {total} x 128 in transactions of {per_tx}:")
    print(f"  zentoq {total / t_ours:10.0f} vectors/s   sqlite3 {total / t_sqlite:10.0f} vectors/s   "
          f"ratio {t_sqlite / t_ours:4.2f}x")


def main():
    total = int(os.environ.get("ZENTOQ_BENCH_VECTORS", "1000000"))
    vectors = clustered(100000)
    queries = clustered(5, seed=99)
    if os.environ.get("ZENTOQ_BENCH_SKIP_BRUTE") is None:
        brute_force(vectors, queries)
    workdir = tempfile.mkdtemp(prefix="zentoq-bench-vectors-")
    try:
        inserts(total, vectors[:10000], workdir)
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
