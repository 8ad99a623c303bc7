"""The replication metric documents: Prometheus text, OTLP JSON and OTLP protobuf, on real
databases in temporary directories; the JSON is compared byte for byte with a reference
built here from the metric table."""
import json
import os
import shutil
import subprocess
import time

import pytest

import _zentoq as z
from test_metrics import open_replica

# OTLP name, Prometheus name, kind, description, group
METRICS = [
    ("zentoq.replication.enabled", "zentoq_replication_enabled", "gauge",
     "Whether replication is enabled for this database (1 enabled, 0 disabled).", "always"),
    ("zentoq.replication.auth.enabled", "zentoq_replication_auth_enabled", "gauge",
     "Whether replication admin auth is enabled for this metrics exporter.", "always"),
    ("zentoq.replication.primary.epoch", "zentoq_replication_primary_epoch", "gauge",
     "Current primary replication epoch.", "primary"),
    ("zentoq.replication.primary.head_log_index", "zentoq_replication_primary_head_log_index", "gauge",
     "Current primary head log index.", "primary"),
    ("zentoq.replication.primary.retained_floor", "zentoq_replication_primary_retained_floor", "gauge",
     "Current primary retained floor log index.", "primary"),
    ("zentoq.replication.primary.replica_count", "zentoq_replication_primary_replica_count", "gauge",
     "Replica progress reporters known by this primary.", "primary"),
    ("zentoq.replication.primary.stale_epoch_replica_count", "zentoq_replication_primary_stale_epoch_replica_count",
     "gauge", "Replica reporters currently on stale epochs.", "primary"),
    ("zentoq.replication.primary.max_replica_lag", "zentoq_replication_primary_max_replica_lag", "gauge",
     "Maximum reported lag (log frames) across replicas.", "primary"),
    ("zentoq.replication.primary.append_attempts", "zentoq_replication_primary_append_attempts_total", "sum",
     "Total replication append attempts on the primary commit path.", "primary"),
    ("zentoq.replication.primary.append_failures", "zentoq_replication_primary_append_failures_total", "sum",
     "Total replication append failures on the primary commit path.", "primary"),
    ("zentoq.replication.primary.append_successes", "zentoq_replication_primary_append_successes_total", "sum",
     "Total replication append successes on the primary commit path.", "primary"),
    ("zentoq.replication.replica.applied_epoch", "zentoq_replication_replica_applied_epoch", "gauge",
     "Replica applied epoch.", "replica"),
    ("zentoq.replication.replica.applied_log_index", "zentoq_replication_replica_applied_log_index", "gauge",
     "Replica applied log index.", "replica"),
    ("zentoq.replication.replica.needs_reseed", "zentoq_replication_replica_needs_reseed", "gauge",
     "Whether replica currently requires snapshot reseed (1 yes, 0 no).", "replica"),
    ("zentoq.replication.replica.last_error_present", "zentoq_replication_replica_last_error_present", "gauge",
     "Whether replica currently has a non-empty last_error value (1 yes, 0 no).", "replica"),
]


def present(replication):
    """The rows present for a ReplicationMetrics object, each with its value."""
    p, r = replication.primary, replication.replica
    values = {
        "zentoq.replication.enabled": int(replication.enabled),
        "zentoq.replication.auth.enabled": 0,
    }
    if p is not None:
        for field in ("epoch", "head_log_index", "retained_floor", "replica_count", "stale_epoch_replica_count",
                      "max_replica_lag", "append_attempts", "append_failures", "append_successes"):
            values[f"zentoq.replication.primary.{field}"] = getattr(p, field)
    if r is not None:
        values["zentoq.replication.replica.applied_epoch"] = r.applied_epoch
        values["zentoq.replication.replica.applied_log_index"] = r.applied_log_index
        values["zentoq.replication.replica.needs_reseed"] = int(r.needs_reseed)
        values["zentoq.replication.replica.last_error_present"] = int(r.last_error is not None)
    return [(row, values[row[0]]) for row in METRICS if row[0] in values]


def prometheus_reference(replication):
    lines = []
    for (_, name, kind, desc, _), value in present(replication):
        labels = f'{{role="{replication.role}"}}' if name == "zentoq_replication_enabled" else ""
        lines += [f"# HELP {name} {desc}", f"# TYPE {name} {'counter' if kind == 'sum' else 'gauge'}",
                  f"{name}{labels} {value}"]
    return "\n".join(lines) + "\n"


def otlp_json_reference(path, replication, time_unix_nano):
    def attribute(key, value):
        return {"key": key, "value": {"stringValue": value}}

    metrics = []
    for (name, _, kind, desc, _), value in present(replication):
        point = {"asInt": value,
                 "attributes": [attribute("role", replication.role)] if name == "zentoq.replication.enabled" else [],
                 "timeUnixNano": time_unix_nano}
        if kind == "sum":
            data = {"sum": {"aggregationTemporality": 2, "dataPoints": [point], "isMonotonic": True}}
        else:
            data = {"gauge": {"dataPoints": [point]}}
        metrics.append({"description": desc, "name": name, "unit": "1", **data})
    doc = {"resourceMetrics": [{
        "resource": {"attributes": [attribute("service.name", "zentoq"), attribute("zentoq.database.path", path),
                                    attribute("zentoq.metrics.scope", "replication")]},
        "scopeMetrics": [{"metrics": metrics, "scope": {"name": "zentoq.metrics.replication",
                                                        "version": z.version()}}]}]}
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


PROGRESS = {"version": 1, "replicas": {
    "behind": {"epoch": 1, "applied_log_index": 1},
    "ahead": {"epoch": 1, "applied_log_index": 5},
    "older": {"epoch": 0, "applied_log_index": 2},
    "newer": {"epoch": 2, "applied_log_index": 0},
}}


def open_role(tmp_path, role, progress=PROGRESS, commits=3):
    """A database with a quote and a backslash in its path; a primary gets a prepared
    replica-progress.json in its sidecar before it opens, then `commits` commits; a
    replica a prepared replica-cursor.json (open_replica)."""
    path = tmp_path / 'pa"th\\x.zentoq'
    if role == "disabled":
        return z.Database(str(path))
    if role == "replica":
        return open_replica(tmp_path, path.name)
    sidecar = tmp_path / 'pa"th\\x.zentoq.replication'
    sidecar.mkdir()
    (sidecar / "replica-progress.json").write_text(json.dumps(progress))
    d = z.Database(str(path), z.OpenOptions(replication_role="primary"))
    for i in range(commits):
        d.begin()
        d.create_node(f"n{i}")
        d.commit()
    return d


ROLES = ["disabled", "primary", "replica"]


@pytest.fixture(params=ROLES)
def role_db(request, tmp_path):
    d = open_role(tmp_path, request.param)
    yield d
    d.close()


@pytest.fixture
def db(tmp_path):
    d = open_role(tmp_path, "disabled")
    yield d
    d.close()


def test_prometheus_without_replication(db):
    text = z.collect_replication_metrics_prometheus(db)
    assert text == (
        "# HELP zentoq_replication_enabled Whether replication is enabled for this database (1 enabled, 0 disabled).\n"
        "# TYPE zentoq_replication_enabled gauge\n"
        'zentoq_replication_enabled{role="disabled"} 0\n'
        "# HELP zentoq_replication_auth_enabled Whether replication admin auth is enabled for this metrics exporter.\n"
        "# TYPE zentoq_replication_auth_enabled gauge\n"
        "zentoq_replication_auth_enabled 0\n")
    assert text == prometheus_reference(z.collect_metrics(db).replication)


def test_prometheus_of_every_role(role_db):
    replication = z.collect_metrics(role_db).replication
    text = z.collect_replication_metrics_prometheus(role_db)
    assert text == prometheus_reference(replication)
    assert text.count("\n") == {"disabled": 6, "primary": 33, "replica": 18}[replication.role]
    assert f'zentoq_replication_enabled{{role="{replication.role}"}} {int(replication.enabled)}\n' in text


def test_replica_values_in_every_rendering(tmp_path):
    db = open_role(tmp_path, "replica")
    try:
        text = z.collect_replication_metrics_prometheus(db)
        for line in ("zentoq_replication_replica_applied_epoch 3\n", "zentoq_replication_replica_applied_log_index -1\n",
                     "zentoq_replication_replica_needs_reseed 1\n",
                     "zentoq_replication_replica_last_error_present 1\n"):
            assert line in text
        assert '"asInt":-1,' in z.collect_replication_metrics_otel_json(db)
        assert (2**64 - 1).to_bytes(8, "little") in z.collect_replication_metrics_otel_protobuf(db)
    finally:
        db.close()


def sorted_at_every_level(pairs):
    keys = [k for k, _ in pairs]
    assert keys == sorted(keys, key=lambda k: k.encode())
    return dict(pairs)


def test_otlp_json_of_every_role(role_db):
    db = role_db
    before = time.time_ns() // 1_000_000
    text = z.collect_replication_metrics_otel_json(db)
    after = time.time_ns() // 1_000_000
    assert isinstance(text, str)
    doc = json.loads(text, object_pairs_hook=sorted_at_every_level)
    points = [m[k]["dataPoints"][0] for m in doc["resourceMetrics"][0]["scopeMetrics"][0]["metrics"]
              for k in ("gauge", "sum") if k in m]
    stamp = points[0]["timeUnixNano"]
    assert isinstance(stamp, str) and all(p["timeUnixNano"] == stamp for p in points)
    assert before * 1_000_000 <= int(stamp) <= after * 1_000_000
    assert text == otlp_json_reference(db.path, z.collect_metrics(db).replication, stamp)
    # The path's quote and backslash are escaped in the JSON text.
    assert '"stringValue":"' + db.path.replace("\\", "\\\\").replace('"', '\\"') + '"' in text


def test_otlp_protobuf_without_replication(db):
    data = z.collect_replication_metrics_otel_protobuf(db)
    assert type(data) is bytes
    assert db.path.encode() in data  # raw, not escaped
    for row in METRICS[:2]:
        assert row[0].encode() in data and row[3].encode() in data
    assert b"zentoq.replication.primary" not in data
    assert z.version().encode() in data


# ---- the protobuf bytes against classes generated from the test .proto -----------------
# Debian's protoc and python3-protobuf, run under Debian's own Python in a child process
# (the module under test never loads a protobuf library).
PROTO_DIR = os.path.join(os.path.dirname(__file__), "..", "cpp", "metrics_otlp")
SYSTEM_PYTHON = "/usr/bin/python3"

ORACLE = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import otlp_metrics_pb2 as pb
data = sys.stdin.buffer.read()
req = pb.ExportMetricsServiceRequest()
req.ParseFromString(data)
out = {"roundtrip": req.SerializeToString() == data, "metrics": []}
rm = req.resource_metrics[0]
out["resource"] = [(a.key, a.value.string_value) for a in rm.resource.attributes]
out["scope"] = [rm.scope_metrics[0].scope.name, rm.scope_metrics[0].scope.version]
for m in rm.scope_metrics[0].metrics:
    kind = m.WhichOneof("data")
    p = getattr(m, kind).data_points[0]
    out["metrics"].append({
        "name": m.name, "description": m.description, "unit": m.unit, "kind": kind,
        "value_case": p.WhichOneof("value"), "as_int": p.as_int, "time": p.time_unix_nano,
        "start": p.start_time_unix_nano, "flags": p.flags,
        "attributes": [(a.key, a.value.string_value) for a in p.attributes],
        "temporality": m.sum.aggregation_temporality if kind == "sum" else None,
        "monotonic": m.sum.is_monotonic if kind == "sum" else None,
    })
print(json.dumps(out))
"""


def oracle_available():
    if not (shutil.which("protoc") and os.path.exists(SYSTEM_PYTHON)):
        return False
    return subprocess.run([SYSTEM_PYTHON, "-c", "import google.protobuf"], capture_output=True).returncode == 0


@pytest.mark.skipif(not oracle_available(), reason="needs protoc and python3-protobuf")
def test_otlp_protobuf_against_generated_classes(role_db, tmp_path):
    db = role_db
    subprocess.run(["protoc", f"--python_out={tmp_path}", "-I", PROTO_DIR,
                    os.path.join(PROTO_DIR, "otlp_metrics.proto")], check=True, timeout=60)
    before = time.time_ns() // 1_000_000
    data = z.collect_replication_metrics_otel_protobuf(db)
    after = time.time_ns() // 1_000_000
    got = json.loads(subprocess.run([SYSTEM_PYTHON, "-c", ORACLE, str(tmp_path)], input=data, capture_output=True,
                                    check=True, timeout=60).stdout)
    assert got["roundtrip"] is True
    assert got["resource"] == [["service.name", "zentoq"], ["zentoq.database.path", db.path],
                               ["zentoq.metrics.scope", "replication"]]
    assert got["scope"] == ["zentoq.metrics.replication", z.version()]
    stamp = got["metrics"][0]["time"]
    assert before * 1_000_000 <= stamp <= after * 1_000_000
    expected = []
    replication = z.collect_metrics(db).replication
    for (name, _, kind, desc, _), value in present(replication):
        expected.append({
            "name": name, "description": desc, "unit": "1", "kind": kind, "value_case": "as_int", "as_int": value,
            "time": stamp, "start": 0, "flags": 0,
            "attributes": [["role", replication.role]] if name == "zentoq.replication.enabled" else [],
            "temporality": 2 if kind == "sum" else None, "monotonic": True if kind == "sum" else None,
        })
    assert got["metrics"] == expected
