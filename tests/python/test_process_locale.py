"""Texts under a locale the program sets: locale.setlocale(LC_ALL, ...) to a locale of
another language and another encoding (it_IT.ISO-8859-1, built here with localedef) must
not change what the module says or stores. The operating system's error descriptions are
the case in point: translated, they are no longer UTF-8, so a message came out with
U+FFFD in it and the replica's cursor refused to store its last error. So is a push's
host name, which libcurl reads in the locale's encoding."""
import json
import os
import shutil
import subprocess
import sys

import pytest

LOCALE = "it_IT.ISO-8859-1"

CHILD = r"""
import json, locale, os, resource, socket, struct, sys, threading
sys.path[:0] = json.loads(sys.argv[1])
import _zentoq as z
tmp, name = sys.argv[2], sys.argv[3]
out = {}

def error(call):
    try:
        call()
    except RuntimeError as e:
        return str(e)
    return None

primary_path = os.path.join(tmp, "p.zentoq")
primary = z.Database(primary_path, z.OpenOptions(replication_role="primary"))
primary.begin(); primary.create_node("a"); primary.commit_with_token()
replica = z.Database(os.path.join(tmp, "r.zentoq"),
                     z.OpenOptions(replication_role="replica", replication_source_db_path=primary_path))
replica.replica_catch_up_once(10)
primary.begin(); primary.create_node("b"); primary.commit_with_token()
# The replica cannot read the primary's manifest: EISDIR, "\xc8 una directory" in Italian.
manifest = os.path.join(primary_path + ".replication", "manifest.json")
os.rename(manifest, manifest + ".kept")
os.mkdir(manifest)

# Collectors that read the whole request, then reset the connection (libcurl reports
# ECONNRESET in its own words plus the system's description) or answer with the Host
# header the request named.
def collector(reset):
    server = socket.create_server(("127.0.0.1", 0))
    def serve():
        while True:
            conn, _ = server.accept()
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.lower().split(b"\r\n")
            length = [int(l.split(b":")[1]) for l in lines if l.startswith(b"content-length:")]
            while len(body) < (length or [0])[0]:
                body += conn.recv(65536)
            if reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                host = [l.split(b":")[1].strip() for l in lines if l.startswith(b"host:")][0]
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(host), host))
            conn.close()
    threading.Thread(target=serve, daemon=True).start()
    return server.getsockname()[1]
reset_port, host_port = collector(True), collector(False)

locale.setlocale(locale.LC_ALL, name)
if os.strerror(21) == "Is a directory":
    print(json.dumps({"skip": "the C library's Italian messages (libc-l10n) are not installed"}))
    sys.exit(0)
out["catch_up"] = error(lambda: replica.replica_catch_up_once(10))
out["last_error"] = replica.replica_replication_status()["last_error"]
out["export"] = error(lambda: primary.export_to_json(tmp))
out["pem"] = error(lambda: z.push_replication_metrics_otel_json(
    primary, "https://127.0.0.1:9/v1/metrics", ca_cert_pem_path=os.path.join(tmp, "missing.pem")))
out["reset"] = error(lambda: z.push_replication_metrics_otel_json(
    primary, f"http://127.0.0.1:{reset_port}/v1/metrics"))
# libcurl resolves every name under .localhost to the loopback address itself; the URL
# is UTF-8, whatever the locale's encoding, and names the host xn--bcher-kva.
out["host"] = z.push_replication_metrics_otel_json(primary, f"http://b\u00fccher.localhost:{host_port}/v1/metrics")[1]
# No room for another thread's stack: the collector thread of an MVCC database cannot
# start (EAGAIN, "Risorsa temporaneamente non disponibile").
z.Database(os.path.join(tmp, "m.zentoq")).close()
size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, ((size + 1024) << 10, resource.RLIM_INFINITY))
out["thread"] = error(lambda: z.Database(os.path.join(tmp, "m.zentoq"), z.OpenOptions(mvcc=True)))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def locale_dir(tmp_path_factory):
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("localedef is not installed")
    if not os.path.exists("/usr/share/i18n/locales/it_IT"):
        pytest.skip("the locale sources (Debian package locales) are not installed")
    where = tmp_path_factory.mktemp("locales")
    subprocess.run([localedef, "-i", "it_IT", "-f", "ISO-8859-1", str(where / LOCALE)], capture_output=True,
                   timeout=60)
    if not (where / LOCALE).is_dir():
        pytest.skip(f"localedef could not build {LOCALE}")
    return where


def test_os_error_texts_do_not_follow_the_locale(tmp_path, locale_dir):
    env = dict(os.environ, LOCPATH=str(locale_dir))
    env.pop("LANGUAGE", None)
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(sys.path), str(tmp_path), LOCALE],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    if "skip" in out:
        pytest.skip(out["skip"])
    manifest = os.path.join(str(tmp_path), "p.zentoq.replication", "manifest.json")
    is_dir = f"IO error: {manifest}: Is a directory (os error 21)"
    assert out == {
        "catch_up": f"Failed replica catch-up: {is_dir}",
        "last_error": is_dir,
        "export": f"IO error: {tmp_path}: Is a directory (os error 21)",
        "pem": "Failed to push replication metrics: Invalid query: Failed opening ca_cert_pem_path "
               f"'{tmp_path / 'missing.pem'}': No such file or directory (os error 2)",
        "reset": "Failed to push replication metrics: IO error: OTLP collector transport error: "
                 "Failure when receiving data from the peer: Recv failure: Connection reset by peer",
        "host": "xn--bcher-kva.localhost",
        "thread": "Failed to open database: Internal error: failed to start the MVCC collector thread: "
                  "Resource temporarily unavailable",
    }
