"""zentoq against Python's built-in sqlite3, as a Python program sees them.

Both run in this process on the same files system, on the same data, with the limits of
the machine and of the interpreter measured first. One table per workload:

  1. bulk load     N keyed nodes with one integer property and E edges, one transaction
  2. commits       one node (key + integer property) per transaction, per sync mode
  3. point reads   key lookup, out-edges of a degree-10 node, property read
  4. open          a file whose WAL holds the whole load; a file with the image only
  5. checkpoint    folding the loaded graph into the image
  6. compaction    20% of the nodes deleted with their edges, then optimize (raw and
                   zstd), checkpoint + vacuum and an overlapping move, against VACUUM
  7. pages         page walks, streams, check() and stats() over an image + delta graph

SQLite: journal_mode=WAL, page size 4096, nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE,
val INTEGER), edges(src, type, dst) with indexes on (src, type, dst) and (dst, type, src),
executemany for the load, no automatic checkpoint on either side.

Options (command line, else environment, else default):
  --nodes N        ZENTOQ_BENCH_NODES        1000000
  --edges N        ZENTOQ_BENCH_EDGES        5000000  (at most 10 per node)
  --reps N         ZENTOQ_BENCH_REPS         3        (commits and reads; medians are reported)
  --load-reps N    ZENTOQ_BENCH_LOAD_REPS    1        (load, open and checkpoint cycles)
  --reads N        ZENTOQ_BENCH_READS        100000   (per read kind and repetition)
  --commit-secs S  ZENTOQ_BENCH_COMMIT_SECS  1.0      (per sync mode and repetition)
  --dir PATH       ZENTOQ_BENCH_DIR          $TMPDIR or /tmp, + "/zentoq-bench"
  --only LIST      workloads to run, e.g. "1,3" (3 to 6 need the load of 1)
"""

import argparse
import os
import random
import shutil
import sqlite3
import statistics
import sys
import threading
import time
import zlib

import _zentoq as zq

DEGREE = 10
MASK64 = (1 << 64) - 1
PAGE_SIZE = 4096
MIB = 1 << 20
SQLITE_CACHE_KIB = 1 << 20
# Upper bounds of the WAL frames the load writes (8-byte aligned frames of 20-byte header,
# payload and CRC): CreateNode with a key of up to 12 bytes, SetNodeProp of an int, AddEdge.
FRAME_CREATE, FRAME_PROP, FRAME_EDGE, FRAME_MARKER = 48, 48, 48, 24

now = time.perf_counter


# --------------------------------------------------------------------------------------
# Options


def parse_options():
    tmp = os.environ.get("TMPDIR") or "/tmp"

    def env(name, default, kind):
        v = os.environ.get("ZENTOQ_BENCH_" + name)
        return kind(v) if v else default

    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--nodes", type=int, default=env("NODES", 1_000_000, int))
    p.add_argument("--edges", type=int, default=env("EDGES", 5_000_000, int))
    p.add_argument("--reps", type=int, default=env("REPS", 3, int))
    p.add_argument("--load-reps", type=int, default=env("LOAD_REPS", 1, int))
    p.add_argument("--reads", type=int, default=env("READS", 100_000, int))
    p.add_argument("--commit-secs", type=float, default=env("COMMIT_SECS", 1.0, float))
    p.add_argument("--dir", default=env("DIR", os.path.join(tmp, "zentoq-bench"), str))
    p.add_argument("--only", default="1,2,3,4,5,6,7")
    p.add_argument("--writes", default=env("WRITES", "b,l,n", str))  # the write-side workloads below
    p.add_argument("--label-nodes", type=int, default=env("LABEL_NODES", 1_000_000, int))
    o = p.parse_args()
    o.writes = {c for c in o.writes if c in "bln"}
    o.only = {int(c) for c in o.only if c in "1234567"}
    o.reps = max(1, o.reps)
    o.load_reps = max(1, o.load_reps)
    if o.nodes < 100 or not DEGREE <= o.edges <= DEGREE * o.nodes:
        p.error("need nodes >= 100 and 10 <= edges <= 10 * nodes")
    return o


# --------------------------------------------------------------------------------------
# The data set, the same as the C++ harness's: node i (1..N) has key "k<i>" and val = i;
# edge group g leaves src(g) (odd ids first, then even ones) for ten distinct
# destinations with edge types 1..4 in turn.


class DataSet:
    def __init__(self, nodes, edges):
        self.nodes, self.edges = nodes, edges
        self.groups = (edges + DEGREE - 1) // DEGREE
        self.full_groups = edges // DEGREE
        self.half = (nodes + 1) // 2
        self.stride = nodes // DEGREE + 1

    def src(self, g):
        return 1 + 2 * g if g < self.half else 2 + 2 * (g - self.half)

    def dst(self, g, j):
        h = (self.src(g) * 0x9E3779B97F4A7C15) & MASK64
        h ^= h >> 29
        return 1 + ((h + j * self.stride) & MASK64) % self.nodes

    def edge_rows(self, types=(1, 2, 3, 4)):
        """(src, type, dst) for every edge, the j-th edge of a group with types[j % 4]
        (the type numbered 1..4 by default, or each side's own id for it)."""
        n, stride, edges = self.nodes, self.stride, self.edges
        for g in range(self.groups):
            s = self.src(g)
            h = (s * 0x9E3779B97F4A7C15) & MASK64
            h ^= h >> 29
            for j in range(min(DEGREE, edges - g * DEGREE)):
                yield s, types[j % 4], 1 + ((h + j * stride) & MASK64) % n


# --------------------------------------------------------------------------------------
# Machine and interpreter figures


def sync_latency(dirname, fn, samples=200):
    path = os.path.join(dirname, f"py_sync_{os.getpid()}")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        block = bytearray(4096)
        os.pwrite(fd, block, 0)
        os.fsync(fd)
        t = []
        for i in range(samples):
            block[0] = i & 0xFF
            s = now()
            os.pwrite(fd, block, 0)
            fn(fd)
            t.append(now() - s)
        return statistics.median(t)
    finally:
        os.close(fd)
        os.unlink(path)


def sequential_write_rate(dirname, total=256 * MIB):
    path = os.path.join(dirname, f"py_seq_{os.getpid()}")
    chunk = os.urandom(MIB)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        s = now()
        for off in range(0, total, MIB):
            os.pwrite(fd, chunk, off)
        os.fsync(fd)
        return total / (now() - s)
    finally:
        os.close(fd)
        os.unlink(path)


def crc_rate(total=64 * MIB):
    buf = os.urandom(total)
    best = 0
    for _ in range(5):
        s = now()
        zlib.crc32(buf)
        best = max(best, total / (now() - s))
    return best


def call_rate(calls=2_000_000):
    """Calls per second of a trivial method of a C type: no Python API call is cheaper."""
    x, f = 12345, int.bit_length
    best = 0
    for _ in range(3):
        s = now()
        for _ in range(calls):
            f(x)
        best = max(best, calls / (now() - s))
    return best


def measure_machine(dirname):
    m = {
        "fsync": sync_latency(dirname, os.fsync),
        "fdatasync": sync_latency(dirname, os.fdatasync),
        "seq_write": statistics.median(sequential_write_rate(dirname) for _ in range(3)),
        "crc": crc_rate(),
        "call": call_rate(),
    }
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"Machine (measured now from Python, files in {dirname}; {os.cpu_count()} CPUs, load average {load:.2f}):")
    print(f"  fsync latency        {fmt_dur(m['fsync']):>12}   (4 KiB overwrite + fsync, median of 200)")
    print(f"  fdatasync latency    {fmt_dur(m['fdatasync']):>12}   (4 KiB overwrite + fdatasync, median of 200)")
    print(f"  sequential write     {fmt_bytes_rate(m['seq_write']):>12}   (256 MiB in 1 MiB writes + one fsync, median of 3)")
    print(f"  CRC-32 (zlib)        {fmt_bytes_rate(m['crc']):>12}   (64 MiB in memory, best of 5)")
    print(f"  interpreter          {fmt_rate(m['call'], 'calls'):>12}   (a trivial C method in a loop: the ceiling of any per-call API)")
    return m


# --------------------------------------------------------------------------------------
# Formatting and tables


def fmt_bytes_rate(b):
    if b >= 1e9:
        return f"{b / 1e9:.2f} GB/s"
    if b >= 1e6:
        return f"{b / 1e6:.0f} MB/s"
    return f"{b / 1e3:.0f} kB/s"


def fmt_dur(s):
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    if s >= 1e-6:
        return f"{s * 1e6:.1f} us"
    return f"{s * 1e9:.0f} ns"


def fmt_rate(r, unit):
    if r >= 1e6:
        return f"{r / 1e6:.2f}M {unit}/s"
    if r >= 1e3:
        return f"{r / 1e3:.1f}k {unit}/s"
    return f"{r:.0f} {unit}/s"


def fmt_ratio(r):
    return f"{r:.2f}x" if r and r > 0 else "-"


def runs(n):
    return "1 run" if n == 1 else f"median of {n}"


def fmt_mb(b):
    return f"{b / 1e6:.1f} MB"


class Table:
    HEAD = ("measure", "zentoq", "SQLite", "zentoq/SQLite", "machine bound")

    def __init__(self, title):
        self.title, self.rows, self.notes = title, [], []

    def row(self, *cells):
        self.rows.append(tuple(cells) + ("",) * (5 - len(cells)))

    def target(self, what, value, goal):
        verdict = "met" if value >= goal else "MISSED"
        self.notes.append(f"target {what} >= {goal:.2f}: {value:.2f} -> {verdict}")

    def print(self):
        w = [max(len(r[c]) for r in [self.HEAD] + self.rows) for c in range(5)]
        print(f"\n{self.title}")
        for r in [self.HEAD] + self.rows:
            print(f"  {r[0]:<{w[0]}}  {r[1]:>{w[1]}}  {r[2]:>{w[2]}}  {r[3]:>{w[3]}}  {r[4]}")
        for n in self.notes:
            print(f"  {n}")


# --------------------------------------------------------------------------------------
# The two sides


class Errors:
    zq = 0
    sq = 0

    @classmethod
    def note(cls, side, what, exc=None):
        setattr(cls, side, getattr(cls, side) + 1)
        if getattr(cls, side) <= 5:
            print(f"{side} error in {what}: {exc!r}" if exc else f"{side}: {what}", file=sys.stderr)


def remove_files(*paths):
    for p in paths:
        for suffix in ("", "-wal", "-shm", "-journal"):
            try:
                os.unlink(p + suffix)
            except FileNotFoundError:
                pass


def zq_options(sync_mode, wal_size):
    return zq.OpenOptions(
        page_size=PAGE_SIZE,
        wal_size=wal_size,
        sync_mode=sync_mode,
        auto_checkpoint=False,
        background_checkpoint=False,
    )


def sq_connect(path, synchronous):
    """A connection as every SQLite side here uses it; the first query is left to the caller."""
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute(f"PRAGMA synchronous={synchronous}")
    c.execute(f"PRAGMA cache_size=-{SQLITE_CACHE_KIB}")
    c.execute("PRAGMA wal_autocheckpoint=0")
    # Keep the WAL at close, so that the next open can be measured against it.
    c.setconfig(sqlite3.SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, True)
    return c


def sq_schema(c):
    c.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE, val INTEGER)")
    c.execute("CREATE TABLE edges(src INTEGER, type INTEGER, dst INTEGER)")
    c.execute("CREATE INDEX edges_out ON edges(src, type, dst)")
    c.execute("CREATE INDEX edges_in ON edges(dst, type, src)")


def zq_names(db):
    # Dictionary ids as the load uses them: property key "val", edge types e1..e4.
    db.begin()
    try:
        db.set_node_prop_by_name(0, "val", zq.PropValue.int(0))
        for t in range(1, 5):
            db.add_edge_by_name(0, f"e{t}", 0)
    finally:
        db.rollback()
    return {"val": val_id(db), "etypes": [etype_id(db, t) for t in range(1, 5)]}


def val_id(db):
    return db.get_propkey_id("val") if hasattr(db, "get_propkey_id") else 1


def etype_id(db, t):
    return db.get_etype_id(f"e{t}") if hasattr(db, "get_etype_id") else t


def zq_bulk_per_call(db, d, ids):
    """One bulk transaction, one method call per node, property and edge."""
    val, et = ids["val"], ids["etypes"]
    pv = zq.PropValue.int
    s = now()
    db.begin_bulk()
    create, setp, add = db.create_node, db.set_node_prop, db.add_edge
    for i in range(1, d.nodes + 1):
        if create(f"k{i}") != i:
            Errors.note("zq", f"create_node returned an unexpected id for node {i}")
        setp(i, val, pv(i))
    for src, t, dst in d.edge_rows():
        add(src, et[t - 1], dst)
    db.commit()
    return now() - s


def zq_bulk_batch(db, d, ids):
    """The batch methods: batch_create_nodes (its own bulk transaction), then one bulk
    transaction of add_edges_batch calls."""
    val, et = ids["val"], ids["etypes"]
    pv = zq.PropValue.int
    s = now()
    got = db.batch_create_nodes([(f"k{i}", [(val, pv(i))]) for i in range(1, d.nodes + 1)])
    if len(got) != d.nodes or got[0] != 1 or got[-1] != d.nodes:
        Errors.note("zq", "batch_create_nodes returned unexpected ids")
    db.begin_bulk()
    chunk = []
    for src, t, dst in d.edge_rows():
        chunk.append((src, et[t - 1], dst))
        if len(chunk) == 100_000:
            db.add_edges_batch(chunk)
            chunk = []
    if chunk:
        db.add_edges_batch(chunk)
    db.commit()
    return now() - s


def sq_bulk(c, d):
    s = now()
    c.execute("BEGIN")
    c.executemany("INSERT INTO nodes(id, key, val) VALUES(?, ?, ?)", ((i, f"k{i}", i) for i in range(1, d.nodes + 1)))
    c.executemany("INSERT INTO edges(src, type, dst) VALUES(?, ?, ?)", d.edge_rows())
    c.execute("COMMIT")
    return now() - s


def zq_verify(db, d, ids):
    rng = random.Random(7)
    for _ in range(100):
        n = rng.randint(1, d.nodes)
        g = rng.randrange(d.full_groups)
        p = db.get_node_prop(n, ids["val"])
        if db.get_node_by_key(f"k{n}") != n or p is None or p.int_value != n or len(db.get_out_edges(d.src(g))) != DEGREE:
            Errors.note("zq", f"wrong answer for node {n} / source {d.src(g)}")


def sq_verify(c, d):
    rng = random.Random(7)
    for _ in range(100):
        n = rng.randint(1, d.nodes)
        g = rng.randrange(d.full_groups)
        k = c.execute("SELECT id FROM nodes WHERE key = ?", (f"k{n}",)).fetchone()
        v = c.execute("SELECT val FROM nodes WHERE id = ?", (n,)).fetchone()
        out = c.execute("SELECT type, dst FROM edges WHERE src = ? ORDER BY type, dst", (d.src(g),)).fetchall()
        if k != (n,) or v != (n,) or len(out) != DEGREE:
            Errors.note("sq", f"wrong answer for node {n} / source {d.src(g)}")


def sq_open_and_query(path, synchronous):
    c = sq_connect(path, synchronous)
    if c.execute("SELECT val FROM nodes WHERE id = 1").fetchone() != (1,):
        Errors.note("sq", "first query after open")
    return c


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


# --------------------------------------------------------------------------------------
# Workloads 1, 4 and 5


def run_load_cycle(o, d, wal_size, has_batch, samples):
    """Fresh files per repetition; the last repetition's files stay open for the reads."""
    keep = {}
    opts = zq_options(zq.SyncMode.full(), wal_size)
    for r in range(o.load_reps):
        last = r + 1 == o.load_reps
        zpath = os.path.join(o.dir, f"py_load_{r}.zentoq")
        spath = os.path.join(o.dir, f"py_load_{r}.sqlite")
        remove_files(zpath, spath)
        try:
            db = zq.Database(zpath, opts)
            ids = zq_names(db)
            samples.setdefault("zq_load", []).append(zq_bulk_per_call(db, d, ids))
            db.close()
            if has_batch:
                bpath = os.path.join(o.dir, f"py_load_batch_{r}.zentoq")
                remove_files(bpath)
                bdb = zq.Database(bpath, opts)
                samples.setdefault("zq_load_batch", []).append(zq_bulk_batch(bdb, d, zq_names(bdb)))
                bdb.close()
                remove_files(bpath)

            s = now()
            db = zq.Database(zpath, opts)
            samples.setdefault("zq_open_wal", []).append(now() - s)
            zq_verify(db, d, ids)
            s = now()
            db.checkpoint()
            samples.setdefault("zq_ckpt", []).append(now() - s)
            db.close()
            # The first image lies right after the header page and the WAL area.
            wal_area = (1 + -(-wal_size // PAGE_SIZE)) * PAGE_SIZE
            samples.setdefault("zq_image", []).append(file_size(zpath) - wal_area)
            s = now()
            db = zq.Database(zpath, opts)
            samples.setdefault("zq_open_image", []).append(now() - s)
            zq_verify(db, d, ids)
            if last:
                keep["zq"], keep["ids"] = db, ids
            else:
                db.close()
                remove_files(zpath)
        except Exception as e:  # noqa: BLE001 - counted and reported, the run goes on
            Errors.note("zq", "load cycle", e)

        try:
            c = sq_connect(spath, "FULL")
            sq_schema(c)
            samples.setdefault("sq_load", []).append(sq_bulk(c, d))
            c.close()
            samples.setdefault("sq_wal_bytes", []).append(file_size(spath + "-wal"))
            s = now()
            c = sq_open_and_query(spath, "FULL")
            samples.setdefault("sq_open_wal", []).append(now() - s)
            sq_verify(c, d)
            s = now()
            c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            samples.setdefault("sq_ckpt", []).append(now() - s)
            c.close()
            samples.setdefault("sq_file", []).append(file_size(spath))
            s = now()
            c = sq_open_and_query(spath, "FULL")
            samples.setdefault("sq_open_image", []).append(now() - s)
            sq_verify(c, d)
            if last:
                keep["sq"] = c
            else:
                c.close()
                remove_files(spath)
        except Exception as e:  # noqa: BLE001
            Errors.note("sq", "load cycle", e)
        print(f"  load cycle {r + 1}/{o.load_reps} done", file=sys.stderr)
    return keep


def load_tables(o, d, m, s, wal_size, has_batch, tables):
    med = statistics.median
    rows = d.nodes + d.edges
    t = Table(f"1. Bulk load from Python: {d.nodes} keyed nodes with one integer property, {d.edges} edges ({runs(o.load_reps)})")
    zt, st = med(s["zq_load"]), med(s["sq_load"])
    calls = 2 * d.nodes + d.edges
    t.row("time, one call per item", fmt_dur(zt), fmt_dur(st))
    t.row("rows/s (nodes + edges)", fmt_rate(rows / zt, "rows"), fmt_rate(rows / st, "rows"), fmt_ratio(st / zt),
          f"interpreter alone: {fmt_rate(m['call'] / calls * rows, 'rows')} ({calls / rows:.2f} calls per row)")
    best = st / zt
    if has_batch:
        bt = med(s["zq_load_batch"])
        t.row("time, batch methods", fmt_dur(bt), fmt_dur(st))
        t.row("rows/s, batch methods", fmt_rate(rows / bt, "rows"), fmt_rate(rows / st, "rows"), fmt_ratio(st / bt))
        best = max(best, st / bt)
    else:
        t.notes.append("batch methods (batch_create_nodes, add_edges_batch): not in this build")
    t.target("bulk load rows/s zentoq/SQLite (best zentoq path)", best, 2.0)
    t.notes.append(f"zentoq: begin_bulk, create_node + set_node_prop per node, add_edge per edge, commit; "
                   f"sync full, WAL {wal_size // MIB} MiB")
    t.notes.append("SQLite: BEGIN, executemany over generators, COMMIT; synchronous=FULL, indexes created first")
    tables[1] = t

    t = Table(f"4. Open from Python ({runs(o.load_reps)})")
    zw, sw = med(s["zq_open_wal"]), med(s["sq_open_wal"])
    wal_bytes = d.nodes * (FRAME_CREATE + FRAME_PROP) + d.edges * FRAME_EDGE
    t.row("open, WAL holds the load", fmt_dur(zw), fmt_dur(sw), fmt_ratio(sw / zw),
          f"CRC-32 {fmt_bytes_rate(m['crc'])}: zentoq reads ~{fmt_mb(wal_bytes)} at "
          f"{100 * wal_bytes / zw / m['crc']:.0f}%")
    t.row("  SQLite WAL bytes", "", fmt_mb(med(s["sq_wal_bytes"])))
    zi, si = med(s["zq_open_image"]), med(s["sq_open_image"])
    zb = med(s["zq_image"])
    t.row("open, image only", fmt_dur(zi), fmt_dur(si), fmt_ratio(si / zi),
          f"CRC-32 {fmt_bytes_rate(m['crc'])}: image {fmt_mb(zb)} at {100 * zb / zi / m['crc']:.0f}%")
    t.notes.append("zentoq: Database(path, options); SQLite: connect + pragmas + first query (SQLite reads lazily)")
    tables[4] = t

    t = Table(f"5. Checkpoint from Python ({runs(o.load_reps)})")
    zc, sc = med(s["zq_ckpt"]), med(s["sq_ckpt"])
    zb, sf = med(s["zq_image"]), med(s["sq_file"])
    t.row("time", fmt_dur(zc), fmt_dur(sc), fmt_ratio(sc / zc))
    t.row("rows/s folded", fmt_rate(rows / zc, "rows"), fmt_rate(rows / sc, "rows"), fmt_ratio(sc / zc))
    t.row("image / database file", fmt_mb(zb), fmt_mb(sf))
    t.row("those bytes / checkpoint time", fmt_bytes_rate(zb / zc), fmt_bytes_rate(sf / sc), "",
          f"seq write {fmt_bytes_rate(m['seq_write'])}: zentoq at {100 * zb / zc / m['seq_write']:.0f}%")
    t.notes.append("zentoq: Database.checkpoint with the binding's default sections (zstd level 3); "
                   "SQLite: PRAGMA wal_checkpoint(TRUNCATE)")
    tables[5] = t


# --------------------------------------------------------------------------------------
# Workload 7: pages, streams, check and stats over a graph split between the image and
# the committed delta. zentoq: nodes 1..N/2 and the edges between them are loaded and
# checkpointed, the other nodes and edges loaded and committed after (no transaction open
# and MVCC off while measuring); SQLite holds all of it in its tables.

PAGE_LIMIT = 100
WALK_BUDGET = 5  # a zentoq walk is stopped after this many times SQLite's walk


def peak_rss_during(fn):
    """fn()'s result and the peak resident memory above the starting one, in bytes (Linux:
    the peak is reset through /proc/self/clear_refs; elsewhere 0)."""
    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        return 0
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = status("VmRSS:")
    except OSError:
        return fn(), 0
    out = fn()
    return out, max(0, status("VmHWM:") - base)


def load_split(o, d, dirname):
    """The zentoq and SQLite files of workload 6: zentoq with half of the graph in the image."""
    zpath, spath = os.path.join(dirname, "py_pages.zentoq"), os.path.join(dirname, "py_pages.sqlite")
    remove_files(zpath, spath)
    wal_bytes = d.nodes * FRAME_CREATE + d.edges * FRAME_EDGE + 4 * FRAME_MARKER
    wal_size = -(-((wal_bytes + 4 * MIB) * 4 // 3) // MIB) * MIB
    db = zq.Database(zpath, zq_options(zq.SyncMode.normal(), wal_size))
    ids = zq_names(db)
    et = ids["etypes"]
    half = d.nodes // 2
    s = now()
    for part in (0, 1):
        db.begin_bulk()
        create, add = db.create_node, db.add_edge
        for i in range(1 + part * half, (half if part == 0 else d.nodes) + 1):
            if create(f"k{i}") != i:
                Errors.note("zq", f"create_node returned an unexpected id for node {i}")
        for src, t, dst in d.edge_rows():
            if (src <= half and dst <= half) == (part == 0):
                add(src, et[t - 1], dst)
        db.commit()
        if part == 0:
            db.checkpoint()
    zload = now() - s
    c = sq_connect(spath, "NORMAL")
    sq_schema(c)
    s = now()
    c.execute("BEGIN")
    c.executemany("INSERT INTO nodes(id, key, val) VALUES(?, ?, ?)", ((i, f"k{i}", i) for i in range(1, d.nodes + 1)))
    c.executemany("INSERT INTO edges(src, type, dst) VALUES(?, ?, ?)",
                  ((src, et[t - 1], dst) for src, t, dst in d.edge_rows()))
    c.execute("COMMIT")
    return db, c, zload, now() - s, (zpath, spath)


def zq_walk(db, method, budget):
    """A page walk; (seconds, items, per-page seconds, stopped early)."""
    fn, opts, cursor, items, times = getattr(db, method), zq.PaginationOptions, None, 0, []
    start = now()
    while True:
        s = now()
        p = fn(opts(limit=PAGE_LIMIT, cursor=cursor))
        times.append(now() - s)
        items += len(p.items)
        if not p.has_more:
            return now() - start, items, times, False
        if now() - start > budget:
            return now() - start, items, times, True
        cursor = p.next_cursor


def sq_walk_nodes(c):
    ex, q, last, items, times = c.execute, "SELECT id FROM nodes WHERE id > ? ORDER BY id LIMIT 100", -1, 0, []
    start = now()
    while True:
        s = now()
        rows = ex(q, (last,)).fetchall()
        times.append(now() - s)
        items += len(rows)
        if len(rows) < PAGE_LIMIT:
            return now() - start, items, times, False
        last = rows[-1][0]


def sq_walk_edges(c):
    q = ("SELECT src, type, dst FROM edges WHERE (src, type, dst) > (?, ?, ?) "
         "ORDER BY src, type, dst LIMIT 100")
    ex, last, items, times = c.execute, (-1, -1, -1), 0, []
    start = now()
    while True:
        s = now()
        rows = ex(q, last).fetchall()
        times.append(now() - s)
        items += len(rows)
        if len(rows) < PAGE_LIMIT:
            return now() - start, items, times, False
        last = rows[-1]


def tenth(times, last):
    k = max(1, len(times) // 10)
    part = times[-k:] if last else times[:k]
    return sum(part) / len(part)


def sq_stream(c, query):
    cur, batches = c.execute(query), []
    while True:
        rows = cur.fetchmany(1000)
        if not rows:
            return batches
        batches.append(rows)


def run_pages(o, d):
    db, c, zload, sload, paths = load_split(o, d, o.dir)
    st = db.stats()
    t = Table(f"7. Pages, streams, check and stats from Python: {d.nodes} keyed nodes, {d.edges} edges; zentoq "
              f"image {st.snapshot_nodes} nodes / {st.snapshot_edges} edges, delta {st.delta_nodes_created} nodes / "
              f"{st.delta_edges_added} edges ({runs(o.reps)})")
    t.notes.append(f"loaded in {fmt_dur(zload)} (zentoq, two bulk transactions and a checkpoint) / {fmt_dur(sload)} (SQLite)")
    med = statistics.median
    nodes, edges = db.count_nodes(), db.count_edges()

    for what, zmethod, swalk, total in (("node", "get_nodes_page", sq_walk_nodes, nodes),
                                         ("edge", "get_edges_page", sq_walk_edges, edges)):
        zt, sqt, stopped = [], [], None
        for _ in range(o.reps):
            ssec, sitems, stimes, _ = swalk(c)
            sqt.append(ssec)
            zsec, zitems, ztimes, cut = zq_walk(db, zmethod, WALK_BUDGET * ssec)
            if cut:
                stopped = (len(ztimes), zsec / len(ztimes))
                break
            zt.append(zsec)
            if zitems != total or sitems != total:
                Errors.note("zq" if zitems != total else "sq", f"{what} walk gave {zitems} / {sitems} of {total} items")
        if stopped:
            t.row(f"{what} walk, limit {PAGE_LIMIT}", "stopped", fmt_dur(med(sqt)), "",
                  f"{stopped[0]} pages done, {fmt_dur(stopped[1])} per page at the stop")
            t.notes.append(f"target {what} walk zentoq/SQLite speed >= 2.00: walk stopped -> MISSED")
            continue
        z, q = med(zt), med(sqt)
        t.row(f"{what} walk, limit {PAGE_LIMIT}", fmt_dur(z), fmt_dur(q), fmt_ratio(q / z), f"{len(ztimes)} pages")
        first, last = tenth(ztimes, False), tenth(ztimes, True)
        t.row("  per page, first / last tenth", f"{fmt_dur(first)} / {fmt_dur(last)}",
              f"{fmt_dur(tenth(stimes, False))} / {fmt_dur(tenth(stimes, True))}", "", f"last/first {last / first:.2f}")
        t.target(f"{what} walk zentoq/SQLite speed", q / z, 2.0)
        t.notes.append(f"target {what} walk last tenth / first tenth <= 1.50: {last / first:.2f} -> "
                       f"{'met' if last / first <= 1.5 else 'MISSED'}")

    streams = (
        ("stream_nodes", "SELECT id FROM nodes ORDER BY id", nodes, 2.0),
        ("stream_nodes_with_props", "SELECT id, key, val FROM nodes ORDER BY id", nodes, 1.0),
        ("stream_edges", "SELECT src, type, dst FROM edges ORDER BY src, type, dst", edges, 2.0),
        ("stream_edges_with_props", "SELECT src, type, dst FROM edges ORDER BY src, type, dst", edges, 1.0),
    )
    for method, query, total, goal in streams:
        zt, sqt, zmem, smem = [], [], 0, 0
        for _ in range(o.reps):
            s = now()
            got, mem = peak_rss_during(lambda: getattr(db, method)())
            zt.append(now() - s)
            zmem = max(zmem, mem)
            if sum(len(b) for b in got) != total:
                Errors.note("zq", f"{method} gave {sum(len(b) for b in got)} of {total} items")
            del got
            s = now()
            got, mem = peak_rss_during(lambda: sq_stream(c, query))
            sqt.append(now() - s)
            smem = max(smem, mem)
            del got
        z, q = med(zt), med(sqt)
        t.row(method, fmt_dur(z), fmt_dur(q), fmt_ratio(q / z), f"peak memory {fmt_mb(zmem)} / {fmt_mb(smem)}")
        t.target(f"{method} zentoq/SQLite speed", q / z, goal)

    dangling = ("SELECT src, type, dst FROM edges e WHERE NOT EXISTS (SELECT 1 FROM nodes WHERE id = e.src) "
                "OR NOT EXISTS (SELECT 1 FROM nodes WHERE id = e.dst)")
    zt, sqt, zmem, smem = [], [], 0, 0
    for _ in range(o.reps):
        s = now()
        r, mem = peak_rss_during(db.check)
        zt.append(now() - s)
        zmem = max(zmem, mem)
        if not r.valid:
            Errors.note("zq", f"check found {r.error_count()} errors")
        s = now()
        rows, mem = peak_rss_during(lambda: c.execute(dangling).fetchall())
        sqt.append(now() - s)
        smem = max(smem, mem)
        if rows:
            Errors.note("sq", f"{len(rows)} dangling edges")
    z, q = med(zt), med(sqt)
    t.row("check() / dangling-edge query", fmt_dur(z), fmt_dur(q), fmt_ratio(q / z),
          f"peak memory {fmt_mb(zmem)} / {fmt_mb(smem)}")
    t.target("check zentoq/SQLite speed", q / z, 1.0)

    calls = 1000
    s = now()
    for _ in range(calls):
        db.stats()
    loaded = (now() - s) / calls
    fresh = zq.Database(os.path.join(o.dir, "py_pages_fresh.zentoq"))
    s = now()
    for _ in range(calls):
        fresh.stats()
    empty = (now() - s) / calls
    fresh.close()
    remove_files(os.path.join(o.dir, "py_pages_fresh.zentoq"))
    t.row("stats() per call", fmt_dur(loaded), "", "", f"{fmt_dur(empty)} on an empty database")
    t.notes.append("pages: keyset pagination on SQLite (nodes by id; edges by (src, type, dst) on its index); "
                   "streams: fetchmany(1000) into a list of batches")
    t.notes.append("peak memory: resident-set peak above the start of the call, reset per call through "
                   "/proc/self/clear_refs")
    db.close()
    c.close()
    remove_files(*paths)
    return t


# --------------------------------------------------------------------------------------
# Workload 2


def run_commits(o, m):
    max_commits, warmup, wal_size = 100_000, 200, 128 * MIB
    modes = [("full", zq.SyncMode.full(), "FULL"), ("normal", zq.SyncMode.normal(), "NORMAL"),
             ("off", zq.SyncMode.off(), "OFF")]
    t = Table(f"2. Single-node commits from Python: one node (key + integer property) per transaction ({runs(o.reps)})")
    ratios = {}
    for name, zmode, smode in modes:
        zpath = os.path.join(o.dir, f"py_commits_{name}.zentoq")
        spath = os.path.join(o.dir, f"py_commits_{name}.sqlite")
        remove_files(zpath, spath)
        zrates, srates = [], []
        try:
            db = zq.Database(zpath, zq_options(zmode, wal_size))
            c = sq_connect(spath, smode)
            sq_schema(c)
            val = zq_names(db)["val"]
            pv = zq.PropValue.int
            counter = [0, 0]

            def zq_one():
                counter[0] += 1
                i = counter[0]
                db.begin()
                db.set_node_prop(db.create_node(f"k{i}"), val, pv(i))
                db.commit()

            def sq_one():
                counter[1] += 1
                i = counter[1]
                c.execute("INSERT INTO nodes(key, val) VALUES(?, ?)", (f"k{i}", i))

            def burst(one):
                n, s = 0, now()
                while n < max_commits and (n % 16 or now() - s < o.commit_secs):
                    one()
                    n += 1
                return n / (now() - s)

            for _ in range(warmup):
                zq_one()
                sq_one()
            for _ in range(o.reps):
                zrates.append(burst(zq_one))
                srates.append(burst(sq_one))
            db.close()
            c.close()
        except Exception as e:  # noqa: BLE001
            Errors.note("zq", f"commits ({name})", e)
        remove_files(zpath, spath)
        if not zrates or not srates:
            continue
        zr, sr = statistics.median(zrates), statistics.median(srates)
        ratios[name] = zr / sr
        bound = (f"fdatasync {fmt_dur(m['fdatasync'])}: 1 sync/commit ceiling {fmt_rate(1 / m['fdatasync'], 'c')}"
                 if name == "full" else f"interpreter: ~4 calls/commit ceiling {fmt_rate(m['call'] / 4, 'c')}")
        t.row(f"{name} / synchronous={smode}", fmt_rate(zr, "commits"), fmt_rate(sr, "commits"), fmt_ratio(zr / sr), bound)
        t.row("  latency per commit", fmt_dur(1 / zr), fmt_dur(1 / sr))
    if "normal" in ratios:
        t.target('"normal" commits/s zentoq/SQLite NORMAL', ratios["normal"], 1.0)
    if "full" in ratios:
        t.target('"full" commits/s zentoq/SQLite FULL', ratios["full"], 0.5)
    t.notes.append(f"zentoq: begin, create_node, set_node_prop, commit; WAL {wal_size // MIB} MiB, group commit off; "
                   f"up to {max_commits} commits or {o.commit_secs:.1f} s per repetition, interleaved with SQLite")
    t.notes.append("SQLite: one INSERT per autocommit transaction (isolation_level=None), wal_autocheckpoint=0")
    return t


# --------------------------------------------------------------------------------------
# Workload 3


def run_reads(o, d, keep):
    rng = random.Random(42)
    nodes = [rng.randint(1, d.nodes) for _ in range(o.reads)]
    keys = [f"k{n}" for n in nodes]
    sources = [d.src(rng.randrange(d.full_groups)) for _ in range(o.reads)]
    db, c, val = keep["zq"], keep["sq"], keep["ids"]["val"]

    def zq_key():
        f, bad, s = db.get_node_by_key, 0, now()
        for k, n in zip(keys, nodes):
            bad += f(k) != n
        return now() - s, bad

    def zq_out():
        f, bad, s = db.get_out_edges, 0, now()
        for n in sources:
            bad += len(f(n)) != DEGREE
        return now() - s, bad

    def zq_prop():
        f, bad, s = db.get_node_prop, 0, now()
        for n in nodes:
            bad += f(n, val).int_value != n
        return now() - s, bad

    def sq_key():
        ex, q, bad, s = c.execute, "SELECT id FROM nodes WHERE key = ?", 0, now()
        for k, n in zip(keys, nodes):
            bad += ex(q, (k,)).fetchone() != (n,)
        return now() - s, bad

    def sq_out():
        ex, q, bad, s = c.execute, "SELECT type, dst FROM edges WHERE src = ? ORDER BY type, dst", 0, now()
        for n in sources:
            bad += len(ex(q, (n,)).fetchall()) != DEGREE
        return now() - s, bad

    def sq_prop():
        ex, q, bad, s = c.execute, "SELECT val FROM nodes WHERE id = ?", 0, now()
        for n in nodes:
            bad += ex(q, (n,)).fetchone() != (n,)
        return now() - s, bad

    t = Table(f"3. Point reads from Python on the loaded {d.nodes}-node graph, checkpointed "
              f"({o.reads} random reads per kind, {runs(o.reps)})")
    for name, zf, sf in (("key lookup", zq_key, sq_key), ("out-edges of a degree-10 node", zq_out, sq_out),
                         ("property read", zq_prop, sq_prop)):
        zf()
        sf()
        zt, st = [], []
        for _ in range(o.reps):
            secs, bad = zf()
            zt.append(secs)
            Errors.zq += bad
            secs, bad = sf()
            st.append(secs)
            Errors.sq += bad
        zr, sr = o.reads / statistics.median(zt), o.reads / statistics.median(st)
        t.row(name, fmt_rate(zr, "ops"), fmt_rate(sr, "ops"), fmt_ratio(zr / sr), f"{1e9 / zr:.0f} / {1e9 / sr:.0f} ns per op")
    t.notes.append("SQLite: Connection.execute (statement cache) + fetchone/fetchall, page cache 1 GiB, warm")
    t.notes.append("no target from Python; the engine-level target (3x) is in the C++ harness")
    return t


# --------------------------------------------------------------------------------------
# Workload 6


# Samples the anonymous resident memory of a process (heap and other private memory,
# not the file pages a mapping brings in) until a line arrives on standard input, then
# prints the largest value seen. A separate process, because the measured calls hold the
# interpreter lock from start to end.
ANON_SAMPLER = """
import os, select, sys
path = f"/proc/{sys.argv[1]}/status"
def anon():
    with open(path) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0
peak = anon()
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0.0005)[0]:
    peak = max(peak, anon())
print(max(peak, anon()), flush=True)
"""


def anon_now():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def measured(fn):
    """(seconds, peak growth of anonymous resident memory in bytes) of fn()."""
    import subprocess
    # Free heap the allocator keeps would hide the growth: give it back first.
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    base = anon_now()
    sampler = subprocess.Popen([sys.executable, "-c", ANON_SAMPLER, str(os.getpid())], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    sampler.stdout.readline()
    s = now()
    fn()
    secs = now() - s
    sampler.stdin.write("done\n")
    sampler.stdin.flush()
    peak = int(sampler.stdout.readline() or 0)
    sampler.wait(timeout=10)
    return secs, max(0, peak - base)


def image_bytes(path):
    with open(path, "rb") as f:
        page = f.read(PAGE_SIZE)
    return int.from_bytes(page[56:64], "little") * PAGE_SIZE


def zq_delete_fifth(db, d):
    """Deletes every fifth node with its edges, in one transaction."""
    db.begin()
    for n in range(5, d.nodes + 1, 5):
        for e in db.get_out_edges(n):
            db.delete_edge(n, e.etype, e.node_id)
        for e in db.get_in_edges(n):
            if e.node_id % 5:  # an edge between two deleted nodes went with its source
                db.delete_edge(e.node_id, e.etype, n)
        db.delete_node(n)
    db.commit()


def sq_delete_fifth(c):
    c.execute("BEGIN")
    c.execute("DELETE FROM edges WHERE src % 5 = 0 OR dst % 5 = 0")
    c.execute("DELETE FROM nodes WHERE id % 5 = 0")
    c.execute("COMMIT")
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def run_compaction(o, d, m, keep):
    db, c = keep["zq"], keep["sq"]
    zpath, spath = db.path, os.path.join(o.dir, f"py_load_{o.load_reps - 1}.sqlite")
    raw = zq.SingleFileOptimizeOptions()
    zstd = zq.SingleFileOptimizeOptions(compression=zq.CompressionOptions(enabled=True))
    zq_delete_fifth(db, d)
    sq_delete_fifth(c)
    sv, smem = measured(lambda: c.execute("VACUUM"))
    c.execute("SELECT count(*) FROM nodes").fetchone()
    sfile = file_size(spath)
    r = {}
    r["raw"] = measured(lambda: db.optimize(raw))
    raw_image = image_bytes(zpath)
    r["shrink"] = measured(lambda: db.vacuum())
    raw_file = file_size(zpath)
    r["zstd"] = measured(lambda: db.optimize(zstd))
    zstd_image = image_bytes(zpath)
    # The zstd image lies behind the raw one it replaced: vacuum moves it down.
    r["move"] = measured(lambda: db.vacuum())
    # The checkpoint's image goes behind the current one again, and vacuum moves it down.
    r["ckpt"] = measured(db.checkpoint)
    r["vacuum"] = measured(lambda: db.vacuum())
    ckpt_file = file_size(zpath)
    moved = image_bytes(zpath)
    # Two pages less WAL: the image's new pages overlap its old ones, so it moves twice.
    r["overlap"] = measured(lambda: db.vacuum(min_wal_size=14 * PAGE_SIZE))
    zq_verify_after_delete(db, d)

    t = Table(f"6. Compaction from Python after deleting 20% of the nodes with their edges ({d.nodes} nodes, {d.edges} edges)")
    for name, key in (("optimize(), raw sections", "raw"), ("optimize(), zstd level 3", "zstd")):
        t.row(f"{name} vs VACUUM", fmt_dur(r[key][0]), fmt_dur(sv), fmt_ratio(sv / r[key][0]))
    t.row("checkpoint() + vacuum() vs VACUUM", fmt_dur(r["ckpt"][0] + r["vacuum"][0]), fmt_dur(sv),
          fmt_ratio(sv / (r["ckpt"][0] + r["vacuum"][0])))
    t.row("  vacuum() alone (image moved down)", fmt_dur(r["vacuum"][0]), fmt_dur(sv), fmt_ratio(sv / r["vacuum"][0]),
          f"{fmt_mb(moved)} at {fmt_bytes_rate(moved / r['vacuum'][0])}, seq write {fmt_bytes_rate(m['seq_write'])}")
    t.row("  vacuum() after optimize(zstd), image moved down", fmt_dur(r["move"][0]), fmt_dur(sv),
          fmt_ratio(sv / r["move"][0]))
    t.row("  vacuum() shrinking the WAL, raw image", fmt_dur(r["shrink"][0]), fmt_dur(sv), fmt_ratio(sv / r["shrink"][0]))
    t.row("  overlapping two-step move", fmt_dur(r["overlap"][0]), "", "",
          f"{fmt_mb(moved)} twice at {fmt_bytes_rate(2 * moved / r['overlap'][0])}, "
          f"seq write {fmt_bytes_rate(m['seq_write'])}")
    t.row("file, raw image after vacuum() vs after VACUUM", fmt_mb(raw_file), fmt_mb(sfile), fmt_ratio(sfile / raw_file))
    t.row("file, checkpoint() + vacuum() (zstd)", fmt_mb(ckpt_file), fmt_mb(sfile), fmt_ratio(sfile / ckpt_file))
    t.row("image raw / zstd", fmt_mb(raw_image), fmt_mb(zstd_image), "", f"zstd ratio {raw_image / zstd_image:.2f}x")
    for name, key in (("optimize raw", "raw"), ("optimize zstd", "zstd"), ("checkpoint", "ckpt"),
                      ("vacuum, shrinking", "shrink"), ("vacuum, moving", "vacuum"), ("vacuum, overlapping", "overlap")):
        t.row(f"peak memory growth, {name}", fmt_mb(r[key][1]), fmt_mb(smem))
    t.target("optimize (raw) time VACUUM/zentoq", sv / r["raw"][0], 1.0)
    t.target("vacuum time VACUUM/zentoq", sv / r["vacuum"][0], 2.0)
    t.target("file size SQLite after VACUUM / zentoq raw", sfile / raw_file, 1.0)
    t.notes.append("zentoq: one transaction of delete_edge/delete_node calls; SQLite: two DELETE statements, "
                   "then wal_checkpoint(TRUNCATE); then VACUUM once on the same data")
    t.notes.append("peak memory: growth of the process's anonymous resident memory over the call, sampled every "
                   "0.5 ms from another process (file pages of mappings not counted)")
    return t


def zq_verify_after_delete(db, d):
    rng = random.Random(9)
    for _ in range(100):
        n = rng.randint(1, d.nodes)
        if (db.get_node_by_key(f"k{n}") is None) != (n % 5 == 0):
            Errors.note("zq", f"node {n} after compaction")


# --------------------------------------------------------------------------------------


# --------------------------------------------------------------------------------------
# Write-side workloads (--writes, letters): b batch load paths, l label reads, n names


def timed(f):
    s = now()
    f()
    return now() - s


def median_of(reps, f):
    return statistics.median(f() for _ in range(reps))


def batch_paths(d, et):
    """The zentoq load paths of workload b, each f(db) -> None on a fresh file."""
    keys = lambda: [f"k{i}" for i in range(1, d.nodes + 1)]  # noqa: E731

    def edge_chunks():
        chunk = []
        for src, t, dst in d.edge_rows():
            chunk.append((src, et[t - 1], dst))
            if len(chunk) == 100_000:
                yield chunk
                chunk = []
        if chunk:
            yield chunk

    def bulk_batches(db):  # (a)
        db.begin_bulk()
        db.create_nodes_batch(keys())
        for c in edge_chunks():
            db.add_edges_batch(c)
        db.commit()

    def batch_create(db):  # (b)
        db.batch_create_nodes([(k, []) for k in keys()])
        db.begin_bulk()
        for c in edge_chunks():
            db.add_edges_batch(c)
        db.commit()

    def ordinary_batches(db):
        db.begin()
        db.create_nodes_batch(keys())
        for c in edge_chunks():
            db.add_edges_batch(c)
        db.commit()

    def per_call(db):
        db.begin_bulk()
        create, add = db.create_node, db.add_edge
        for k in keys():
            create(k)
        for src, t, dst in d.edge_rows():
            add(src, et[t - 1], dst)
        db.commit()

    def interpreter_alone(db):  # the Python work every batch path does: build the lists
        keys()
        for _ in edge_chunks():
            pass

    return [("(a) begin_bulk + create_nodes_batch + add_edges_batch", bulk_batches, 3.0),
            ("(b) batch_create_nodes + add_edges_batch (bulk)", batch_create, 3.0),
            ("batch methods in an ordinary transaction", ordinary_batches, None),
            ("one call per item (bulk)", per_call, None),
            ("interpreter alone (building the lists)", interpreter_alone, None)]


def run_batch_load(o, m):
    d = DataSet(100_000, 500_000)
    rows = d.nodes + d.edges
    wal_size = 64 * MIB
    opts = zq_options(zq.SyncMode.full(), wal_size)
    zpath, spath = os.path.join(o.dir, "py_batch.zentoq"), os.path.join(o.dir, "py_batch.sqlite")

    def sq_once():
        remove_files(spath)
        c = sq_connect(spath, "FULL")
        c.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE)")
        c.execute("CREATE TABLE edges(src INTEGER, type INTEGER, dst INTEGER)")
        c.execute("CREATE INDEX edges_out ON edges(src, type, dst)")
        c.execute("CREATE INDEX edges_in ON edges(dst, type, src)")
        s = now()
        c.execute("BEGIN")
        c.executemany("INSERT INTO nodes(id, key) VALUES(?, ?)", ((i, f"k{i}") for i in range(1, d.nodes + 1)))
        c.executemany("INSERT INTO edges(src, type, dst) VALUES(?, ?, ?)", d.edge_rows())
        c.execute("COMMIT")
        secs = now() - s
        c.close()
        remove_files(spath)
        return secs

    def zq_once(f, check=True):
        remove_files(zpath)
        db = zq.Database(zpath, opts)
        et = zq_names(db)["etypes"]
        secs = timed(lambda: f(db))
        if check and (db.count_nodes(), db.get_node_by_key(f"k{d.nodes}")) != (d.nodes, d.nodes):
            Errors.note("zq", f"batch load {f.__name__}: wrong graph")
        db.close()
        remove_files(zpath)
        return secs, et

    st = median_of(o.reps, sq_once)
    t = Table(f"b. Batch load from Python: {d.nodes} keyed nodes, {d.edges} edges, sync full ({runs(o.reps)})")
    t.row("SQLite executemany, one transaction", "", fmt_rate(rows / st, "rows"), "", fmt_dur(st))
    _, et = zq_once(lambda db: None, check=False)
    for name, f, goal in batch_paths(d, et):
        zt = median_of(o.reps, lambda: zq_once(f, check=f.__name__ != "interpreter_alone")[0])
        t.row(name, fmt_rate(rows / zt, "rows"), fmt_rate(rows / st, "rows"), fmt_ratio(st / zt), fmt_dur(zt))
        if goal:
            t.target(f"{name.split()[0]} rows/s zentoq/SQLite", st / zt, goal)
    t.notes.append("zentoq: WAL 64 MiB, edges in chunks of 100k; SQLite: WAL journal, synchronous=FULL, "
                   "indexes (src, type, dst) and (dst, type, src) created first")
    return t


def label_graph(o, zpath, spath):
    """1 to 3 labels per node (labels 1..8), zentoq checkpointed, SQLite node_labels."""
    n = o.label_nodes
    labels = [[1 + (i * 7 + j * 3) % 8 for j in range(1 + i % 3)] for i in range(n + 1)]
    remove_files(zpath, spath)
    db = zq.Database(zpath, zq_options(zq.SyncMode.off(), 256 * MIB))
    db.begin_bulk()
    ids = db.create_nodes_batch([None] * n)
    add = db.add_node_label
    for i in ids:
        for label in labels[i]:
            add(i, label)
    db.commit()
    db.checkpoint()
    db.close()
    c = sq_connect(spath, "OFF")
    c.execute("CREATE TABLE node_labels(node_id INTEGER, label_id INTEGER, PRIMARY KEY (node_id, label_id)) "
              "WITHOUT ROWID")
    c.execute("BEGIN")
    c.executemany("INSERT INTO node_labels VALUES(?, ?)", ((i, lb) for i in range(1, n + 1) for lb in labels[i]))
    c.execute("COMMIT")
    return labels, c


def run_label_reads(o, m):
    n = o.label_nodes
    zpath, spath = os.path.join(o.dir, "py_labels.zentoq"), os.path.join(o.dir, "py_labels.sqlite")
    labels, c = label_graph(o, zpath, spath)
    rng = random.Random(5)
    nodes = [rng.randint(1, n) for _ in range(o.reads)]
    probe = [1 + (x * 5) % 8 for x in nodes]
    chained = min(100_000, n)

    def zq_reads(db, added=0):
        f, g, bad = db.get_node_labels, db.node_has_label, 0
        s = now()
        for x in nodes:
            bad += len(f(x)) != len(labels[x]) + (added if x <= chained else 0)
        t1 = now() - s
        s = now()
        for x, lb in zip(nodes, probe):
            g(x, lb)
        return t1, now() - s, bad

    def sq_reads():
        ex, bad = c.execute, 0
        q1 = "SELECT label_id FROM node_labels WHERE node_id = ? ORDER BY label_id"
        q2 = "SELECT 1 FROM node_labels WHERE node_id = ? AND label_id = ?"
        s = now()
        for x in nodes:
            bad += len(ex(q1, (x,)).fetchall()) != len(labels[x])
        t1 = now() - s
        s = now()
        for x, lb in zip(nodes, probe):
            ex(q2, (x, lb)).fetchone()
        return t1, now() - s, bad

    def medians(f):
        f()
        got = [f() for _ in range(o.reps)]
        for g in got:
            if g[2]:
                Errors.note("zq", "label reads: wrong label count")
        return statistics.median(g[0] for g in got), statistics.median(g[1] for g in got)

    mpath = os.path.join(o.dir, "py_labels_mvcc.zentoq")
    shutil.copyfile(zpath, mpath)
    db = zq.Database(zpath, zq_options(zq.SyncMode.off(), 256 * MIB))
    z_list, z_has = medians(lambda: zq_reads(db))
    # The MVCC figures below read a graph with one more commit (a label on each of 100k
    # nodes) in the delta; the same commit without MVCC is their baseline.
    db.begin()
    for i in range(1, chained + 1):
        db.add_node_label(i, 9)
    db.commit()
    b_list, b_has = medians(lambda: zq_reads(db, added=1))
    db.close()
    s_list, s_has = medians(sq_reads)
    c.close()

    # MVCC on, 100k label chains: an old reader on another thread keeps the versions of
    # a commit that changes one label on each of 100k nodes.
    mdb = zq.Database(mpath, zq.OpenOptions(page_size=PAGE_SIZE, wal_size=256 * MIB, sync_mode=zq.SyncMode.off(),
                                            auto_checkpoint=False, background_checkpoint=False, mvcc=True))
    started, release = threading.Event(), threading.Event()

    def old_reader():
        mdb.begin(read_only=True)
        started.set()
        release.wait(600)
        mdb.rollback()

    reader = threading.Thread(target=old_reader)
    reader.start()
    started.wait(60)
    mdb.begin()
    for i in range(1, chained + 1):
        mdb.add_node_label(i, 9)
    mdb.commit()
    mz_list, mz_has = medians(lambda: zq_reads(mdb, added=1))
    release.set()
    reader.join(60)
    mdb.close()
    remove_files(zpath, spath, mpath)

    t = Table(f"l. Label reads from Python: {n} checkpointed nodes with 1-3 labels ({o.reads} random reads, "
              f"{runs(o.reps)})")
    for name, z, sq, b, mz in (("get_node_labels", z_list, s_list, b_list, mz_list),
                               ("node_has_label", z_has, s_has, b_has, mz_has)):
        t.row(name, fmt_rate(o.reads / z, "ops"), fmt_rate(o.reads / sq, "ops"), fmt_ratio(sq / z),
              f"{1e9 * z / o.reads:.0f} / {1e9 * sq / o.reads:.0f} ns per op")
        t.row(f"  + a {chained // 1000}k-label commit, MVCC off", fmt_rate(o.reads / b, "ops"))
        t.row(f"  + the same commit, MVCC on: {chained // 1000}k label chains", fmt_rate(o.reads / mz, "ops"), "", "",
              f"{mz / b:.2f}x the time with MVCC off ({mz / z:.2f}x the checkpointed graph's)")
        t.target(f"{name} zentoq/SQLite", sq / z, 3.0)
        t.target(f"{name} MVCC-off time / MVCC-on time (1/1.5 = 0.67)", b / mz, 1 / 1.5)
    t.notes.append("SQLite: node_labels(node_id, label_id, PRIMARY KEY (node_id, label_id)) WITHOUT ROWID, "
                   "Connection.execute + fetchall/fetchone")
    return t


def run_names(o, m):
    zpath, spath = os.path.join(o.dir, "py_names.zentoq"), os.path.join(o.dir, "py_names.sqlite")
    remove_files(zpath, spath)
    names = [f"name{i}" for i in range(1000)]
    db = zq.Database(zpath, zq_options(zq.SyncMode.off(), 16 * MIB))
    for x in names:
        db.get_or_create_label(x)
        db.get_or_create_etype(x)
        db.get_or_create_propkey(x)
    c = sq_connect(spath, "OFF")
    c.execute("CREATE TABLE names(id INTEGER PRIMARY KEY, name TEXT UNIQUE)")
    c.executemany("INSERT INTO names(name) VALUES(?)", ((x,) for x in names))
    calls = max(o.reads, 100_000)
    seq = [names[(i * 7919) % len(names)] for i in range(calls)]

    def zq_run(f):
        s = now()
        for x in seq:
            f(x)
        return now() - s

    def sq_run():
        ex, q = c.execute, "SELECT id FROM names WHERE name = ?"
        s = now()
        for x in seq:
            ex(q, (x,)).fetchone()
        return now() - s

    st = median_of(o.reps, sq_run)
    t = Table(f"n. get_or_create of an existing name from Python ({calls} calls, {runs(o.reps)})")
    for name in ("get_or_create_label", "get_or_create_etype", "get_or_create_propkey"):
        f = getattr(db, name)
        zt = median_of(o.reps, lambda: zq_run(f))
        t.row(name, f"{1e9 * zt / calls:.0f} ns", f"{1e9 * st / calls:.0f} ns", fmt_ratio(st / zt),
              f"interpreter: {1e9 / m['call']:.0f} ns per trivial call")
        t.target(f"{name} zentoq/SQLite", st / zt, 3.0)
    t.notes.append("SQLite: SELECT id FROM names WHERE name = ? (UNIQUE index), execute + fetchone")
    db.close()
    c.close()
    remove_files(zpath, spath)
    return t


def run_write_workloads(o, m):
    tables = []
    for letter, f in (("b", run_batch_load), ("l", run_label_reads), ("n", run_names)):
        if letter in o.writes:
            try:
                tables.append(f(o, m))
            except Exception as e:  # noqa: BLE001 - counted and reported, the run goes on
                Errors.note("zq", f"workload {letter}", e)
    return tables


def main():
    o = parse_options()
    os.makedirs(o.dir, exist_ok=True)
    d = DataSet(o.nodes, o.edges)
    m = measure_machine(o.dir)
    has_batch = hasattr(zq.Database, "batch_create_nodes") and hasattr(zq.Database, "add_edges_batch")
    wal_bytes = d.nodes * (FRAME_CREATE + FRAME_PROP) + d.edges * FRAME_EDGE + 2 * FRAME_MARKER
    # A transaction writes into the primary region, three quarters of the WAL area.
    wal_size = -(-((wal_bytes + 4 * MIB) * 4 // 3) // MIB) * MIB
    print(f"\nzentoq {zq.version()} from Python {sys.version.split()[0]}: page size {PAGE_SIZE}, WAL {wal_size // MIB} MiB "
          f"for the load, default cache (off), no automatic checkpoint")
    print(f"sqlite3 module, SQLite {sqlite3.sqlite_version}: journal_mode=WAL, page_size 4096, "
          f"cache_size {SQLITE_CACHE_KIB // 1024} MiB, wal_autocheckpoint=0", flush=True)

    tables = {}
    keep = {}
    if o.only & {1, 3, 4, 5, 6}:
        samples = {}
        keep = run_load_cycle(o, d, wal_size, has_batch, samples)
        if all(samples.get(k) for k in ("zq_load", "sq_load", "zq_open_image", "sq_open_image")):
            load_tables(o, d, m, samples, wal_size, has_batch, tables)
    if 2 in o.only:
        tables[2] = run_commits(o, m)
    if 3 in o.only and "zq" in keep and "sq" in keep:
        tables[3] = run_reads(o, d, keep)
    if 6 in o.only and "zq" in keep and "sq" in keep:
        tables[6] = run_compaction(o, d, m, keep)
    if 7 in o.only:
        tables[7] = run_pages(o, d)
    for n in sorted(tables):
        if n in o.only:
            tables[n].print()
    for t in run_write_workloads(o, m):
        t.print()
    if "zq" in keep:
        keep["zq"].close()
    if "sq" in keep:
        keep["sq"].close()
    for r in range(o.load_reps):
        remove_files(os.path.join(o.dir, f"py_load_{r}.zentoq"), os.path.join(o.dir, f"py_load_{r}.sqlite"))
    print(f"\nerrors: zentoq {Errors.zq}, SQLite {Errors.sq}")
    return 0 if Errors.zq + Errors.sq == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
