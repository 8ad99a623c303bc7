"""The breaker end to end: a state file and the state URL protocol (whole document, PATCH
per key, batched and merged, CAS with etags, lease ids). Tests that look at the whole
table run in a fresh process, since the table lives as long as the process."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import _zentoq as z
from otlp_support import Listener, Peer, Pki, db, header, peers  # noqa: F401

push = z.push_replication_metrics_otel_json
PREFIX = "Failed to push replication metrics: "
STATE_KEYS = ["consecutive_failures", "open_until_ms", "half_open_remaining_probes", "half_open_in_flight",
              "ewma_error_score"]
SORTED_KEYS = sorted(STATE_KEYS)


@pytest.fixture
def refused():
    r = Listener(listen=False)
    yield f"http://127.0.0.1:{r.port}/v1/metrics"
    r.close()


def fresh(tmp_path, body):
    """Runs `body` in a new interpreter with a database `db` and `push`; returns what it
    prints as JSON."""
    code = textwrap.dedent("""
        import json, sys, time
        import _zentoq as z
        db = z.open_database(sys.argv[1])
        push = z.push_replication_metrics_otel_json
        def attempt(*a, **kw):
            try:
                return list(push(db, *a, **kw))
            except RuntimeError as e:
                return str(e)
    """) + textwrap.dedent(body)
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / f"fresh{time.monotonic_ns()}.zentoq")],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_state_file_open_refuse_probe_and_close(tmp_path, peers):
    p = peers([{"status": 503}, {"status": 503}, {"status": 200, "body": "ok"}])
    state = str(tmp_path / "state.json")
    out = fresh(tmp_path, f"""
        kw = dict(circuit_breaker_failure_threshold=2, circuit_breaker_open_ms=400,
                  circuit_breaker_state_path={state!r})
        r = [attempt({p.url()!r}, **kw), attempt({p.url()!r}, **kw)]
        after_open = open({state!r}).read()
        r.append(attempt({p.url()!r}, **kw))
        time.sleep(0.5)
        r.append(attempt({p.url()!r}, **kw))
        print(json.dumps(dict(r=r, after_open=after_open, final=open({state!r}).read())))
    """)
    r = out["r"]
    assert r[0] == r[1] == PREFIX + "Internal error: OTLP collector rejected replication metrics: status 503, body: "
    doc = json.loads(out["after_open"])
    assert list(doc) == [p.url()]
    assert out["after_open"].startswith('{"' + p.url() + '":{"consecutive_failures":0,"open_until_ms":')
    state0 = doc[p.url()]
    assert list(state0) == STATE_KEYS
    assert state0["half_open_remaining_probes"] == 1 and state0["half_open_in_flight"] is False
    assert r[2] == PREFIX + f"Internal error: OTLP circuit breaker open for endpoint {p.url()} until {state0['open_until_ms']}"
    assert r[3] == [200, "ok"]
    assert out["final"] == "{}"
    assert len(p.requests()) == 3


def test_a_stored_open_state_refuses_without_a_request_and_is_not_rewritten(db, tmp_path, peers):
    p = peers()
    state = tmp_path / "s.json"
    text = json.dumps({p.url(): [3, 2**62]}, separators=(",", ":"))
    state.write_text(text)
    with pytest.raises(RuntimeError) as e:
        push(db, p.url(), circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=10,
             circuit_breaker_state_path=str(state))
    assert str(e.value) == PREFIX + f"Internal error: OTLP circuit breaker open for endpoint {p.url()} until {2**62}"
    assert p.requests() == [] and state.read_text() == text


@pytest.mark.parametrize("text", ["[]", '{"K":{"consecutive_failures":"3"}}', '{"K":[3,1e30]}'])
def test_a_bad_state_file_loads_nothing(db, tmp_path, peers, text):
    p = peers()
    state = tmp_path / "s.json"
    state.write_text(text.replace("K", p.url()))
    assert push(db, p.url(), circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=10**9,
                circuit_breaker_state_path=str(state)) == (200, "")
    assert len(p.requests()) == 1


def test_a_writer_writes_its_whole_table_merged_keys_included(tmp_path, refused):
    state = str(tmp_path / "w.json")
    with open(state, "w") as f:
        json.dump({"scope-a": [1, 0, 0, False, 0.5], "scope-b": [2]}, f)
    out = fresh(tmp_path, f"""
        kw = dict(circuit_breaker_failure_threshold=9, circuit_breaker_open_ms=10, circuit_breaker_state_path={state!r})
        attempt({refused!r}, circuit_breaker_scope_key="scope-a", **kw)
        attempt({refused!r}, circuit_breaker_scope_key="scope-c", **kw)
        print(json.dumps(json.load(open({state!r}))))
    """)
    assert set(out) == {"scope-a", "scope-c"}
    assert out["scope-a"]["consecutive_failures"] == 2 and out["scope-a"]["ewma_error_score"] > 0.5
    assert out["scope-c"]["consecutive_failures"] == 1


def test_a_loaded_count_stretches_linear_delays(db, tmp_path, peers):
    p = peers([{"status": 503}, {"status": 200}])
    state = tmp_path / "d.json"
    state.write_text(json.dumps({"stretch": [3]}))
    t0 = time.monotonic()
    assert push(db, p.url(), retry_max_attempts=2, retry_backoff_ms=100, adaptive_retry=True,
                circuit_breaker_scope_key="stretch", circuit_breaker_state_path=str(state))[0] == 200
    assert 0.4 <= time.monotonic() - t0 < 1.5


def test_threshold_two_to_the_32_keeps_the_breaker_on(tmp_path, peers):
    p = peers([{"status": 503}, {"status": 503}, {"status": 200}])
    state = str(tmp_path / "big.json")
    out = fresh(tmp_path, f"""
        r = attempt({p.url()!r}, retry_max_attempts=2**32 + 1, retry_backoff_ms=1, retry_backoff_max_ms=1,
                    circuit_breaker_failure_threshold=2**32, circuit_breaker_open_ms=5,
                    circuit_breaker_scope_key="big", circuit_breaker_state_path={state!r})
        print(json.dumps(dict(r=r, file=open({state!r}).read())))
    """)
    assert out["r"] == [200, ""]
    assert out["file"] == "{}"  # the success was persisted: the breaker is on
    assert len(p.requests()) == 3


def test_a_probe_that_failed_in_set_up_is_given_back(db, tmp_path, peers):
    p = peers()
    kw = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=100, circuit_breaker_scope_key="probe-back")
    with pytest.raises(RuntimeError):
        push(db, "https://127.0.0.1:1/x", **kw)  # refused port: one failure opens
    time.sleep(0.15)
    missing = str(tmp_path / "missing.pem")
    with pytest.raises(RuntimeError, match="Failed opening ca_cert_pem_path"):
        push(db, p.url(scheme="https"), ca_cert_pem_path=missing, **kw)
    # Admitted again as the probe, not refused as "already in flight".
    assert push(db, p.url(), **kw) == (200, "")


# ---- the state URL

def test_whole_document_get_and_put_with_lease_and_cas(db, peers, refused):
    store = peers([{"status": 200, "body": "{}"}, {"status": 200, "body": "{}"},
                   {"status": 412, "headers": {"etag": '"e2"'}},
                   {"status": 200, "body": "{}"}, {"status": 200, "body": "{}"},
                   {"status": 200}])
    url = store.url("/state")
    kw = dict(circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=10, circuit_breaker_scope_key="doc-cas",
              circuit_breaker_state_url=url, circuit_breaker_state_cas=True, circuit_breaker_state_lease_id="lease 1")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="transport error"):
            push(db, refused, **kw)
    reqs = store.requests()
    assert [r["method"] for r in reqs] == ["GET", "GET", "PUT", "GET", "GET", "PUT"]
    assert all(header(r, "x-zentoq-breaker-lease") == "lease 1" for r in reqs)
    puts = [r for r in reqs if r["method"] == "PUT"]
    assert [header(r, "if-match") for r in puts] == ["*", '"e2"']
    assert header(puts[0], "content-type") == "application/json"
    doc = json.loads(puts[0]["body"])
    assert doc["doc-cas"]["consecutive_failures"] == 1 and list(doc["doc-cas"]) == STATE_KEYS


def test_patch_per_key_with_cas_retry_and_removal(tmp_path, peers):
    collector = peers([{"status": 503}, {"status": 200}])
    store = peers([{"status": 404}, {"status": 404}, {"status": 412, "headers": {"etag": "n1"}}, {"status": 204},
                   {"status": 404}, {"status": 200}])
    out = fresh(tmp_path, f"""
        kw = dict(circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=10, circuit_breaker_scope_key="pk",
                  circuit_breaker_state_url={store.url('/s')!r}, circuit_breaker_state_patch=True,
                  circuit_breaker_state_cas=True, circuit_breaker_state_patch_retry_max_attempts=3)
        print(json.dumps([attempt({collector.url()!r}, **kw), attempt({collector.url()!r}, **kw)]))
    """)
    assert out[1] == [200, ""]
    reqs = store.requests()
    assert [r["method"] for r in reqs] == ["GET", "GET", "PATCH", "PATCH", "GET", "GET", "PATCH"]
    for r in reqs:
        assert header(r, "x-zentoq-breaker-key") == "pk"
    assert header(reqs[0], "x-zentoq-breaker-mode") == "patch-v1"
    p1, p2, p3 = [r for r in reqs if r["method"] == "PATCH"]
    assert [header(r, "if-match") for r in (p1, p2)] == ["*", "n1"]
    assert p1["body"] == p2["body"]
    assert p1["body"].startswith('{"key":"pk","state":{"consecutive_failures":1,"ewma_error_score":')
    assert list(json.loads(p1["body"])["state"]) == SORTED_KEYS
    assert p3["body"] == '{"key":"pk","state":null}'


def test_patch_batched_and_merged_bodies(tmp_path, peers, refused):
    store = peers([{"status": 404}])
    out = fresh(tmp_path, f"""
        base = dict(circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=10,
                    circuit_breaker_state_url={store.url('/s')!r}, circuit_breaker_state_patch=True)
        for k in ("a", "b", "c"):
            attempt({refused!r}, circuit_breaker_scope_key=k, **base)
        attempt({refused!r}, circuit_breaker_scope_key="own", circuit_breaker_state_patch_merge=True,
                circuit_breaker_state_patch_merge_max_keys=2, **base)
        attempt({refused!r}, circuit_breaker_scope_key="own", circuit_breaker_state_patch_batch=True,
                circuit_breaker_state_patch_batch_max_keys=8, **base)
        print("0")
    """)
    patches = [r for r in store.requests() if r["method"] == "PATCH"]
    merged, batched = patches[-2], patches[-1]
    assert header(merged, "x-zentoq-breaker-mode") == "patch-merge-v1"
    m = json.loads(merged["body"])
    assert list(m) == ["scope_key", "total_keys", "truncated", "updates"]
    assert (m["scope_key"], m["total_keys"], m["truncated"], len(m["updates"])) == ("own", 4, True, 2)
    assert m["updates"][0]["key"] == "own"
    assert header(batched, "x-zentoq-breaker-mode") == "patch-batch-v1"
    b = json.loads(batched["body"])
    assert list(b) == ["updates"] and b["updates"][0]["key"] == "own"
    assert sorted(u["key"] for u in b["updates"]) == ["a", "b", "c", "own"]


def test_cas_off_sends_no_if_match_and_never_retries(db, peers, refused):
    store = peers([{"status": 404}, {"status": 404}, {"status": 412, "headers": {"etag": "x"}}])
    with pytest.raises(RuntimeError):
        push(db, refused, circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=10,
             circuit_breaker_scope_key="nocas", circuit_breaker_state_url=store.url("/s"),
             circuit_breaker_state_patch=True, circuit_breaker_state_patch_retry_max_attempts=5)
    reqs = store.requests()
    assert [r["method"] for r in reqs] == ["GET", "GET", "PATCH"]
    assert all(header(r, "if-match") is None for r in reqs)


@pytest.mark.parametrize("key,script", [
    ("oversized", [{"status": 200, "body_size": 10 * 1024 * 1024 + 1}]),
    ("wrapped", [{"status": 200, "body": '{"state": {"consecutive_failures": 2, "open_until_ms": 99999999999999}}'}]),
], ids=["oversized", "wrapped"])
def test_bodies_that_load_nothing(db, peers, key, script):
    collector = peers()
    store = peers(script)
    assert push(db, collector.url(), circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=10**9,
                circuit_breaker_scope_key=key, circuit_breaker_state_url=store.url("/s"),
                circuit_breaker_state_patch=True) == (200, "")


def test_unreachable_or_disabled_store_leaves_the_push_alone(db, peers, refused, tmp_path):
    collector = peers()
    assert push(db, collector.url(), circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=10,
                circuit_breaker_state_url=refused) == (200, "")
    store = peers()
    pki_ca = Pki(str(tmp_path)).ca
    assert push(db, collector.url(scheme="http"), circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=10,
                circuit_breaker_state_url=store.url("/s"), ca_cert_pem_path=None) == (200, "")
    before = len(store.requests())
    with pytest.raises(RuntimeError):
        # custom TLS: the http state URL is silently disabled; the http collector is refused
        push(db, collector.url(), circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=10,
             circuit_breaker_state_url=store.url("/s"), ca_cert_pem_path=pki_ca)
    assert len(store.requests()) == before


def test_no_invalid_lease_or_key_goes_into_a_state_request(db, peers):
    collector = peers()
    store = peers([{"status": 404}])
    for kw in (dict(circuit_breaker_state_lease_id="l\r\nx-injected: 1"),
               dict(circuit_breaker_scope_key="k\nx-injected: 1", circuit_breaker_state_patch=True)):
        assert push(db, collector.url(), circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=10,
                    circuit_breaker_state_url=store.url("/s"), **kw) == (200, "")
    assert store.requests() == []
    assert len(collector.requests()) == 2
