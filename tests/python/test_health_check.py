"""health_check and its two classes, on real databases in temporary directories."""
import pytest

import _zentoq as z
from conftest import assert_error
from test_metrics import open_db  # noqa: F401 (the fixture)

GETSET = type(z.DbStats.__dict__["snapshot_gen"])


@pytest.mark.parametrize("cls, doc, properties", [
    (z.HealthCheckEntry, "Health check entry", ["name", "passed", "message"]),
    (z.HealthCheckResult, "Health check result", ["healthy", "checks"]),
])
def test_class_shape(cls, doc, properties):
    assert cls.__doc__ == doc
    assert [n for n, d in cls.__dict__.items() if isinstance(d, GETSET)] == properties
    assert all(cls.__dict__[n].__doc__ is None for n in properties)
    assert cls.__str__ is object.__str__
    assert_error(cls, TypeError, f"No constructor defined for {cls.__name__}")


@pytest.mark.parametrize("method, doc", [
    ("passed_count", "Get count of passed checks"),
    ("failed_count", "Get count of failed checks"),
    ("failed_checks", "Get list of failed checks"),
])
def test_method_signatures(method, doc):
    fn = getattr(z.HealthCheckResult, method)
    assert fn.__text_signature__ == "($self)"
    assert fn.__doc__ == doc


def entries(result):
    return [(e.name, e.passed, e.message) for e in result.checks]


def test_fresh_database(open_db):
    r = z.health_check(open_db())
    assert repr(r) == "HealthCheckResult(healthy=true, passed=2/2)"
    assert str(r) == repr(r)
    assert entries(r) == [("database_open", True, "Database handle is valid"),
                          ("delta_size", True, "Delta size is reasonable (0 entries)")]
    assert repr(r.checks[0]) == "HealthCheckEntry(database_open: PASS - Database handle is valid)"
    assert r.healthy is True and bool(r) and all(r.checks)
    assert r.failed_checks() == [] and r.failed_count() == 0 and r.passed_count() == 2


def test_result_objects_are_new_at_every_call(open_db):
    r = z.health_check(open_db())
    assert r.checks is not r.checks and r.checks[0] is not r.checks[0]
    first = r.checks
    first.clear()
    assert len(r.checks) == 2
    assert r.failed_checks() is not r.failed_checks()
    with pytest.raises(AttributeError):
        r.healthy = False
    with pytest.raises(AttributeError):
        r.checks[0].passed = False


def test_read_only_adds_write_access(open_db):
    open_db(name="ro.zentoq").close()
    r = z.health_check(open_db(name="ro.zentoq", read_only=True))
    assert entries(r)[-1] == ("write_access", True, "Database is read-only")
    assert repr(r) == "HealthCheckResult(healthy=true, passed=3/3)"


def test_cache_without_lookups(open_db):
    r = z.health_check(open_db(cache_enabled=True))
    assert entries(r)[2] == ("cache_efficiency", True, "Cache hit rate: 100.0%")
    assert r.passed_count() + r.failed_count() == len(r.checks) == 3


def test_edges_from_one_node_count_one_out_entry_and_one_in_entry_each(open_db):
    db = open_db()
    db.begin()
    ids = [db.create_node() for _ in range(501)]
    db.commit()
    db.checkpoint()
    assert entries(z.health_check(db))[1][2] == "Delta size is reasonable (0 entries)"
    t = db.get_or_create_etype("t")
    db.begin()
    for dst in ids[1:]:
        db.add_edge(ids[0], t, dst)
    db.commit()
    r = z.health_check(db)
    assert entries(r)[1] == ("delta_size", True, "Delta size is reasonable (501 entries)")
    assert r.passed_count() + r.failed_count() == len(r.checks)
