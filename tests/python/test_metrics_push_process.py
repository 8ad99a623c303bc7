"""What a push leaves in the process: no proxy taken from the environment, no TLS key log,
no thread, nothing on stderr, flat resources over many pushes, and retry sleeps that a
signal does not shorten. Each runs in a fresh interpreter with its own environment."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from otlp_support import GRPC_PYTHON, Listener, Peer, Pki, peers, pki  # noqa: F401

HAS_GRPC = os.path.exists(GRPC_PYTHON)


def run(tmp_path, body, env_extra=None, timeout=120):
    code = textwrap.dedent("""
        import json, os, sys, time
        import _zentoq as z
        db = z.open_database(sys.argv[1])
        def threads():
            return len(os.listdir("/proc/self/task"))
        def attempt(fn, *a, **kw):
            try:
                return list(fn(db, *a, **kw))
            except RuntimeError as e:
                return str(e)
    """) + textwrap.dedent(body)
    env = dict(os.environ)
    env.update(env_extra or {})
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "p.zentoq")], env=env, capture_output=True,
                       text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout), r.stderr


def test_no_proxy_and_no_key_log(tmp_path, peers, pki):
    proxy = Listener()
    tls = peers(tls={"cert": pki.server_cert, "key": pki.server_key})
    plain = peers()
    grpc = Peer(str(tmp_path), kind="grpc", tls={"cert": pki.server_cert, "key": pki.server_key}) if HAS_GRPC else None
    keylog = tmp_path / "keys.log"
    proxy_url = f"http://127.0.0.1:{proxy.port}"
    env = {k: proxy_url for k in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                                  "all_proxy", "grpc_proxy")}
    env["SSLKEYLOGFILE"] = str(keylog)
    env["NO_PROXY"] = env["no_proxy"] = ""
    try:
        out, err = run(tmp_path, f"""
            r = [attempt(z.push_replication_metrics_otel_json, {tls.url(scheme='https')!r}, ca_cert_pem_path={pki.ca!r}),
                 attempt(z.push_replication_metrics_otel_protobuf, {plain.url()!r})]
            if {grpc is not None!r}:
                r.append(attempt(z.push_replication_metrics_otel_grpc, "https://127.0.0.1:{grpc.port if grpc else 0}",
                                 ca_cert_pem_path={pki.ca!r}))
            print(json.dumps(r))
        """, env)
        assert all(x == [200, ""] for x in out), out
        assert not proxy.accepted()
        assert not keylog.exists() or keylog.read_text() == ""
        assert err == ""
    finally:
        proxy.close()
        if grpc:
            grpc.stop()


def test_a_push_made_with_no_descriptor_to_spare_does_not_fail_the_later_ones(tmp_path, peers):
    # The first push opens libcurl; with the descriptor table full it cannot, and fails.
    # Once descriptors are to be had again, the next push goes through.
    p = peers()
    out, _ = run(tmp_path, f"""
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowest_free = os.dup(0)
        os.close(lowest_free)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, hard))
        first = attempt(z.push_replication_metrics_otel_json, {p.url()!r})
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        second = attempt(z.push_replication_metrics_otel_json, {p.url()!r})
        print(json.dumps([first, second]))
    """)
    first, second = out
    assert first.startswith("Failed to push replication metrics: ")
    assert second == [200, ""]
    assert len(p.requests()) == 1

def test_no_thread_no_stderr_and_flat_resources(tmp_path, peers):
    p = peers()
    g = Peer(str(tmp_path), kind="grpc") if HAS_GRPC else None
    try:
        out, err = run(tmp_path, f"""
            import resource
            def fds():
                return len(os.listdir("/proc/self/fd"))
            def rss():
                for line in open("/proc/self/status"):
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
            eps = [(z.push_replication_metrics_otel_json, {p.url()!r})]
            if {g is not None!r}:
                eps.append((z.push_replication_metrics_otel_grpc, "http://127.0.0.1:{g.port if g else 0}"))
            before = threads()
            for fn, ep in eps:
                for _ in range(20):
                    assert fn(db, ep) == (200, "")
            base = (threads(), fds(), rss())
            for fn, ep in eps:
                for _ in range(500):
                    fn(db, ep)
            after = (threads(), fds(), rss())
            print(json.dumps(dict(before=before, base=base, after=after)))
        """, timeout=240)
        assert out["base"][0] == out["before"] == out["after"][0]
        assert out["after"][1] == out["base"][1]
        assert out["after"][2] - out["base"][2] < 8 * 1024, out  # KiB
        assert err == ""
    finally:
        if g:
            g.stop()


def test_a_signal_does_not_shorten_a_retry_sleep(tmp_path, peers):
    p = peers([{"status": 503}, {"status": 200}])
    out, _ = run(tmp_path, f"""
        import signal
        seen = []
        signal.signal(signal.SIGALRM, lambda *a: seen.append(time.monotonic()))
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        t0 = time.monotonic()
        r = attempt(z.push_replication_metrics_otel_json, {p.url()!r}, retry_max_attempts=2, retry_backoff_ms=600)
        done = time.monotonic()
        print(json.dumps(dict(r=r, took=done - t0, handler_after=bool(seen) and seen[0] - t0 >= 0.6)))
    """)
    assert out["r"] == [200, ""]
    assert out["took"] >= 0.6
    assert out["handler_after"]


def test_the_process_ends_cleanly_while_daemon_threads_push_over_tls(tmp_path, peers, pki):
    # The pushes run without the interpreter lock, so at the end of the script they are
    # still going (in TLS handshakes) while exit() runs OpenSSL's own cleanup. Each run
    # ends at another point of the pushes.
    tls = peers(tls={"cert": pki.server_cert, "key": pki.server_key})
    for delay in (0.0, 0.01, 0.03, 0.05, 0.1, 0.2):
        out, err = run(tmp_path, f"""
            import threading
            pushed = threading.Event()
            def push():
                while True:
                    r = attempt(z.push_replication_metrics_otel_json, {tls.url(scheme='https')!r},
                                ca_cert_pem_path={pki.ca!r})
                    if r == [200, ""]:
                        pushed.set()
            for _ in range(4):
                threading.Thread(target=push, daemon=True).start()
            print(json.dumps(pushed.wait(30)))
            time.sleep({delay})
        """, timeout=60)
        assert out is True
        assert err == ""


def test_a_forked_child_does_not_wait_at_exit_for_its_parents_push(tmp_path):
    silent = Listener()  # takes the request and never answers
    try:
        out, _ = run(tmp_path, f"""
            import threading
            threading.Thread(target=attempt, args=(z.push_replication_metrics_otel_json,
                             "http://127.0.0.1:{silent.port}/v1/metrics"), kwargs=dict(timeout_ms=20000),
                             daemon=True).start()
            time.sleep(0.3)
            t0 = time.monotonic()
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            os.waitpid(pid, 0)
            print(json.dumps(time.monotonic() - t0))
        """)
        assert out < 2.5
    finally:
        silent.close()


def test_a_push_cut_short_by_the_exit_records_no_failure(tmp_path):
    silent = Listener()  # takes the request and never answers
    state = tmp_path / "breaker.json"
    try:
        out, _ = run(tmp_path, f"""
            import threading
            threading.Thread(target=attempt, args=(z.push_replication_metrics_otel_json,
                             "http://127.0.0.1:{silent.port}/v1/metrics"),
                             kwargs=dict(timeout_ms=20000, retry_max_attempts=3, circuit_breaker_failure_threshold=1,
                                         circuit_breaker_open_ms=60000, circuit_breaker_state_path={str(state)!r}),
                             daemon=True).start()
            time.sleep(0.3)
            print("null")
        """)
        for entry in (json.loads(state.read_text()) if state.exists() else {}).values():
            assert entry["consecutive_failures"] == 0 and entry["open_until_ms"] == 0, entry
    finally:
        silent.close()
