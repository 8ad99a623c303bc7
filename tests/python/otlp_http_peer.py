"""An HTTP/1.1 collector and state store for the push tests, run as its own process.

    otlp_http_peer.py CONFIG_JSON

CONFIG: {"port_file", "log", "script": [response...], "time_limit", "tls": {"cert",
"key", "client_ca"} or null}. Each request takes the next response of the script (the
last one repeats); a response is {"status", "body" (text), "body_size" (bytes of "a"),
"headers": {...}, "delay" (seconds), "redirect" (a URL for "location")}, or {"raw": text}
sent as it is (latin-1) before the connection is closed. Every request
is logged as one JSON line: method, path, headers (lower-cased names, in order), body
(latin-1 text).
"""
import json
import os
import signal
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    script = cfg.get("script") or [{"status": 200, "body": ""}]
    state = {"n": 0}
    lock = threading.Lock()
    log = open(cfg["log"], "a", buffering=1)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # A small response must not wait on Nagle for the client's delayed ACK.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("content-length") or 0)
            body = self.rfile.read(length) if length else b""
            with lock:
                i = state["n"]
                state["n"] += 1
                log.write(json.dumps({
                    "method": self.command, "path": self.path, "version": self.request_version,
                    "headers": [[k.lower(), v] for k, v in self.headers.items()],
                    "body": body.decode("latin-1"), "port": self.server.server_address[1],
                }) + "\n")
            resp = script[min(i, len(script) - 1)]
            if resp.get("delay"):
                threading.Event().wait(resp["delay"])
            if "raw" in resp:
                self.close_connection = True
                try:
                    self.wfile.write(resp["raw"].encode("latin-1"))
                except OSError:
                    pass
                return
            if "body_size" in resp:
                data = b"a" * resp["body_size"]
            else:
                data = resp.get("body", "").encode("latin-1")
            self.send_response(resp.get("status", 200))
            for k, v in (resp.get("headers") or {}).items():
                self.send_header(k, v)
            if resp.get("redirect"):
                self.send_header("location", resp["redirect"])
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            try:
                self.wfile.write(data)
            except OSError:
                pass

        do_GET = do_POST = do_PUT = do_PATCH = handle_any

    class Server(HTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass

    from socketserver import ThreadingMixIn

    class ThreadedServer(ThreadingMixIn, Server):
        pass

    server = ThreadedServer(("127.0.0.1", 0), Handler)
    tls = cfg.get("tls")
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls["cert"], tls["key"])
        if tls.get("client_ca"):
            ctx.load_verify_locations(tls["client_ca"])
            ctx.verify_mode = ssl.CERT_REQUIRED
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    tmp = cfg["port_file"] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, cfg["port_file"])
    signal.signal(signal.SIGALRM, lambda *a: os._exit(0))
    signal.alarm(int(cfg.get("time_limit", 60)))
    server.serve_forever()


if __name__ == "__main__":
    main()
