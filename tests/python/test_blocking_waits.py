"""Blocking waits let the other Python threads run: wait_for_token and the metrics
pushes release the interpreter lock while they wait, and a push's exchanges of shared
breaker state count against the timeout_ms of its attempts. Loopback peers only."""
import subprocess
import sys
import threading
import time

import pytest

import _zentoq as z
from otlp_support import Listener, db  # noqa: F401


class Ticker:
    """A Python thread that counts and keeps the longest time between two of its steps:
    a call holding the interpreter lock for its whole wait shows as one long gap."""

    def __init__(self):
        self.steps = 0
        self.longest_gap = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        last = time.monotonic()
        while not self._stop.is_set():
            now = time.monotonic()
            self.longest_gap = max(self.longest_gap, now - last)
            last = now
            self.steps += 1

    def __enter__(self):
        self._thread.start()
        while self.steps == 0:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)


def run_beside_ticker(call):
    with Ticker() as t:
        before = t.steps
        t.longest_gap = 0.0
        started = time.monotonic()
        try:
            result = call()
        except RuntimeError as e:
            result = e
        elapsed = time.monotonic() - started
        steps, gap = t.steps - before, t.longest_gap
    return result, elapsed, steps, gap


def test_wait_for_token_lets_other_threads_run(db):  # noqa: F811
    result, elapsed, steps, gap = run_beside_ticker(lambda: db.wait_for_token("0:1", 1000))
    assert result is False
    assert elapsed >= 0.95
    assert steps > 1000
    assert gap < 0.4, f"another thread stood still for {gap:.3f} s of a {elapsed:.3f} s wait"


PUSHES = [
    pytest.param(z.push_replication_metrics_otel_json, "/v1/metrics", id="http-json"),
    pytest.param(z.push_replication_metrics_otel_protobuf, "/v1/metrics", id="http-protobuf"),
    pytest.param(z.push_replication_metrics_otel_grpc, "", id="grpc"),
]


@pytest.mark.parametrize("push, path", PUSHES)
def test_a_push_to_a_silent_peer_lets_other_threads_run(db, push, path):  # noqa: F811
    silent = Listener()
    try:
        result, elapsed, steps, gap = run_beside_ticker(
            lambda: push(db, f"http://127.0.0.1:{silent.port}{path}", timeout_ms=1000))
    finally:
        silent.close()
    assert isinstance(result, RuntimeError)
    assert elapsed >= 0.9
    assert steps > 1000
    assert gap < 0.4, f"another thread stood still for {gap:.3f} s of a {elapsed:.3f} s push"


# A call that waits with the interpreter lock released holds no borrow of the handle
# meanwhile: another thread's vacuum and optimize, which borrow it exclusively, run
# during the wait as they would after it.
WAITS = [
    pytest.param(lambda db, port: db.wait_for_token("0:1", 1000), id="wait_for_token"),
    pytest.param(lambda db, port: z.push_replication_metrics_otel_json(
        db, f"http://127.0.0.1:{port}/v1/metrics", timeout_ms=1000), id="push"),
]


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("exclusive", [lambda db: db.vacuum(), lambda db: db.optimize()], ids=["vacuum", "optimize"])
def test_a_waiting_call_lets_another_thread_vacuum_and_optimize(db, wait, exclusive):  # noqa: F811
    db.begin()
    db.create_node("n")
    db.commit()
    silent = Listener()
    def run():
        try:
            wait(db, silent.port)
        except RuntimeError:
            pass  # the push to a silent peer times out

    waiting = threading.Thread(target=run, daemon=True)
    try:
        waiting.start()
        time.sleep(0.3)
        assert waiting.is_alive()
        assert exclusive(db) is None
    finally:
        waiting.join(10)
        silent.close()
    assert db.count_nodes() == 1


# timeout_ms bounds an attempt together with the exchanges of shared breaker state that
# belong to it (the load before the first attempt, the store after the last): a push of
# one attempt ends within timeout_ms; each retry has timeout_ms again after its back-off.
@pytest.mark.parametrize("push, path", PUSHES)
@pytest.mark.parametrize("attempts, bound", [(1, 0.6 + 0.3), (3, 3 * 0.6 + 2 * 0.1 + 0.4)], ids=["one-attempt", "retries"])
def test_a_push_with_a_silent_state_url_ends_within_its_attempts(db, push, path, attempts, bound):  # noqa: F811
    silent = Listener()
    store = Listener()
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError):
            push(db, f"http://127.0.0.1:{silent.port}{path}", timeout_ms=600, retry_max_attempts=attempts,
                 retry_backoff_ms=100, retry_backoff_max_ms=100, circuit_breaker_failure_threshold=5,
                 circuit_breaker_open_ms=60000, circuit_breaker_state_url=f"http://127.0.0.1:{store.port}/state")
        elapsed = time.monotonic() - started
    finally:
        silent.close()
        store.close()
    assert elapsed < bound, f"a push of {attempts} attempt(s) with timeout_ms=600 took {elapsed:.3f} s"


def test_a_push_with_time_for_retries_still_retries(db, tmp_path):  # noqa: F811
    refused = Listener(listen=False)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="transport error"):
            z.push_replication_metrics_otel_json(db, f"http://127.0.0.1:{refused.port}/v1/metrics", timeout_ms=5000,
                                                 retry_max_attempts=3, retry_backoff_ms=200, retry_backoff_max_ms=200)
        elapsed = time.monotonic() - started
    finally:
        refused.close()
    # Two back-off sleeps between three refused attempts.
    assert 0.35 <= elapsed < 3.0


# A daemon thread still waiting when the interpreter exits asks for the interpreter lock
# back while the interpreter finalizes, which ends the thread there: the process exits as
# it would with the thread in time.sleep, not with an abort. The collection of the cycle
# below keeps the finalization going (its __del__ sleeps) until the wait has ended.
EXIT_WHILE_WAITING = """
import gc, socket, sys, threading, time
sys.path[:0] = {paths!r}
import _zentoq as z
db = z.Database({path!r})
silent = socket.create_server(("127.0.0.1", 0))
url = "http://127.0.0.1:%d/v1/metrics" % silent.getsockname()[1]
def wait():
    try:
        {call}
    except RuntimeError:
        pass
threading.Thread(target=wait, daemon=True).start()
time.sleep(0.1)
class SlowToCollect:
    def __del__(self, sleep=time.sleep):
        sleep(0.6)
gc.disable()
cycle = SlowToCollect()
cycle.me = cycle
del cycle
"""


@pytest.mark.parametrize("call", [
    pytest.param("db.wait_for_token('0:1', 2000)", id="wait_for_token"),
    pytest.param("z.push_replication_metrics_otel_json(db, url, timeout_ms=200)", id="push"),
])
def test_a_daemon_thread_waiting_at_exit_lets_the_process_exit(tmp_path, call):
    script = EXIT_WHILE_WAITING.format(paths=sys.path, path=str(tmp_path / "db.zentoq"), call=call)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "terminate" not in r.stderr
