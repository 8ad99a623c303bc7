"""Node vectors and the three ways to search them: brute force, IVF and IVF-PQ.

    python3.13 examples/vectors.py

Stores a 16-dimensional vector on each of 2000 nodes, then answers 50 queries three ways
and prints each index's recall@10 against the exact (brute-force) answer.

The indexes hold no reference to the database. They keep vector ids in their clusters
(IVF-PQ also a compressed code per vector), and their `search` reads the vectors of its
candidates from a JSON text, the manifest, that the caller builds: `build_manifest` below
shows how. Every id in it is written as a decimal string, as JSON member names must be.
"""
import json
import os
import random
import tempfile

from _zentoq import (Database, IvfConfig, IvfIndex, IvfPqIndex, PqConfig, SearchOptions, SearchResult,
                     brute_force_search)

DIMS, NODES, QUERIES, K = 16, 2000, 50, 10


def build_manifest(vectors: dict[int, tuple[int, list[float]]], dims: int, row_group_size: int = 256) -> str:
    """The manifest of one fragment holding `vectors` (vector id -> (node id, floats)).

    The vector with id v sits in row group v // row_group_size at position
    v % row_group_size; vector ids must therefore be 0..n-1 here. "metric" names the
    store's metric; the search uses the index's own.
    """
    ids = sorted(vectors)
    assert ids == list(range(len(ids))), "this builder wants vector ids 0..n-1"
    groups: list[dict[str, object]] = []
    for start in range(0, len(ids), row_group_size):
        chunk = ids[start:start + row_group_size]
        groups.append({"id": len(groups), "count": len(chunk),
                       "data": [x for v in chunk for x in vectors[v][1]]})
    # One bit per vector id, 32 per word; a set bit hides a deleted vector from searches.
    bitmap = [0] * ((len(ids) + 31) // 32)
    return json.dumps({
        "config": {"dimensions": dims, "metric": "Euclidean", "row_group_size": row_group_size,
                   "fragment_target_size": max(len(ids), 1), "normalize_on_insert": False},
        "fragments": [{"id": 0, "state": "Active", "row_groups": groups, "total_vectors": len(ids),
                       "deletion_bitmap": bitmap, "deleted_count": 0}],
        "active_fragment_id": 0,
        "total_vectors": len(ids),
        "total_deleted": 0,
        "next_vector_id": len(ids),
        "node_to_vector": {str(node): v for v, (node, _) in vectors.items()},
        "vector_to_node": {str(v): node for v, (node, _) in vectors.items()},
        # fragment and position of each vector inside it (counted across its row groups)
        "vector_locations": {str(v): {"fragment_id": 0, "local_index": v} for v in ids},
    })


def recall(found: list[SearchResult], exact: list[int]) -> float:
    """The share of the exact k nearest nodes that a search found."""
    return len({r.node_id for r in found} & set(exact)) / len(exact)


rng = random.Random(7)
# Points scattered around 20 centres, so that clusters mean something.
centres = [[rng.uniform(-10, 10) for _ in range(DIMS)] for _ in range(20)]


def point() -> list[float]:
    c = rng.choice(centres)
    return [x + rng.gauss(0, 1.5) for x in c]


with tempfile.TemporaryDirectory() as tmp, Database(os.path.join(tmp, "vectors")) as db:
    # 1. Vectors live on nodes, under a property key; a bulk transaction suits a load.
    db.begin_bulk()
    embedding = db.get_or_create_propkey("embedding")
    nodes = []
    for i in range(NODES):
        node = db.create_node(f"doc:{i}")
        db.set_node_vector(node, embedding, point())
        nodes.append(node)
    db.commit()

    # 2. Read them back and number them: vector id i is node nodes[i].
    stored: dict[int, tuple[int, list[float]]] = {}
    for v, node in enumerate(nodes):
        vec = db.get_node_vector(node, embedding)
        assert vec is not None
        stored[v] = (node, vec)
    manifest = build_manifest(stored, DIMS)
    queries = [point() for _ in range(QUERIES)]

    # 3. Brute force: exact, no index; the reference for the recall figures.
    rows = [vec for _, vec in stored.values()]
    ids = [node for node, _ in stored.values()]
    first = brute_force_search(rows, ids, queries[0], K, "euclidean")
    print(f"brute force: nearest to the first query is node {first[0].node_id} at {first[0].distance:.3f}")
    exact = [[r.node_id for r in brute_force_search(rows, ids, q, K, "euclidean")] for q in queries]

    def fill_and_measure(label: str, index: IvfIndex | IvfPqIndex) -> None:
        """Train on every stored vector, insert them all, then search at three n_probe."""
        index.add_training_vectors([x for vec in rows for x in vec], len(rows))  # flat floats, count
        index.train()
        for v, (_, vec) in stored.items():
            index.insert(v, vec)
        for n_probe in (1, 4, 16):
            found = [index.search(manifest, q, K, SearchOptions(n_probe=n_probe)) for q in queries]
            r = sum(map(recall, found, exact)) / QUERIES
            print(f"{label:<6} n_probe={n_probe:<2}  recall@{K} = {r:.3f}")

    # 4. IVF: k-means clusters; a search scans the n_probe nearest clusters exactly.
    ivf = IvfIndex(DIMS, IvfConfig(n_clusters=32, n_probe=4, metric="euclidean"))
    fill_and_measure("IVF", ivf)

    # 5. IVF-PQ: the same clusters, plus each vector cut into num_subspaces parts and each
    # part stored as one byte (the nearest of num_centroids codebook entries). Distances
    # are computed on the codes, so recall is lower than IVF's; in exchange the index holds
    # num_subspaces bytes per vector instead of needing the floats.
    pq = IvfPqIndex(DIMS, IvfConfig(n_clusters=32, n_probe=4, metric="euclidean"),
                    PqConfig(num_subspaces=8, num_centroids=64), use_residuals=True)
    fill_and_measure("IVF-PQ", pq)
    print(f"index images: IVF {len(ivf.serialize())} bytes, IVF-PQ {len(pq.serialize())} bytes")
