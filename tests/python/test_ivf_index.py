"""IvfIndex: creation, training, filing, searches checked bit for bit against a Python
model, search_multi aggregation, aborted operations, and the byte image."""

import gc
import json
import os
import random
import struct
import subprocess
import sys
import time
import weakref

import pytest

import _zentoq as z
from ivf_model import (COSINE, DOT, EUCLIDEAN, ImageError, distance, f32, image, read_image, reference_search,
                       search_accepted_mutations, store_json)

Failure = z.InternalFailure if hasattr(z, "InternalFailure") else BaseException


def hits(results):
    return [(r.vector_id, r.node_id, r.distance, r.similarity) for r in results]


def trained(dims=2, n_clusters=2, metric="euclidean", data=(0, 0, 0, 1, 10, 10, 10, 11), n=4, n_probe=None):
    idx = z.IvfIndex(dims, z.IvfConfig(n_clusters=n_clusters, metric=metric, n_probe=n_probe))
    idx.add_training_vectors(list(data), n)
    idx.train()
    return idx


# ---- creation, properties, stats

def test_new_index():
    idx = z.IvfIndex(4)
    assert idx.dimensions == 4 and idx.trained is False
    assert repr(idx) == "IvfIndex(dimensions=4, trained=false)"
    s = idx.stats()
    assert (s.trained, s.n_clusters, s.total_vectors, s.avg_vectors_per_cluster) == (False, 100, 0, 0.0)
    assert (s.empty_cluster_count, s.min_cluster_size, s.max_cluster_size) == (0, 0, 0)


def test_negative_dimensions_read_back():
    idx = z.IvfIndex(-1)
    assert idx.dimensions == -1
    assert repr(idx) == "IvfIndex(dimensions=18446744073709551615, trained=false)"
    copy = z.IvfIndex.deserialize(idx.serialize())
    assert idx.serialize()[8:12] == b"\xff\xff\xff\xff"
    assert copy.dimensions == -1
    assert repr(copy) == "IvfIndex(dimensions=4294967295, trained=false)"


@pytest.mark.parametrize("args,exc", [
    ((2**31,), OverflowError), (("4",), TypeError), ((4.0,), TypeError), ((4, 5), TypeError), ((), TypeError),
])
def test_constructor_argument_errors(args, exc):
    with pytest.raises(exc):
        z.IvfIndex(*args)


# ---- training

def test_train_error_sequence():
    idx = z.IvfIndex(2)
    with pytest.raises(RuntimeError, match=r"^Failed to train index: Not enough training vectors: 0 < 100 clusters$"):
        idx.train()
    with pytest.raises(RuntimeError, match=r"^Failed to train index: No training vectors provided$"):
        idx.train()
    idx.add_training_vectors([1.0] * 200, 100)
    idx.train()
    assert idx.trained


def test_zero_clusters_refused_and_index_stays_usable():
    idx = z.IvfIndex(2, z.IvfConfig(n_clusters=0))
    idx.add_training_vectors([1.0, 2.0], 1)
    with pytest.raises(RuntimeError, match=r"^Failed to train index: Training failed: Number of clusters must be at least 1$"):
        idx.train()
    assert not idx.trained
    with pytest.raises(RuntimeError, match="No training vectors provided"):
        idx.train()
    assert idx.stats().n_clusters == 0


NON_FINITE = [(float("nan"), "Vector contains NaN"), (float("inf"), "Vector contains Infinity"),
              (float("-inf"), "Vector contains Infinity")]


@pytest.mark.parametrize("kind", ["ivf", "ivf-pq"])
@pytest.mark.parametrize("value,text", NON_FINITE)
def test_non_finite_training_vectors_are_refused(kind, value, text):
    if kind == "ivf":
        idx = z.IvfIndex(4, z.IvfConfig(n_clusters=4, metric="l2"))
    else:
        idx = z.IvfPqIndex(4, z.IvfConfig(n_clusters=4, metric="l2"), z.PqConfig(num_subspaces=2, num_centroids=4))
    rng = random.Random(7)
    good = [x for v in random_vectors(rng, 40, 4) for x in v]
    idx.add_training_vectors(good, 20)
    bad = list(good)
    bad[4 * 7 + 2] = value  # vector 7 of 10
    with pytest.raises(RuntimeError) as e:
        idx.add_training_vectors(bad, 10)
    assert str(e.value) == f"Failed to add training vectors: Invalid vector: {text}"
    # Refused whole: the vectors before it in the call are not taken either; floats
    # beyond the vectors the call names are not looked at.
    idx.add_training_vectors(good[:40] + [value], 10)
    idx.add_training_vectors(good[40:80], 10)
    idx.train()
    assert idx.trained
    manifest = store_json([good[i:i + 4] for i in range(0, 160, 4)], 4)
    for vid in range(40):
        idx.insert(vid, good[4 * vid:4 * vid + 4])
    for r in idx.search(manifest, good[:4], 10, z.SearchOptions(n_probe=4)):
        assert r.distance == r.distance  # no NaN distances


def small_index(kind):
    """A trained 2-dimensional index of either kind, two clusters, every cluster probed."""
    if kind == "ivf":
        idx = z.IvfIndex(2, z.IvfConfig(n_clusters=2, n_probe=2, metric="euclidean"))
    else:
        idx = z.IvfPqIndex(2, z.IvfConfig(n_clusters=2, n_probe=2, metric="euclidean"),
                           z.PqConfig(num_subspaces=1, num_centroids=2, max_iterations=5))
    idx.add_training_vectors([0, 0, 0, 1, 10, 10, 10, 11], 4)
    idx.train()
    return idx


BAD_INPUTS = NON_FINITE + [(1e39, "Vector contains Infinity")]  # beyond the 32-bit range


@pytest.mark.parametrize("kind", ["ivf", "ivf-pq"])
@pytest.mark.parametrize("call", ["insert", "search", "search_multi"])
@pytest.mark.parametrize("value,text", BAD_INPUTS)
def test_non_finite_vectors_and_queries_are_refused(kind, call, value, text):
    idx = small_index(kind)
    idx.insert(0, [0.0, 1.0])
    manifest = store_json([[0.0, 1.0]], 2, nodes={0: 5})
    before = idx.stats().total_vectors
    action = {"insert": "insert vector", "search": "search", "search_multi": "search"}[call]
    run = {"insert": lambda: idx.insert(1, [value, 0.0]),
           "search": lambda: idx.search(manifest, [0.0, value], 3),
           "search_multi": lambda: idx.search_multi(manifest, [[0.0, 1.0], [value, 1.0]], 3, "min")}[call]
    with pytest.raises(RuntimeError) as e:
        run()
    assert str(e.value) == f"Failed to {action}: Invalid vector: {text}"
    # Nothing filed, nothing poisoned: the index answers as before.
    assert idx.stats().total_vectors == before
    got = idx.search(manifest, [0.0, 1.0], 3)
    assert [(r.vector_id, r.node_id) for r in got] == [(0, 5)] and got[0].distance == got[0].distance


def layout_faults():
    zero = json.loads(store_json([[0.0, 1.0]], 2, row_group_size=1))
    zero["config"]["row_group_size"] = 0
    short = json.loads(store_json([[0.0, 1.0], [1.0, 0.0]], 2))
    short["fragments"][0]["row_groups"][0]["data"] = [0.0, 1.0, 1.0]
    wrapping = json.loads(store_json([[0.0, 1.0]], 2))
    wrapping["fragments"][0]["row_groups"][0]["count"] = 2**63
    return [
        ("row_group_size 0", zero, "row_group_size is 0: no vector can be located"),
        ("short row group", short,
         "row group 0 of fragment 0 holds 3 floats, fewer than its count of 2 vectors of 2 dimensions"),
        ("count beyond any length", wrapping,
         "row group 0 of fragment 0 holds 2 floats, fewer than its count of 9223372036854775808 vectors of 2 "
         "dimensions"),
    ]


@pytest.mark.parametrize("kind", ["ivf", "ivf-pq"])
@pytest.mark.parametrize("call", ["search", "search_multi"])
@pytest.mark.parametrize("name,doc,text", layout_faults(), ids=[f[0] for f in layout_faults()])
def test_a_store_that_cannot_hold_its_vectors_is_refused(kind, call, name, doc, text):
    idx = small_index(kind)
    idx.insert(0, [0.0, 1.0])
    idx.insert(1, [1.0, 0.0])
    manifest = json.dumps(doc)
    with pytest.raises(RuntimeError) as e:
        if call == "search":
            idx.search(manifest, [0.0, 1.0], 3)
        else:
            idx.search_multi(manifest, [[0.0, 1.0]], 3, "min")
    assert type(e.value) is RuntimeError
    assert str(e.value) == f"Failed to parse manifest: {text}"
    assert idx.search(store_json([[0.0, 1.0], [1.0, 0.0]], 2), [0.0, 1.0], 3) != []


def test_add_training_vectors_rules():
    idx = z.IvfIndex(2, z.IvfConfig(n_clusters=3, metric="euclidean"))
    idx.add_training_vectors([1, 2, 3, 4, 5, 6, 7], 3)  # the seventh float is ignored
    with pytest.raises(RuntimeError, match=r"^Failed to add training vectors: Dimension mismatch: expected 6, got 5$"):
        idx.add_training_vectors([1, 2, 3, 4, 5], 3)
    idx.train()
    img = read_image(idx.serialize())
    assert len(img["centroids"]) == 6
    assert sorted(img["centroids"][0::2]) == [1, 3, 5]
    with pytest.raises(RuntimeError, match=r"^Failed to add training vectors: Index already trained$"):
        idx.add_training_vectors([1, 2], 1)
    before = idx.serialize()
    assert idx.train() is None
    assert idx.serialize() == before


def test_two_cluster_example():
    idx = trained()
    img = read_image(idx.serialize())
    pairs = sorted(zip(img["centroids"][0::2], img["centroids"][1::2]))
    assert pairs == [(0.0, 0.5), (10.0, 10.5)]
    s = idx.stats()
    assert (s.empty_cluster_count, s.min_cluster_size, s.max_cluster_size, s.total_vectors) == (2, 0, 0, 0)


def test_clear_then_retrain():
    idx = trained()
    idx.insert(1, [0, 0])
    idx.clear()
    assert not idx.trained and idx.stats().total_vectors == 0
    assert len(idx.serialize()) == 40
    idx.add_training_vectors([5, 5, 6, 6, -5, -5, -6, -6], 4)
    idx.train()
    assert idx.trained


# ---- insert and delete

def test_insert_errors():
    idx = z.IvfIndex(2)
    with pytest.raises(RuntimeError, match=r"^Failed to insert vector: Index not trained$"):
        idx.insert(1, [0, 0])
    idx = trained()
    with pytest.raises(RuntimeError, match=r"^Failed to insert vector: Dimension mismatch: expected 2, got 3$"):
        idx.insert(1, [0, 0, 0])


def test_duplicates_and_delete():
    idx = trained()
    idx.insert(7, [0, 0])
    idx.insert(7, [0, 0])
    assert idx.stats().total_vectors == 2
    assert [idx.delete(7, [0, 0]) for _ in range(3)] == [True, True, False]
    idx.insert(8, [0, 0])
    assert idx.delete(8, [10, 10]) is False  # another nearest centroid: not found there
    assert idx.stats().total_vectors == 1
    assert z.IvfIndex(2).delete(8, [0, 0]) is False


def test_delete_with_a_vector_of_another_length_changes_nothing():
    idx = trained()
    idx.insert(3, [0, 0])
    assert idx.delete(3, [0, 0, 0]) is False
    assert idx.delete(3, []) is False
    assert idx.stats().total_vectors == 1
    assert idx.delete(3, [0, 0]) is True  # the lock was not poisoned


# ---- searches against the model

def random_vectors(rng, n, dims):
    return [[f32(rng.uniform(-1, 1)) for _ in range(dims)] for _ in range(n)]


@pytest.mark.parametrize("metric_name,metric", [("cosine", COSINE), ("euclidean", EUCLIDEAN), ("dot", DOT)])
def test_trained_search_equals_the_model(metric_name, metric):
    rng = random.Random(metric)
    dims = 11
    vectors = random_vectors(rng, 120, dims)
    idx = z.IvfIndex(dims, z.IvfConfig(n_clusters=6, n_probe=2, metric=metric_name))
    idx.add_training_vectors([x for v in vectors for x in v], len(vectors))
    idx.train()
    for vid, v in enumerate(vectors):
        idx.insert(vid, v)
    nodes = {vid: 1000 + vid for vid in range(0, 120, 3)}
    manifest = store_json(vectors, dims, row_group_size=7, nodes=nodes)
    img = read_image(idx.serialize())
    for _ in range(5):
        q = random_vectors(rng, 1, dims)[0]
        for n_probe, k in [(None, 5), (-1, 10), (3, 200), (0, 5)]:
            opts = z.SearchOptions(n_probe=n_probe) if n_probe is not None else None
            want = reference_search(img, vectors, q, k, n_probe=n_probe, nodes=nodes)
            assert hits(idx.search(manifest, q, k, opts)) == want


def test_hand_written_image_probe_selection_and_centroid_ties():
    # Centroids 0 and 2 are equal: for a query nearest to them, cluster 0 is probed first.
    cents = [0, 0, 5, 5, 0, 0, -5, 5]
    lists = [(0, [0, 1]), (1, [2]), (2, [3]), (3, [4])]
    data = image(4, 2, 1, 1, EUCLIDEAN, cents, lists)
    idx = z.IvfIndex.deserialize(data)
    vectors = [[0.1, 0], [0.3, 0.2], [5, 5.5], [0.05, 0.05], [-5, 4]]
    manifest = store_json(vectors, 2)
    img = read_image(data)
    for n_probe in [None, 1, 2, 3, 4, 9, -1]:
        opts = None if n_probe is None else z.SearchOptions(n_probe=n_probe)
        got = hits(idx.search(manifest, [0, 0], 10, opts))
        assert got == reference_search(img, vectors, [0, 0], 10, n_probe=n_probe)
    assert [h[0] for h in hits(idx.search(manifest, [0, 0], 10))] == [0, 1]


def test_k_zero_and_negative():
    idx = trained()
    vectors = [[0, 0.25], [0, 0.5], [10, 10]]
    for vid, v in enumerate(vectors):
        idx.insert(vid, v)
    manifest = store_json(vectors, 2)
    assert idx.search(manifest, [0, 0], 0) == []
    all_hits = hits(idx.search(manifest, [0, 0], -1, z.SearchOptions(n_probe=-1)))
    assert [h[0] for h in all_hits] == [0, 1, 2]
    assert idx.search(manifest, [0, 0], 5, z.SearchOptions(n_probe=0)) == []


def test_threshold_half_under_euclidean_and_nan_kept():
    idx = trained()
    vectors = [[0, 0.5], [0, 1.0], [0, 1.5]]
    for vid, v in enumerate(vectors):
        idx.insert(vid, v)
    manifest = store_json(vectors, 2)
    got = hits(idx.search(manifest, [0, 0], 10, z.SearchOptions(threshold=0.5)))
    assert [h[0] for h in got] == [0, 1]
    # A store float beyond the 32-bit range is an infinity, and 0 x infinity a NaN: NaN
    # distances and similarities are kept by the search's threshold.
    idx = trained(metric="dot")
    for vid, v in enumerate(vectors):
        idx.insert(vid, v)
    manifest = store_json([[1e39, 0]] * 3, 2)
    got = hits(idx.search(manifest, [0, 1], 10, z.SearchOptions(threshold=0.5, n_probe=-1)))
    assert len(got) == 3 and all(h[3] != h[3] for h in got)


def test_a_nan_distance_never_keeps_a_number_out_of_the_hits():
    # Under "dot", [1e30, -1e30] overflows to infinity minus infinity for the query
    # [1e30, 1e30]: a NaN distance, scanned first. Every number ranks before it, so it
    # is a hit only when fewer than k numbers are.
    idx = trained(metric="dot", n_probe=-1)
    vectors = [[1e30, -1e30], [1, 1], [2, 2]]
    for vid, v in enumerate(vectors):
        idx.insert(vid, [0, 0])  # one cluster holds them all, in id order
    manifest = store_json(vectors, 2)
    for k, want in [(1, [2]), (2, [2, 1]), (3, [2, 1, 0]), (9, [2, 1, 0])]:
        assert [h[0] for h in hits(idx.search(manifest, [1e30, 1e30], k))] == want


def test_deleted_and_unknown_ids_skipped_and_node_zero():
    idx = trained()
    vectors = [[0, 0.1], [0, 0.2], [0, 0.3], [0, 0.4]]
    for vid in range(4):
        idx.insert(vid, vectors[vid])
    idx.insert(99, [0, 0])  # an id the store never gave
    manifest = store_json(vectors, 2, deleted=[1], missing=[2], nodes={3: 42})
    got = hits(idx.search(manifest, [0, 0], 10))
    assert [(h[0], h[1]) for h in got] == [(0, 0), (3, 42)]


def test_untrained_search_parses_every_time():
    idx = z.IvfIndex(2)
    assert idx.search(store_json([], 2), [0, 0], 3) == []
    text = store_json([], 2)
    with pytest.raises(RuntimeError, match=rf"^Failed to parse manifest: trailing characters at line 1 column {len(text) + 2}$"):
        idx.search(text + " x", [0, 0], 3)
    with pytest.raises(RuntimeError, match=r"^Failed to parse manifest: missing field `config` at line 1 column 2$"):
        idx.search("{}", [0, 0], 3)


# ---- search_multi

@pytest.mark.parametrize("word,rule", [
    ("MAX", "max"), ("Max", "max"), ("max", "max"), ("min", "min"), ("median", "min"), ("", "min"),
    ("average", "avg"), ("AVG", "avg"), ("sum", "sum"), ("SUM", "sum"), ("\u0130", "min"),
])
def test_aggregation_words(word, rule):
    # Two queries find node 5's vector at distances 0.2 and 0.4, and nothing else.
    idx = trained(metric="euclidean")
    idx.insert(0, [0, 0.2])
    idx.insert(1, [10, 10])
    manifest = store_json([[0, 0.2], [10, 10]], 2, nodes={0: 5, 1: 6})
    qs = [[0, 0], [0, 0.6]]
    d1 = distance(EUCLIDEAN, [0, 0], [0, f32(0.2)])
    d2 = distance(EUCLIDEAN, [0, f32(0.6)], [0, f32(0.2)])
    want = {"min": min(d1, d2), "max": max(d1, d2), "avg": f32(f32(d1 + d2) / 2), "sum": f32(d1 + d2)}[rule]
    got = idx.search_multi(manifest, qs, 1, word)
    assert [(g.vector_id, g.node_id, g.distance) for g in got] == [(0, 5, want)]
    assert abs({"min": 0.2, "max": 0.4, "avg": 0.3, "sum": 0.6}[rule] - want) < 1e-6


def test_search_multi_ignores_options_n_probe_and_thresholds_the_aggregate():
    idx = trained(metric="euclidean", n_probe=2)
    vectors = [[0, 0.5], [10, 10]]
    idx.insert(0, vectors[0])
    idx.insert(1, vectors[1])
    manifest = store_json(vectors, 2, nodes={0: 1, 1: 2})
    got = idx.search_multi(manifest, [[0, 0]], 5, "min", z.SearchOptions(n_probe=0))
    assert [r.node_id for r in got] == [1, 2]
    got = idx.search_multi(manifest, [[0, 0], [0, 2.5]], 5, "avg", z.SearchOptions(threshold=0.5))
    assert [r.node_id for r in got] == []  # avg distance 1.25: similarity below 0.5
    got = idx.search_multi(manifest, [[0, 0], [0, 1.0]], 5, "avg", z.SearchOptions(threshold=0.5))
    assert [r.node_id for r in got] == [1]


def test_search_multi_drops_nan_similarity_under_threshold():
    idx = trained(metric="dot", n_probe=2)
    idx.insert(0, [0, 0])
    manifest = store_json([[1e39, 0]], 2, nodes={0: 1})  # 0 x infinity: a NaN distance
    assert idx.search_multi(manifest, [[0, 1]], 5, "sum") != []
    assert idx.search_multi(manifest, [[0, 1]], 5, "sum", z.SearchOptions(threshold=0.0)) == []


def test_search_multi_empty_queries_still_parse():
    idx = trained()
    assert idx.search_multi(store_json([], 2), [], 3, "min") == []
    with pytest.raises(RuntimeError, match="^Failed to parse manifest: "):
        idx.search_multi("[", [], 3, "min")


# ---- aborted operations

def test_query_of_wrong_length_aborts_and_index_stays_usable():
    idx = trained()
    idx.insert(0, [0, 0])
    manifest = store_json([[0, 0]], 2)
    with pytest.raises(Failure, match="vector length mismatch"):
        idx.search(manifest, [0, 0, 0], 1)
    assert len(idx.search(manifest, [0, 0], 1)) == 1


DISAGREEING_IMAGES = [
    ("too few centroids", image(3, 2, 10, 1, EUCLIDEAN, [0, 0, 1, 1], [(0, [1])]),
     "Buffer underflow in IVF centroids of 3 clusters x 2 dimensions: need 24 bytes at offset 36, but only 16 "
     "available"),
    ("more centroids than the header's clusters", image(1, 2, 10, 1, EUCLIDEAN, [0, 0, 1, 1], [(0, [1])]),
     "Buffer underflow in IVF centroids of 1 clusters x 2 dimensions: need 8 bytes at offset 36, but only 16 "
     "available"),
    ("billions of empty centroids", image(0xFFFFFFFF, 0, 10, 1, EUCLIDEAN, [], [(0, [1])]),
     "Buffer underflow in IVF centroids of 4294967295 clusters x 0 dimensions: need 0 bytes at offset 36, but only "
     "0 available"),
    ("a list beyond the clusters", image(2, 1, 1, 1, EUCLIDEAN, [0, 1], [(0, [1]), (2, [2])]),
     "Buffer underflow in IVF inverted list 1 header: cluster 2 of 2 clusters: need 8 bytes at offset 64, but only "
     "16 available"),
    ("a list beyond the clusters, untrained", image(2, 1, 1, 0, EUCLIDEAN, [], [(7, [])]),
     "Buffer underflow in IVF inverted list 0 header: cluster 7 of 2 clusters: need 8 bytes at offset 40, but only "
     "8 available"),
]


@pytest.mark.parametrize("name,data,text", DISAGREEING_IMAGES, ids=[c[0] for c in DISAGREEING_IMAGES])
def test_an_image_whose_counts_disagree_is_refused(name, data, text):
    with pytest.raises(RuntimeError) as e:
        z.IvfIndex.deserialize(data)
    assert str(e.value) == f"Failed to deserialize: {text}"


def test_the_header_cut_to_one_cluster_is_refused():
    # A trained index of 16 clusters whose header says 1: the body holds 16 centroids.
    rng = random.Random(2)
    idx = z.IvfIndex(4, z.IvfConfig(n_clusters=16, n_probe=4, metric="l2"))
    idx.add_training_vectors([x for v in random_vectors(rng, 64, 4) for x in v], 64)
    idx.train()
    data = bytearray(idx.serialize())
    struct.pack_into("<I", data, 4, 1)
    with pytest.raises(RuntimeError, match=r"^Failed to deserialize: Buffer underflow in IVF centroids of 1 clusters "
                                           r"x 4 dimensions: need 16 bytes at offset 36, but only 256 available$"):
        z.IvfIndex.deserialize(bytes(data))


def test_no_mutation_of_a_valid_image_makes_a_search_fail():
    rng = random.Random(14)
    vectors = random_vectors(rng, 48, 4)
    idx = z.IvfIndex(4, z.IvfConfig(n_clusters=6, n_probe=3, metric="l2"))
    idx.add_training_vectors([x for v in vectors for x in v], 48)
    idx.train()
    for vid, v in enumerate(vectors):
        idx.insert(vid, v)
    stores = {4: store_json(vectors, 4)}

    def write(copy, manifest, query):
        copy.insert(99, query)
        copy.search(manifest, query, 5)

    accepted = search_accepted_mutations(z.IvfIndex.deserialize, idx.serialize(), rng, 4000, vectors,
                                         lambda dims: stores.get(dims) or store_json([], dims), "avg",
                                         z.SearchOptions(n_probe=-1), write)
    assert 100 < accepted < 4000


# ---- the image

def test_image_sizes_and_header():
    data = z.IvfIndex(8).serialize()
    assert len(data) == 40
    assert struct.unpack("<IIIIBBB13xII", data) == (0x49564631, 100, 8, 10, 0, 0, 0, 0, 0)
    idx = z.IvfIndex(3, z.IvfConfig(n_clusters=4, n_probe=3, metric="dot"))
    idx.add_training_vectors([float(i % 7) for i in range(30)], 10)
    idx.train()
    data = idx.serialize()
    assert len(data) == 120
    assert struct.unpack_from("<IIIIBBB", data) == (0x49564631, 4, 3, 3, 1, 0, 2)
    img = read_image(data)
    assert len(img["centroids"]) == 12 and img["lists"] == {0: [], 1: [], 2: [], 3: []}


def test_every_cut_of_an_image_fails_as_the_model_says():
    idx = trained()
    for vid, v in enumerate([[0, 0], [0, 1], [10, 10], [10, 11], [0, 0.5]]):
        idx.insert(vid, v)
    data = idx.serialize()
    for cut in range(len(data)):
        with pytest.raises(ImageError) as model:
            read_image(data[:cut])
        with pytest.raises(RuntimeError) as real:
            z.IvfIndex.deserialize(data[:cut])
        assert str(real.value) == f"Failed to deserialize: {model.value}"
    assert read_image(data)["lists"]


@pytest.mark.parametrize("mutate,error", [
    (lambda d: b"QPVI" + d[4:], "Invalid magic: expected 0x49564631, got 0x49565051"),
    (lambda d: d[:18] + b"\x03" + d[19:], "Invalid metric value: 3. Expected 0 (cosine), 1 (euclidean), or 2 (dot)"),
    (lambda d: d[:10], "Buffer underflow in IVF header: need 32 bytes at offset 0, but only 10 available"),
    (lambda d: d[:31], "Buffer underflow in IVF header: need 32 bytes at offset 0, but only 31 available"),
])
def test_image_refusals(mutate, error):
    data = trained().serialize()
    with pytest.raises(RuntimeError) as e:
        z.IvfIndex.deserialize(mutate(data))
    assert str(e.value) == f"Failed to deserialize: {error}"


def test_image_cut_inside_list_two():
    data = image(3, 1, 1, 1, 0, [0, 1, 2], [(0, [1]), (1, [2]), (2, [3, 4])])
    with pytest.raises(RuntimeError, match="IVF inverted list 2 data"):
        z.IvfIndex.deserialize(data[:-4])


def test_image_leniencies():
    base = image(2, 1, 1, 2, 1, [0, 1], [(0, [1]), (0, [2, 3]), (1, [])])
    idx = z.IvfIndex.deserialize(base + b"trailing")
    assert not idx.trained  # trained byte 2
    img = read_image(idx.serialize())
    assert img["lists"] == {0: [2, 3], 1: []}  # a repeated cluster keeps the later list
    with pytest.raises(TypeError, match="argument 'data'"):
        z.IvfIndex.deserialize(bytearray(base))


def test_round_trip_keeps_everything_and_searches_alike():
    rng = random.Random(5)
    vectors = random_vectors(rng, 60, 5)
    idx = z.IvfIndex(5, z.IvfConfig(n_clusters=4, n_probe=2, metric="l2"))
    idx.add_training_vectors([x for v in vectors for x in v], 60)
    idx.train()
    for vid, v in enumerate(vectors):
        idx.insert(vid, v)
    copy = z.IvfIndex.deserialize(idx.serialize())
    a, b = read_image(idx.serialize()), read_image(copy.serialize())
    assert a == b
    manifest = store_json(vectors, 5)
    for q in random_vectors(rng, 4, 5):
        assert hits(copy.search(manifest, q, 7)) == hits(idx.search(manifest, q, 7))
    untrained = z.IvfIndex.deserialize(z.IvfIndex(5).serialize())
    with pytest.raises(RuntimeError, match="No training vectors provided"):
        untrained.train()


# ---- threads and fork

def test_no_pool_thread_before_a_large_training():
    code = (
        "import os, _zentoq as z\n"
        "n = lambda: len(os.listdir('/proc/self/task'))\n"
        "before = n()\n"
        "i = z.IvfIndex(2, z.IvfConfig(n_clusters=4)); i.add_training_vectors([float(x % 13) for x in range(3998)], 1999); i.train()\n"
        "assert n() == before, (n(), before)\n"
        "i = z.IvfIndex(2, z.IvfConfig(n_clusters=4)); i.add_training_vectors([float(x % 13) for x in range(4000)], 2000); i.train()\n"
        "print(before, n())\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    before, after = map(int, out.stdout.split())
    if len(os.sched_getaffinity(0)) > 1:
        assert after > before  # from 2000 vectors up the pool's workers exist


def big_training():
    idx = z.IvfIndex(4, z.IvfConfig(n_clusters=8))
    idx.add_training_vectors([float((i * 7919) % 101) for i in range(4 * 2500)], 2500)
    idx.train()
    return idx.trained


def test_training_in_a_forked_child_after_the_parent_used_the_pool():
    assert big_training()
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if big_training() else 1)
        except BaseException:
            os._exit(2)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child did not finish its training")
        time.sleep(0.01)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_manifest_reuse_is_invisible():
    idx = trained()
    idx.insert(0, [0, 0.1])
    m1 = store_json([[0, 0.1]], 2, nodes={0: 5})
    first = hits(idx.search(m1, [0, 0], 3))
    assert first == hits(idx.search(m1, [0, 0], 3)) == hits(idx.search("".join(list(m1)), [0, 0], 3))
    m2 = store_json([[0, 0.3]], 2, nodes={0: 6})
    assert [(h[1], h[2]) for h in hits(idx.search(m2, [0, 0], 3))] == [(6, f32(0.3))]
    for _ in range(2):
        with pytest.raises(RuntimeError, match="Failed to parse manifest"):
            idx.search(m1[:-1], [0, 0], 3)
    idx.insert(1, [10, 10])
    m3 = store_json([[0, 0.1], [10, 10]], 2)
    assert [h[0] for h in hits(idx.search(m3, [0, 0], 3, z.SearchOptions(n_probe=-1)))] == [0, 1]
    idx.clear()
    assert idx.search(m3, [0, 0], 3) == []


@pytest.mark.parametrize("make", [
    lambda: z.IvfIndex(2, z.IvfConfig(n_clusters=1)),
    lambda: z.IvfPqIndex(2, z.IvfConfig(n_clusters=1), z.PqConfig(num_subspaces=1, num_centroids=2)),
])
def test_kept_manifest_of_a_str_subclass_leaves_no_uncollectable_cycle(make):
    class Manifest(str):
        pass

    idx = make()
    idx.add_training_vectors([0, 0, 0, 1, 1, 0, 1, 1], 4)
    idx.train()
    idx.insert(0, [0, 0.1])
    manifest = Manifest(store_json([[0, 0.1]], 2, nodes={0: 5}))
    manifest.index = idx  # the manifest's object leads back to the index that keeps it
    first = hits(idx.search(manifest, [0, 0], 3))
    assert first and first == hits(idx.search(manifest, [0, 0], 3)) == hits(idx.search(str(manifest), [0, 0], 3))
    gone = weakref.ref(manifest)
    del manifest, idx
    gc.collect()
    assert gone() is None


