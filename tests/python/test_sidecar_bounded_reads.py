"""Files that another user may replace with anything are read without waiting and within
bounds: a FIFO, a link to /dev/zero, a device or a file of gigabytes in place of a
sidecar file or of a push option's file ends the call at once with an error that names
the file, instead of hanging with the interpreter lock held or reading until memory
runs out."""
import os
import time

import pytest

import _zentoq as z
from _zentoq import Database, OpenOptions
from otlp_support import Peer, db, peers  # noqa: F401

push = z.push_replication_metrics_otel_json


def primary_db(path, **opts):
    return Database(path, OpenOptions(replication_role="primary", **opts))


def replace_with(path, how):
    if os.path.lexists(path):
        os.remove(path)
    if how == "fifo":
        os.mkfifo(path)
    elif how == "dev_zero_link":
        os.symlink("/dev/zero", path)
    elif how == "huge":
        with open(path, "wb") as f:
            f.truncate(300 << 20)  # sparse: above every cap, costs no disk
    elif how == "directory":
        os.mkdir(path)


def expect_prompt_failure(call, path):
    t0 = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        call()
    assert time.monotonic() - t0 < 5
    assert path in str(e.value)
    return str(e.value)


HOW = ["fifo", "dev_zero_link", "huge", "directory"]


@pytest.mark.parametrize("how", HOW)
def test_primary_open_refuses_a_sidecar_file_that_is_not_one(tmp_path, how):
    source = str(tmp_path / "p.zentoq")
    primary_db(source).close()
    target = os.path.join(source + ".replication", "manifest.json")
    replace_with(target, how)
    text = expect_prompt_failure(lambda: primary_db(source), target)
    if how == "huge":
        assert "larger than" in text


@pytest.mark.parametrize("how", HOW)
def test_primary_opens_beside_a_progress_file_that_is_not_one(tmp_path, capfd, how):
    """replica-progress.json is advice to retention: the primary opens at once, warns
    naming it, and goes on."""
    source = str(tmp_path / "p.zentoq")
    primary_db(source).close()
    target = os.path.join(source + ".replication", "replica-progress.json")
    replace_with(target, how)
    capfd.readouterr()
    t0 = time.monotonic()
    primary = primary_db(source)
    assert time.monotonic() - t0 < 5
    warnings = [line for line in capfd.readouterr().err.splitlines() if line.startswith("Warning:")]
    assert len(warnings) == 1 and target in warnings[0], warnings
    if how == "huge":
        assert "larger than" in warnings[0]
    primary.close()


@pytest.mark.parametrize("how", ["fifo", "dev_zero_link", "huge"])
@pytest.mark.parametrize("what", ["manifest.json", "segment"])
def test_catch_up_refuses_a_source_file_that_is_not_one(tmp_path, how, what):
    source = str(tmp_path / "p.zentoq")
    primary = primary_db(source)
    primary.begin()
    primary.create_node("a")
    primary.commit()
    primary.close()
    side = source + ".replication"
    target = os.path.join(side, "manifest.json" if what == "manifest.json" else "segment-%020d.rlog" % 1)
    if what == "segment" and how == "huge":
        pytest.skip("a large segment is valid: its frames are bounded one by one")
    replica = Database(str(tmp_path / "r.zentoq"),
                       OpenOptions(replication_role="replica", replication_source_db_path=source))
    try:
        replace_with(target, how)
        expect_prompt_failure(lambda: replica.replica_catch_up_once(10), target)
    finally:
        replica.close()


@pytest.mark.parametrize("how", ["fifo", "dev_zero_link", "huge", "directory"])
def test_replica_open_refuses_a_cursor_file_that_is_not_one(tmp_path, how):
    source = str(tmp_path / "p.zentoq")
    primary_db(source).close()
    replica_path = str(tmp_path / "r.zentoq")
    Database(replica_path, OpenOptions(replication_role="replica", replication_source_db_path=source)).close()
    os.makedirs(replica_path + ".replication", exist_ok=True)
    target = os.path.join(replica_path + ".replication", "replica-cursor.json")
    replace_with(target, how)
    expect_prompt_failure(lambda: Database(replica_path, OpenOptions(
        replication_role="replica", replication_source_db_path=source)), target)


@pytest.mark.parametrize("option", ["ca_cert_pem_path", "client_key_pem_path"])
@pytest.mark.parametrize("how", ["fifo", "huge", "directory"])
def test_push_refuses_a_pem_path_that_is_not_a_file(db, tmp_path, peers, option, how):  # noqa: F811
    p = peers()
    target = str(tmp_path / "x.pem")
    replace_with(target, how)
    kw = {option: target}
    if option == "client_key_pem_path":
        kw["client_cert_pem_path"] = target
    t0 = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        push(db, p.url(scheme="https"), **kw)
    assert time.monotonic() - t0 < 5
    assert target in str(e.value)


@pytest.mark.parametrize("how", ["fifo", "dev_zero_link", "huge"])
def test_push_passes_over_a_breaker_state_file_that_is_not_one(db, tmp_path, peers, how):  # noqa: F811
    p = peers()
    target = str(tmp_path / "state.json")
    replace_with(target, how)
    t0 = time.monotonic()
    assert push(db, p.url(), circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=10,
                circuit_breaker_state_path=target) == (200, "")
    assert time.monotonic() - t0 < 5
