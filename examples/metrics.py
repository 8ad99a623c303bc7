"""Metrics, the health check, and a push to an OpenTelemetry collector.

    python3.13 examples/metrics.py

Takes a metrics snapshot of an open database, runs the health check, renders the
replication metrics as Prometheus text, and pushes them as OTLP JSON over HTTP to a small
collector on the loopback interface. The push holds the interpreter lock while it waits
for the collector, so the collector runs in a second process (this file, started with the
argument "collector"); it answers a bounded number of requests within a time limit.
"""
import json
import os
import subprocess
import sys
import tempfile
from http.server import BaseHTTPRequestHandler, HTTPServer

from _zentoq import (Database, OpenOptions, collect_metrics, collect_replication_metrics_prometheus,
                     health_check, push_replication_metrics_otel_json)

TIME_LIMIT_S = 20.0


class Collector(BaseHTTPRequestHandler):
    """Accepts OTLP JSON on POST /v1/metrics and reports what it received on stdout."""

    def do_POST(self) -> None:
        body = self.rfile.read(int(self.headers.get("content-length") or 0))
        doc = json.loads(body)
        names = [m["name"] for rm in doc["resourceMetrics"] for sm in rm["scopeMetrics"] for m in sm["metrics"]]
        print(f"collector: {self.path} got {len(names)} metrics, first {names[:2]}", flush=True)
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, format: str, *args: object) -> None:
        pass


def collector_main(requests: int) -> None:
    server = HTTPServer(("127.0.0.1", 0), Collector)
    server.timeout = TIME_LIMIT_S  # handle_request gives up after this long without a request
    print(server.server_address[1], flush=True)  # the parent reads the port from our first line
    for _ in range(requests):
        server.handle_request()
    server.server_close()


def main(tmp: str) -> None:
    # A primary, so that the replication metrics have something to say.
    with Database(os.path.join(tmp, "metrics"), OpenOptions(replication_role="primary")) as db:
        db.begin()
        for i in range(50):
            db.create_node(f"item:{i}")
        db.commit()

        m = collect_metrics(db)  # one snapshot; the objects do not change afterwards
        print(m)
        print(f"  nodes {m.data.node_count}, edges {m.data.edge_count}, memory {m.memory.total_estimate_bytes} bytes")
        print(f"  replication: {m.replication.role}, head {m.replication.primary.head_log_index if m.replication.primary else None}")

        health = health_check(db)
        print(f"healthy: {health.healthy} ({health.passed_count()} checks passed)")
        for check in health.checks:
            print(f"  {check.name}: {'ok' if check.passed else 'FAILED'} - {check.message}")

        prometheus = collect_replication_metrics_prometheus(db)
        print("prometheus text, first lines:", *prometheus.splitlines()[:3], sep="\n  ")

        collector = subprocess.Popen([sys.executable, __file__, "collector", "1"], stdout=subprocess.PIPE, text=True)
        try:
            assert collector.stdout is not None
            port = int(collector.stdout.readline())
            # The endpoint is used whole as the URL: give the collector's full metrics path.
            # A failed attempt is retried (here up to 3 attempts) before the push raises.
            status, body = push_replication_metrics_otel_json(
                db, f"http://127.0.0.1:{port}/v1/metrics", timeout_ms=5000, retry_max_attempts=3)
            print(f"push: status {status}, body {body!r}")
            out, _ = collector.communicate(timeout=TIME_LIMIT_S)
            print(out, end="")
        finally:
            if collector.poll() is None:
                collector.kill()
                collector.wait()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "collector":
        collector_main(int(sys.argv[2]))
    else:
        with tempfile.TemporaryDirectory() as tmp:
            main(tmp)
