"""A gRPC collector for the push tests, run under Debian's python3 (grpcio).

    /usr/bin/python3 otlp_grpc_peer.py CONFIG_JSON

CONFIG: {"port_file", "log", "script": [reply...], "time_limit", "unix" (socket path
or null), "tls": {"cert", "key", "client_ca"} or null}. The Export method is served by a
generic handler on raw bytes. A reply is {"code" (0 = OK), "message", "delay"
(seconds), "partial": [rejected, message] or null, "gzip": bool}; a partial message
given as {"hex": ...} is sent as those bytes. Every call is logged
as one JSON line: request bytes in hex, metadata pairs.
"""
import json
import os
import signal
import sys
import threading
import time
from concurrent import futures

import grpc

METHOD = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export"


def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def response_bytes(partial):
    if partial is None:
        return b""
    rejected, message = partial
    inner = b""
    if rejected:
        inner += b"\x08" + varint(rejected)
    msg = bytes.fromhex(message["hex"]) if isinstance(message, dict) else message.encode()
    if msg:
        inner += b"\x12" + varint(len(msg)) + msg
    return b"\x0a" + varint(len(inner)) + inner


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    script = cfg.get("script") or [{"code": 0}]
    state = {"n": 0}
    lock = threading.Lock()
    log = open(cfg["log"], "a", buffering=1)

    def export(request, context):
        with lock:
            i = state["n"]
            state["n"] += 1
            log.write(json.dumps({"request": request.hex(),
                                  "metadata": [[k, v if isinstance(v, str) else v.hex()]
                                               for k, v in context.invocation_metadata()]}) + "\n")
        reply = script[min(i, len(script) - 1)]
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if reply.get("gzip"):
            context.set_compression(grpc.Compression.Gzip)
        if reply.get("code", 0):
            context.abort(grpc.StatusCode(next(c for c in grpc.StatusCode if c.value[0] == reply["code"])),
                          reply.get("message", ""))
        return response_bytes(reply.get("partial"))

    handler = grpc.method_handlers_generic_handler(
        "opentelemetry.proto.collector.metrics.v1.MetricsService",
        {"Export": grpc.unary_unary_rpc_method_handler(export)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=[handler])
    tls = cfg.get("tls")
    creds = None
    if tls:
        with open(tls["key"], "rb") as f:
            key = f.read()
        with open(tls["cert"], "rb") as f:
            cert = f.read()
        root = None
        if tls.get("client_ca"):
            with open(tls["client_ca"], "rb") as f:
                root = f.read()
        creds = grpc.ssl_server_credentials([(key, cert)], root_certificates=root,
                                            require_client_auth=root is not None)
    if cfg.get("unix"):
        addr = "unix:" + cfg["unix"]
        port = server.add_insecure_port(addr) if creds is None else server.add_secure_port(addr, creds)
        port = 0
    else:
        addr = "127.0.0.1:0"
        port = server.add_insecure_port(addr) if creds is None else server.add_secure_port(addr, creds)
    server.start()
    tmp = cfg["port_file"] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, cfg["port_file"])
    signal.signal(signal.SIGALRM, lambda *a: os._exit(0))
    signal.alarm(int(cfg.get("time_limit", 60)))
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
