"""brute_force_search and BruteForceResult: examples, limits, metric names, errors, and
bit-exact agreement with a plain-Python model of the kernels' summation order."""
import array
import math
import random
import struct

import pytest

import _zentoq
from _zentoq import brute_force_search


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def ref_sum(a, b, squares):
    """Eight partial sums, the tail into partial 0, combined left to right; every
    operation rounded to 32 bits."""
    p = [0.0] * 8
    full = len(a) // 8 * 8
    for i in range(len(a)):
        if squares:
            d = f32(a[i] - b[i])
            t = f32(d * d)
        else:
            t = f32(a[i] * b[i])
        j = i % 8 if i < full else 0
        p[j] = f32(p[j] + t)
    s = p[0]
    for j in range(1, 8):
        s = f32(s + p[j])
    return s


def ref_distance(metric, q, v):
    if metric == "euclidean":
        return f32(math.sqrt(ref_sum(q, v, True)))
    dot = ref_sum(q, v, False)
    return f32(1.0 - dot) if metric == "cosine" else f32(-dot)


def ref_similarity(metric, d):
    if metric == "cosine":
        return f32(1.0 - d)
    if metric == "euclidean":
        return f32(1.0 / f32(d + 1.0))
    return f32(-d)


def test_examples():
    [r] = brute_force_search([[2.0, 0.0]], [1], [1.0, 0.0], 5)
    assert (r.node_id, r.distance, r.similarity) == (1, -1.0, 2.0)
    assert repr(r) == "BruteForceResult(node_id=1, distance=-1.0000, similarity=2.0000)"
    [r] = brute_force_search([[3.0, 0.0]], [4], [0.0, 0.0], 1, "euclidean")
    assert (r.distance, r.similarity) == (3.0, 0.25)
    [r] = brute_force_search([[5.0]], [9], [1.0], 1, "dot")
    assert (r.distance, r.similarity) == (-5.0, 5.0)
    [r] = brute_force_search([[0.123456, 0.0]], [7], [-1.0, 0.0], 1, "dot")
    assert repr(r) == "BruteForceResult(node_id=7, distance=0.1235, similarity=-0.1235)"


def test_repr_of_non_finite_values():
    [r] = brute_force_search([[math.inf]], [1], [1.0], 1, "dot")
    assert repr(r) == "BruteForceResult(node_id=1, distance=-inf, similarity=inf)"
    [r] = brute_force_search([[math.nan]], [1], [1.0], 1, "dot")
    assert repr(r) == "BruteForceResult(node_id=1, distance=NaN, similarity=NaN)"


VECS = [[1.0, 0.0], [0.0, 1.0], [1.0, 0.0], [0.5, 0.5]]
IDS = [10, 11, 12, 13]


@pytest.mark.parametrize("k, expected", [
    (0, []), (-1, [10, 12, 13, 11]), (2, [10, 12]), (100, [10, 12, 13, 11]),
])
def test_k_limits_and_ties_in_input_order(k, expected):
    got = brute_force_search(VECS, IDS, [1.0, 0.0], k, "euclidean")
    assert [r.node_id for r in got] == expected


def test_empty_lists():
    for k in (0, 1, -1):
        assert brute_force_search([], [], [1.0, 2.0], k) == []


def test_nan_distance_moves_past_nothing():
    vecs = [[3.0], [math.nan], [1.0], [2.0]]
    got = brute_force_search(vecs, [1, 2, 3, 4], [0.0], -1, "euclidean")
    assert sorted(r.node_id for r in got) == [1, 2, 3, 4]
    finite = [r.node_id for r in got if not math.isnan(r.distance)]
    assert finite == [3, 4, 1]
    again = brute_force_search(vecs, [1, 2, 3, 4], [0.0], -1, "euclidean")
    assert [r.node_id for r in again] == [r.node_id for r in got]


@pytest.mark.parametrize("name, metric", [
    ("COSINE", "cosine"), ("", "cosine"), ("manhattan", "cosine"), (None, "cosine"),
    ("L2", "euclidean"), ("Euclidean", "euclidean"),
    ("dot", "dot"), ("dotproduct", "dot"), ("DOT_PRODUCT", "dot"),
])
def test_metric_names(name, metric):
    q, v = [1.0, 2.0], [3.0, -1.0]
    [r] = brute_force_search([v], [1], q, 1, name)
    assert r.distance == ref_distance(metric, [f32(x) for x in q], [f32(x) for x in v])


@pytest.mark.parametrize("metric", ["cosine", "euclidean", "dot"])
def test_random_data_matches_the_reference_bit_for_bit(metric):
    rng = random.Random(20)
    for dim in range(1, 41):
        n = rng.randint(1, 12)
        vecs = [[rng.uniform(-3, 3) for _ in range(dim)] for _ in range(n)]
        q = [rng.uniform(-3, 3) for _ in range(dim)]
        got = brute_force_search(vecs, list(range(n)), q, -1, metric)
        q32 = [f32(x) for x in q]
        want = {i: ref_distance(metric, q32, [f32(x) for x in v]) for i, v in enumerate(vecs)}
        assert len(got) == n
        for r in got:
            assert r.distance == want[r.node_id], (dim, r.node_id)
            assert r.similarity == ref_similarity(metric, want[r.node_id])
        assert [r.distance for r in got] == sorted(r.distance for r in got)


def test_inputs_of_other_sequence_types_convert_alike():
    vecs = [(1, 2.5), array.array("f", [0.25, -1.0])]
    a = brute_force_search(vecs, (3, 4), array.array("d", [1.0, 1.0]), 2, "dot")
    b = brute_force_search([[1.0, 2.5], [0.25, -1.0]], [3, 4], [1.0, 1.0], 2, "dot")
    assert [(r.node_id, r.distance) for r in a] == [(r.node_id, r.distance) for r in b]


def test_length_check_comes_before_any_distance():
    with pytest.raises(RuntimeError, match="^vectors and node_ids must have same length$"):
        brute_force_search([[1.0, 2.0, 3.0]], [1, 2], [1.0], 1)


@pytest.mark.parametrize("args, exc, text", [
    (("x", [1], [1.0], 1), TypeError, "argument 'vectors'"),
    (([[1.0, "a"]], [1], [1.0, 1.0], 1), TypeError, "argument 'vectors'"),
    (([[1.0]], [2**63], [1.0], 1), OverflowError, None),
    (([[1.0]], ["a"], [1.0], 1), TypeError, "argument 'node_ids'"),
    (([[1.0]], [1], 5, 1), TypeError, "argument 'query'"),
    (([[1.0]], [1], [1.0], 2**31), OverflowError, None),
    (([[1.0]], [1], [1.0], 1.5), TypeError, "argument 'k'"),
    (([[1.0]], [1], [1.0], 1, 3), TypeError, "argument 'metric'"),
])
def test_conversion_errors_name_their_argument(args, exc, text):
    with pytest.raises(exc) as info:
        brute_force_search(*args)
    if text:
        assert text in str(info.value)


def test_wrong_length_vector_aborts_even_after_matching_ones():
    with pytest.raises(BaseException) as info:
        brute_force_search([[1.0, 0.0], [0.0, 1.0], [1.0, 2.0, 3.0]], [1, 2, 3], [1.0, 0.0], 5)
    assert not isinstance(info.value, Exception)
    assert "vector length mismatch" in str(info.value)
    assert "2" in str(info.value) and "3" in str(info.value)


def test_result_class_is_hidden_and_read_only():
    [r] = brute_force_search([[1.0]], [1], [1.0], 1)
    cls = type(r)
    assert cls.__name__ == "BruteForceResult"
    assert cls.__doc__ == "Brute force search result"
    assert not hasattr(_zentoq, "BruteForceResult")
    assert "BruteForceResult" not in _zentoq.__all__
    assert "brute_force_search" in dir(_zentoq)
    with pytest.raises(TypeError, match="No constructor defined for BruteForceResult"):
        cls()
    for name in ("node_id", "distance", "similarity"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1)
    assert brute_force_search.__text_signature__ == "(vectors, node_ids, query, k, metric=None)"
    assert brute_force_search.__doc__.endswith("Perform brute-force search over all vectors")
