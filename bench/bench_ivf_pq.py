"""IvfPqIndex from Python, end to end: training, filing and searches (top 10, n_probe 16)
over N clustered 128-dimensional vectors, with recall@10 against the exact top 10 of a
few queries. The store text carries only the vector-to-node map: an IVF-PQ search never
reads a vector. FAISS's figures come from bench_ivf_pq.

  ZENTOQ_IVFPQ_PY_N        vectors (100000)
  ZENTOQ_IVFPQ_PY_QUERIES  queries (20)
"""

import json
import os
import random
import time

import _zentoq as z

DIM = 128
N = int(os.environ.get("ZENTOQ_IVFPQ_PY_N", "100000"))
QUERIES = int(os.environ.get("ZENTOQ_IVFPQ_PY_QUERIES", "20"))
NLIST = 1024 if N >= 50000 else 64


def vectors(rng, n, centres):
    return [[x + rng.gauss(0, 0.3) for x in centres[rng.randrange(len(centres))]] for _ in range(n)]


def exact_top(base, q, k):
    d = [(sum((a - b) * (a - b) for a, b in zip(v, q)), i) for i, v in enumerate(base)]
    return {i for _, i in sorted(d)[:k]}


def main():
    rng = random.Random(7)
    centres = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(500)]
    base = vectors(rng, N, centres)
    text = json.dumps({
        "config": {"dimensions": DIM, "metric": "Euclidean", "row_group_size": 1024,
                   "fragment_target_size": 10**9, "normalize_on_insert": False},
        "fragments": [], "active_fragment_id": 0, "total_vectors": 0, "total_deleted": 0, "next_vector_id": 0,
        "node_to_vector": {}, "vector_to_node": {str(i): i + 1 for i in range(N)}, "vector_locations": {},
    })
    print(f"IvfPqIndex from Python: {N} x {DIM}, nlist {NLIST}, K 256, residuals on, euclidean")
    queries = vectors(rng, QUERIES, centres)
    truth = [exact_top(base, q, 10) for q in queries]
    print(f"  {'M':>3} {'train s':>8} {'insert/s':>10} {'q/s':>8} {'recall@10':>10} {'image MB':>9}")
    for m in (16, 32):
        idx = z.IvfPqIndex(DIM, z.IvfConfig(n_clusters=NLIST, n_probe=16, metric="euclidean"),
                           z.PqConfig(num_subspaces=m, num_centroids=256))
        learn = base[: min(N, 50 * NLIST)]
        idx.add_training_vectors([x for v in learn for x in v], len(learn))
        t = time.perf_counter()
        idx.train()
        train_s = time.perf_counter() - t
        t = time.perf_counter()
        for i, v in enumerate(base):
            idx.insert(i, v)
        insert_rate = N / (time.perf_counter() - t)
        idx.search(text, queries[0], 10)  # the store text is parsed once and reused
        t = time.perf_counter()
        got = [{r.vector_id for r in idx.search(text, q, 10)} for q in queries]
        qps = QUERIES / (time.perf_counter() - t)
        rec = sum(len(g & w) for g, w in zip(got, truth)) / (10 * QUERIES)
        print(f"  {m:>3} {train_s:>8.1f} {insert_rate:>10.0f} {qps:>8.0f} {rec:>10.3f} "
              f"{len(idx.serialize()) / 1e6:>9.1f}")


if __name__ == "__main__":
    main()
