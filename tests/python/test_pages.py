import pytest

import _zentoq
from _zentoq import EdgePage, ExportResult, FullEdge, ImportResult, NodePage, TraversalResult


@pytest.mark.parametrize(
    "make, length, truth, text, fields",
    [
        (lambda: NodePage([1, 2, 3]), 3, True, "NodePage(count=3, has_more=false, total=None)",
         {"items": [1, 2, 3], "next_cursor": None, "has_more": False, "total": None}),
        (lambda: NodePage([1], total=10), 1, True, "NodePage(count=1, has_more=false, total=Some(10))",
         {"total": 10}),
        (lambda: NodePage([], has_more=True), 0, False, "NodePage(count=0, has_more=true, total=None)",
         {"items": [], "has_more": True}),
        (lambda: NodePage((-(2**63),), "n:41", False, -1), 1, True,
         "NodePage(count=1, has_more=false, total=Some(-1))",
         {"items": [-(2**63)], "next_cursor": "n:41", "total": -1}),
        (lambda: NodePage(range(2), next_cursor=None, total=None), 2, True,
         "NodePage(count=2, has_more=false, total=None)", {"next_cursor": None}),
        (lambda: EdgePage([FullEdge(1, 2, 3)]), 1, True, "EdgePage(count=1, has_more=false, total=None)",
         {"next_cursor": None}),
        (lambda: EdgePage([], "e:1:2:3", True, 0), 0, False, "EdgePage(count=0, has_more=true, total=Some(0))",
         {"items": [], "next_cursor": "e:1:2:3"}),
    ],
)
def test_pages(make, length, truth, text, fields):
    page = make()
    assert len(page) == length
    assert bool(page) is truth
    assert repr(page) == text
    for name, value in fields.items():
        assert getattr(page, name) == value


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda: NodePage("123"), TypeError, "argument 'items': Can't extract `str` to `Vec`"),
        (lambda: NodePage(5), TypeError, "argument 'items': 'int' object cannot be converted to 'Sequence'"),
        (lambda: NodePage([1, "2"]), TypeError, "argument 'items': "),
        (lambda: NodePage([2**63]), OverflowError, None),
        (lambda: NodePage([1], has_more=None), TypeError, "argument 'has_more': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: NodePage([1], has_more=1), TypeError, "argument 'has_more': 'int' object cannot be converted to 'PyBool'"),
        (lambda: NodePage([1], next_cursor=5), TypeError, "argument 'next_cursor': 'int' object cannot be converted to 'PyString'"),
        (lambda: NodePage([1], total=2**63), OverflowError, None),
        (lambda: EdgePage([(1, 2, 3)]), TypeError, "argument 'items': 'tuple' object cannot be converted to 'FullEdge'"),
        (lambda: EdgePage("abc"), TypeError, "argument 'items': Can't extract `str` to `Vec`"),
        (lambda: NodePage(), TypeError, "NodePage.__new__() missing 1 required positional argument: 'items'"),
        (lambda: EdgePage([], None, False, None, 1), TypeError,
         "EdgePage.__new__() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: ExportResult(1, 2**63), OverflowError, None),
        (lambda: ImportResult(1, 2), TypeError, "ImportResult.__new__() missing 1 required positional argument: 'skipped'"),
        (lambda: ImportResult(1, 2, "3"), TypeError, "argument 'skipped': "),
    ],
)
def test_refused_arguments(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert type(info.value) is exc
    if message is None:
        return
    text = str(info.value)
    if message.endswith(": "):
        assert text.startswith(message) and len(text) > len(message)
    else:
        assert text == message


def test_node_page_iterators_are_independent_and_stay_exhausted():
    page = NodePage([1, 2, 3])
    before = iter(page)
    assert page.items == [1, 2, 3]
    after = iter(page)
    assert iter(before) is before
    assert list(before) == [1, 2, 3]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(before)
    assert next(after) == 1
    assert list(after) == [2, 3]
    assert list(page) == [1, 2, 3]
    assert [x for x in NodePage([])] == []


def test_node_page_iterator_outlives_its_page():
    it = iter(NodePage([7, 8]))
    assert list(it) == [7, 8]


def test_node_page_iterator_keeps_an_id_it_had_no_memory_to_hand_out():
    _testcapi = pytest.importorskip("_testcapi")
    page = NodePage([1000, 1001, 1002])  # ids above the interpreter's cached small ints
    it = iter(page)
    refused = False
    _testcapi.set_nomemory(0, 1)
    try:
        next(it)
    except MemoryError:
        refused = True
    finally:
        _testcapi.remove_mem_hooks()
    assert refused
    assert list(it) == [1000, 1001, 1002]


def test_iterator_type_is_hidden_and_unconstructible():
    it_type = type(iter(NodePage([])))
    assert it_type.__name__ == "NodePageIterator"
    assert it_type.__doc__ == "Iterator for NodePage"
    assert not hasattr(_zentoq, "NodePageIterator")
    assert "NodePageIterator" not in getattr(_zentoq, "__all__", [])
    with pytest.raises(TypeError, match=r"^No constructor defined for NodePageIterator$"):
        it_type()


def test_items_reads_are_fresh_copies():
    page = NodePage([1, 2])
    first = page.items
    first.append(3)
    assert page.items == [1, 2] and page.items is not page.items

    edge = FullEdge(1, 2, 3)
    epage = EdgePage([edge])
    a, b = epage.items, epage.items
    assert a is not b and a[0] is not b[0] and a[0] is not edge
    assert a[0] == edge and b[0] == edge


def test_edge_page_is_not_iterable():
    with pytest.raises(TypeError):
        iter(EdgePage([FullEdge(1, 2, 3)]))


@pytest.mark.parametrize(
    "obj, text, fields",
    [
        (ImportResult(1, 2, 3), "ImportResult(node_count=1, edge_count=2, skipped=3)",
         {"node_count": 1, "edge_count": 2, "skipped": 3}),
        (ImportResult(skipped=0, edge_count=0, node_count=0), "ImportResult(node_count=0, edge_count=0, skipped=0)", {}),
        (ExportResult(-4, -(2**63)), "ExportResult(node_count=-4, edge_count=-9223372036854775808)",
         {"node_count": -4, "edge_count": -(2**63)}),
    ],
)
def test_results(obj, text, fields):
    assert repr(obj) == text
    for name, value in fields.items():
        assert getattr(obj, name) == value
    with pytest.raises(AttributeError):
        obj.node_count = 5


def test_traversal_result_has_no_constructor():
    with pytest.raises(TypeError, match=r"^No constructor defined for TraversalResult$"):
        TraversalResult()
    assert TraversalResult.__doc__ == "A single result from a traversal"
    assert TraversalResult.node_id.__doc__ == "The node ID that was reached"
    assert TraversalResult.depth.__doc__ == "The depth (number of hops) from the start"
    assert TraversalResult.edge_src.__doc__ == "Source node of the edge used (if any)"
    assert TraversalResult.edge_dst.__doc__ == "Destination node of the edge used (if any)"
    assert TraversalResult.edge_type.__doc__ == "Edge type used (if any)"


@pytest.mark.parametrize(
    "cls, signature, doc",
    [
        (NodePage, "(items, next_cursor=None, has_more=False, total=None)", "Page of node IDs (cursor-based pagination)"),
        (EdgePage, "(items, next_cursor=None, has_more=False, total=None)", "Page of edges (cursor-based pagination)"),
        (ExportResult, "(node_count, edge_count)", "Export result information"),
        (ImportResult, "(node_count, edge_count, skipped)", "Import result information"),
    ],
)
def test_class_signature_and_doc(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "builtins"
