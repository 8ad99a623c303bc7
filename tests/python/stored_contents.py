"""The whole contents of a database as plain data, read through calls every build of the
module has had: names, nodes with keys, labels, properties, vectors and both edge
directions, edges with their properties, counts and key lookups. Floats are kept as
their repr so that -0.0, inf and float32 vectors compare exactly.

Also the writer of the files under data/earlier_builds (run with an older build of the
module on PYTHONPATH; see the README there)."""
import json
import os
import struct
import sys


def _value(v):
    if v is None:
        return None
    x = v.value()
    if v.prop_type == "float":
        return ["float", repr(x)]
    if v.prop_type == "vector":
        return ["vector", [repr(f) for f in x]]
    return [v.prop_type, x]


def _names(getter):
    # Ids are handed out from 1 up; a run of misses ends the scan.
    out, misses, i = {}, 0, 0
    while misses < 8:
        name = getter(i)
        if name is None:
            misses += 1
        else:
            out[str(i)] = name
            misses = 0
        i += 1
    return out


def contents(db):
    labels = _names(db.get_label_name)
    etypes = _names(db.get_etype_name)
    pkeys = _names(db.get_propkey_name)
    lookups = {"labels": [db.get_label_id(n) for n in labels.values()],
               "etypes": [db.get_etype_id(n) for n in etypes.values()],
               "propkeys": [db.get_propkey_id(n) for n in pkeys.values()]}
    nodes = {}
    for nid in db.list_nodes():
        key = db.get_node_key(nid)
        props = db.get_node_props(nid) or []
        node = {
            "key": key,
            "by_key": None if key is None else db.get_node_by_key(key),
            "labels": sorted(labels[str(label)] for label in db.get_node_labels(nid)),
            "props": sorted([pkeys[str(p.key_id)], _value(p.value)] for p in props),
            "one_by_one": [_value(db.get_node_prop(nid, p.key_id)) == _value(p.value) for p in props],
            "out": sorted([etypes[str(e.etype)], e.node_id] for e in db.get_out_edges(nid)),
            "in": sorted([etypes[str(e.etype)], e.node_id] for e in db.get_in_edges(nid)),
            "vectors": {name: [repr(x) for x in db.get_node_vector(nid, int(kid))]
                        for kid, name in pkeys.items() if db.has_node_vector(nid, int(kid))},
        }
        nodes[str(nid)] = node
    edges = sorted([e.src, etypes[str(e.etype)], e.dst,
                    sorted([pkeys[str(p.key_id)], _value(p.value)]
                           for p in db.get_edge_props(e.src, e.etype, e.dst) or [])]
                   for e in db.list_edges(None))
    return {"labels": labels, "etypes": etypes, "propkeys": pkeys, "lookups": lookups, "nodes": nodes,
            "edges": edges, "count_nodes": db.count_nodes(), "count_edges": db.count_edges(),
            "with_prefix": db.list_nodes_with_prefix("node-")}


# ---- the writer of the stored files ---------------------------------------------------

def _f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def _names_used(db, z):
    db.begin()
    labels = [db.get_or_create_label(n) for n in ("Person", "Città", "L" * 40)]
    etypes = [db.get_or_create_etype(n) for n in ("KNOWS", "likes", "ÄÖÜ")]
    pkeys = [db.get_or_create_propkey(n) for n in ("name", "age", "score", "flag", "nil", "emb", "vec4", "vec16",
                                                   "blob")]
    db.commit()
    return labels, etypes, pkeys


def _first_writes(db, z, n):
    labels, etypes, (name, age, score, flag, nil, emb, vec4, vec16, blob) = _names_used(db, z)
    db.begin()
    ids = []
    for i in range(n):
        key = None if i % 7 == 3 else f"node-{i:05d}-{'κλειδί' if i % 5 == 0 else 'k'}"
        nid = db.create_node(key)
        ids.append(nid)
        db.set_node_prop(nid, name, z.PropValue.string(f"name {i} " + "ü" * (i % 4)))
        db.set_node_prop(nid, age, z.PropValue.int([0, -1, 2**63 - 1, -2**63, i * 1000003][i % 5]))
        db.set_node_prop(nid, score, z.PropValue.float([0.5, -0.0, 1e308, float("inf"), i / 7.0, -1e-300][i % 6]))
        if i % 2 == 0:
            db.set_node_prop(nid, flag, z.PropValue.bool(i % 4 == 0))
        if i % 11 == 0:
            db.set_node_prop(nid, nil, z.PropValue.null())
        if i % 13 == 0:
            db.set_node_prop(nid, emb, z.PropValue.vector([_f32(i * 0.25), -1.5, _f32(1 / 3)]))
        if i % 17 == 0:
            # Long strings: the string bytes take more than one 12 KiB block.
            db.set_node_prop(nid, blob, z.PropValue.string(chr(ord("a") + i % 26) * (6000 + i)))
        for j, label in enumerate(labels):
            if (i >> j) & 1:
                db.add_node_label(nid, label)
        if i % 3 == 0:
            db.set_node_vector(nid, vec4, [_f32(i * 0.5), _f32(-i), 1.0, _f32(i / 3.0)])
        if i % 4 == 1:
            db.set_node_vector(nid, vec16, [_f32(((i * k) % 17 + 1) / 7.0) for k in range(16)])
    db.commit()
    db.begin()
    for i in range(n):
        db.add_edge(ids[i], etypes[i % 3], ids[(i * 7 + 1) % n])
        if i % 3 == 0:
            db.add_edge(ids[i], etypes[0], ids[(i + 2) % n])
        if i % 10 == 0:
            dst = ids[(i * 7 + 1) % n]
            db.set_edge_prop(ids[i], etypes[i % 3], dst, score, z.PropValue.float(i + 0.25))
            db.set_edge_prop(ids[i], etypes[i % 3], dst, name, z.PropValue.string(f"edge {i}"))
    db.add_edge(ids[0], etypes[1], ids[0])
    db.commit()


def _later_writes(db, z):
    labels, etypes, (name, age, score, flag, nil, emb, vec4, vec16, blob) = _names_used(db, z)
    ids = db.list_nodes()
    db.begin()
    for i in range(0, len(ids), 9):
        db.delete_node(ids[i])
    for i in range(1, len(ids), 8):
        if i % 9 == 0:
            continue
        for e in db.get_out_edges(ids[i])[:1]:
            db.delete_edge(ids[i], e.etype, e.node_id)
        db.delete_node_prop(ids[i], age)
        db.set_node_prop(ids[i], name, z.PropValue.string(f"renamed {i}"))
        db.remove_node_label(ids[i], labels[0])
        if db.has_node_vector(ids[i], vec16):
            db.delete_node_vector(ids[i], vec16)
    added_label = db.get_or_create_label("NewLabel")
    added_key = db.get_or_create_propkey("added_later")
    added_type = db.get_or_create_etype("ADDED")
    extra = []
    for i in range(5):
        nid = db.create_node(f"later-{i}")
        extra.append(nid)
        db.add_node_label(nid, added_label)
        db.set_node_prop(nid, added_key, z.PropValue.int(i))
        db.set_node_vector(nid, vec4, [1.0, 2.0, 3.0, _f32(i)])
    for i in range(4):
        db.add_edge(extra[i], added_type, extra[i + 1])
        db.set_edge_prop(extra[i], added_type, extra[i + 1], added_key, z.PropValue.string("later edge"))
    db.commit()


# name: (image compression or None, what is done between and after the two sets of writes)
STATES = {
    "wal_only": ("zstd", ()),
    "image_zstd": ("zstd", ("checkpoint_after",)),
    "image_gzip": ("gzip", ("checkpoint_after",)),
    "image_deflate": ("deflate", ("checkpoint_after",)),
    "image_raw": (None, ("checkpoint_after",)),
    "image_and_wal": ("zstd", ("checkpoint_between",)),
    "two_images": ("zstd", ("checkpoint_between", "checkpoint_after")),
}


def write_files(z, folder, n=60):
    """Each state's file, gzipped, and beside them the contents the writing build reads
    from every one of them (the same for all: the states differ in where the writes lie)."""
    import gzip
    import shutil
    import tempfile

    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp()
    seen = None
    try:
        for state, (compression, steps) in STATES.items():
            path = os.path.join(work, state + ".zentoq")
            c = z.CompressionOptions(enabled=compression is not None, compression_type=compression or "zstd",
                                     min_size=0)
            db = z.Database(path, z.OpenOptions(auto_checkpoint=False, background_checkpoint=False,
                                                wal_size=128 << 10, checkpoint_compression=c))
            _first_writes(db, z, n)
            if "checkpoint_between" in steps:
                db.checkpoint()
            _later_writes(db, z)
            if "checkpoint_after" in steps:
                db.checkpoint()
            db.close()
            with open(path, "rb") as f, gzip.GzipFile(os.path.join(folder, state + ".zentoq.gz"), "wb", 9,
                                                      mtime=0) as out:
                out.write(f.read())
            db = z.Database(path, z.OpenOptions(auto_checkpoint=False))
            found = contents(db)
            db.close()
            if seen is not None and found != seen:
                raise SystemExit(f"{state}: the writing build reads other contents than from the first file")
            seen = found
        with open(os.path.join(folder, "contents.json"), "w", encoding="utf-8") as f:
            json.dump(seen, f, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
            f.write("\n")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    import _zentoq

    write_files(_zentoq, sys.argv[1])
