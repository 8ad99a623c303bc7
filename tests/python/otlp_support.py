"""Test peers and test PKI of the metrics push tests.

Peers are separate processes (they run whatever the test process and its interpreter
lock do); each writes its port to a file, logs every request as a JSON line, stops itself
after a time limit, and is killed by process group when the test ends. Certificates are made at test time with the openssl
command-line tool.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

try:  # the benchmark imports this module without pytest
    import pytest
except ImportError:  # pragma: no cover
    pytest = None

import _zentoq as z

HERE = os.path.dirname(os.path.abspath(__file__))
GRPC_PYTHON = "/usr/bin/python3"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class Pki:
    """CA (EC P-256), server certificate for localhost/127.0.0.1, client certificates
    with RSA (PKCS#1) and EC (SEC1, PKCS#8) keys, another CA, and broken files."""

    def __init__(self, d):
        self.dir = d
        p = lambda n: os.path.join(d, n)  # noqa: E731
        self.path = p
        for name in ("ca", "other_ca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN=zentoq {name}",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        with open(p("server.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                    "basicConstraints=CA:FALSE\n")
        with open(p("client.ext"), "w") as f:
            f.write("extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n")
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "server.key", cwd=d)
        self._sign("server", "server.ext")
        openssl("genrsa", "-traditional", "-out", "client_rsa.key", "2048", cwd=d)
        self._sign("client_rsa", "client.ext")
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "client_ec.key", cwd=d)
        self._sign("client_ec", "client.ext")
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", "client_ec.key", "-out", "client_ec_pkcs8.key", cwd=d)
        self.ca, self.other_ca = p("ca.pem"), p("other_ca.pem")
        self.server_cert, self.server_key = p("server.pem"), p("server.key")
        ca_text = open(self.ca).read()
        body = ca_text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
        bad_cert = "-----BEGIN CERTIFICATE-----\nTUlJQmFkQ2VydA==\n-----END CERTIFICATE-----\n"
        self.write("good_and_bad.pem", ca_text + bad_cert)
        self.write("bad_only.pem", bad_cert)
        self.write("bad_base64.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n")
        self.write("unterminated.pem", "-----BEGIN CERTIFICATE-----\n" + body)
        self.write("key_only.pem", open(p("client_ec.key")).read())
        self.write("empty.pem", "")
        self.write("cert_then_key.pem", open(p("client_ec.pem")).read() + open(p("client_ec_pkcs8.key")).read())

    def _sign(self, name, ext):
        d = self.dir
        subj = "/CN=localhost" if name == "server" else f"/CN={name}"
        openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", subj, cwd=d)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "2", "-extfile", ext, cwd=d)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)


class Peer:
    def __init__(self, tmp, kind="http", script=None, tls=None, unix=None, time_limit=60):
        self.dir = tmp
        n = len([f for f in os.listdir(tmp) if f.startswith("peer")])
        self.base = os.path.join(tmp, f"peer{n}")
        self.log_path = self.base + ".log"
        self.port_file = self.base + ".port"
        cfg = {"port_file": self.port_file, "log": self.log_path, "script": script, "time_limit": time_limit,
               "tls": tls, "unix": unix}
        with open(self.base + ".json", "w") as f:
            json.dump(cfg, f)
        open(self.log_path, "w").close()
        if kind == "http":
            cmd = [sys.executable, os.path.join(HERE, "otlp_http_peer.py"), self.base + ".json"]
        else:
            cmd = [GRPC_PYTHON, os.path.join(HERE, "otlp_grpc_peer.py"), self.base + ".json"]
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.pop("PYTHONPATH", None)
        self.proc = subprocess.Popen(cmd, start_new_session=True, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"peer did not start: {cmd}")
            time.sleep(0.02)
        self.port = int(open(self.port_file).read())

    def url(self, path="/v1/metrics", scheme="http", host="127.0.0.1"):
        return f"{scheme}://{host}:{self.port}{path}"

    def requests(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)


def header(req, name):
    vals = [v for k, v in req["headers"] if k == name]
    return vals[-1] if vals else None


class Listener:
    """A listening socket that must see no connection (a proxy that stays silent), or a
    bound socket that never listens (a refused port)."""

    def __init__(self, listen=True):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        if listen:
            self.sock.listen(16)
            self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]

    def accepted(self):
        try:
            conn, _ = self.sock.accept()
            conn.close()
            return True
        except BlockingIOError:
            return False

    def close(self):
        self.sock.close()


# ---- fixtures shared by the push tests (imported by name into each test module)
if pytest is not None:
    @pytest.fixture
    def db(tmp_path):
        d = z.open_database(str(tmp_path / "push.zentoq"))
        yield d
        d.close()


    def _peer_fixture(kind, name):
        @pytest.fixture(name=name)
        def start_peers(tmp_path):
            started = []

            def start(script=None, **kw):
                p = Peer(str(tmp_path), kind=kind, script=script, **kw)
                started.append(p)
                return p

            yield start
            for p in started:
                p.stop()
        return start_peers


    peers = _peer_fixture("http", "peers")
    grpc_peers = _peer_fixture("grpc", "grpc_peers")


    @pytest.fixture(scope="module")
    def pki(tmp_path_factory):
        return Pki(str(tmp_path_factory.mktemp("pki")))


    def fails(call, *args, **kw):
        """The text of the RuntimeError that `call` raises."""
        with pytest.raises(RuntimeError) as e:
            call(*args, **kw)
        return str(e.value)
