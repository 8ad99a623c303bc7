"""Metrics push latency against local collectors, side by side with their peers.

  1. http     push_replication_metrics_otel_protobuf to an HTTP/1.1 collector, one push
              at a time, plain and over TLS (custom CA), against Python's http.client
              posting the same body to the same collector (plain, and over ssl with the
              same CA), a new connection per request as the push makes
  2. mtls     the same over mutual TLS (per push)
  3. grpc     push_replication_metrics_otel_grpc over h2c and TLS, against a grpcio client
              (Debian's python3, separate process) making the same unary call to the same
              collector
  4. breaker  HTTP pushes with a breaker (threshold 5) and no shared state, a state file,
              a state URL (whole document) and a state URL with PATCH and CAS; round trips
              per push counted at the store
  5. bytes    bytes on the wire of the document with and without gzip, both transports

Options (environment): ZENTOQ_BENCH_PUSHES (300).
"""
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import _zentoq as z  # noqa: E402
from otlp_support import GRPC_PYTHON, Peer, Pki  # noqa: E402

N = int(os.environ.get("ZENTOQ_BENCH_PUSHES", "300"))

GRPC_CLIENT = r"""
import sys, time, grpc
target, n, ca, body = sys.argv[1], int(sys.argv[2]), sys.argv[3], bytes.fromhex(sys.argv[4])
method = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export"
t0 = time.perf_counter()
for _ in range(n):
    if ca:
        creds = grpc.ssl_channel_credentials(open(ca, "rb").read())
        ch = grpc.secure_channel(target, creds, options=[("grpc.enable_http_proxy", 0)])
    else:
        ch = grpc.insecure_channel(target, options=[("grpc.enable_http_proxy", 0)])
    call = ch.unary_unary(method, request_serializer=None, response_deserializer=None)
    call(body, timeout=5)
    ch.close()
print((time.perf_counter() - t0) / n)
"""


def per_push(fn, n=N):
    fn()
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


def http_client_post(port, body, ctx=None):
    def post():
        if ctx:
            c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=5)
        else:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("POST", "/v1/metrics", body, {"content-type": "application/x-protobuf"})
        r = c.getresponse()
        r.read()
        c.close()
    return post


def row(name, ours, peer=None):
    if peer:
        print(f"  {name:<34} {ours * 1e3:8.3f} ms/push   peer {peer * 1e3:8.3f} ms   ratio {ours / peer:5.2f}x")
    else:
        print(f"  {name:<34} {ours * 1e3:8.3f} ms/push")


def main():
    tmp = tempfile.mkdtemp(prefix="zq-bench-push-")
    db = z.open_database(os.path.join(tmp, "b.zentoq"))
    pki = Pki(tmp)
    tls = {"cert": pki.server_cert, "key": pki.server_key}
    peers = []
    try:
        plain = Peer(tmp, time_limit=600)
        secure = Peer(tmp, tls=tls, time_limit=600)
        mutual = Peer(tmp, tls=dict(tls, client_ca=pki.ca), time_limit=600)
        peers += [plain, secure, mutual]
        push = z.push_replication_metrics_otel_protobuf
        push(db, plain.url())
        body = plain.requests()[-1]["body"].encode("latin-1")

        print("== 1. http (one push at a time)")
        ours = per_push(lambda: push(db, plain.url()))
        row("plain", ours, per_push(http_client_post(plain.port, body)))
        ctx = ssl.create_default_context(cafile=pki.ca)
        ctx.check_hostname = False  # the peer connects to 127.0.0.1 by IP, like the push

        def fresh_ctx_post():
            c = ssl.create_default_context(cafile=pki.ca)
            http_client_post(secure.port, body, c)()
        ours = per_push(lambda: push(db, secure.url(scheme="https"), ca_cert_pem_path=pki.ca))
        row("tls (peer: one ssl context)", ours, per_push(http_client_post(secure.port, body, ctx)))
        row("tls (peer: context per request)", ours, per_push(fresh_ctx_post))

        print("== 2. mtls")
        row("mtls", per_push(lambda: push(db, mutual.url(scheme="https"), ca_cert_pem_path=pki.ca,
                                          client_cert_pem_path=pki.path("client_ec.pem"),
                                          client_key_pem_path=pki.path("client_ec.key"))))

        if os.path.exists(GRPC_PYTHON):
            print("== 3. grpc")
            gplain = Peer(tmp, kind="grpc", time_limit=600)
            gtls = Peer(tmp, kind="grpc", tls=tls, time_limit=600)
            peers += [gplain, gtls]
            g = z.push_replication_metrics_otel_grpc
            for name, ep, ca in (("h2c", f"http://127.0.0.1:{gplain.port}", ""),
                                 ("tls", f"https://localhost:{gtls.port}", pki.ca)):
                kw = {"ca_cert_pem_path": ca} if ca else {}
                ours = per_push(lambda: g(db, ep, **kw))
                target = ep.split("://")[1]
                env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
                out = subprocess.run([GRPC_PYTHON, "-c", GRPC_CLIENT, target, str(N), ca, body.hex()],
                                     capture_output=True, text=True, timeout=600, env=env)
                peer = float(out.stdout.strip()) if out.returncode == 0 else None
                row(f"grpc {name}", ours, peer)

        print("== 4. breaker overhead (http plain)")
        store = Peer(tmp, script=[{"status": 200, "body": "{}", "headers": {"etag": "e"}}], time_limit=600)
        peers.append(store)
        base = dict(circuit_breaker_failure_threshold=5, circuit_breaker_open_ms=1000)
        cases = [("no shared state", {}),
                 ("state file", dict(circuit_breaker_state_path=os.path.join(tmp, "state.json"))),
                 ("state URL, whole document", dict(circuit_breaker_state_url=store.url("/s"))),
                 ("state URL, PATCH + CAS", dict(circuit_breaker_state_url=store.url("/s"),
                                                 circuit_breaker_state_patch=True, circuit_breaker_state_cas=True))]
        for i, (name, kw) in enumerate(cases):
            before = len(store.requests())
            t = per_push(lambda: push(db, plain.url(), circuit_breaker_scope_key=f"bench{i}", **base, **kw), n=N // 3)
            trips = (len(store.requests()) - before) / (N // 3 + 1)
            print(f"  {name:<34} {t * 1e3:8.3f} ms/push   store round trips/push {trips:.1f}")

        print("== 5. bytes on the wire (request body)")
        for gz in (False, True):
            push(db, plain.url(), compression_gzip=gz)
            pb = len(plain.requests()[-1]["body"])
            z.push_replication_metrics_otel_json(db, plain.url(), compression_gzip=gz)
            js = len(plain.requests()[-1]["body"])
            print(f"  gzip={gz!s:<5}  http protobuf {pb:6d} B   http json {js:6d} B   grpc message {pb + 5:6d} B")
    finally:
        for p in peers:
            p.stop()
        db.close()


if __name__ == "__main__":
    main()
