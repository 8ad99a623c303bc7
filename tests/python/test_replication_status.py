import pytest

from _zentoq import Database
from graph_stage import db  # noqa: F401  (fixture)

STATUS_METHODS = ["primary_replication_status", "replica_replication_status"]


@pytest.mark.parametrize("name", STATUS_METHODS)
def test_status_is_none_without_the_role(db, name):
    assert getattr(db, name)() is None


@pytest.mark.parametrize("name,doc", [
    ("primary_replication_status", "Primary replication status dictionary when role=primary, else None."),
    ("replica_replication_status", "Replica replication status dictionary when role=replica, else None."),
])
def test_status_signatures(name, doc):
    method = getattr(Database, name)
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ == doc


@pytest.mark.parametrize("name", STATUS_METHODS)
def test_status_on_a_closed_database(db, name):
    db.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        getattr(db, name)()
    with pytest.raises(TypeError):
        getattr(Database, name)(db, 1)


NOT_PRIMARY = "Invalid replication state: database is not opened in primary role"


@pytest.mark.parametrize("call,prefix", [
    (lambda d: d.primary_promote_to_next_epoch(), "Failed to promote primary: "),
    (lambda d: d.primary_run_retention(), "Failed to run retention: "),
    (lambda d: d.primary_report_replica_progress("r", 1, 2), "Failed to report replica progress: "),
    (lambda d: d.export_replication_snapshot_transport_json(), "Failed to export replication snapshot: "),
    (lambda d: d.export_replication_snapshot_transport_json(include_data=True),
     "Failed to export replication snapshot: "),
    (lambda d: d.export_replication_log_transport_json(), "Failed to export replication log: "),
    (lambda d: d.export_replication_log_transport_json("1:1:0:1", 1, 1, False), "Failed to export replication log: "),
])
def test_primary_operations_without_the_role(db, call, prefix):
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == prefix + NOT_PRIMARY


@pytest.mark.parametrize("call,message", [
    (lambda d: d.primary_report_replica_progress("r", -1, 0), "epoch and applied_log_index must be non-negative"),
    (lambda d: d.primary_report_replica_progress("r", 0, -1), "epoch and applied_log_index must be non-negative"),
    # max_frames is looked at first, and both before the handle: also on a closed database.
    (lambda d: d.export_replication_log_transport_json(max_frames=0, max_bytes=0), "max_frames must be positive"),
    (lambda d: d.export_replication_log_transport_json(max_bytes=0), "max_bytes must be positive"),
])
@pytest.mark.parametrize("closed", [False, True])
def test_argument_checks_come_first(db, call, message, closed):
    if closed:
        db.close()
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == message


def test_argument_types(db):
    with pytest.raises(TypeError):
        db.primary_report_replica_progress(1, 1, 1)
    with pytest.raises(OverflowError):
        db.primary_report_replica_progress("r", 2**63, 1)
    with pytest.raises(TypeError):
        db.export_replication_log_transport_json(cursor=5)


def test_table_order():
    names = [n for n in Database.__dict__ if not n.startswith("_")]
    at = names.index("wait_for_token")
    assert names[at + 1:at + 12] == [
        "primary_replication_status", "replica_replication_status", "primary_promote_to_next_epoch",
        "primary_report_replica_progress", "primary_run_retention", "export_replication_snapshot_transport_json",
        "export_replication_log_transport_json", "replica_bootstrap_from_snapshot", "replica_catch_up_once",
        "replica_reseed_from_snapshot", "create_node"]
