"""IvfIndex from Python: searches over a store of N vectors (128 dimensions) handed over
as JSON text, with a fresh str each call and with the same str repeated, and the share
of a call spent reading the store. FAISS's figure at this size comes from bench_ivf.

  ZENTOQ_IVF_PY_N        vectors in the store (100000)
  ZENTOQ_IVF_PY_QUERIES  queries per measurement (20)
"""

import json
import os
import random
import time

import _zentoq as z

DIM = 128
N = int(os.environ.get("ZENTOQ_IVF_PY_N", "100000"))
QUERIES = int(os.environ.get("ZENTOQ_IVF_PY_QUERIES", "20"))
NLIST = 1024 if N >= 50000 else 64


def vectors(rng, n, centres):
    out = []
    for _ in range(n):
        c = centres[rng.randrange(len(centres))]
        out.append([x + rng.gauss(0, 0.3) for x in c])
    return out


def store_text(vs):
    per_group = 1024
    groups = [{"id": g, "count": len(vs[g * per_group:(g + 1) * per_group]),
               "data": [x for v in vs[g * per_group:(g + 1) * per_group] for x in v]}
              for g in range((len(vs) + per_group - 1) // per_group)]
    return json.dumps({
        "config": {"dimensions": DIM, "metric": "Euclidean", "row_group_size": per_group,
                   "fragment_target_size": 10**9, "normalize_on_insert": False},
        "fragments": [{"id": 0, "state": "Active", "row_groups": groups, "total_vectors": len(vs),
                       "deletion_bitmap": [], "deleted_count": 0}],
        "active_fragment_id": 0, "total_vectors": len(vs), "total_deleted": 0, "next_vector_id": len(vs),
        "node_to_vector": {str(i): i for i in range(len(vs))},
        "vector_to_node": {str(i): i for i in range(len(vs))},
        "vector_locations": {str(i): {"fragment_id": 0, "local_index": i} for i in range(len(vs))},
    })


def timed(fn, reps):
    """The median time of one call."""
    times = []
    for i in range(reps):
        start = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def main():
    rng = random.Random(7)
    centres = [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(500)]
    t = time.perf_counter()
    base = vectors(rng, N, centres)
    text = store_text(base)
    print(f"IvfIndex from Python: {N} x {DIM} store, {len(text) / 1e6:.0f} MB of JSON "
          f"(built in {time.perf_counter() - t:.0f} s), nlist {NLIST}")
    idx = z.IvfIndex(DIM, z.IvfConfig(n_clusters=NLIST, n_probe=16, metric="euclidean"))
    learn = base[: min(N, 50 * NLIST)]
    idx.add_training_vectors([x for v in learn for x in v], len(learn))
    t = time.perf_counter()
    idx.train()
    for i, v in enumerate(base):
        idx.insert(i, v)
    print(f"  trained and filled in {time.perf_counter() - t:.1f} s")
    queries = vectors(rng, QUERIES, centres)
    parse_only = z.IvfIndex(DIM)  # an untrained index only reads the store
    fresh = [text + " " * (i % 2 + 1) for i in range(2)]  # new str objects, new texts
    reps = max(3, QUERIES // 4)
    read = timed(lambda i: parse_only.search(fresh[i % 2], queries[i % QUERIES], 10), reps)
    fresh_t = timed(lambda i: idx.search(fresh[i % 2], queries[i % QUERIES], 10), reps)
    idx.search(text, queries[0], 10)
    same_t = timed(lambda i: idx.search(text, queries[i], 10), QUERIES)
    print(f"  {'':<28} {'q/s':>10} {'reading share':>14}")
    print(f"  {'fresh str each call':<28} {1 / fresh_t:>10.2f} {min(1.0, read / fresh_t):>13.0%}")
    print(f"  {'same str repeated':<28} {1 / same_t:>10.1f} {'reused':>14}")
    print(f"  reading the store alone: {read:.2f} s per call ({len(text) / 1e6 / read:.0f} MB/s)")


if __name__ == "__main__":
    main()
