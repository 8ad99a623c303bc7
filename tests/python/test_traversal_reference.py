"""Every traversal method against a reference written here from the walk's, the frontier
walk's and the path search's steps (the heap included), on random small graphs (fixed
seeds; self-loops, two-cycles, several edge types) spread over every layer: the image
only, a committed delta over it, the caller's pending changes, then after commit, after
reopen (WAL replay) and after a checkpoint."""
import random
import threading

import pytest

from _zentoq import Database

U64 = 2**64


def key(n):
    return n % U64  # unsigned order of an id


class Ref:
    """The graph as a set of (src, etype, dst); adjacency in (etype, id) unsigned order."""

    def __init__(self, edges):
        self.edges = set(edges)

    def out(self, n):
        return sorted(((t, d) for s, t, d in self.edges if s == n), key=lambda e: (e[0], key(e[1])))

    def inn(self, n):
        return sorted(((t, s) for s, t, d in self.edges if d == n), key=lambda e: (e[0], key(e[1])))

    def neighbors(self, n, dirs, etype):
        res = []
        if "out" in dirs:
            res += [((n, t, d), d) for t, d in self.out(n) if etype is None or t == etype]
        if "in" in dirs:
            res += [((s, t, n), s) for t, s in self.inn(n) if etype is None or t == etype]
        return res

    def traverse(self, s, max_depth, etype=None, min_depth=None, direction=None):
        dirs = {"in": ("in",), "both": ("out", "in")}.get(direction, ("out",))
        min_depth = 1 if min_depth is None else min_depth
        visited, queue, out, head = {s}, [(s, 0)], [], 0
        while head < len(queue):
            n, d = queue[head]
            head += 1
            if d >= max_depth:
                continue
            for e, m in self.neighbors(n, dirs, etype):
                if m in visited:
                    continue
                visited.add(m)
                if d + 1 >= min_depth:
                    out.append((m, d + 1, e))
                if d + 1 < max_depth:
                    queue.append((m, d + 1))
        return out

    def multi(self, start, steps):
        frontier = list(start)
        for word, etype in steps:
            dirs = {"in": ("in",), "out": ("out",)}.get(word, ("out", "in"))
            seen, nxt = set(), []
            for n in frontier:
                for _, m in self.neighbors(n, dirs, etype):
                    if m not in seen:
                        seen.add(m)
                        nxt.append(m)
            frontier = nxt
        return frontier

    def path(self, source, target, etype=None, max_depth=None, direction=None):
        dirs = {"in": ("in",), "both": ("out", "in")}.get(direction, ("out",))
        max_depth = 100 if max_depth is None else max_depth
        heap = Heap()
        records = {source: (None, None, 0.0, 0)}
        open_cost = {source: 0.0}
        visited = set()
        heap.push(source, 0.0)
        while True:
            entry = None
            while heap.items:
                n, c = heap.pop()
                if n in open_cost and abs(open_cost[n] - c) < 2**-52:
                    del open_cost[n]
                    entry = (n, c)
                    break
            if entry is None:
                return None
            n = entry[0]
            if n in visited:
                continue
            visited.add(n)
            if n == target:
                nodes, edges, cur = [], [], target
                while True:
                    pred, edge, _, _ = records[cur]
                    nodes.append(cur)
                    if edge:
                        edges.append(edge)
                    if cur == source:
                        break
                    cur = pred
                return nodes[::-1], edges[::-1], records[target][2]
            pred, edge, cost, depth = records[n]
            if depth >= max_depth:
                continue
            for e, m in self.neighbors(n, dirs, etype):
                if m in visited:
                    continue
                if m in records and records[m][2] <= cost + 1.0:
                    continue
                records[m] = (n, e, cost + 1.0, depth + 1)
                open_cost[m] = cost + 1.0
                heap.push(m, cost + 1.0)


class Heap:
    """The search's heap, step for step: strict sift-up; pop moves the hole to the
    bottom (right child on ties) and sifts the last entry up."""

    def __init__(self):
        self.items = []

    def up(self, i):
        a = self.items
        while i > 0 and a[i][1] < a[(i - 1) // 2][1]:
            a[i], a[(i - 1) // 2] = a[(i - 1) // 2], a[i]
            i = (i - 1) // 2

    def push(self, n, c):
        self.items.append((n, c))
        self.up(len(self.items) - 1)

    def pop(self):
        a = self.items
        top, last = a[0], a.pop()
        if not a:
            return top
        h = 0
        while 2 * h + 2 < len(a):
            l, r = 2 * h + 1, 2 * h + 2
            c = l if a[l][1] < a[r][1] else r
            a[h] = a[c]
            h = c
        if 2 * h + 1 < len(a):
            a[h] = a[2 * h + 1]
            h = 2 * h + 1
        a[h] = last
        self.up(h)
        return top


def random_edges(rng, nodes, count):
    edges = set()
    while len(edges) < count:
        s = rng.choice(nodes)
        d = s if rng.random() < 0.1 else rng.choice(nodes)
        t = rng.randrange(3)
        edges.add((s, t, d))
        if rng.random() < 0.15:
            edges.add((d, t, s))  # two-cycle
    return edges


def compare(db, ref, nodes, keys, rng):
    probe = nodes + [10**9]
    for n in probe:
        for t in (None, 0, 2):
            out = [d for tt, d in ref.out(n) if t is None or tt == t]
            inn = [s for tt, s in ref.inn(n) if t is None or tt == t]
            assert db.traverse_out(n, t) == out
            assert db.traverse_in(n, t) == inn
            assert db.traverse_out_count(n, t) == len(out) and db.traverse_in_count(n, t) == len(inn)
            assert db.traverse_out_with_keys(n, t) == [(m, keys.get(m)) for m in out]
            assert db.traverse_in_with_keys(n, t) == [(m, keys.get(m)) for m in inn]
        for depth, t, lo, word in ((1, None, None, None), (3, None, None, "both"), (4, 1, 2, "in"), (50, None, None, "x")):
            got = [(r.node_id, r.depth, (r.edge_src, r.edge_type, r.edge_dst)) for r in db.traverse(n, depth, t, lo, word)]
            assert got == ref.traverse(n, depth, t, lo, word)
        assert db.reachable_nodes(n, 2) == [m for m, _, _ in ref.traverse(n, 2)]
    for _ in range(6):
        start = [rng.choice(probe) for _ in range(rng.randrange(1, 4))]
        steps = [(rng.choice(["out", "in", "both", ""]), rng.choice([None, 0, 1])) for _ in range(rng.randrange(0, 4))]
        want = ref.multi(start, steps)
        assert db.traverse_multi(start, steps) == [(m, keys.get(m)) for m in want]
        assert db.traverse_multi_count(start, steps) == len(want)
    for _ in range(10):
        s, t = rng.choice(probe), rng.choice(probe)
        kw = rng.choice([{}, dict(direction="both"), dict(direction="in", etype=1), dict(max_depth=2)])
        want = ref.path(s, t, **kw)
        for method in ("find_path_bfs", "find_path_dijkstra"):
            r = getattr(db, method)(s, t, **kw)
            got = (r.path, [(e.src, e.etype, e.dst) for e in r.edges], r.total_weight) if r.found else None
            assert got == want
        assert db.has_path(s, t, **kw) == (want is not None)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_agrees_with_reference_over_every_layer(tmp_path, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "g")
    db = Database(path)
    db.begin()
    nodes = [db.create_node(f"k{i}" if i % 3 else None) for i in range(14)]
    keys = {n: f"k{i}" for i, n in enumerate(nodes) if i % 3}
    edges = random_edges(rng, nodes, 40)
    for s, t, d in edges:
        db.add_edge(s, t, d)
    db.commit()
    db.checkpoint()
    ref = Ref(edges)
    compare(db, ref, nodes, keys, rng)  # image only

    # Committed delta: image edges deleted, a node deleted, image edges added again,
    # new edges.
    db.begin()
    image = sorted(ref.edges)
    for e in rng.sample(image, 8):
        db.delete_edge(*e)
        ref.edges.discard(e)
    victim = nodes[rng.randrange(len(nodes))]
    db.delete_node(victim)
    nodes.remove(victim)
    keys.pop(victim, None)
    ref.edges = {e for e in ref.edges if victim not in (e[0], e[2])}
    for e in rng.sample([e for e in image if e in ref.edges], 5):
        db.add_edge(*e)  # already there: listed once
    for e in random_edges(rng, nodes, 10):
        db.add_edge(*e)
        ref.edges.add(e)
    db.commit()
    compare(db, ref, nodes, keys, rng)

    # Pending on top; another thread sees the committed graph only.
    committed = Ref(ref.edges)
    db.begin()
    for e in rng.sample(sorted(ref.edges), 5):
        db.delete_edge(*e)
        ref.edges.discard(e)
    for e in random_edges(rng, nodes, 8):
        db.add_edge(*e)
        ref.edges.add(e)
    compare(db, ref, nodes, keys, rng)
    errors = []

    def other():
        try:
            compare(db, committed, nodes, keys, random.Random(seed))
        except Exception as e:  # reported below
            errors.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join(timeout=60)
    assert not t.is_alive() and not errors, errors
    db.commit()
    compare(db, ref, nodes, keys, rng)
    db.close()
    db = Database(path)  # WAL replay over the image
    compare(db, ref, nodes, keys, rng)
    db.checkpoint()
    compare(db, ref, nodes, keys, rng)
    db.close()
