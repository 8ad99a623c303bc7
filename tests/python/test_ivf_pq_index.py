"""IvfPqIndex: creation and its refusals, training and codebooks checked against the
image, insert/delete, searches on hand-written images checked bit for bit against a
model, search_multi, the byte image, and aborted operations on inconsistent images."""

import random
import struct
import subprocess
import sys

import pytest

import _zentoq as z
from ivf_model import COSINE, DOT, EUCLIDEAN, distance, f32, normalize, search_accepted_mutations, store_json
from ivf_pq_model import (Heap, ImageError, code_sum, encode, nearest_centroid, pq_image, pq_search, read_pq_image,
                          sq, table)

Failure = z.InternalFailure if hasattr(z, "InternalFailure") else BaseException
EMPTY = store_json([], 2)


def hits(results):
    return [(r.vector_id, r.node_id, r.distance, r.similarity) for r in results]


def state(idx):
    return read_pq_image(idx.serialize())


def rand_vectors(rng, n, dims, spread=3.0):
    return [[f32(rng.gauss((i % 4) * spread, 1.0)) for _ in range(dims)] for i in range(n)]


def flat(vs):
    return [x for v in vs for x in v]


def small(dims=4, n_clusters=4, m=2, k=8, iters=5, metric="euclidean", residuals=True, n=64, seed=1):
    idx = z.IvfPqIndex(dims, z.IvfConfig(n_clusters=n_clusters, n_probe=n_clusters, metric=metric),
                       z.PqConfig(num_subspaces=m, num_centroids=k, max_iterations=iters), residuals)
    train = rand_vectors(random.Random(seed), n, dims)
    idx.add_training_vectors(flat(train), n)
    idx.train()
    return idx, train


# ---- creation

def test_defaults_in_the_header_and_repr():
    idx = z.IvfPqIndex(96)
    assert repr(idx) == "IvfPqIndex(dimensions=96, trained=false)"
    assert idx.dimensions == 96 and idx.trained is False
    s = state(idx)
    assert (s["m"], s["k"], s["max_iterations"], s["residuals"], s["metric"], s["n_clusters"], s["n_probe"]) == \
        (48, 256, 20, True, COSINE, 100, 10)
    assert [len(b) for b in s["codebooks"]] == [512] * 48


def test_subspace_divisibility_and_partial_config():
    with pytest.raises(RuntimeError, match=r"^Failed to create index: Dimensions \(100\) must be divisible by "
                                           r"num_subspaces \(48\)$"):
        z.IvfPqIndex(100)
    s = state(z.IvfPqIndex(100, pq_config=z.PqConfig(num_subspaces=10)))
    assert (s["m"], s["k"], s["max_iterations"]) == (10, 256, 20)
    assert [len(b) for b in s["codebooks"]] == [2560] * 10
    s = state(z.IvfPqIndex(8, z.IvfConfig(metric="dot"), z.PqConfig(num_subspaces=4), False))
    assert (s["metric"], s["residuals"], s["n_clusters"]) == (DOT, False, 100)
    # -8 widens to 2^64 - 8: divisible, but its codebooks cannot be sized.
    with pytest.raises(Failure):
        z.IvfPqIndex(-8, pq_config=z.PqConfig(num_subspaces=4, num_centroids=1))


@pytest.mark.parametrize("args,exc", [
    (("x",), TypeError), ((2 ** 31,), OverflowError), ((8, z.PqConfig()), TypeError),
    ((8, None, z.IvfConfig()), TypeError), ((8, None, None, 1), TypeError),
])
def test_constructor_argument_errors(args, exc):
    with pytest.raises(exc):
        z.IvfPqIndex(*args)


MEND_SCRIPT = """
import _zentoq as z
try:
    {}
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("code,text", [
    ("z.IvfPqIndex(8, pq_config=z.PqConfig(num_subspaces=4, num_centroids=300))",
     "Failed to create index: num_centroids (300) must be between 1 and 256"),
    ("z.IvfPqIndex(8, pq_config=z.PqConfig(num_subspaces=4, num_centroids=0))",
     "Failed to create index: num_centroids (0) must be between 1 and 256"),
    ("z.IvfPqIndex(96, pq_config=z.PqConfig(num_subspaces=0))",
     "Failed to create index: Dimensions (96) must be divisible by num_subspaces (0)"),
    ("z.IvfPqIndex(8, pq_config=z.PqConfig(num_subspaces=4, max_iterations=-1))",
     "Failed to create index: max_iterations (-1) must not be negative"),
    ("i = z.IvfPqIndex(4, z.IvfConfig(n_clusters=0), z.PqConfig(num_subspaces=2, num_centroids=2))\n"
     "    i.add_training_vectors([0.0] * 16, 4)\n    try:\n        i.train()\n"
     "    except RuntimeError as e:\n        print(e)\n"
     "    i.add_training_vectors([1.0] * 8, 2)\n    print(i.trained)",
     "Failed to train index: Training failed: Number of clusters must be at least 1\nFalse"),
])
def test_mends_in_a_child_with_a_timeout(code, text):
    out = subprocess.run([sys.executable, "-c", MEND_SCRIPT.format(code)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == text


# ---- training

def test_train_error_sequence_and_rules():
    idx = z.IvfPqIndex(96)
    idx.add_training_vectors([0.5] * 96 * 150, 150)
    with pytest.raises(RuntimeError, match=r"^Failed to train index: Not enough training vectors: 150 < 256 "
                                           r"required$"):
        idx.train()
    idx.add_training_vectors([0.5] * 96 * 50, 50)
    with pytest.raises(RuntimeError, match=r"^Failed to train index: Not enough training vectors: 50 < 100 "
                                           r"required$"):
        idx.train()
    with pytest.raises(RuntimeError, match=r"^Failed to train index: No training vectors provided$"):
        idx.train()
    two = z.IvfPqIndex(2, pq_config=z.PqConfig(num_subspaces=2))
    two.add_training_vectors([1, 2, 3, 4, 5, 6, 7], 3)
    with pytest.raises(RuntimeError, match=r"^Failed to add training vectors: Dimension mismatch: expected 6, "
                                           r"got 5$"):
        two.add_training_vectors([1, 2, 3, 4, 5], 3)
    idx, _ = small()
    before = idx.serialize()
    assert idx.train() is None
    assert idx.serialize() == before
    with pytest.raises(RuntimeError, match=r"^Failed to add training vectors: Index already trained$"):
        idx.add_training_vectors([0.0] * 4, 1)


def test_stats_after_training():
    idx, _ = small()
    st = idx.stats()
    assert (st.trained, st.n_clusters, st.total_vectors, st.empty_cluster_count, st.min_cluster_size,
            st.max_cluster_size) == (True, 4, 0, 4, 0, 0)


def test_centroid_distances_are_the_kernel_matrix():
    for metric, name in [(EUCLIDEAN, "euclidean"), (COSINE, "cosine"), (DOT, "dot")]:
        idx, _ = small(metric=name)
        s = state(idx)
        n, d, c = s["n_clusters"], s["dimensions"], s["centroids"]
        want = [distance(metric, c[i * d:(i + 1) * d], c[j * d:(j + 1) * d]) for i in range(n) for j in range(n)]
        assert s["distances"] == want


@pytest.mark.parametrize("residuals", [False, True])
def test_zero_iterations_codebooks_are_training_slices(residuals):
    idx, train = small(iters=0, residuals=residuals, k=8, m=2)
    s = state(idx)
    rows = train
    if residuals:
        d = s["dimensions"]
        # The coarse k-means' final assignment is the nearest centroid of each training vector.
        rows = []
        for v in train:
            c = nearest_centroid(dict(s, metric=EUCLIDEAN), v)
            rows.append([f32(a - b) for a, b in zip(v, s["centroids"][c * d:(c + 1) * d])])
    for sub, book in enumerate(s["codebooks"]):
        slices = {tuple(r[sub * 2:sub * 2 + 2]) for r in rows}
        for j in range(8):
            assert tuple(book[j * 2:j * 2 + 2]) in slices


def rebuilt(s, code):
    """The 4-float vector that a code names in two subspaces of 2 floats."""
    return s["codebooks"][0][code[0] * 2:code[0] * 2 + 2] + s["codebooks"][1][code[1] * 2:code[1] * 2 + 2]


def each_vector_its_own_entry(seed, scale, ivf):
    """16 random 4-float vectors in [-scale, scale), trained on and inserted as ids 0 to 15
    into an index without residuals whose 2 codebooks have 16 entries each."""
    rng = random.Random(seed)
    train = [[f32(rng.uniform(-scale, scale)) for _ in range(4)] for _ in range(16)]
    idx = z.IvfPqIndex(4, ivf, z.PqConfig(num_subspaces=2, num_centroids=16, max_iterations=3), False)
    idx.add_training_vectors(flat(train), 16)
    idx.train()
    for i, v in enumerate(train):
        idx.insert(i, v)
    return train, idx


def test_as_many_entries_as_vectors_reproduce_every_vector():
    # K = n and residuals off: the seeding takes every distinct slice, so every training
    # vector's code reproduces it exactly and distances are the model's subspace sums.
    train, idx = each_vector_its_own_entry(4, 5, z.IvfConfig(n_clusters=2, n_probe=-1, metric="euclidean"))
    s = state(idx)
    for i, v in enumerate(train):
        code = s["codes"][i]
        assert code == encode(s, v)
        assert rebuilt(s, code) == v
    q = [0.5, -1.0, 2.0, 0.25]
    got = hits(idx.search(EMPTY, q, -1, z.SearchOptions(n_probe=-1)))
    assert got == pq_search(s, q, -1, n_probe=-1)
    assert sorted(g[2] for g in got) == sorted(f32(sq(q[:2], v[:2]) + sq(q[2:], v[2:])) for v in train)


def test_cosine_codebooks_reproduce_the_unit_vectors_inserted():
    # As above, under cosine with training vectors far from unit length: insert encodes
    # the unit vector, so the codebooks must be trained on unit vectors for a code to
    # reproduce it (trained on the vectors as given, every code named the same entries).
    train, idx = each_vector_its_own_entry(5, 50, z.IvfConfig(n_clusters=1, metric="cosine"))
    s = state(idx)
    for i, v in enumerate(train):
        code = s["codes"][i]
        assert rebuilt(s, code) == normalize(v)
    assert [h[0] for h in hits(idx.search(EMPTY, train[3], 1))] == [3]

# ---- insert, delete, clear

@pytest.mark.parametrize("metric,name,residuals", [(EUCLIDEAN, "euclidean", True), (COSINE, "cosine", True),
                                                   (DOT, "dot", False)])
def test_inserted_ids_are_listed_and_coded_as_the_model_says(metric, name, residuals):
    idx, _ = small(metric=name, residuals=residuals, dims=6, m=3)
    vectors = rand_vectors(random.Random(7), 30, 6)
    for i, v in enumerate(vectors):
        idx.insert(100 + i, v)
    s = state(idx)
    d = s["dimensions"]
    for i, v in enumerate(vectors):
        q = normalize(v) if metric == COSINE else v
        c = nearest_centroid(s, q)
        assert 100 + i in s["lists"][c]
        x = [f32(a - b) for a, b in zip(q, s["centroids"][c * d:(c + 1) * d])] if residuals else q
        assert s["codes"][100 + i] == encode(s, x)


def test_insert_errors():
    idx = z.IvfPqIndex(96)
    with pytest.raises(RuntimeError, match=r"^Failed to insert vector: Index not trained$"):
        idx.insert(1, [0.0] * 96)
    idx, _ = small()
    with pytest.raises(RuntimeError, match=r"^Failed to insert vector: Dimension mismatch: expected 4, got 3$"):
        idx.insert(1, [0.0] * 3)
    with pytest.raises(OverflowError):
        idx.insert(2 ** 63, [0.0] * 4)


def test_duplicates_and_delete():
    idx, _ = small()
    v = [0.1, 0.2, 0.3, 0.4]
    idx.insert(7, v)
    idx.insert(7, v)
    assert idx.stats().total_vectors == 2
    assert len(state(idx)["codes"]) == 1
    assert not idx.delete(7, [0.0] * 5)  # another length: nothing removed
    assert len(state(idx)["codes"]) == 1
    assert [idx.delete(7, v), idx.delete(7, v), idx.delete(7, v)] == [True, True, False]
    assert idx.stats().total_vectors == 0


def test_delete_with_a_far_vector_keeps_the_listing_without_code():
    idx, _ = small()
    idx.insert(3, [0.0, 0.0, 0.0, 0.0])
    far = [9.0, 9.0, 9.0, 9.0]
    s = state(idx)
    assert nearest_centroid(s, far) != nearest_centroid(s, [0.0] * 4)
    assert idx.delete(3, far) is True
    s = state(idx)
    assert 3 not in s["codes"] and any(3 in ids for ids in s["lists"].values())
    assert idx.search(EMPTY, [0.0] * 4, -1, z.SearchOptions(n_probe=-1)) == []


def test_clear_zeroes_codebooks_and_retrains():
    idx, train = small()
    idx.insert(1, train[0])
    idx.clear()
    s = state(idx)
    assert not s["trained"] and s["lists"] == {} and s["codes"] == {} and s["centroids"] == []
    assert s["distances"] is None
    assert all(set(b) == {0.0} and len(b) == 16 for b in s["codebooks"])
    idx.add_training_vectors(flat(train), len(train))
    idx.train()
    assert idx.trained


# ---- searches on hand-written images

def two_cluster_image(metric=EUCLIDEAN, residuals=0, lists=((0, [1, 2, 3]), (1, [4])), codes=None, k=2, **kw):
    codes = codes or [(1, [0, 0]), (2, [1, 1]), (3, [1, 0]), (4, [0, 1])]
    return pq_image(2, n_clusters=2, n_probe=2, m=2, k=k, metric=metric, residuals=residuals,
                    centroids=[0, 0, 10, 10], lists=list(lists), codebooks=[[0, 1], [0, 2]][:2] if k == 2 else None,
                    codes=codes, **kw)


def test_m10_block_order():
    # Terms 2^24 then nine ones: the block's ones vanish one by one, the block sum is
    # added to 0, then the two trailing ones vanish one at a time.
    books = [[4096.0]] + [[1.0]] * 9
    data = pq_image(10, n_clusters=1, n_probe=1, m=10, k=1, centroids=[0.0] * 10, lists=[(0, [5])],
                    codebooks=books, codes=[(5, [0] * 10)])
    got = hits(z.IvfPqIndex.deserialize(data).search(EMPTY, [0.0] * 10, 1))
    assert got[0][2] == 16777216.0
    t = table(read_pq_image(data), [0.0] * 10)
    assert code_sum(t, [0] * 10, 1) == 16777216.0


@pytest.mark.parametrize("residuals", [0, 1])
@pytest.mark.parametrize("metric", [EUCLIDEAN, COSINE, DOT])
def test_search_equals_the_model(residuals, metric):
    rng = random.Random(residuals * 3 + metric)
    dims, m, k, n = 8, 4, 4, 3
    cents = [f32(rng.uniform(-2, 2)) for _ in range(n * dims)]
    books = [[f32(rng.uniform(-1, 1)) for _ in range(k * 2)] for _ in range(m)]
    lists = [(c, [rng.randrange(40) for _ in range(6)]) for c in range(n)]
    codes = [(vid, [rng.randrange(k) for _ in range(m)]) for vid in range(35)]
    data = pq_image(dims, n_clusters=n, n_probe=2, m=m, k=k, metric=metric, residuals=residuals,
                    centroids=cents, lists=lists, codebooks=books, codes=codes)
    idx, img = z.IvfPqIndex.deserialize(data), read_pq_image(data)
    nodes = {3: 30, 7: 70}
    manifest = store_json([], dims, nodes=nodes)
    for _ in range(5):
        q = [rng.uniform(-2, 2) for _ in range(dims)]
        for n_probe in [None, 0, 1, 2, 3, -1]:
            for kk in [0, 1, 5, -1]:
                opts = None if n_probe is None else z.SearchOptions(n_probe=n_probe)
                assert hits(idx.search(manifest, q, kk, opts)) == pq_search(img, q, kk, n_probe, nodes=nodes)


def test_similarities_and_threshold():
    for metric, total, sim in [(EUCLIDEAN, 3.0, 0.25), (COSINE, 0.2, 0.8), (DOT, 0.5, -0.5)]:
        data = pq_image(1, n_clusters=1, n_probe=1, m=1, k=1, metric=metric, centroids=[1.0], lists=[(0, [1])],
                        codebooks=[[f32(1.0 + total ** 0.5) if metric != COSINE else 0.0]], codes=[(1, [0])])
        img = read_pq_image(data)
        got = hits(z.IvfPqIndex.deserialize(data).search(EMPTY, [1.0], 1))
        assert got == pq_search(img, [1.0], 1)
        if metric != COSINE:
            assert abs(got[0][2] - total) < 1e-6 and abs(got[0][3] - sim) < 1e-6
    # Euclidean threshold 0.5 keeps sums up to 1.0: entries at distances 1 and 1.5.
    data = pq_image(1, n_clusters=1, n_probe=1, m=1, k=2, centroids=[0.0], lists=[(0, [1, 2])],
                    codebooks=[[1.0, 1.5]], codes=[(1, [0]), (2, [1])])
    got = hits(z.IvfPqIndex.deserialize(data).search(EMPTY, [0.0], 5, z.SearchOptions(threshold=0.5)))
    assert [(g[0], g[2]) for g in got] == [(1, 1.0)]


def test_nan_similarity_kept_by_search_and_dropped_by_search_multi():
    data = pq_image(1, n_clusters=1, n_probe=1, m=1, k=1, centroids=[0.0], lists=[(0, [1])],
                    codebooks=[[float("nan")]], codes=[(1, [0])])
    idx = z.IvfPqIndex.deserialize(data)
    # A NaN an image brings in its codebook: the distance and its similarity are NaN.
    got = idx.search(EMPTY, [0.0], 1, z.SearchOptions(threshold=0.5))
    assert len(got) == 1 and got[0].similarity != got[0].similarity
    assert idx.search_multi(EMPTY, [[0.0]], 1, "min", z.SearchOptions(threshold=0.5)) == []


def test_probing_rules():
    # Clusters 0 and 2 are equally near the origin: n_probe 1 takes cluster 0.
    cents = [0, 0, 5, 5, 0, 0, -5, 5]
    lists = [(0, [1]), (1, [2]), (2, [3]), (3, [4])]
    codes = [(i, [0, 0]) for i in range(1, 5)]
    data = pq_image(2, n_clusters=4, n_probe=1, m=2, k=1, centroids=cents, lists=lists,
                    codebooks=[[0.0], [0.0]], codes=codes)
    idx = z.IvfPqIndex.deserialize(data)
    assert [h[0] for h in hits(idx.search(EMPTY, [0, 0], 10))] == [1]
    assert [h[0] for h in hits(idx.search(EMPTY, [0.1, 1], 10, z.SearchOptions(n_probe=0)))] == []
    assert sorted(h[0] for h in hits(idx.search(EMPTY, [0, 0], 10, z.SearchOptions(n_probe=-1)))) == [1, 2, 3, 4]
    assert sorted(h[0] for h in hits(idx.search(EMPTY, [4, 4], 10, z.SearchOptions(n_probe=2)))) == [1, 2]
    # search_multi ignores the options' n_probe: the index's 1 applies.
    assert [r.vector_id for r in idx.search_multi(EMPTY, [[0, 0]], 5, "min", z.SearchOptions(n_probe=-1))] == [1]


def test_codeless_duplicate_and_nodeless_ids():
    data = two_cluster_image(lists=((0, [1, 2, 9, 2]), (1, [4])), codes=[(1, [0, 0]), (2, [1, 1]), (4, [0, 1])])
    idx = z.IvfPqIndex.deserialize(data)
    got = hits(idx.search(store_json([], 2, nodes={2: 20}), [0, 0], -1))
    assert [(g[0], g[1]) for g in got] == [(1, 0), (4, 0), (2, 20), (2, 20)]


def test_equal_distances_come_out_in_heap_order():
    data = pq_image(1, n_clusters=1, n_probe=1, m=1, k=1, centroids=[0.0], lists=[(0, [11, 12, 13, 14, 15])],
                    codebooks=[[1.0]], codes=[(i, [0]) for i in range(11, 16)])
    got = [h[0] for h in hits(z.IvfPqIndex.deserialize(data).search(EMPTY, [0.0], 3))]
    h = Heap(3)
    for i in range(11, 16):
        h.offer(i, 1.0)
    assert got == [v for v, _ in h.drain()] == [12, 13, 11]


def test_untrained_gives_nothing_but_a_bad_manifest_raises():
    idx = z.IvfPqIndex(8, pq_config=z.PqConfig(num_subspaces=4))
    assert idx.search(EMPTY, [0.0] * 8, 5) == []
    assert idx.search_multi(EMPTY, [[0.0] * 8], 5, "min") == []
    with pytest.raises(RuntimeError, match=r"^Failed to parse manifest: "):
        idx.search("{", [0.0] * 8, 5)
    with pytest.raises(RuntimeError, match=r"^Failed to parse manifest: "):
        idx.search_multi("[", [], 5, "min")


@pytest.mark.parametrize("word,rule", [("MAX", "max"), ("max", "max"), ("median", "min"), ("", "min"),
                                       ("average", "avg"), ("AVG", "avg"), ("sum", "sum")])
def test_search_multi_aggregation(word, rule):
    # Node 5's vector 1 is met at 0.25 and 1.0 (table sums), vector 2 (node 6) at 4.0 and 1.0.
    data = pq_image(1, n_clusters=1, n_probe=1, m=1, k=2, centroids=[0.0], lists=[(0, [1, 2])],
                    codebooks=[[0.5, 2.0]], codes=[(1, [0]), (2, [1])])
    idx = z.IvfPqIndex.deserialize(data)
    got = idx.search_multi(store_json([], 1, nodes={1: 5, 2: 6}), [[0.0], [1.5]], 1, word)
    want = {"min": 0.25, "max": 1.0, "avg": 0.625, "sum": 1.25}[rule]
    assert [(g.vector_id, g.node_id, g.distance) for g in got] == [(1, 5, want)]


# ---- the image

def test_new_index_image_and_its_copy():
    data = z.IvfPqIndex(8, pq_config=z.PqConfig(num_subspaces=4)).serialize()
    assert len(data) == 8273
    assert data == pq_image(8, n_clusters=100, n_probe=10, m=4, k=256, max_iter=20, metric=COSINE, trained=0,
                            residuals=1)
    copy = z.IvfPqIndex.deserialize(data)
    assert repr(copy) == "IvfPqIndex(dimensions=8, trained=false)"
    assert copy.serialize() == data


def test_trained_round_trip():
    idx, train = small()
    for i, v in enumerate(train[:20]):
        idx.insert(i, v)
    data = idx.serialize()
    s = read_pq_image(data)
    assert s["distances"] is not None and len(s["distances"]) == 16
    back = z.IvfPqIndex.deserialize(data)
    for q in train[20:30]:
        assert hits(back.search(EMPTY, q, 5)) == hits(idx.search(EMPTY, q, 5))


def test_every_cut_fails_as_the_model_says():
    data = two_cluster_image(distances=[0.0, 1.0, 1.0, 0.0])
    read_pq_image(data)
    for n in range(len(data)):
        with pytest.raises(ImageError) as want:
            read_pq_image(data[:n])
        with pytest.raises(RuntimeError) as got:
            z.IvfPqIndex.deserialize(data[:n])
        assert str(got.value) == f"Failed to deserialize: {want.value}"


def patched(data, at, fmt, value):
    b = bytearray(data)
    struct.pack_into(fmt, b, at, value)
    return bytes(b)


@pytest.mark.parametrize("at,fmt,value,text", [
    (0, "<I", 0x49564631, "Invalid magic: expected 0x49565051, got 0x49564631"),
    (28, "<B", 3, "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"),
    (4, "<I", 10, "Buffer underflow in IVF-PQ index construction: Dimensions (10) must be divisible by "
                  "num_subspaces (4): need 0 bytes at offset 0, but only 0 available"),
    (20, "<I", 300, "Buffer underflow in IVF-PQ index construction: num_centroids (300) must be between 1 and 256: "
                    "need 0 bytes at offset 0, but only 0 available"),
    (16, "<I", 0, "Buffer underflow in IVF-PQ index construction: Dimensions (8) must be divisible by "
                  "num_subspaces (0): need 0 bytes at offset 0, but only 0 available"),
    (24, "<i", -5, "Buffer underflow in IVF-PQ index construction: max_iterations (-5) must not be negative: "
                   "need 0 bytes at offset 0, but only 0 available"),
])
def test_image_refusals(at, fmt, value, text):
    data = patched(z.IvfPqIndex(8, pq_config=z.PqConfig(num_subspaces=4, num_centroids=4)).serialize(), at, fmt,
                   value)
    with pytest.raises(RuntimeError) as got:
        z.IvfPqIndex.deserialize(data)
    assert str(got.value) == f"Failed to deserialize: {text}"
    with pytest.raises(ImageError) as want:
        read_pq_image(data)
    assert str(want.value) == text


def test_image_leniencies():
    base = z.IvfPqIndex(8, pq_config=z.PqConfig(num_subspaces=4, num_centroids=4)).serialize()
    with pytest.raises(RuntimeError, match=r"^Failed to deserialize: Buffer underflow in IVF-PQ header: need 48 "
                                           r"bytes at offset 0, but only 47 available$"):
        z.IvfPqIndex.deserialize(base[:47])
    odd = patched(base, 29, "<B", 2)
    odd = odd[:-1] + b"\x02"
    idx = z.IvfPqIndex.deserialize(odd + b"trailing")
    assert not idx.trained
    assert idx.serialize()[-1] == 0
    dup = two_cluster_image(lists=((0, [1]), (0, [2, 3])), codes=[(1, [0, 0]), (1, [1, 1])])
    s = read_pq_image(z.IvfPqIndex.deserialize(dup).serialize())
    assert s["lists"][0] == [2, 3] and s["codes"][1] == [1, 1]
    with pytest.raises(TypeError):
        z.IvfPqIndex.deserialize(bytearray(base))


U = "Buffer underflow in "
INCONSISTENT = [
    ("code shorter than M", dict(codes=[(1, [0])]),
     U + "IVF-PQ PQ code 0 data: 1 bytes of entries below 2 for 2 subspaces: need 2 bytes at offset 132, but only 1 "
     "available"),
    ("entry beyond K", dict(codes=[(1, [0, 3])]),
     U + "IVF-PQ PQ code 0 data: 2 bytes of entries below 2 for 2 subspaces: need 2 bytes at offset 132, but only 2 "
     "available"),
    ("short codebook", dict(codebooks=[[0, 1], [0]]),
     U + "IVF-PQ PQ subspace 1 centroids: 1 floats for 2 entries of 1 floats: need 8 bytes at offset 108, but only 4 "
     "available"),
    ("codebook count other than M", dict(codebooks=[[0, 1]]),
     U + "IVF-PQ PQ subspace count: 1 codebooks for 2 subspaces: need 24 bytes at offset 88, but only 35 available"),
    ("too few centroids", dict(centroids=[0, 0, 10]),
     U + "IVF-PQ IVF centroids of 2 clusters x 2 dimensions: need 16 bytes at offset 52, but only 12 available"),
    ("more centroids than the header's clusters", dict(n_clusters=1, lists=[]),
     U + "IVF-PQ IVF centroids of 1 clusters x 2 dimensions: need 8 bytes at offset 52, but only 16 available"),
    ("a list beyond the clusters", dict(lists=[(0, [1]), (5, [])]),
     U + "IVF-PQ inverted list 1 header: cluster 5 of 2 clusters: need 8 bytes at offset 88, but only 55 available"),
    ("centroid distances of another size", dict(distances=[0.0, 1.0, 1.0]),
     U + "IVF-PQ centroid distances of 2 clusters: need 16 bytes at offset 139, but only 12 available"),
]


@pytest.mark.parametrize("name,change,text", INCONSISTENT, ids=[c[0] for c in INCONSISTENT])
def test_an_image_whose_parts_disagree_is_refused(name, change, text):
    kw = dict(n_clusters=2, n_probe=2, m=2, k=2, centroids=[0, 0, 10, 10], lists=[(0, [1])],
              codebooks=[[0, 1], [0, 2]], codes=[(1, [0, 0])])
    kw.update(change)
    with pytest.raises(RuntimeError) as e:
        z.IvfPqIndex.deserialize(pq_image(2, **kw))
    assert str(e.value) == f"Failed to deserialize: {text}"
    # The same parts with the header they agree with are accepted.
    if name == "entry beyond K":
        z.IvfPqIndex.deserialize(pq_image(2, **dict(kw, k=4, codebooks=None)))


def test_the_header_cut_to_one_codebook_entry_is_refused():
    # num_centroids 16 -> 1 in a trained image: the codebooks hold 16 entries each.
    idx, _ = small(k=16)
    data = bytearray(idx.serialize())
    struct.pack_into("<I", data, 20, 1)
    with pytest.raises(RuntimeError, match=r"^Failed to deserialize: Buffer underflow in IVF-PQ PQ subspace 0 "
                                           r"centroids: 32 floats for 1 entries of 2 floats: need 8 bytes at offset "):
        z.IvfPqIndex.deserialize(bytes(data))


@pytest.mark.parametrize("residuals", [False, True])
def test_no_mutation_of_a_valid_image_makes_a_search_fail(residuals):
    idx, train = small(k=4, residuals=residuals, n=40)
    for vid, v in enumerate(train):
        idx.insert(vid, v)
    rng = random.Random(14 + residuals)

    def write(copy, manifest, query):
        copy.insert(99, query)
        copy.delete(99, query)

    accepted = search_accepted_mutations(z.IvfPqIndex.deserialize, idx.serialize(), rng, 5000, train,
                                         lambda dims: store_json([], dims), "sum", z.SearchOptions(n_probe=-1), write)
    assert 100 < accepted < 5000
