"""OTLP push over HTTP against an HTTP/1.1 collector peer: the request as sent, statuses,
bodies, transport failures, TLS and mutual TLS, and the header and credential mends."""
import gzip
import json
import os
import time

import pytest

import _zentoq as z
from otlp_support import Listener, Peer, Pki, db, fails, header, peers, pki  # noqa: F401

push_json = z.push_replication_metrics_otel_json
push_pb = z.push_replication_metrics_otel_protobuf
PREFIX = "Failed to push replication metrics: "


def test_the_request_as_sent(db, peers):
    p = peers([{"status": 200, "body": "ok"}])
    url = p.url("/v1/metrics?tenant=a&x=1")
    assert push_json(db, "  " + url + "\n", bearer_token="  tok  ") == (200, "ok")
    assert push_pb(db, url, bearer_token="   ") == (200, "ok")
    r1, r2 = p.requests()
    assert (r1["method"], r1["path"], r1["version"]) == ("POST", "/v1/metrics?tenant=a&x=1", "HTTP/1.1")
    assert header(r1, "content-type") == "application/json"
    assert header(r2, "content-type") == "application/x-protobuf"
    assert header(r1, "authorization") == "Bearer tok"
    assert header(r2, "authorization") is None
    for r in (r1, r2):
        assert header(r, "content-length") == str(len(r["body"]))
        assert header(r, "transfer-encoding") is None
        assert header(r, "expect") is None
    doc = json.loads(r1["body"])
    assert list(doc) == ["resourceMetrics"]
    assert r2["body"].encode("latin-1")[:1] == b"\x0a"  # field 1, resource_metrics


def test_gzip_body_decompresses_to_the_document(db, peers):
    p = peers()
    push_json(db, p.url(), compression_gzip=True)
    (r,) = p.requests()
    assert header(r, "content-encoding") == "gzip"
    raw = r["body"].encode("latin-1")
    assert raw[:2] == b"\x1f\x8b"
    assert list(json.loads(gzip.decompress(raw))) == ["resourceMetrics"]


# (script, attempts, expected result or error, requests seen)
STATUSES = [
    ([{"status": 503, "body": "a"}, {"status": 503, "body": "b"}, {"status": 503, "body": "last"}], 3,
     "Internal error: OTLP collector rejected replication metrics: status 503, body: last", 3),
    ([{"status": 503, "body": "x"}], 1, "Internal error: OTLP collector rejected replication metrics: status 503, body: x", 1),
    ([{"status": 404, "body": "nf"}], 3, "Internal error: OTLP collector rejected replication metrics: status 404, body: nf", 1),
    ([{"status": 429}, {"status": 429}, {"status": 200, "body": "done"}], 3, (200, "done"), 3),
    ([{"status": 204}], 1, (204, ""), 1),
    ([{"status": 302, "redirect": "/v1/other"}, {"status": 201, "body": "moved"}], 1, (201, "moved"), 2),
]


@pytest.mark.parametrize("script,attempts,expected,seen", STATUSES)
def test_statuses(db, peers, script, attempts, expected, seen):
    p = peers(script)
    kw = dict(retry_max_attempts=attempts, retry_backoff_ms=1, retry_backoff_max_ms=2)
    if isinstance(expected, tuple):
        assert push_json(db, p.url(), **kw) == expected
    else:
        assert fails(push_json, db, p.url(), **kw) == PREFIX + expected
    assert len(p.requests()) == seen


def test_an_endless_redirect_fails_after_five(db, peers):
    p = peers([{"status": 302, "redirect": "/v1/again"}])
    msg = fails(push_json, db, p.url())
    assert msg.startswith(PREFIX + "IO error: OTLP collector transport error: ")
    assert len(p.requests()) == 6


MIB10 = 10 * 1024 * 1024


@pytest.mark.parametrize("script,size", [
    ([{"status": 200, "body_size": MIB10}], MIB10),
    ([{"status": 200, "body_size": MIB10 + 1}], 0),
    ([{"status": 200, "body": "\xff\xfe"}], 0),
    ([{"status": 400, "body_size": MIB10 + 1}], None),
], ids=["10MiB", "10MiB+1", "not-utf8", "rejected-10MiB+1"])
def test_bodies(db, peers, script, size):
    p = peers(script)
    if size is None:
        assert fails(push_json, db, p.url()).endswith("status 400, body: ")
    else:
        status, got = push_json(db, p.url())
        assert status == 200 and len(got) == size and set(got) <= {"a"}


@pytest.mark.parametrize("raw,expected", [
    ("HTTP/1.1 200 OK\r\n", None),
    ("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n", None),
    ("HTTP/1.1 200 OK\r\nContent-Ty", None),
    ("HTTP/1.1 200 OK\r\n\r\nuntil close", (200, "until close")),
    ("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nHTTP/1.1: t\r\n\r\n", (200, "ok")),
    ("HTTP/1.1 101 Switching Protocols\r\nupgrade: x\r\nconnection: upgrade\r\n\r\nhello",
     "informational status 101 instead of a final response"),
    ("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", (204, "")),
], ids=["status-line", "one-header", "mid-header", "complete", "trailer", "switching-protocols", "continue-then-final"])
def test_a_response_cut_or_not_final_is_a_transport_error(db, peers, raw, expected):
    p = peers([{"raw": raw}])
    if isinstance(expected, tuple):
        assert push_json(db, p.url()) == expected
    else:
        assert fails(push_json, db, p.url()) == PREFIX + "IO error: OTLP collector transport error: " + (
            expected or "the connection closed before the end of the response headers")


def test_a_refused_port_and_a_slow_peer(db, peers):
    refused = Listener(listen=False)
    try:
        msg = fails(push_json, db, f"http://127.0.0.1:{refused.port}/v1/metrics", retry_max_attempts=2,
                    retry_backoff_ms=1)
    finally:
        refused.close()
    assert msg.startswith(PREFIX + "IO error: OTLP collector transport error: ")
    p = peers([{"status": 200, "delay": 3}])
    t0 = time.monotonic()
    msg = fails(push_json, db, p.url(), timeout_ms=300)
    assert time.monotonic() - t0 < 2.0
    assert "OTLP collector transport error: " in msg


def test_refusals_before_any_connection(db, peers):
    p = peers()
    assert fails(push_json, db, " \t ") == PREFIX + "Invalid query: OTLP endpoint must not be empty"
    assert fails(push_json, db, p.url(), https_only=True) == \
        PREFIX + "Invalid query: OTLP endpoint must use https when https_only is enabled"
    assert p.requests() == []
    # "HTTPS://" passes the https test (the connection then fails on TLS to a plain peer).
    msg = fails(push_json, db, p.url(scheme="HTTPS"), https_only=True, timeout_ms=1000)
    assert "transport error" in msg


def test_no_control_bytes_in_a_bearer_token(db, peers):
    p = peers()
    for token in ("tok\r\nx-injected: 1", "tok\nx", "a\x00b", "a\x7fb"):
        assert fails(push_json, db, p.url(), bearer_token=token) == \
            PREFIX + "Invalid query: Invalid OTLP bearer token for HTTP header: failed to parse header value"
    assert p.requests() == []
    assert push_json(db, p.url(), bearer_token="t\tok\u00e9") == (200, "")
    assert header(p.requests()[0], "authorization") == "Bearer t\tok\u00e9".encode().decode("latin-1")


def test_credentials_in_the_endpoint_are_never_shown(db, peers, tmp_path):
    refused = Listener(listen=False)
    state = str(tmp_path / "state.json")
    ep = f"http://user:secret@127.0.0.1:{refused.port}/v1/metrics"
    kw = dict(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000,
              circuit_breaker_state_path=state, bearer_token="secret-token")
    try:
        first = fails(push_json, db, ep, **kw)
        second = fails(push_json, db, ep, **kw)
    finally:
        refused.close()
    assert "secret" not in first and first.startswith(PREFIX + "IO error: OTLP collector transport error: ")
    until = second.rsplit(" ", 1)[1]
    assert second == (PREFIX + f"Internal error: OTLP circuit breaker open for endpoint "
                      f"http://***@127.0.0.1:{refused.port}/v1/metrics until {until}")
    text = open(state).read()
    assert "secret" not in text and f'"http://127.0.0.1:{refused.port}/v1/metrics"' in text


def test_the_token_does_not_follow_a_redirect_to_another_origin(db, peers):
    other = peers([{"status": 200, "body": "there"}])
    p = peers([{"status": 307, "redirect": other.url("/v1/elsewhere")}])
    assert push_json(db, p.url(), bearer_token="tok") == (200, "there")
    assert header(p.requests()[0], "authorization") == "Bearer tok"
    (r,) = other.requests()
    assert r["path"] == "/v1/elsewhere" and header(r, "authorization") is None


# ---- TLS

def tls_peer(peers, pki, client_ca=None, script=None):
    return peers(script, tls={"cert": pki.server_cert, "key": pki.server_key, "client_ca": client_ca})


def test_default_roots_refuse_the_test_ca_and_a_ca_file_passes(db, peers, pki):
    p = tls_peer(peers, pki)
    url = p.url(scheme="https")
    assert "OTLP collector transport error" in fails(push_json, db, url)
    assert push_json(db, url, ca_cert_pem_path=f"  {pki.ca}  ") == (200, "")
    assert push_json(db, url, ca_cert_pem_path=pki.path("good_and_bad.pem")) == (200, "")
    assert push_json(db, p.url(scheme="HTTPS", host="localhost"), ca_cert_pem_path=pki.ca) == (200, "")
    assert "OTLP collector transport error" in fails(push_json, db, url, ca_cert_pem_path=pki.other_ca)


def test_tls_material_errors(db, peers, pki):
    p = tls_peer(peers, pki)
    url = p.url(scheme="https")
    iq = PREFIX + "Invalid query: "
    missing = pki.path("missing.pem")
    rows = [
        (dict(ca_cert_pem_path=pki.path("bad_only.pem")),
         f"No valid CA certificates found in ca_cert_pem_path: {pki.path('bad_only.pem')}"),
        (dict(ca_cert_pem_path=pki.path("key_only.pem")),
         f"No certificates found in ca_cert_pem_path '{pki.path('key_only.pem')}'"),
        (dict(ca_cert_pem_path=pki.path("bad_base64.pem")),
         f"Failed parsing certificates from ca_cert_pem_path '{pki.path('bad_base64.pem')}': "),
        (dict(ca_cert_pem_path=pki.path("unterminated.pem")),
         f"Failed parsing certificates from ca_cert_pem_path '{pki.path('unterminated.pem')}': "),
        (dict(ca_cert_pem_path=missing), f"Failed opening ca_cert_pem_path '{missing}': "),
        (dict(client_cert_pem_path=pki.path("client_ec.pem")),
         "OTLP mTLS requires both client_cert_pem_path and client_key_pem_path"),
        (dict(client_cert_pem_path=pki.path("client_ec.pem"), client_key_pem_path="  "),
         "OTLP mTLS requires both client_cert_pem_path and client_key_pem_path"),
        (dict(client_cert_pem_path=pki.path("client_ec.pem"), client_key_pem_path=pki.path("client_ec.pem")),
         f"No private key found in client_key_pem_path '{pki.path('client_ec.pem')}'"),
        (dict(client_cert_pem_path=pki.path("client_ec.pem"), client_key_pem_path=pki.path("client_rsa.key")),
         "Invalid OTLP client certificate/key for mTLS: "),
        (dict(client_cert_pem_path=pki.path("client_ec.pem"), client_key_pem_path=missing),
         f"Failed opening client_key_pem_path '{missing}': "),
        (dict(client_cert_pem_path=pki.path("client_ec.pem"), client_key_pem_path=pki.path("unterminated.pem")),
         f"Failed parsing private key from client_key_pem_path '{pki.path('unterminated.pem')}': "),
    ]
    for options, message in rows:
        assert fails(push_json, db, url, **options).startswith(iq + message), options
    # Custom TLS with http is refused before any file is read.
    assert fails(push_json, db, "http://127.0.0.1:9/v1", ca_cert_pem_path=missing) == \
        iq + "OTLP custom TLS/mTLS configuration requires an https endpoint"
    assert p.requests() == []


@pytest.mark.parametrize("cert,key", [("client_rsa.pem", "client_rsa.key"), ("client_ec.pem", "client_ec.key"),
                                      ("client_ec.pem", "client_ec_pkcs8.key"),
                                      ("client_ec.pem", "cert_then_key.pem")])
def test_mutual_tls(db, peers, pki, cert, key):
    p = tls_peer(peers, pki, client_ca=pki.ca)
    url = p.url(scheme="https")
    assert push_json(db, url, ca_cert_pem_path=pki.ca, client_cert_pem_path=pki.path(cert),
                     client_key_pem_path=pki.path(key)) == (200, "")


def test_a_server_requiring_a_client_certificate_refuses_a_push_without_one(db, peers, pki):
    p = tls_peer(peers, pki, client_ca=pki.ca)
    assert "OTLP collector transport error" in fails(push_json, db, p.url(scheme="https"), ca_cert_pem_path=pki.ca)


def test_https_only_refuses_a_redirect_to_http(db, peers, pki):
    plain = peers()
    p = tls_peer(peers, pki, script=[{"status": 302, "redirect": plain.url()}])
    msg = fails(push_json, db, p.url(scheme="https"), https_only=True, ca_cert_pem_path=pki.ca)
    assert "OTLP collector transport error" in msg
    assert plain.requests() == []
    assert push_json(db, p.url(scheme="https"), ca_cert_pem_path=pki.ca, bearer_token="tok") == (200, "")
    (r,) = plain.requests()
    assert header(r, "authorization") is None
