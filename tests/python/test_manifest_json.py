"""The store's JSON text as IvfIndex.search reads it: an untrained index parses the text on
every call and returns no hits, so every reader message shows through it."""

import json

import pytest

import _zentoq as z

CONFIG = {"dimensions": 2, "metric": "Cosine", "row_group_size": 4, "fragment_target_size": 8,
          "normalize_on_insert": True}
FRAGMENT = {"id": 0, "state": "Active", "row_groups": [{"id": 0, "count": 1, "data": [1, 2.5]}],
            "total_vectors": 1, "deletion_bitmap": [0], "deleted_count": 0}


def doc(**changes):
    d = {"config": CONFIG, "fragments": [FRAGMENT], "active_fragment_id": 0, "total_vectors": 1,
         "total_deleted": 0, "next_vector_id": 1, "node_to_vector": {"5": 0}, "vector_to_node": {"0": 5},
         "vector_locations": {"0": {"fragment_id": 0, "local_index": 0}}}
    d.update(changes)
    return json.dumps(d, separators=(",", ":"))


def search(text):
    return z.IvfIndex(2).search(text, [0.0, 0.0], 1)


def failure(text):
    with pytest.raises(RuntimeError) as e:
        search(text)
    message = str(e.value)
    assert message.startswith("Failed to parse manifest: ")
    return message[len("Failed to parse manifest: "):]


def at(text, offset):
    """The position after `offset` bytes: line from 1, bytes read on that line."""
    before = text.encode()[:offset]
    return f"at line {before.count(b'\n') + 1} column {len(before) - (before.rfind(b'\n') + 1)}"


ARRAY_HEAD = "[" + json.dumps(CONFIG, separators=(",", ":"))


@pytest.mark.parametrize("text,message,offset", [
    (doc(config={k: v for k, v in CONFIG.items() if k != "normalize_on_insert"}),
     "missing field `normalize_on_insert`", lambda t: t.index("}") + 1),
    (doc(config=dict(CONFIG, metric="cosine")),
     "unknown variant `cosine`, expected one of `Cosine`, `Euclidean`, `DotProduct`",
     lambda t: t.index('"cosine"') + 8),
    ('{"node_to_vector":{"abc":0}}', "invalid value: expected key to be a number in quotes", lambda t: 20),
    (ARRAY_HEAD + ',[],0,0,0,0,{},{}]', "invalid length 8, expected struct VectorManifest with 9 elements",
     lambda t: len(t)),
    (ARRAY_HEAD + ',[],0,0,0,0,{},{},{},7]', "trailing characters", lambda t: len(t) - 1),
    (ARRAY_HEAD + ',[],0,0,0,0,{},{},{},]', "trailing comma", lambda t: len(t)),
    (doc()[:-1] + ',"config":{}}', "duplicate field `config`", lambda t: t.rindex('"config"') + 8),
    (doc(total_vectors=1.0), "invalid type: floating point `1.0`, expected u64",
     lambda t: t.index('"total_vectors":1.0') + 19),
    (doc(total_vectors=-1), "invalid value: integer `-1`, expected u64", lambda t: t.index('"total_vectors":-1') + 18),
    (doc(total_vectors=2**64), "invalid type: floating point `18446744073709552000.0`, expected u64",
     lambda t: t.index(str(2**64)) + 20),
    (doc(fragments=[dict(FRAGMENT, deletion_bitmap=[4294967296])]), "invalid value: integer `4294967296`, expected u32",
     lambda t: t.index("4294967296") + 10),
    (doc(config="x"), 'invalid type: string "x", expected struct VectorStoreConfig', lambda t: t.index('"x"') + 3),
    (doc() + "\n{}", "trailing characters", lambda t: len(t) - 1),
    ('{"config":\n  [2, "Cosine", 4, 8, tru]}', "expected ident", lambda t: t.index("tru]") + 4),
    ('{"x":' + "[" * 127 + "]" * 127 + "}", "recursion limit exceeded", lambda t: 5 + 127),
])
def test_messages_and_positions(text, message, offset):
    assert failure(text) == f"{message} {at(text, offset(text))}"


@pytest.mark.parametrize("text", [
    doc(),
    doc(config=dict(CONFIG, metric={"Cosine": None})),
    ARRAY_HEAD + ",[[0,{\"Sealed\":null},[[0,1,[1,2.5]]],1,[0],0]],0,1,0,1,{\"5\":0},{\"0\":5},{\"0\":[0,0]}]",
    doc(extra={"deep": [1, {"x": None}]}, **{"conf\\u0069g": CONFIG}),
    doc().replace('"config"', '"conf\\u0069g"'),
    doc() + " \n\t\r ",
    doc(node_to_vector={"5": 0, "6": 1}),
    '{"x":' + "[" * 126 + "]" * 126 + "," + doc()[1:],
])
def test_accepted(text):
    assert search(text) == []


@pytest.mark.parametrize("key", ["abc", "-5", "5x", " 5", "5.0", ""])
def test_refused_keys(key):
    failure(doc(node_to_vector={key: 0}))
