import json
import math
import os
import re
import struct
import time

import pytest

from _zentoq import (Database, ExportOptions, ExportResult, ImportOptions, ImportResult, OpenOptions,
                     PropValue)


def norm(text):
    """The export with its clock reading replaced."""
    return re.sub(r'"(exported_at|exportedAt)":( ?)"\d+"', r'"\1":\2"T"', text)


def export(db, tmp_path, name="out.json", **options):
    path = str(tmp_path / name)
    method = db.export_to_jsonl if name.endswith(".jsonl") else db.export_to_json
    result = method(path, ExportOptions(**options)) if options else method(path)
    with open(path, encoding="utf-8") as f:
        return result, f.read()


@pytest.fixture
def db(tmp_path):
    d = Database(str(tmp_path / "src"))
    yield d
    if d.is_open:
        d.close()


def small_graph(db):
    db.begin()
    a = db.create_node('k"ey')
    b = db.create_node()
    db.set_node_prop_by_name(a, "v", PropValue.vector([1.0, math.nan]))
    db.add_edge_by_name(a, "knows", b)
    db.set_edge_prop_by_name(a, 1, b, "w", PropValue.float(0.5))
    db.commit()
    return a, b


EMPTY_COMPACT = ('{"version":1,"exported_at":"T","schema":{"labels":{},"etypes":{},"prop_keys":{}},'
                 '"nodes":[],"edges":[],"stats":{"node_count":0,"edge_count":0}}')
EMPTY_PRETTY = """{
  "version": 1,
  "exported_at": "T",
  "schema": {
    "labels": {},
    "etypes": {},
    "prop_keys": {}
  },
  "nodes": [],
  "edges": [],
  "stats": {
    "node_count": 0,
    "edge_count": 0
  }
}"""


def test_an_empty_graph_byte_for_byte(db, tmp_path):
    r, text = export(db, tmp_path)
    assert type(r) is ExportResult and (r.node_count, r.edge_count) == (0, 0)
    assert norm(text) == EMPTY_COMPACT
    assert norm(export(db, tmp_path, pretty=True)[1]) == EMPTY_PRETTY
    r, text = export(db, tmp_path, "out.jsonl", pretty=True)
    assert norm(text) == ('{"type":"header","data":{"exportedAt":"T","version":1}}\n'
                          '{"type":"schema","data":{"etypes":{},"labels":{},"prop_keys":{}}}\n')
    assert (r.node_count, r.edge_count) == (0, 0)


def test_a_small_graph_in_all_three_forms(db, tmp_path):
    small_graph(db)
    assert norm(export(db, tmp_path)[1]) == (
        '{"version":1,"exported_at":"T","schema":{"labels":{},"etypes":{"1":"knows"},'
        '"prop_keys":{"1":"v","2":"w"}},"nodes":[{"id":1,"key":"k\\"ey","props":{"v":{"type":"vector",'
        '"value":[1.0,0]}}},{"id":2,"key":null,"props":{}}],"edges":[{"src":1,"dst":2,"etype":1,'
        '"etype_name":"knows","props":{"w":{"type":"float","value":0.5}}}],"stats":{"node_count":2,"edge_count":1}}')
    pretty = norm(export(db, tmp_path, pretty=True)[1])
    assert json.loads(pretty) == json.loads(norm(export(db, tmp_path)[1]))
    assert '\n  "nodes": [\n    {\n      "id": 1,\n' in pretty and not pretty.endswith("\n")
    lines = norm(export(db, tmp_path, "out.jsonl")[1]).split("\n")
    assert lines == [
        '{"type":"header","data":{"exportedAt":"T","version":1}}',
        '{"type":"schema","data":{"etypes":{"1":"knows"},"labels":{},"prop_keys":{"1":"v","2":"w"}}}',
        '{"type":"node","data":{"id":1,"key":"k\\"ey","props":{"v":{"type":"vector","value":[1.0,0]}}}}',
        '{"type":"node","data":{"id":2,"key":null,"props":{}}}',
        '{"type":"edge","data":{"dst":2,"etype":1,"etype_name":"knows","props":{"w":{"type":"float","value":0.5}},"src":1}}',
        "",
    ]


@pytest.mark.parametrize("value,text", [
    (PropValue.float(1.0), "1.0"), (PropValue.float(0.5), "0.5"), (PropValue.float(0.00001), "0.00001"),
    (PropValue.float(123.25), "123.25"), (PropValue.float(1e15), "1000000000000000.0"),
    (PropValue.float(1e16), "1e+16"), (PropValue.float(1.5e-7), "1.5e-7"),
    (PropValue.float(1.7976931348623157e308), "1.7976931348623157e+308"), (PropValue.float(5e-324), "5e-324"),
    (PropValue.float(-0.0), "-0.0"), (PropValue.float(1e-6), "1e-6"), (PropValue.float(2.0), "2.0"),
    (PropValue.float(math.nan), "0"), (PropValue.float(math.inf), "0"), (PropValue.float(-math.inf), "0"),
    (PropValue.int(-(2 ** 63)), str(-(2 ** 63))), (PropValue.int(2 ** 63 - 1), str(2 ** 63 - 1)),
    (PropValue.bool(True), "true"), (PropValue.bool(False), "false"), (PropValue.null(), "null"),
    (PropValue.string('q"b\\t\tn\nr\rf\fb\bc\x01/\x7fé'), '"q\\"b\\\\t\\tn\\nr\\rf\\fb\\bc\\u0001/\x7fé"'),
    (PropValue.vector([struct.unpack("f", struct.pack("f", 0.1))[0]]), "[0.10000000149011612]"),
])
def test_value_forms(db, tmp_path, value, text):
    db.begin()
    n = db.create_node()
    db.set_node_prop_by_name(n, "p", value)
    db.commit()
    out = export(db, tmp_path)[1]
    assert f'"p":{{"type":"{value.prop_type}","value":{text}}}' in out


def test_fallback_names_and_a_collision(db, tmp_path):
    db.begin()
    a = db.create_node()
    db.set_node_prop(a, 77, PropValue.int(1))
    db.add_edge(a, 55, a)
    db.commit()
    doc = json.loads(export(db, tmp_path)[1])
    assert doc["nodes"][0]["props"] == {"prop_77": {"type": "int", "value": 1}}
    assert doc["edges"][0]["etype_name"] == "etype_55"
    db.begin()
    db.set_node_prop_by_name(a, "prop_77", PropValue.int(2))
    db.commit()
    props = json.loads(export(db, tmp_path)[1])["nodes"][0]["props"]
    assert list(props) == ["prop_77"] and props["prop_77"]["value"] in (1, 2)


@pytest.mark.parametrize("named_first", [False, True])
def test_many_fallback_names_on_one_node_export_in_linear_time(tmp_path, named_first):
    # Each fallback name is checked against the node's names so far: with a search per
    # property, a node of 100k unnamed property keys took about ten seconds to export.
    db = Database(str(tmp_path / "wide"), OpenOptions(wal_size=16 << 20))
    count = 100_000
    props = [(k, PropValue.int(k)) for k in range(2, count + 2)]
    if named_first:
        props.insert(0, (db.get_or_create_propkey("prop_3"), PropValue.int(-1)))  # key id 1
    db.batch_create_nodes([("wide", props)])
    started = time.monotonic()
    result, text = export(db, tmp_path)
    took = time.monotonic() - started
    db.close()
    props = json.loads(text)["nodes"][0]["props"]
    # With the real name "prop_3" too, the two entries of that name are one.
    assert len(props) == count and props[f"prop_{count + 1}"]["value"] == count + 1
    assert props["prop_3"]["value"] in ((-1, 3) if named_first else (3,))
    assert took < 5, f"the export took {took:.1f} s"


# In a process of its own, so that the memory the import takes does not stay in the test
# process (whose peak a later child would report as its own).
WIDE_IMPORT = """
import sys, time
from _zentoq import Database, OpenOptions, SyncMode
db = Database(sys.argv[1], OpenOptions(wal_size=64 << 20, sync_mode=SyncMode.off()))
started = time.process_time()
db.import_from_json(sys.argv[2])
took = time.process_time() - started
a = db.get_node_by_key("a")
got = db.get_edge_props(a, db.get_etype_id("e"), db.get_node_by_key("b")) if sys.argv[3] == "1" else db.get_node_props(a)
count = int(sys.argv[4])
assert sorted((db.get_propkey_name(p.key_id), p.value.int_value) for p in got) == \\
    sorted((f"p{i}", i) for i in range(1, count + 1))
print(took)
"""


@pytest.mark.parametrize("on_edge", [False, True])
def test_many_properties_of_one_item_import_in_linear_time(tmp_path, on_edge):
    # An export lists a node's properties from the highest key id down, and the target's
    # ids follow the schema: set in document order, each property went to the front of
    # the item's sorted map, moving all before it (200k properties: about 17 s).
    import subprocess
    import sys
    count = 200_000
    props = ",".join(f'"p{i}":{{"type":"int","value":{i}}}' for i in range(count, 0, -1))
    nodes = '[{"id":1,"key":"a","props":{}},{"id":2,"key":"b","props":{}}]' if on_edge else \
        '[{"id":1,"key":"a","props":{' + props + '}}]'
    edges = '[{"src":1,"dst":2,"etype":1,"etype_name":"e","props":{' + props + '}}]' if on_edge else "[]"
    doc = tmp_path / "wide.json"
    doc.write_text('{"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{"1":"e"},"prop_keys":{'
                   + ",".join(f'"{i}":"p{i}"' for i in range(1, count + 1)) + '}},'
                   + f'"nodes":{nodes},"edges":{edges},"stats":{{"node_count":2,"edge_count":1}}}}')
    out = subprocess.run([sys.executable, "-c", WIDE_IMPORT, str(tmp_path / "wide"), str(doc), str(int(on_edge)),
                          str(count)], capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    took = float(out.stdout)
    assert took < 8, f"the import took {took:.1f} s"


def test_include_flags_and_options(db, tmp_path):
    small_graph(db)
    default = norm(export(db, tmp_path)[1])
    assert norm(export(db, tmp_path, include_nodes=None)[1]) == default
    r, text = export(db, tmp_path, include_nodes=False)
    doc = json.loads(text)
    assert (r.node_count, r.edge_count) == (0, 1) and doc["nodes"] == [] and len(doc["edges"]) == 1
    doc = json.loads(export(db, tmp_path, include_nodes=False, include_edges=False, include_schema=False)[1])
    assert doc["schema"] == {"labels": {}, "etypes": {}, "prop_keys": {}}
    assert doc["stats"] == {"node_count": 0, "edge_count": 0}
    r, text = export(db, tmp_path, "out.jsonl", include_nodes=False)
    assert [json.loads(line)["type"] for line in text.splitlines()] == ["header", "schema", "edge"]


def test_export_sees_the_callers_transaction(db, tmp_path):
    db.begin()
    db.create_node("pending")
    assert json.loads(export(db, tmp_path)[1])["nodes"][0]["key"] == "pending"
    db.rollback()


def test_export_files(db, tmp_path):
    path = tmp_path / "out.json"
    path.write_text("x" * 100_000)
    db.export_to_json(str(path))
    assert norm(path.read_text()) == EMPTY_COMPACT
    for bad in (str(tmp_path / "missing" / "out.json"), str(tmp_path)):
        with pytest.raises(RuntimeError, match="^IO error: "):
            db.export_to_json(bad)
        with pytest.raises(RuntimeError, match="^IO error: "):
            db.export_to_jsonl(bad)
    assert not os.path.exists(tmp_path / "missing")
    with pytest.raises(TypeError, match="^argument 'path'"):
        db.export_to_json(1)
    with pytest.raises(TypeError, match="^argument 'options': 'ImportOptions' object cannot be converted to 'ExportOptions'$"):
        db.export_to_json(str(path), ImportOptions())
    db.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        db.export_to_json(str(tmp_path / "closed.json"))
    assert not os.path.exists(tmp_path / "closed.json")
    for method in ("export_to_json", "export_to_jsonl", "import_from_json"):
        assert getattr(Database, method).__text_signature__ == "($self, path, options=None)"


def test_schema_lists_names_from_before_a_checkpoint(db, tmp_path):
    small_graph(db)
    db.checkpoint()
    db.begin()
    db.set_node_prop_by_name(1, "after", PropValue.int(1))
    db.commit()
    expected = {"labels": {}, "etypes": {"1": "knows"}, "prop_keys": {"1": "v", "2": "w", "3": "after"}}
    assert json.loads(export(db, tmp_path)[1])["schema"] == expected
    path = db.path
    db.close()
    db = Database(path)
    assert json.loads(export(db, tmp_path)[1])["schema"] == expected
    db.close()


def canonical(text):
    doc = json.loads(text)
    return {
        "schema": {k: sorted(v.values()) for k, v in doc["schema"].items()},
        "nodes": sorted((n["key"] or "", json.dumps(n["props"], sort_keys=True)) for n in doc["nodes"]),
        "edges": sorted((e["etype_name"], json.dumps(e["props"], sort_keys=True)) for e in doc["edges"]),
    }


def test_round_trip(tmp_path):
    src = Database(str(tmp_path / "src"))
    src.begin()
    ids = [src.create_node(f"n{i}") for i in range(4)] + [src.create_node()]
    values = [PropValue.int(-5), PropValue.float(-0.0), PropValue.float(5e-324), PropValue.float(1e16),
              PropValue.string('e\\s"c\n'), PropValue.vector([0.1, -2.5]), PropValue.bool(True), PropValue.null()]
    for i, v in enumerate(values):
        src.set_node_prop_by_name(ids[i % 5], f"p{i}", v)
    src.add_edge_by_name(ids[0], "a", ids[1])
    src.commit()
    src.checkpoint()
    src.begin()
    src.add_edge_by_name(ids[1], "b", ids[4])
    src.set_edge_prop_by_name(ids[1], 2, ids[4], "ew", PropValue.float(2.5))  # "b" is edge type 2
    src.commit()
    first = export(src, tmp_path, "first.json")[1]
    src.close()
    dst = Database(str(tmp_path / "dst"))
    r = dst.import_from_json(str(tmp_path / "first.json"))
    assert type(r) is ImportResult and (r.node_count, r.edge_count, r.skipped) == (5, 2, 0)
    path = dst.path
    dst.close()
    dst = Database(path)
    second = export(dst, tmp_path, "second.json")[1]
    dst.close()
    assert canonical(first) == canonical(second)
    assert "prop_0" not in second and '"ew":{"type":"float","value":2.5}' in second


def write_doc(tmp_path, nodes, edges=(), prop_keys=None, etypes=None, labels=None, name="doc.json"):
    doc = {"version": 1, "exported_at": "0",
           "schema": {"labels": labels or {}, "etypes": etypes or {}, "prop_keys": prop_keys or {}},
           "nodes": list(nodes), "edges": list(edges), "stats": {"node_count": 0, "edge_count": 0}}
    path = tmp_path / name
    path.write_text(json.dumps(doc))
    return str(path)


def node(i, key=None, **props):
    return {"id": i, "key": key, "props": {k: {"type": t, "value": v} for k, (t, v) in props.items()}}


# The document's ids: numbered densely, with 99 past them all; spread far apart; dense with
# 99 inside their range but not among them.
@pytest.mark.parametrize("ids", [{i: i for i in (1, 2, 3, 4, 5, 99)}, {i: i * 1000 for i in (1, 2, 3, 4, 5, 99)},
                                 {1: 1, 2: 2, 3: 3, 4: 4, 5: 7, 99: 6}], ids=["dense", "sparse", "gap"])
def test_skip_rules_and_edges(db, tmp_path, ids):
    db.begin()
    old = db.create_node("old")
    db.commit()
    path = write_doc(tmp_path, [node(ids[1], "old"), node(ids[2], "new"), node(ids[3], "new"), node(ids[4]),
                                node(ids[5])],
                     [{"src": ids[1], "dst": ids[2], "etype": 9, "etype_name": "t", "props": {}},
                      {"src": ids[3], "dst": ids[4], "etype": 9, "etype_name": None, "props": {}},
                      {"src": ids[4], "dst": ids[99], "etype": 9, "props": {}},
                      {"src": ids[5], "dst": ids[4], "etype": 7, "etype_name": "unknown", "props": {}}],
                     etypes={"9": "t"})
    r = db.import_from_json(path)
    assert (r.node_count, r.edge_count, r.skipped) == (3, 3, 2)
    new = db.get_node_by_key("new")
    keyless = [n for n in db.list_nodes() if db.get_node_key(n) is None]
    assert len(keyless) == 2
    edges = {(e.src, e.dst): e.etype for e in db.list_edges()}
    # "t" is the target's first edge type; a null or unknown name keeps the number.
    assert edges == {(old, new): 1, (new, keyless[0]): 9, (keyless[1], keyless[0]): 7}
    r = db.import_from_json(path, ImportOptions(skip_existing=False))
    assert (r.node_count, r.skipped) == (5, 0)
    r = db.import_from_json(path, ImportOptions(skip_existing=None))
    assert (r.node_count, r.skipped) == (2, 3)


@pytest.mark.parametrize("type_,value,expected", [
    ("int", 3.0, 0), ("int", 2 ** 63, 0), ("int", -7, -7), ("Int", 5, None), ("float", 3, 3.0),
    ("float", "x", 0.0), ("bool", 1, False), ("bool", True, True), ("string", 5, ""), ("string", "s", "s"),
    ("vector", [1, "x", 2.5], [1.0, 0.0, 2.5]), ("vector", 5, []),
    ("vector", [[1, [2]], {"a": [3]}, None, True, -2, 2 ** 64], [0.0, 0.0, 0.0, 0.0, -2.0, 2.0 ** 64]),
    ("int", [1], 0), ("string", ["s"], ""),
    ("vector", [1e39, -1e300, 3.4028235e38], [math.inf, -math.inf, 3.4028234663852886e38]), ("null", 5, None), ("other", 1, None),
])
def test_value_conversion(db, tmp_path, type_, value, expected):
    db.import_from_json(write_doc(tmp_path, [node(1, p=(type_, value))], prop_keys={"4": "p"}))
    got = db.get_node_prop(db.list_nodes()[0], 1)  # "p" is the target's first property key
    assert (None if got is None else got.value()) == expected


LONG_VECTOR_IMPORT = """
import resource, sys
from _zentoq import Database, OpenOptions
db = Database(sys.argv[1], OpenOptions(wal_size=64 << 20))
with open("/proc/self/statm") as f:
    before = int(f.read().split()[1]) * resource.getpagesize()
db.import_from_json(sys.argv[2])
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
v = db.get_node_prop(db.list_nodes()[0], 1).vector_value
print(grown, len(v), v[0], v[-1])
"""


def test_a_long_vector_imports_in_memory_of_its_size(tmp_path):
    # The 16 MB of floats of a 4M-element vector: once parsed into a generic value per
    # element (96 bytes each), its import grew the process by about 1.1 GB (280 bytes an
    # element); read as floats, by about 30 bytes an element (the document, the floats,
    # the record).
    import subprocess
    import sys
    count = 4_000_000
    doc = tmp_path / "long.json"
    with open(doc, "w") as f:
        f.write('{"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{"1":"v"}},'
                '"nodes":[{"id":1,"key":"a","props":{"v":{"type":"vector","value":[')
        f.write(",".join(["1.5"] * (count - 1) + ["-2"]))
        f.write(']}}}],"edges":[],"stats":{"node_count":1,"edge_count":0}}')
    out = subprocess.run([sys.executable, "-c", LONG_VECTOR_IMPORT, str(tmp_path / "target"), str(doc)],
                         capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    grown, length, first, last = out.stdout.split()
    assert (int(length), float(first), float(last)) == (count, 1.5, -2.0)
    assert int(grown) < 64 * count, f"the import grew the process by {int(grown) >> 20} MiB"


def test_a_property_without_a_schema_name_is_not_set(db, tmp_path):
    db.import_from_json(write_doc(tmp_path, [node(1, q=("int", 1))]))
    assert db.get_node_props(db.list_nodes()[0]) == []


@pytest.mark.parametrize("text,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{}},'
     '"nodes":[{"id":1}],"edges":[],"stats":{"node_count":0,"edge_count":0}}',
     "missing field `props` at line 1 column 98"),
    ('{"version":1,\n"exported_at":"0",\n"schema":{"labels":{},"etypes":{},"prop_keys":{}},"nodes":[{"id":1\n}]}',
     "missing field `props` at line 4 column 1"),
    ('{"type":"header","data":{}}\n{"type":"schema","data":{}}\n', "missing field `version` at line 1 column 27"),
    ('[1,"0",{"labels":{},"etypes":{},"prop_keys":{}},[],[]]',
     "invalid length 5, expected struct ExportedDatabase with 6 elements at line 1 column 54"),
    ('[1,"0",[{},{},{}],[[1,null]],[],[0,0]]',
     "invalid length 2, expected struct ExportedNode with 3 elements at line 1 column 27"),
    ('[1,"0",[{},{},{}],[{"id":1.5,"props":{}}],[],[0,0]]',
     "invalid type: floating point `1.5`, expected u64 at line 1 column 28"),
    ('[1,"0",[{},{},{}],[{"id":-1,"props":{}}],[],[0,0]]',
     "invalid value: integer `-1`, expected u64 at line 1 column 27"),
    ('[4294967296,"0",[{},{},{}],[],[],[0,0]]', "invalid value: integer `4294967296`, expected u32 at line 1 column 11"),
    ('[1,"0",[{},{},{}],{},[],[0,0]]', "invalid type: map, expected a sequence at line 1 column 18"),
    ('[1,"0",[{"x":"a"},{},{}],[],[],[0,0]]', "invalid value: expected key to be a number in quotes at line 1 column 10"),
    ('{"version":1,"version":1}', "duplicate field `version` at line 1 column 22"),
    ('[1,"0",[{},{},{}],[],[],[0,0]] x', "trailing characters at line 1 column 32"),
    ('[1,"0",[{},{},{}],[],[],[0,0],]', "trailing comma at line 1 column 31"),
    # The document object is the first level: 127 levels are read, a 128th is refused.
    ('{"zz":' + "[" * 126 + "]" * 126 + "}", "missing field `version` at line 1 column 259"),
    ('{"zz":' + "[" * 127, "recursion limit exceeded at line 1 column 133"),
])
def test_reader_messages(db, tmp_path, text, message):
    path = tmp_path / "bad.json"
    path.write_text(text)
    with pytest.raises(RuntimeError) as e:
        db.import_from_json(str(path))
    assert str(e.value) == "Serialization error: " + message
    assert db.list_nodes() == [] and not db.has_transaction()


def test_sequence_forms_read_like_map_forms(db, tmp_path):
    path = tmp_path / "seq.json"
    path.write_text('[1,"0",[{},{},{"1":"p"}],[[7,"k",{"p":["int",5]}]],[[7,7,3,null,{}]],[1,1]]')
    r = db.import_from_json(str(path))
    assert (r.node_count, r.edge_count) == (1, 1)
    n = db.get_node_by_key("k")
    assert db.get_out_edges(n)[0].node_id == n


def test_a_failing_batch_keeps_earlier_batches(tmp_path):
    db = Database(str(tmp_path / "small"), OpenOptions(wal_size=64 * 1024, auto_checkpoint=False))
    nodes = [node(i, f"k{i}", s=("string", "x" * 200)) for i in range(1000)]
    with pytest.raises(RuntimeError, match="WAL buffer full"):
        db.import_from_json(write_doc(tmp_path, nodes, prop_keys={"1": "s"}), ImportOptions(batch_size=10))
    count = len(db.list_nodes())
    assert count > 0 and count % 10 == 0
    db.begin()  # no transaction was left open
    db.rollback()
    db.close()


def test_refusals(tmp_path, db):
    path = write_doc(tmp_path, [node(1, "a")], prop_keys={"1": "fresh_name"}, etypes={"2": "fresh_etype"})
    db.begin()
    with pytest.raises(RuntimeError, match="^Transaction already in progress$"):
        db.import_from_json(path)
    db.rollback()
    db.export_to_json(str(tmp_path / "after.json"))
    assert json.loads((tmp_path / "after.json").read_text())["schema"]["prop_keys"] == {}
    with pytest.raises(RuntimeError, match="^IO error: "):
        db.import_from_json(str(tmp_path / "missing.json"))
    with pytest.raises(TypeError, match="^argument 'options'"):
        db.import_from_json(path, ExportOptions())
    db.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        db.import_from_json(path)
    ro = Database(str(tmp_path / "src"), OpenOptions(read_only=True))
    with pytest.raises(RuntimeError, match="^Database is read-only$"):
        ro.import_from_json(path)
    ro.close()


def test_an_empty_document_imports_nothing(db, tmp_path):
    r = db.import_from_json(write_doc(tmp_path, []), ImportOptions(batch_size=0))
    assert (r.node_count, r.edge_count, r.skipped) == (0, 0, 0)


KILL_DURING_IMPORT = """
import sys
from _zentoq import Database, ImportOptions, OpenOptions
db = Database(sys.argv[1], OpenOptions(wal_size=int(sys.argv[3])) if len(sys.argv) > 3 else None)
print("ready", flush=True)
db.import_from_json(sys.argv[2], ImportOptions(batch_size=100))
print("done", flush=True)
"""


def killed_import(tmp_path, doc, delay, wal_size=None):
    """The target of an import in batches of 100 that a child ran for `delay` seconds before
    it was killed (SIGKILL)."""
    import signal
    import subprocess
    import sys
    import time
    path = str(tmp_path / "target")
    p = subprocess.Popen([sys.executable, "-c", KILL_DURING_IMPORT, path, doc] + ([str(wal_size)] if wal_size else []),
                         stdout=subprocess.PIPE, env=dict(os.environ))
    assert p.stdout.readline().strip() == b"ready"
    time.sleep(delay)
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=60)
    p.stdout.close()
    return path


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.2])
def test_a_kill_during_import_leaves_whole_batches(tmp_path, delay):
    doc = write_doc(tmp_path, [node(i, f"k{i}", p=("int", i)) for i in range(20_000)], prop_keys={"1": "p"})
    db = Database(killed_import(tmp_path, doc, delay))
    nodes = db.list_nodes()
    assert len(nodes) % 100 == 0
    assert all(db.get_node_prop_int(n, 1) == int(db.get_node_key(n)[1:]) for n in nodes[:50])
    db.close()


def data_commits(path):
    """The committed transactions that wrote graph data (name definitions are left out)."""
    from wal_frames import COMMIT, frames
    writes = {}
    for t, tx, _ in frames(path):
        if t in (10, 20, 51, 53):  # create node, add edge, set node / edge property
            writes[tx] = True
    return [tx for t, tx, _ in frames(path) if t == COMMIT and tx in writes]


@pytest.mark.parametrize("nodes,edges,batch,commits", [
    (5, 0, 2, 3),      # after the 2nd and 4th node, and the 5th
    (4, 0, 2, 2),      # the empty third transaction is rolled back
    (5, 0, 0, 1),      # 0 and below mean 1000
    (5, 0, -3, 1),
    (0, 0, 2, 0),      # an empty document commits nothing
    (3, 3, 2, 4),      # nodes 2 + 1, edges 2 + 1
])
def test_batches_are_commits(tmp_path, nodes, edges, batch, commits):
    doc = write_doc(tmp_path, [node(i) for i in range(nodes)],
                    [{"src": i, "dst": (i + 1) % nodes, "etype": 1, "props": {}} for i in range(edges)])
    db = Database(str(tmp_path / "target"))
    r = db.import_from_json(doc, ImportOptions(batch_size=batch))
    assert (r.node_count, r.edge_count) == (nodes, edges)
    assert len(data_commits(db.path)) == commits
    assert not db.has_transaction()
    db.close()


@pytest.mark.parametrize("count", [3, 40])
def test_a_repeated_name_keeps_the_later_entry(db, tmp_path, count):
    names = {str(i): f"p{i}" for i in range(1, count + 1)}
    props = ",".join(f'"p{i}":{{"type":"int","value":{i}}}' for i in range(1, count + 1))
    text = ('{"version":1,"exported_at":"0","schema":{"labels":{},"etypes":{},"prop_keys":{'
            + ",".join(f'"{k}":"{v}"' for k, v in names.items()) + ',"1":"again"}},'
            + '"nodes":[{"id":1,"key":"a","props":{' + props + ',"p2":{"type":"int","value":-2}}}],'
            + '"edges":[],"stats":{"node_count":1,"edge_count":0}}')
    path = tmp_path / "dup.json"
    path.write_text(text)
    db.import_from_json(str(path))
    n = db.get_node_by_key("a")
    values = {p.key_id: p.value.value() for p in db.get_node_props(n)}
    # "p1" lost its schema entry to "again", so it is not set; "p2" keeps its later value.
    assert len(values) == count - 1 and -2 in values.values() and 1 not in values.values()


def graph(db):
    """Every node (id, key, properties) and edge (ends, type, properties) as plain values."""
    def props(ps):
        return sorted((p.key_id, repr(p.value)) for p in ps or [])
    nodes = [(n, db.get_node_key(n), props(db.get_node_props(n))) for n in db.list_nodes()]
    edges = sorted((e.src, e.etype, e.dst, props(db.get_edge_props(e.src, e.etype, e.dst))) for e in db.list_edges())
    return nodes, edges


def large_doc(tmp_path, count):
    """count nodes (keys repeated, one key the targets hold, some without a key) with every
    kind of property; edges with and without properties, repeated, to missing nodes, with
    known, unknown and no edge type names."""
    kinds = [("int", 7), ("float", 2.5), ("string", "s" * 30), ("vector", [1, 2.5]), ("bool", True), ("null", 0)]
    nodes = [node(i, None if i % 7 == 0 else ("held" if i == 5 else f"k{i % (count - 40)}"),
                  a=kinds[i % 6], b=("int", i)) for i in range(count)]
    edges = [{"src": i, "dst": (i * 7 + 3) % count, "etype": 4, "etype_name": ["e", None, "nope"][i % 3],
              "props": {"a": {"type": "int", "value": i}} if i % 4 == 0 else {}} for i in range(count)]
    edges += edges[:50] + [{"src": 1, "dst": count + 5, "etype": 4, "props": {}}]
    return write_doc(tmp_path, nodes, edges, prop_keys={"1": "a", "2": "b"}, etypes={"4": "e"}, labels={"1": "l"},
                     name=f"large{count}.json")


def prepared(path, wal_size, target):
    db = Database(path, OpenOptions(wal_size=wal_size))
    if target == "holding a graph":
        db.begin()
        held = db.create_node("held")
        other = db.create_node()
        db.set_node_prop_by_name(held, "b", PropValue.int(-1))
        db.add_edge_by_name(held, "e", other)
        db.commit()
        db.checkpoint()
        db.begin()
        db.add_edge_by_name(other, "f", held)
        db.commit()
    return db


@pytest.mark.parametrize("skip", [None, False])
@pytest.mark.parametrize("target", ["empty", "holding a graph"])
def test_a_large_import_gives_the_graph_of_batches_and_one_image(tmp_path, target, skip):
    doc = large_doc(tmp_path, 3000)
    options = ImportOptions(skip_existing=skip, batch_size=100)
    # Room for all of it: the import goes through the WAL in batches.
    ref = prepared(str(tmp_path / "ref"), 64 << 20, target)
    want = ref.import_from_json(doc, options)
    # Several times the checkpoint threshold of a 64 KiB WAL.
    db = prepared(str(tmp_path / "small"), 64 << 10, target)
    gen = db.stats().snapshot_gen
    got = db.import_from_json(doc, options)
    assert (got.node_count, got.edge_count, got.skipped) == (want.node_count, want.edge_count, want.skipped)
    assert (got.skipped > 0) == (skip is None)
    assert db.stats().snapshot_gen <= gen + 2
    assert graph(db) == graph(ref)
    path = db.path
    db.close()
    db = Database(path)
    assert graph(db) == graph(ref)
    db.close()
    ref.close()


@pytest.mark.parametrize("delay", [0.0, 0.1, 0.3, 0.6, 1.0])
def test_a_kill_during_a_large_import_leaves_all_or_nothing(tmp_path, delay):
    count = 20_000
    doc = write_doc(tmp_path, [node(i, f"k{i}", p=("int", i)) for i in range(count)],
                    [{"src": i, "dst": i + 1, "etype": 1, "props": {}} for i in range(count - 1)], prop_keys={"1": "p"})
    # Through a 64 KiB WAL the batches would rewrite the image a hundred times.
    db = Database(killed_import(tmp_path, doc, delay, wal_size=64 << 10))
    nodes = db.list_nodes()
    assert len(nodes) in (0, count)
    assert len(db.list_edges()) == (0 if not nodes else count - 1)
    assert all(db.get_node_prop_int(n, 1) == int(db.get_node_key(n)[1:]) for n in nodes[::997])
    db.close()


def test_a_path_with_an_embedded_nul_is_refused(db, tmp_path):
    # The system would read such a path up to the NUL, and write or read another file.
    victim = tmp_path / "victim"
    victim.write_text("kept")
    doc = write_doc(tmp_path, [node(1, "a")])
    for method, path in (("export_to_json", str(victim) + "\0.json"), ("export_to_jsonl", str(victim) + "\0.jsonl"),
                         ("import_from_json", doc + "\0.other")):
        with pytest.raises(ValueError) as e:
            getattr(db, method)(path)
        assert str(e.value) == "embedded null byte"
    assert victim.read_text() == "kept"
    assert db.count_nodes() == 0
