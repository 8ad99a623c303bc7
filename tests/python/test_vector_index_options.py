"""The option and result classes of the vector indexes: constructors, conversions,
properties, reprs, docstrings and text signatures; and IvfIndex's own docs."""

import pytest

import _zentoq as z


@pytest.mark.parametrize("obj,text", [
    (lambda: z.IvfConfig(), "IvfConfig(n_clusters=None, n_probe=None, metric=None)"),
    (lambda: z.IvfConfig(n_clusters=16, metric="Euclidean"),
     'IvfConfig(n_clusters=Some(16), n_probe=None, metric=Some("Euclidean"))'),
    (lambda: z.IvfConfig(metric='a"b\\c\n'), 'IvfConfig(n_clusters=None, n_probe=None, metric=Some("a\\"b\\\\c\\n"))'),
    (lambda: z.PqConfig(num_subspaces=8, max_iterations=5), "PqConfig(num_subspaces=Some(8), num_centroids=None)"),
    (lambda: z.SearchOptions(threshold=0.5), "SearchOptions(n_probe=None, threshold=Some(0.5))"),
    (lambda: z.SearchOptions(threshold=1), "SearchOptions(n_probe=None, threshold=Some(1.0))"),
    (lambda: z.SearchOptions(threshold=1e-5), "SearchOptions(n_probe=None, threshold=Some(1e-5))"),
    (lambda: z.SearchOptions(threshold=1e16), "SearchOptions(n_probe=None, threshold=Some(1e16))"),
    (lambda: z.SearchOptions(threshold=0.0001), "SearchOptions(n_probe=None, threshold=Some(0.0001))"),
    (lambda: z.SearchOptions(n_probe=-1), "SearchOptions(n_probe=Some(-1), threshold=None)"),
])
def test_reprs(obj, text):
    assert repr(obj()) == text


def test_threshold_int_reads_as_float():
    assert z.SearchOptions(threshold=1).threshold == 1.0
    assert isinstance(z.SearchOptions(threshold=1).threshold, float)
    assert z.SearchOptions(n_probe=True).n_probe == 1  # a bool is an int


INT_FIELDS = [(z.IvfConfig, "n_clusters"), (z.IvfConfig, "n_probe"), (z.PqConfig, "num_subspaces"),
              (z.PqConfig, "num_centroids"), (z.PqConfig, "max_iterations"), (z.SearchOptions, "n_probe")]


@pytest.mark.parametrize("cls,name", INT_FIELDS)
@pytest.mark.parametrize("value,exc", [(2**31, OverflowError), (-2**31 - 1, OverflowError), (2**70, OverflowError),
                                       (2.0, TypeError), ("3", TypeError)])
def test_int_fields_refuse_and_keep_old_value(cls, name, value, exc):
    obj = cls(**{name: 7})
    with pytest.raises(exc) as e:
        setattr(obj, name, value)
    if exc is TypeError:
        assert name in str(e.value)
    assert getattr(obj, name) == 7
    with pytest.raises(exc):
        cls(**{name: value})


@pytest.mark.parametrize("cls,name,value", [(c, n, 5) for c, n in INT_FIELDS] + [
    (z.IvfConfig, "metric", "l2"), (z.SearchOptions, "threshold", 0.25)])
def test_none_unsets_and_delete_refused(cls, name, value):
    obj = cls(**{name: value})
    assert getattr(obj, name) == value
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(obj, name)
    setattr(obj, name, None)
    assert getattr(obj, name) is None


def test_metric_and_threshold_type_errors():
    with pytest.raises(TypeError, match="metric"):
        z.IvfConfig(metric=3)
    with pytest.raises(TypeError, match="threshold"):
        z.SearchOptions(threshold="x")


@pytest.mark.parametrize("word,code", [("Euclidean", 1), ("L2", 1), ("dot_product", 2), ("DotProduct", 2),
                                       ("dot", 2), ("cosine", 0), ("manhattan", 0), ("", 0), (None, 0)])
def test_index_metric_from_config(word, code):
    data = z.IvfIndex(3, z.IvfConfig(metric=word)).serialize()
    assert data[18] == code


def test_config_is_copied_at_creation():
    cfg = z.IvfConfig(n_clusters=5)
    idx = z.IvfIndex(2, cfg)
    cfg.n_clusters = 9
    assert idx.stats().n_clusters == 5


@pytest.mark.parametrize("cls", [z.SearchResult, z.IvfStats])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
        cls()


def test_result_reprs_and_read_only():
    idx = z.IvfIndex(2, z.IvfConfig(n_clusters=1, metric="euclidean"))
    idx.add_training_vectors([0.0, 0.0], 1)
    idx.train()
    idx.insert(3, [0.0, 0.0])
    import json
    store = {"config": {"dimensions": 2, "metric": "Euclidean", "row_group_size": 4, "fragment_target_size": 9,
                        "normalize_on_insert": False},
             "fragments": [[0, "Active", [[0, 4, [9, 9, 9, 9, 9, 9, 0.0, 0.25]]], 4, [], 0]],
             "active_fragment_id": 0, "total_vectors": 4, "total_deleted": 0, "next_vector_id": 4,
             "node_to_vector": {}, "vector_to_node": {"3": 7}, "vector_locations": {"3": [0, 3]}}
    (r,) = idx.search(json.dumps(store), [0.0, 0.0], 5)
    assert repr(r) == "SearchResult(node_id=7, distance=0.2500, similarity=0.8000)"
    assert (r.vector_id, r.node_id, r.distance, r.similarity) == (3, 7, 0.25, 0.800000011920929)
    s = idx.stats()
    assert repr(s) == "IvfStats(trained=true, n_clusters=1, total_vectors=1)"
    assert (s.avg_vectors_per_cluster, s.empty_cluster_count, s.min_cluster_size, s.max_cluster_size) == (1.0, 0, 1, 1)
    for obj, name in [(r, "distance"), (s, "trained")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)


PROPERTY_DOCS = [
    (z.IvfConfig, "n_clusters", "Number of clusters (default: 100)"),
    (z.IvfConfig, "n_probe", "Number of clusters to probe during search (default: 10)"),
    (z.IvfConfig, "metric", 'Distance metric ("cosine", "euclidean", "dot_product")'),
    (z.PqConfig, "num_subspaces", "Number of subspaces (must divide dimensions evenly)"),
    (z.PqConfig, "num_centroids", "Number of centroids per subspace (default: 256)"),
    (z.PqConfig, "max_iterations", "Max k-means iterations for training (default: 25)"),
    (z.SearchOptions, "n_probe", "Number of clusters to probe (overrides index default)"),
    (z.SearchOptions, "threshold", "Minimum similarity threshold (0-1)"),
    (z.SearchResult, "vector_id", "Vector ID"),
    (z.SearchResult, "node_id", "Associated node ID"),
    (z.SearchResult, "distance", "Distance from query"),
    (z.SearchResult, "similarity", "Similarity score (0-1, higher is more similar)"),
    (z.IvfStats, "trained", "Whether the index is trained"),
    (z.IvfStats, "n_clusters", "Number of clusters"),
    (z.IvfStats, "total_vectors", "Total vectors in the index"),
    (z.IvfStats, "avg_vectors_per_cluster", "Average vectors per cluster"),
    (z.IvfStats, "empty_cluster_count", "Number of empty clusters"),
    (z.IvfStats, "min_cluster_size", "Minimum cluster size"),
    (z.IvfStats, "max_cluster_size", "Maximum cluster size"),
    (z.IvfIndex, "dimensions", "Get the number of dimensions"),
    (z.IvfIndex, "trained", "Check if the index is trained"),
]


@pytest.mark.parametrize("cls,name,doc", PROPERTY_DOCS)
def test_property_docs(cls, name, doc):
    assert getattr(cls, name).__doc__ == doc


METHOD_DOCS = [
    ("add_training_vectors", "($self, vectors, num_vectors)", "Add training vectors"),
    ("train", "($self)", "Train the index on added training vectors"),
    ("insert", "($self, vector_id, vector)", "Insert a vector into the index"),
    ("delete", "($self, vector_id, vector)", "Delete a vector from the index"),
    ("clear", "($self)", "Clear all data from the index"),
    ("search", "($self, manifest_json, query, k, options=None)", "Search for k nearest neighbors"),
    ("search_multi", "($self, manifest_json, queries, k, aggregation, options=None)",
     "Search with multiple query vectors"),
    ("stats", "($self)", "Get index statistics"),
    ("serialize", "($self)", "Serialize the index to bytes"),
    ("deserialize", "(data)", "Deserialize an index from bytes"),
]


@pytest.mark.parametrize("name,sig,doc", METHOD_DOCS)
def test_index_method_docs(name, sig, doc):
    m = getattr(z.IvfIndex, name)
    assert m.__text_signature__ == sig
    assert m.__doc__ == doc


@pytest.mark.parametrize("cls,sig,doc", [
    (z.IvfIndex, "(dimensions, config=None)", "IVF (Inverted File) index for approximate nearest neighbor search"),
    (z.IvfConfig, "(n_clusters=None, n_probe=None, metric=None)", "Configuration for IVF index"),
    (z.PqConfig, "(num_subspaces=None, num_centroids=None, max_iterations=None)",
     "Configuration for Product Quantization"),
    (z.SearchOptions, "(n_probe=None, threshold=None)", "Options for vector search"),
    (z.SearchResult, None, "Result of a vector search"),
    (z.IvfStats, None, "Statistics for IVF index"),
])
def test_class_docs(cls, sig, doc):
    assert cls.__text_signature__ == sig
    assert cls.__doc__ == doc


def test_registration_order():
    names = list(z.__all__)
    ours = ["IvfIndex", "IvfConfig", "PqConfig", "SearchOptions", "SearchResult", "IvfStats"]
    positions = [names.index(n) for n in ours]
    assert positions == sorted(positions)
    classes = [n for n in names if isinstance(getattr(z, n), type)]
    assert classes[-len(ours):] == ours or classes[-len(ours) - 1:] == ours[:1] + ["IvfPqIndex"] + ours[1:]


@pytest.mark.parametrize("call,exc,needle", [
    (lambda i: i.search(5, [0.0], 1), TypeError, "argument 'manifest_json'"),
    (lambda i: i.search("{}", [0.0], 2**31), OverflowError, None),
    (lambda i: i.search("{}", [0.0], 1, options=5), TypeError, "argument 'options'"),
    (lambda i: i.search("{}", "ab", 1), TypeError, "argument 'query'"),
    (lambda i: i.search_multi("{}", [[0.0]], 1, 3), TypeError, "argument 'aggregation'"),
    (lambda i: i.insert(2**63, [0.0]), OverflowError, None),
    (lambda i: i.add_training_vectors([0.0], 2**31), OverflowError, None),
    (lambda i: i.search("{}"), TypeError, "missing"),
])
def test_argument_errors(call, exc, needle):
    idx = z.IvfIndex(1)
    with pytest.raises(exc) as e:
        call(idx)
    if needle:
        assert needle in str(e.value)
