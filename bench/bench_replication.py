"""The commit overhead of replication seen from Python: single-node commits per second
with p50 and p99 latency, replication disabled against a primary (commit_with_token), in
each sync mode. The engine-level figures, the I/O counts and the SQLite peer are in
bench_replication_commit.

Options (environment): ZENTOQ_BENCH_COMMIT_SECS (default 1.0 per case),
ZENTOQ_BENCH_DIR (default $TMPDIR or /tmp, + "/zentoq-bench-repl-py").
"""

import os
import shutil
import tempfile
import time

import _zentoq as zq


def commits(path, sync_mode, primary, secs):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    options = zq.OpenOptions(sync_mode=sync_mode, replication_role="primary" if primary else "disabled")
    db = zq.Database.open(os.path.join(path, "g.zentoq"), options)
    commit = db.commit_with_token if primary else db.commit
    for i in range(50):
        db.begin()
        db.create_node(f"warm{i}")
        commit()
    lat = []
    start = time.perf_counter()
    now = start
    i = 0
    while now - start < secs:
        t0 = now
        db.begin()
        db.create_node(f"key{i}")
        commit()
        now = time.perf_counter()
        lat.append(now - t0)
        i += 1
    db.close()
    shutil.rmtree(path, ignore_errors=True)
    lat.sort()
    return len(lat) / (now - start), lat[len(lat) // 2], lat[min(len(lat) - 1, int(len(lat) * 0.99))]


def main():
    secs = float(os.environ.get("ZENTOQ_BENCH_COMMIT_SECS", "1.0"))
    base = os.environ.get("ZENTOQ_BENCH_DIR", tempfile.gettempdir())
    path = os.path.join(base, "zentoq-bench-repl-py")
    print(f"single-node commits from Python, {secs:.1f} s per case")
    print(f"{'mode':<7} {'variant':<24} {'commits/s':>10} {'p50 us':>9} {'p99 us':>9}")
    for name, mode in [("full", zq.SyncMode.full()), ("normal", zq.SyncMode.normal()), ("off", zq.SyncMode.off())]:
        rates = {}
        for primary in (False, True):
            rate, p50, p99 = commits(path, mode, primary, secs)
            rates[primary] = rate
            variant = "primary (with token)" if primary else "no replication"
            print(f"{name:<7} {variant:<24} {rate:>10.0f} {p50 * 1e6:>9.1f} {p99 * 1e6:>9.1f}")
        print(f"{name:<7} primary / unreplicated {rates[True] / rates[False]:.2f}x")


if __name__ == "__main__":
    main()
