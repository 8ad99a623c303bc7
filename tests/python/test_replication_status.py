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
