"""Reference models for the IVF-PQ index tests: the image writer and reader, the squared
slice distances, encoding, distance tables, the block-ordered code sum, the candidate
heap and the search, all in 32-bit floats."""

import struct

from ivf_model import COSINE, EUCLIDEAN, distance, f32, normalize, similarity

PQ_MAGIC = 0x49565051


def pq_image(dims, n_clusters=2, n_probe=2, m=1, k=1, max_iter=20, metric=EUCLIDEAN, trained=1, residuals=0,
             centroids=(), lists=(), codebooks=None, codes=(), distances=None, flag=None):
    """An image as the index writes it. `lists` and `codes` are lists of (key, value)."""
    out = struct.pack("<7IBBB17x", PQ_MAGIC, dims & 0xFFFFFFFF, n_clusters & 0xFFFFFFFF, n_probe & 0xFFFFFFFF,
                      m & 0xFFFFFFFF, k & 0xFFFFFFFF, max_iter & 0xFFFFFFFF, metric, trained, residuals)
    out += struct.pack("<I", len(centroids)) + struct.pack(f"<{len(centroids)}f", *centroids)
    out += struct.pack("<I", len(lists))
    for cluster, ids in lists:
        out += struct.pack("<II", cluster, len(ids)) + struct.pack(f"<{len(ids)}Q", *ids)
    if codebooks is None:
        codebooks = [[0.0] * (k * (dims // m if m else 0))] * m
    out += struct.pack("<I", len(codebooks))
    for book in codebooks:
        out += struct.pack("<I", len(book)) + struct.pack(f"<{len(book)}f", *book)
    out += struct.pack("<I", len(codes))
    for vid, code in codes:
        out += struct.pack("<QI", vid, len(code)) + bytes(code)
    if distances is None:
        out += bytes([0 if flag is None else flag])
    else:
        out += bytes([1 if flag is None else flag]) + struct.pack("<I", len(distances))
        out += struct.pack(f"<{len(distances)}f", *distances)
    return out


class ImageError(Exception):
    pass


def read_pq_image(data):
    """The reader's model: the fields of an image, or ImageError with the reader's text."""
    p = 0

    def underflow(context, need):
        avail = len(data) - p if p < len(data) else 0
        raise ImageError(f"Buffer underflow in {context}: need {need} bytes at offset {p}, but only {avail} available")

    def need(n, context):
        if len(data) - p < n:
            underflow(context, n)

    def u32(context):
        nonlocal p
        need(4, context)
        (v,) = struct.unpack_from("<I", data, p)
        p += 4
        return v

    if len(data) < 48:
        underflow("IVF-PQ header", 48)
    magic, dims, n_clusters, n_probe, m, k, max_iter = struct.unpack_from("<7I", data, 0)
    if magic != PQ_MAGIC:
        raise ImageError(f"Invalid magic: expected 0x{PQ_MAGIC:08X}, got 0x{magic:08X}")
    if data[28] > 2:
        raise ImageError(f"Invalid metric value: {data[28]}. Expected 0 (cosine), 1 (euclidean), or 2 (dot)")
    p = 48
    c = u32("IVF-PQ centroid count")
    need(4 * c, "IVF-PQ IVF centroids")
    centroids = list(struct.unpack_from(f"<{c}f", data, p))
    p += 4 * c
    lists = {}
    for i in range(u32("IVF-PQ inverted list count")):
        need(8, f"IVF-PQ inverted list {i} header")
        cluster, n = struct.unpack_from("<II", data, p)
        p += 8
        need(8 * n, f"IVF-PQ inverted list {i} data")
        lists[cluster] = list(struct.unpack_from(f"<{n}Q", data, p))
        p += 8 * n
    books = []
    for i in range(u32("IVF-PQ PQ subspace count")):
        f = u32(f"IVF-PQ PQ subspace {i} centroid count")
        need(4 * f, f"IVF-PQ PQ subspace {i} centroids")
        books.append(list(struct.unpack_from(f"<{f}f", data, p)))
        p += 4 * f
    codes = {}
    for i in range(u32("IVF-PQ PQ codes count")):
        need(12, f"IVF-PQ PQ code {i} header")
        vid, n = struct.unpack_from("<QI", data, p)
        p += 12
        need(n, f"IVF-PQ PQ code {i} data")
        codes[vid] = list(data[p:p + n])
        p += n
    need(1, "IVF-PQ centroid distances flag")
    flag = data[p]
    p += 1
    dist = None
    if flag == 1:
        d = u32("IVF-PQ centroid distances count")
        need(4 * d, "IVF-PQ centroid distances")
        dist = list(struct.unpack_from(f"<{d}f", data, p))
    signed = lambda v: v - (1 << 32) if v >= 1 << 31 else v  # noqa: E731
    why = None
    if m == 0 or dims % m:
        why = f"Dimensions ({dims}) must be divisible by num_subspaces ({m})"
    elif not 1 <= signed(k) <= 256:
        why = f"num_centroids ({signed(k)}) must be between 1 and 256"
    elif signed(max_iter) < 0:
        why = f"max_iterations ({signed(max_iter)}) must not be negative"
    if why:
        raise ImageError(f"Buffer underflow in IVF-PQ index construction: {why}: need 0 bytes at offset 0, "
                         "but only 0 available")
    return {"dimensions": dims, "n_clusters": n_clusters, "n_probe": n_probe, "m": m, "k": k,
            "max_iterations": max_iter, "metric": data[28], "trained": data[29] == 1,
            "residuals": data[30] == 1, "centroids": centroids, "lists": lists, "codebooks": books,
            "codes": codes, "distances": dist}


def sq(a, b):
    s = 0.0
    for x, y in zip(a, b):
        d = f32(x - y)
        s = f32(s + f32(d * d))
    return s


def nearest_entry(book, sd, x):
    best, bj = float("inf"), 0
    for j in range(len(book) // sd):
        d = sq(x, book[j * sd:(j + 1) * sd])
        if d < best:
            best, bj = d, j
    return bj


def encode(img, x):
    sd = img["dimensions"] // img["m"]
    return [nearest_entry(img["codebooks"][s], sd, x[s * sd:(s + 1) * sd]) for s in range(img["m"])]


def table(img, x):
    m, k = img["m"], img["k"]
    sd = img["dimensions"] // m
    return [sq(x[s * sd:(s + 1) * sd], img["codebooks"][s][j * sd:(j + 1) * sd]) for s in range(m) for j in range(k)]


def code_sum(t, code, k):
    m = len(code)
    total = 0.0
    full = m // 8 * 8
    for b in range(0, full, 8):
        block = t[b * k + code[b]]
        for s in range(b + 1, b + 8):
            block = f32(block + t[s * k + code[s]])
        total = f32(total + block)
    for s in range(full, m):
        total = f32(total + t[s * k + code[s]])
    return total


def nearest_centroid(img, q):
    dims, best, bc = img["dimensions"], float("inf"), 0
    for c in range(img["n_clusters"]):
        d = distance(img["metric"], q, img["centroids"][c * dims:(c + 1) * dims])
        if d < best:
            best, bc = d, c
    return bc


class Heap:
    """The candidate heap exactly as the index codes it."""

    def __init__(self, k):
        self.k, self.h = k, []

    def _up(self, i):
        h = self.h
        while i > 0 and h[i][1] > h[(i - 1) // 2][1]:
            h[i], h[(i - 1) // 2] = h[(i - 1) // 2], h[i]
            i = (i - 1) // 2

    def _pop(self):
        h = self.h
        h[0] = h[-1]
        h.pop()
        i = 0
        while True:
            left, right, t = 2 * i + 1, 2 * i + 2, i
            if left < len(h) and h[left][1] > h[t][1]:
                t = left
            if right < len(h) and h[right][1] > h[t][1]:
                t = right
            if t == i:
                return
            h[i], h[t] = h[t], h[i]
            i = t

    def offer(self, vid, d):
        if len(self.h) < self.k:
            self.h.append((vid, d))
            self._up(len(self.h) - 1)
        elif self.h and d < self.h[0][1]:
            self._pop()
            self.h.append((vid, d))
            self._up(len(self.h) - 1)

    def drain(self):
        out = []
        while self.h:
            out.append(self.h[0])
            self._pop()
        return out[::-1]


def pq_search(img, query, k, n_probe=None, threshold=None, nodes=None):
    """Hits (vector id, node id, distance, similarity) of `search` on the image `img`."""
    if not img["trained"]:
        return []
    metric, dims, n = img["metric"], img["dimensions"], img["n_clusters"]
    q = [f32(x) for x in query]
    if metric == COSINE:
        q = normalize(q)
    p = img["n_probe"] if n_probe is None else n_probe
    order = []
    if p != 0:
        order = sorted(range(n), key=lambda c: distance(metric, q, img["centroids"][c * dims:(c + 1) * dims]))
        order = order[:n if p < 0 else min(p, n)]
    heap = Heap(k if k >= 0 else 1 << 64)
    t = None if img["residuals"] else table(img, q)
    for c in order:
        ids = img["lists"].get(c, [])
        if not ids:
            continue
        if img["residuals"]:
            cent = img["centroids"][c * dims:(c + 1) * dims]
            t = table(img, [f32(a - b) for a, b in zip(q, cent)])
        for vid in ids:
            if vid not in img["codes"]:
                continue
            d = code_sum(t, img["codes"][vid], img["k"])
            if threshold is not None and similarity(metric, d) < f32(threshold):
                continue
            heap.offer(vid, d)
    nodes = nodes or {}
    return [(vid, nodes.get(vid, 0), d, similarity(metric, d)) for vid, d in heap.drain()]
