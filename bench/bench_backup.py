"""Backups and exports of zentoq against their peers, side by side in one run.

  1. backup   create_backup(checkpoint=False), create_offline_backup and restore_backup of
              a database file of SIZE MiB, against `cp` of the same file, sqlite3's online
              backup (Connection.backup) of an SQLite file of the same size, and the
              machine's sequential read and write rates measured here
  2. export   export_to_json (compact, pretty) and export_to_jsonl of a checkpointed graph
              (N keyed nodes with an int and a string property, E edges, one in five with
              a float property), against json.dumps over SELECT rows into JSON lines and
              sqlite3's iterdump
  3. import   import_from_json of that export into an empty database (sync normal, batch
              1000 and 10000), against json.loads per JSON line and executemany into SQLite,
              one transaction per 1000 rows
  4. sparse   create_offline_backup of section 2's checkpointed graph file, whose stale
              WAL area is holes, against `cp` of it and `cp` followed by an fsync of the copy

Options (environment): ZENTOQ_BENCH_BACKUP_MB (1024), ZENTOQ_BENCH_EXPORT_NODES (1000000),
ZENTOQ_BENCH_EXPORT_EDGES (5000000), ZENTOQ_BENCH_DIR ($TMPDIR/zentoq-bench),
ZENTOQ_BENCH_ONLY ("1,2,3,4"; 3 needs 2).
"""

import base64
import json
import os
import random
import resource
import shutil
import sqlite3
import subprocess
import sys
import time

import _zentoq as zq

MIB = 1 << 20
now = time.perf_counter


def env(name, default):
    v = os.environ.get("ZENTOQ_BENCH_" + name)
    return type(default)(v) if v else default


SIZE_MB = env("BACKUP_MB", 1024)
NODES = env("EXPORT_NODES", 1_000_000)
EDGES = env("EXPORT_EDGES", 5_000_000)
ONLY = set(env("ONLY", "1,2,3,4").split(","))
DIR = os.path.join(os.environ.get("ZENTOQ_BENCH_DIR") or os.path.join(os.environ.get("TMPDIR") or "/tmp", "zentoq-bench"), "backup")


def fresh(name):
    p = os.path.join(DIR, name)
    if os.path.isdir(p) and not os.path.islink(p):
        shutil.rmtree(p)
    elif os.path.lexists(p):
        os.unlink(p)
    for suffix in ("-wal", "-shm"):
        if os.path.exists(p + suffix):
            os.unlink(p + suffix)
    return p


def drop_cache(path):
    """Best effort: asks the kernel to forget the file's pages (cold reads)."""
    try:
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
    except OSError:
        pass


def timed(fn):
    t = now()
    fn()
    return now() - t


def rate(nbytes, secs):
    return nbytes / MIB / secs if secs > 0 else float("inf")


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def row(name, secs, extra=""):
    print(f"  {name:<44} {secs * 1000:10.1f} ms  {extra}")


def timed_copy(name, fn, src, target):
    """Times fn, which copies src to DIR/target, with src's pages dropped first."""
    fresh(target)
    drop_cache(src)
    secs = timed(fn)
    row(name, secs, f"{rate(os.path.getsize(src), secs):8.0f} MiB/s")
    fresh(target)
    return secs


def cp(src, target, sync=False):
    subprocess.run(["cp", src, os.path.join(DIR, target)], check=True)
    if sync:
        # What a backup promises on return: the copy is on disk.
        fd = os.open(os.path.join(DIR, target), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


# --------------------------------------------------------------------------------------


def machine_rates(path, size):
    block = os.urandom(MIB)
    t = now()
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
    write = rate(size, now() - t)
    drop_cache(path)
    t = now()
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass
    read = rate(size, now() - t)
    return read, write


def make_database(path, size):
    """A zentoq file of about `size` bytes of real data: a WAL area of up to half of it,
    filled with 4 KiB string properties, folded into the image until the file is large
    enough, and filled once more."""
    wal = max(MIB, min(size // 2, 512 * MIB)) // 4096 * 4096
    db = zq.Database(path, zq.OpenOptions(sync_mode=zq.SyncMode.off(), wal_size=wal, auto_checkpoint=False))
    # Distinct random texts: the image's sections are compressed.
    texts = [base64.b64encode(os.urandom(3000)).decode() for _ in range(4096)]
    values = [zq.PropValue.string(t) for t in texts]
    value_bytes = len(texts[0])
    written = 0  # logical bytes of the values set so far

    def fill():
        nonlocal written
        i = 0
        while not db.should_checkpoint(0.9):
            db.begin()
            for _ in range(100):
                db.set_node_prop(db.create_node(), 1, values[i % len(values)])
                i += 1
            db.commit()
        written += i * value_bytes

    fill()
    # The reused values compress, so the file may never reach the size: the logical data
    # written bounds the loop too.
    while os.path.getsize(db.path) < 0.9 * size and written < size:
        db.checkpoint()
        fill()
    return db


def make_sqlite(path, size):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE blobs(id INTEGER PRIMARY KEY, v BLOB)")
    chunk = os.urandom(4000)
    n = size // 4096
    for start in range(0, n, 10_000):
        con.executemany("INSERT INTO blobs(v) VALUES (?)", ((chunk,) for _ in range(min(10_000, n - start))))
        con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return con


def bench_backup():
    size = SIZE_MB * MIB
    print(f"== 1. backup of a {SIZE_MB} MiB file (page cache cold before each copy where the kernel allows)")
    read, write = machine_rates(fresh("machine.bin"), size)
    os.unlink(os.path.join(DIR, "machine.bin"))
    print(f"  machine: sequential read {read:.0f} MiB/s, write {write:.0f} MiB/s")
    db = make_database(fresh("src.zentoq"), size)
    path = db.path
    nbytes = os.path.getsize(path)
    figures = {}

    def run(name, fn, target):
        figures[name] = rate(nbytes, timed_copy(name, fn, path, target))

    run("cp", lambda: cp(path, "cp.zentoq"), "cp.zentoq")
    run("create_backup(checkpoint=False)",
        lambda: zq.create_backup(db, os.path.join(DIR, "b"), zq.BackupOptions(checkpoint=False)), "b.zentoq")
    db.close()
    run("create_offline_backup", lambda: zq.create_offline_backup(path, os.path.join(DIR, "o.zentoq")), "o.zentoq")
    run("restore_backup", lambda: zq.restore_backup(path, os.path.join(DIR, "r")), "r.zentoq")
    con = make_sqlite(fresh("src.sqlite"), nbytes)
    sq_bytes = os.path.getsize(os.path.join(DIR, "src.sqlite"))

    def sqlite_backup():
        dst = sqlite3.connect(os.path.join(DIR, "sq-copy.sqlite"))
        con.backup(dst)
        dst.close()

    fresh("sq-copy.sqlite")
    drop_cache(os.path.join(DIR, "src.sqlite"))
    secs = timed(sqlite_backup)
    figures["sqlite backup"] = rate(sq_bytes, secs)
    row("sqlite3 Connection.backup", secs, f"{figures['sqlite backup']:8.0f} MiB/s")
    con.close()
    for name in ("create_backup(checkpoint=False)", "create_offline_backup", "restore_backup"):
        print(f"  {name}: {figures[name] / figures['cp']:.2f}x cp (target 0.9x), "
              f"{figures[name] / figures['sqlite backup']:.2f}x SQLite backup (target 1x)")
    for name in ("src.zentoq", "src.sqlite", "sq-copy.sqlite"):
        fresh(name)


# --------------------------------------------------------------------------------------


def edge_list():
    rng = random.Random(7)
    for i in range(EDGES):
        yield 1 + i % NODES, 1 + (i % 3), rng.randrange(1, NODES + 1)


def load_graph():
    # The load is one bulk transaction: the WAL must hold it whole (about 170 bytes of
    # frames per node with its two properties, 60 per edge), with room to spare.
    wal = ((NODES * 240 + EDGES * 100) >> 20) + 8 << 20
    db = zq.Database(fresh("graph.zentoq"), zq.OpenOptions(sync_mode=zq.SyncMode.normal(), wal_size=wal))
    con = sqlite3.connect(fresh("graph.sqlite"))
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE, props TEXT)")
    con.execute("CREATE TABLE edges(src, type, dst, props TEXT)")
    con.execute("CREATE INDEX e1 ON edges(src, type, dst)")
    con.execute("CREATE INDEX e2 ON edges(dst, type, src)")
    db.begin_bulk()
    for i in range(1, NODES + 1):
        n = db.create_node(f"k{i}")
        db.set_node_prop_by_name(n, "num", zq.PropValue.int(i))
        db.set_node_prop_by_name(n, "name", zq.PropValue.string(f"node number {i}"))
    for n, (s, t, d) in enumerate(edge_list()):
        db.add_edge_by_name(s, f"t{t}", d)
        if n % 5 == 0:
            db.set_edge_prop_by_name(s, t, d, "w", zq.PropValue.float(n / 7))
    db.commit()
    db.checkpoint()
    con.executemany("INSERT INTO nodes VALUES (?,?,?)",
                    ((i, f"k{i}", json.dumps({"num": i, "name": f"node number {i}"})) for i in range(1, NODES + 1)))
    con.executemany("INSERT INTO edges VALUES (?,?,?,?)",
                    ((s, t, d, json.dumps({"w": n / 7}) if n % 5 == 0 else None)
                     for n, (s, t, d) in enumerate(edge_list())))
    con.commit()
    return db, con


def bench_export_import():
    db, con = load_graph()
    out = {}
    if "2" in ONLY or "3" in ONLY:
        export(db, con, out)
    db.close()
    if "4" in ONLY:
        sparse_backup(os.path.join(DIR, "graph.zentoq"))
    if "3" in ONLY:
        import_export(out)
    con.close()


def export(db, con, out):
    print(f"== 2. export of {NODES} nodes and {EDGES} edges (checkpointed)")
    records = NODES + EDGES
    for name, fn in [
        ("export_to_json (compact)", lambda p: db.export_to_json(p)),
        ("export_to_json (pretty)", lambda p: db.export_to_json(p, zq.ExportOptions(pretty=True))),
        ("export_to_jsonl", lambda p: db.export_to_jsonl(p)),
    ]:
        path = fresh(name.split()[0] + (".pretty" if "pretty" in name else "") + ".out")
        secs = timed(lambda: fn(path))
        out[name] = (secs, path)
        size = os.path.getsize(path)
        row(name, secs, f"{records / secs / 1e6:6.2f} M records/s  {rate(size, secs):7.0f} MiB/s  peak RSS {peak_rss_mb():.0f} MiB")

    def dumps_peer(path):
        with open(path, "w") as f:
            for r in con.execute("SELECT id, key, props FROM nodes ORDER BY id"):
                f.write(json.dumps({"type": "node", "data": {"id": r[0], "key": r[1], "props": json.loads(r[2])}}) + "\n")
            for r in con.execute("SELECT src, type, dst, props FROM edges"):
                f.write(json.dumps({"type": "edge", "data": {"src": r[0], "etype": r[1], "dst": r[2],
                                                             "props": json.loads(r[3]) if r[3] else {}}}) + "\n")

    peer = timed(lambda: dumps_peer(fresh("peer.jsonl")))
    row("json.dumps over SELECT rows (JSON lines)", peer, f"{records / peer / 1e6:6.2f} M records/s")
    dump = timed(lambda: open(fresh("dump.sql"), "w").writelines(line + "\n" for line in con.iterdump()))
    row("sqlite3 iterdump", dump)
    print(f"  export_to_jsonl: {peer / out['export_to_jsonl'][0]:.2f}x the json.dumps peer (target 3x); "
          f"export_to_json: {peer / out['export_to_json (compact)'][0]:.2f}x")


def import_export(out):
    records = NODES + EDGES
    print("== 3. import of that export")
    src = out["export_to_json (compact)"][1]
    size = os.path.getsize(src)
    for batch in (1000, 10000):
        target = zq.Database(fresh(f"import{batch}.zentoq"), zq.OpenOptions(sync_mode=zq.SyncMode.normal()))
        t = now()
        r = target.import_from_json(src, zq.ImportOptions(batch_size=batch))
        secs = now() - t
        out[batch] = secs
        row(f"import_from_json (batch {batch})", secs,
            f"{records / secs / 1e6:6.2f} M records/s  {rate(size, secs):6.0f} MiB/s parsed  "
            f"{r.node_count}+{r.edge_count}  peak RSS {peak_rss_mb():.0f} MiB")
        target.close()

    def import_peer():
        dst = sqlite3.connect(fresh("import.sqlite"))
        dst.execute("PRAGMA journal_mode=WAL")
        dst.execute("PRAGMA synchronous=NORMAL")
        dst.execute("CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE, props TEXT)")
        dst.execute("CREATE TABLE edges(src, type, dst, props TEXT)")
        batch_nodes, batch_edges = [], []
        with open(os.path.join(DIR, "peer.jsonl")) as f:
            for line in f:
                rec = json.loads(line)
                d = rec["data"]
                if rec["type"] == "node":
                    batch_nodes.append((d["id"], d["key"], json.dumps(d["props"])))
                else:
                    batch_edges.append((d["src"], d["etype"], d["dst"], json.dumps(d["props"])))
                if len(batch_nodes) + len(batch_edges) >= 1000:
                    dst.executemany("INSERT INTO nodes VALUES (?,?,?)", batch_nodes)
                    dst.executemany("INSERT INTO edges VALUES (?,?,?,?)", batch_edges)
                    dst.commit()
                    batch_nodes, batch_edges = [], []
        dst.executemany("INSERT INTO nodes VALUES (?,?,?)", batch_nodes)
        dst.executemany("INSERT INTO edges VALUES (?,?,?,?)", batch_edges)
        dst.commit()
        dst.close()

    peer = timed(import_peer)
    row("json.loads + executemany into SQLite", peer, f"{records / peer / 1e6:6.2f} M records/s")
    print(f"  import_from_json: {peer / out[1000]:.2f}x (batch 1000), {peer / out[10000]:.2f}x (batch 10000) "
          f"the peer (target 2x)")


def sparse_backup(path):
    """The graph file above is sparse: the WAL area its load needed was zeroed (holes)
    by the checkpoint. A backup copies only its data."""
    st = os.stat(path)
    print(f"== 4. offline backup of the checkpointed {NODES}-node graph file: {st.st_size / MIB:.0f} MiB, "
          f"{st.st_blocks * 512 / MIB:.0f} MiB allocated")
    t_cp = timed_copy("cp", lambda: cp(path, "cp.zentoq"), path, "cp.zentoq")
    t_sync = timed_copy("cp + fsync of the copy", lambda: cp(path, "cp.zentoq", sync=True), path, "cp.zentoq")
    t_off = timed_copy("create_offline_backup",
                       lambda: zq.create_offline_backup(path, os.path.join(DIR, "o.zentoq")), path, "o.zentoq")
    print(f"  create_offline_backup: {t_cp / t_off:.2f}x cp (target 0.9x), {t_sync / t_off:.2f}x cp + fsync")


def main():
    os.makedirs(DIR, exist_ok=True)
    if "1" in ONLY:
        bench_backup()
    if ONLY & {"2", "3", "4"}:
        bench_export_import()
    shutil.rmtree(DIR, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
