"""OTLP push over gRPC against a grpcio collector (Debian's python3): the call, statuses
and retries, gzip, endpoints, TLS, set-up errors and connection failures."""
import os
import time

import pytest

import _zentoq as z
from otlp_support import GRPC_PYTHON, Listener, Peer, Pki, db, grpc_peers, pki  # noqa: F401

pytestmark = pytest.mark.skipif(not os.path.exists(GRPC_PYTHON), reason="needs Debian's python3 with grpcio")

push = z.push_replication_metrics_otel_grpc
PREFIX = "Failed to push replication metrics: "


def fails(*args, **kw):
    with pytest.raises(RuntimeError) as e:
        push(*args, **kw)
    return str(e.value)


def meta(req, name):
    vals = [v for k, v in req["metadata"] if k == name]
    return vals[-1] if vals else None


def test_a_call_carries_the_payload_and_the_token(db, grpc_peers):
    p = grpc_peers()
    assert push(db, f"  http://127.0.0.1:{p.port}  ", bearer_token=" tok ") == (200, "")
    assert push(db, f"http://127.0.0.1:{p.port}", bearer_token="  ") == (200, "")
    r1, r2 = p.requests()
    # The same document as the HTTP protobuf push: equal up to the collection time,
    # whose fields have a fixed width.
    http = Peer(p.dir)
    try:
        assert z.push_replication_metrics_otel_protobuf(db, http.url()) == (200, "")
        sent = http.requests()[0]["body"].encode("latin-1")
    finally:
        http.stop()
    got = bytes.fromhex(r1["request"])
    assert len(got) == len(sent) and got[:1] == b"\x0a"
    assert sum(a != b for a, b in zip(got, sent)) <= 8 * 15  # at most the 15 points' times
    assert meta(r1, "authorization") == "Bearer tok"
    assert meta(r2, "authorization") is None


@pytest.mark.parametrize("partial,body", [
    (None, ""),
    ([0, ""], "partial_success rejected_data_points=0 error_message="),
    ([-5, "some dropped"], "partial_success rejected_data_points=-5 error_message=some dropped"),
])
def test_partial_success(db, grpc_peers, partial, body):
    p = grpc_peers([{"code": 0, "partial": partial}])
    assert push(db, f"http://127.0.0.1:{p.port}") == (200, body)


def test_a_partial_success_message_not_utf8_is_a_failed_call(db, grpc_peers):
    p = grpc_peers([{"code": 0, "partial": [1, {"hex": "61ff62"}]}])
    ep = f"http://127.0.0.1:{p.port}"
    breaker = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000,
                   circuit_breaker_scope_key="grpc-partial-not-utf8")
    assert fails(db, ep, **breaker) == (
        PREFIX + "Internal error: OTLP collector rejected replication metrics over gRPC: "
        "code: 'Internal error', message: \"failed to decode the response message\"")
    # The call counted as a failure: the breaker is open.
    assert "OTLP circuit breaker open for endpoint" in fails(db, ep, **breaker)
    assert len(p.requests()) == 1


def test_retries_and_statuses(db, grpc_peers):
    p = grpc_peers([{"code": 14}, {"code": 14}, {"code": 0}])
    assert push(db, f"http://127.0.0.1:{p.port}", retry_max_attempts=3, retry_backoff_ms=1) == (200, "")
    assert len(p.requests()) == 3
    q = grpc_peers([{"code": 3, "message": "bad \"point\""}])
    assert fails(db, f"http://127.0.0.1:{q.port}", retry_max_attempts=5) == (
        PREFIX + "Internal error: OTLP collector rejected replication metrics over gRPC: "
        "code: 'Client specified an invalid argument', message: \"bad \\\"point\\\"\"")
    assert len(q.requests()) == 1
    s = grpc_peers([{"code": 0, "delay": 2}, {"code": 0}])
    t0 = time.monotonic()
    assert push(db, f"http://127.0.0.1:{s.port}", timeout_ms=300, retry_max_attempts=2, retry_backoff_ms=1) == (200, "")
    assert time.monotonic() - t0 < 1.5
    assert len(s.requests()) == 2
    # The request's grpc-timeout equals the client's own: the collector may end the call
    # at its deadline just before the client gives up ("Deadline Exceeded", on a loaded
    # machine), else the client's timeout ends it. Either way it is code 4.
    d = grpc_peers([{"code": 0, "delay": 2}])
    assert fails(db, f"http://127.0.0.1:{d.port}", timeout_ms=200) in {
        PREFIX + "Internal error: OTLP collector rejected replication metrics over gRPC: "
        f"code: 'Deadline expired before operation could complete', message: \"{message}\""
        for message in ("Timeout expired", "Deadline Exceeded")}


@pytest.mark.parametrize("code,description", [
    (5, "Some requested entity was not found"), (7, "The caller does not have permission to execute the specified operation"),
    (13, "Internal error"), (16, "The request does not have valid authentication credentials"),
])
def test_status_descriptions(db, grpc_peers, code, description):
    p = grpc_peers([{"code": code, "message": "m"}])
    assert fails(db, f"http://127.0.0.1:{p.port}") == (
        PREFIX + f"Internal error: OTLP collector rejected replication metrics over gRPC: code: '{description}', "
        "message: \"m\"")


def test_gzip_both_ways(db, grpc_peers):
    p = grpc_peers([{"code": 0, "partial": [2, "z"], "gzip": True}])
    assert push(db, f"http://127.0.0.1:{p.port}", compression_gzip=True) == \
        (200, "partial_success rejected_data_points=2 error_message=z")
    assert meta(p.requests()[0], "grpc-encoding") in (None, "gzip")


@pytest.mark.parametrize("form", ["unix:{}", "unix://{}"])
def test_unix_socket_endpoints(db, grpc_peers, tmp_path, form):
    sock = str(tmp_path / "otel.sock")
    p = grpc_peers(unix=sock)
    assert push(db, form.format(sock)) == (200, "")
    assert len(p.requests()) == 1
    assert fails(db, form.format(sock), https_only=True) == \
        PREFIX + "Invalid query: OTLP endpoint must use https when https_only is enabled"
    assert fails(db, form.format(sock), ca_cert_pem_path="/nonexistent") == \
        PREFIX + "Invalid query: OTLP custom TLS/mTLS configuration requires an https endpoint"


def test_tls(db, grpc_peers, pki):
    p = grpc_peers(tls={"cert": pki.server_cert, "key": pki.server_key})
    assert push(db, f"https://127.0.0.1:{p.port}", ca_cert_pem_path=pki.ca) == (200, "")
    assert push(db, f"HTTPS://localhost:{p.port}", ca_cert_pem_path=pki.ca) == (200, "")
    # Without a CA file the server is still verified, against the public roots.
    assert fails(db, f"https://127.0.0.1:{p.port}") == \
        PREFIX + "IO error: OTLP collector gRPC transport error: transport error"
    assert len(p.requests()) == 2


def test_mutual_tls(db, grpc_peers, pki):
    p = grpc_peers(tls={"cert": pki.server_cert, "key": pki.server_key, "client_ca": pki.ca})
    ep = f"https://127.0.0.1:{p.port}"
    assert push(db, ep, ca_cert_pem_path=pki.ca, client_cert_pem_path=pki.path("client_ec.pem"),
                client_key_pem_path=pki.path("client_ec_pkcs8.key")) == (200, "")
    assert "gRPC" in fails(db, ep, ca_cert_pem_path=pki.ca)


def test_set_up_errors_in_order(db, pki):
    iq = PREFIX + "Invalid query: "
    cert, key = pki.path("client_ec.pem"), pki.path("client_ec.key")
    rows = [
        (dict(endpoint=" "), "OTLP endpoint must not be empty"),
        (dict(endpoint="unix:/x", https_only=True), "OTLP endpoint must use https when https_only is enabled"),
        (dict(endpoint="http://127.0.0.1:1", client_cert_pem_path=cert),
         "OTLP mTLS requires both client_cert_pem_path and client_key_pem_path"),
        (dict(endpoint="http://127.0.0.1:1", ca_cert_pem_path=pki.ca),
         "OTLP custom TLS/mTLS configuration requires an https endpoint"),
        (dict(endpoint="127.0.0.1:4317"), "Invalid OTLP gRPC endpoint: invalid URI"),
        (dict(endpoint="http://a b"), "Invalid OTLP gRPC endpoint: invalid URI"),
        (dict(endpoint="https://127.0.0.1:1", ca_cert_pem_path=pki.path("empty.pem")),
         f"ca_cert_pem_path '{pki.path('empty.pem')}' is empty"),
        (dict(endpoint="https://127.0.0.1:1", ca_cert_pem_path=pki.path("missing.pem")),
         f"Failed reading ca_cert_pem_path '{pki.path('missing.pem')}': "),
        (dict(endpoint="https://127.0.0.1:1", ca_cert_pem_path=pki.path("bad_only.pem")),
         "Invalid OTLP gRPC TLS configuration: transport error"),
        (dict(endpoint="https://127.0.0.1:1", client_cert_pem_path=cert, client_key_pem_path=pki.path("bad_only.pem")),
         "Invalid OTLP gRPC TLS configuration: transport error"),
    ]
    for kw, message in rows:
        ep = kw.pop("endpoint")
        assert fails(db, ep, **kw).startswith(iq + message), (ep, kw)


def test_connection_failures(db, grpc_peers):
    refused = Listener(listen=False)
    try:
        ep = f"http://127.0.0.1:{refused.port}"
        assert fails(db, ep, retry_max_attempts=2, retry_backoff_ms=1) == \
            PREFIX + "IO error: OTLP collector gRPC transport error: transport error"
        assert fails(db, ep, bearer_token="a\nb") == \
            PREFIX + "IO error: OTLP collector gRPC transport error: transport error"
    finally:
        refused.close()
    p = grpc_peers()
    assert fails(db, f"http://127.0.0.1:{p.port}", bearer_token="a\nb") == \
        PREFIX + "Invalid query: Invalid OTLP bearer token for gRPC metadata: failed to parse metadata value"
    assert p.requests() == []


def test_a_response_over_4_mib_is_resource_exhausted(db, grpc_peers):
    p = grpc_peers([{"code": 0, "partial": [1, "x" * (4 * 1024 * 1024)]}])
    assert fails(db, f"http://127.0.0.1:{p.port}").startswith(
        PREFIX + "Internal error: OTLP collector rejected replication metrics over gRPC: "
        "code: 'Some resource has been exhausted'")
