"""Reference models for the IVF index tests: 32-bit float kernels computed in Python
(each operation done in double and rounded to float, which is exact for + - * / and
sqrt), a vector store builder for `manifest_json`, and the image layout."""

import json
import math
import struct

COSINE, EUCLIDEAN, DOT = 0, 1, 2
MAGIC = 0x49564631


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def raw_sum(a, b, squares):
    n = len(a)
    full = n // 8 * 8
    p = [0.0] * 8

    def term(i):
        if squares:
            d = f32(a[i] - b[i])
            return f32(d * d)
        return f32(a[i] * b[i])

    for i in range(0, full, 8):
        for j in range(8):
            p[j] = f32(p[j] + term(i + j))
    for i in range(full, n):
        p[0] = f32(p[0] + term(i))
    s = p[0]
    for j in range(1, 8):
        s = f32(s + p[j])
    return s


def distance(metric, a, b):
    assert len(a) == len(b)
    if metric == EUCLIDEAN:
        return f32(math.sqrt(raw_sum(a, b, True)))
    d = raw_sum(a, b, False)
    return f32(1.0 - d) if metric == COSINE else -d


def normalize(v):
    norm = f32(math.sqrt(raw_sum(v, v, False)))
    if not norm > f32(1e-10):
        return list(v)
    inv = f32(1.0 / norm)
    return [f32(x * inv) for x in v]


def similarity(metric, d):
    if metric == EUCLIDEAN:
        return f32(1.0 / f32(d + 1.0))
    return f32(1.0 - d) if metric == COSINE else -d


def store_json(vectors, dims, *, row_group_size=4, deleted=(), nodes=None, missing=(), metric="Cosine"):
    """A store with one fragment holding `vectors` (vector id = position); `nodes` maps
    vector ids to node ids; `deleted` ids have their bitmap bit set; `missing` ids have
    no location."""
    nodes = nodes or {}
    groups = []
    for g in range(0, len(vectors), row_group_size or 1):
        chunk = vectors[g:g + (row_group_size or 1)]
        groups.append({"id": len(groups), "count": len(chunk), "data": [x for v in chunk for x in v]})
    words = [0] * ((len(vectors) + 31) // 32)
    for i in deleted:
        words[i // 32] |= 1 << (i % 32)
    doc = {
        "config": {"dimensions": dims, "metric": metric, "row_group_size": row_group_size,
                   "fragment_target_size": 100000, "normalize_on_insert": False},
        "fragments": [{"id": 0, "state": "Active", "row_groups": groups, "total_vectors": len(vectors),
                       "deletion_bitmap": words, "deleted_count": len(deleted)}],
        "active_fragment_id": 0,
        "total_vectors": len(vectors),
        "total_deleted": len(deleted),
        "next_vector_id": len(vectors),
        "node_to_vector": {str(n): v for v, n in nodes.items()},
        "vector_to_node": {str(v): n for v, n in nodes.items()},
        "vector_locations": {str(i): {"fragment_id": 0, "local_index": i}
                             for i in range(len(vectors)) if i not in missing},
    }
    return json.dumps(doc)


def image(n_clusters, dims, n_probe, trained, metric, centroids, lists):
    """An image as the index writes it; `lists` is a list of (cluster, ids)."""
    out = struct.pack("<IIIIBBB13x", MAGIC, n_clusters & 0xFFFFFFFF, dims & 0xFFFFFFFF, n_probe & 0xFFFFFFFF,
                      trained, 0, metric)
    out += struct.pack("<I", len(centroids)) + struct.pack(f"<{len(centroids)}f", *centroids)
    out += struct.pack("<I", len(lists))
    for cluster, ids in lists:
        out += struct.pack("<II", cluster, len(ids)) + struct.pack(f"<{len(ids)}Q", *ids)
    return out


class ImageError(Exception):
    pass


def read_image(data):
    """The reader's model: the fields of an image, or ImageError with the reader's text."""
    def underflow(context, need, offset):
        avail = len(data) - offset if offset < len(data) else 0
        raise ImageError(f"Buffer underflow in {context}: need {need} bytes at offset {offset}, "
                         f"but only {avail} available")

    if len(data) < 32:
        underflow("IVF header", 32, 0)
    magic, n_clusters, dims, n_probe = struct.unpack_from("<IIII", data, 0)
    if magic != MAGIC:
        raise ImageError(f"Invalid magic: expected 0x{MAGIC:08X}, got 0x{magic:08X}")
    if data[18] > 2:
        raise ImageError(f"Invalid metric value: {data[18]}. Expected 0 (cosine), 1 (euclidean), or 2 (dot)")
    if len(data) < 36:
        underflow("IVF centroid count", 4, 32)
    (c,) = struct.unpack_from("<I", data, 32)
    if len(data) < 36 + 4 * c:
        underflow("IVF centroids", 4 * c, 36)
    centroids = list(struct.unpack_from(f"<{c}f", data, 36))
    p = 36 + 4 * c
    if len(data) < p + 4:
        underflow("IVF inverted list count", 4, p)
    (n_lists,) = struct.unpack_from("<I", data, p)
    p += 4
    lists = {}
    for i in range(n_lists):
        if len(data) < p + 8:
            underflow(f"IVF inverted list {i} header", 8, p)
        cluster, n = struct.unpack_from("<II", data, p)
        p += 8
        if len(data) < p + 8 * n:
            underflow(f"IVF inverted list {i} data", 8 * n, p)
        lists[cluster] = list(struct.unpack_from(f"<{n}Q", data, p))
        p += 8 * n
    return {"n_clusters": n_clusters, "dimensions": dims, "n_probe": n_probe, "trained": data[16] == 1,
            "metric": data[18], "centroids": centroids, "lists": lists}


def reference_search(img, vectors, query, k, n_probe=None, threshold=None, skip=(), nodes=None):
    """The hits (vector id, node id, distance, similarity) of a search over the probed
    lists of the image `img` (read_image form), vectors given by id."""
    if not img["trained"]:
        return []
    metric, dims = img["metric"], img["dimensions"]
    q = [f32(x) for x in query]
    if metric == COSINE:
        q = normalize(q)
    cents = img["centroids"]
    n = img["n_clusters"]
    ranked = sorted(range(n), key=lambda c: distance(metric, q, cents[c * dims:(c + 1) * dims]))
    p = img["n_probe"] if n_probe is None else n_probe
    if p < 0:
        p = n
    cands = []
    for c in ranked[:min(p, n)]:
        for vid in img["lists"].get(c, []):
            if vid in skip or vid >= len(vectors):
                continue
            d = distance(metric, q, [f32(x) for x in vectors[vid]])
            if threshold is not None and similarity(metric, d) < f32(threshold):
                continue
            cands.append((d, vid))
    cands.sort(key=lambda t: t[0])
    if k >= 0:
        cands = cands[:k]
    nodes = nodes or {}
    return [(vid, nodes.get(vid, 0), d, similarity(metric, d)) for d, vid in cands]


def mutations(data, rng, count):
    """Copies of a valid index image with one to three edits each: a byte replaced, a
    32-bit field set to a count that makes counts agree or disagree, a bit flipped, or
    the image cut."""
    counts = [0, 1, 2, 3, 4, 15, 16, 17, 255, 256, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF]
    for _ in range(count):
        b = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            kind = rng.randrange(4)
            if kind == 0:
                b[rng.randrange(len(b))] = rng.randrange(256)
            elif kind == 1 and len(b) >= 4:
                struct.pack_into("<I", b, rng.randrange(len(b) - 3), rng.choice(counts))
            elif kind == 2:
                b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
            elif len(b) > 1:
                del b[rng.randrange(1, len(b)):]
        yield bytes(b)


def search_accepted_mutations(deserialize, image, rng, count, vectors, manifest_for, aggregation, wide, write):
    """Reads `count` mutations of a valid image. A refusal must be a deserialize error; an
    accepted copy of at most 64 dimensions is searched with queries of its own length (a
    query of another length is the caller's fault, not the image's) and, when trained,
    written to through `write`. Returns how many copies were accepted."""
    accepted = 0
    for data in mutations(image, rng, count):
        try:
            copy = deserialize(data)
        except RuntimeError as e:
            assert str(e).startswith("Failed to deserialize: ")
            continue
        accepted += 1
        dims = copy.dimensions
        if not 0 <= dims <= 64:
            continue
        manifest = manifest_for(dims)
        queries = [(v + [0.5] * dims)[:dims] for v in vectors[:3]]
        copy.search(manifest, queries[0], 5)
        copy.search(manifest, queries[1], 5, wide)
        copy.search_multi(manifest, queries[:2], 3, aggregation)
        if copy.trained:
            write(copy, manifest, queries[2])
    return accepted
