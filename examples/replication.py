"""A primary and a replica in two processes.

    python3.13 examples/replication.py

This process opens the primary, writes, and starts a second Python process running this
same file as the replica. The replica reads the primary's sidecar directory (beside the
primary's file, "<file>.replication") directly: no network is involved, and nothing runs by
itself. The replica advances only when it calls replica_catch_up_once, and knows it has
caught up when wait_for_token says so for the token the primary's commit returned.
Every wait here is bounded.
"""
import os
import subprocess
import sys
import tempfile
import time

from _zentoq import Database, OpenOptions

DEADLINE_S = 30.0


def follow(replica: Database, token: str) -> None:
    """Applies logged transactions until the replica has reached `token`."""
    deadline = time.monotonic() + DEADLINE_S
    while not replica.wait_for_token(token, 0):
        if time.monotonic() > deadline:
            raise TimeoutError(f"replica did not reach {token}: {replica.replica_replication_status()}")
        status = replica.replica_replication_status()
        assert status is not None
        if status["needs_reseed"]:
            # The primary no longer holds the frames this replica needs (retention removed
            # them, or its log was restarted): copy the primary's whole graph instead.
            replica.replica_reseed_from_snapshot()
            continue
        if replica.replica_catch_up_once(64) == 0:
            time.sleep(0.01)


def replica_main(replica_path: str, primary_path: str) -> None:
    options = OpenOptions(replication_role="replica", replication_source_db_path=primary_path)
    with Database(replica_path, options) as replica:
        # The primary sends one token per line on our stdin; an empty line ends the run.
        for line in sys.stdin:
            token = line.strip()
            if not token:
                break
            follow(replica, token)
            status = replica.replica_replication_status()
            assert status is not None
            print(f"replica at {status['applied_epoch']}:{status['applied_log_index']}: "
                  f"{replica.count_nodes()} nodes, {replica.count_edges()} edges", flush=True)


def primary_main(tmp: str) -> None:
    primary_path = os.path.join(tmp, "primary.zentoq")
    replica_path = os.path.join(tmp, "replica.zentoq")
    with Database(primary_path, OpenOptions(replication_role="primary")) as primary:
        primary.begin()
        likes = primary.get_or_create_etype("likes")
        a, b = primary.create_node("a"), primary.create_node("b")
        primary.add_edge(a, likes, b)
        # commit_with_token commits and returns "epoch:index" of the logged transaction
        # (None only on a database that is not a primary).
        token = primary.commit_with_token()
        assert token is not None
        print("primary committed", token, flush=True)

        child = subprocess.Popen([sys.executable, __file__, "replica", replica_path, primary_path],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert child.stdin is not None and child.stdout is not None
        try:
            child.stdin.write(token + "\n")
            child.stdin.flush()
            print(child.stdout.readline(), end="")  # the replica's report once it has the token
            # More writes while the replica runs: each transaction is one more frame.
            for i in range(3):
                primary.begin()
                node = primary.create_node(f"n{i}")
                primary.add_edge(a, likes, node)
                token = primary.commit_with_token()
            assert token is not None
            print("primary committed", token, flush=True)
            out, _ = child.communicate(token + "\n\n", timeout=DEADLINE_S)
            print(out, end="")
            if child.returncode != 0:
                raise SystemExit("replica process failed")
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        # Each catch-up recorded the replica's position in the primary's sidecar. Retention
        # deletes log segments every replica of the current epoch has applied (and keeps
        # what the retention options ask for); it returns (segments removed, new floor).
        removed, floor = primary.primary_run_retention()
        status = primary.primary_replication_status()
        assert status is not None
        print(f"primary at {status['last_token']}, retained floor {floor}, replicas:", status["replica_lags"])


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "replica":
        replica_main(sys.argv[2], sys.argv[3])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            primary_main(tmp)
