"""The `staged` fixture of the graph tests: a graph written once and read back in one
of three states of the file.

    fresh                  the handle that wrote the graph
    reopened               closed and opened again (the graph comes back from the WAL)
    checkpointed+reopened  checkpointed, closed and opened again (from the snapshot)

Usage: `db, ids = staged(build)`, where `build(db)` writes and commits the graph and
returns whatever the test needs to know about it (usually the ids it created).
"""
import pytest

from _zentoq import Database, PropValue

MODES = ["fresh", "reopened", "checkpointed+reopened"]


@pytest.fixture(params=MODES)
def staged(request, tmp_path):
    handles = []

    def stage(build, options=None):
        path = str(tmp_path / "graph")
        db = Database(path, options)
        handles.append(db)
        built = build(db)
        assert not db.has_transaction(), "build must commit what it writes"
        if request.param != "fresh":
            if request.param == "checkpointed+reopened":
                db.checkpoint()
            db.close()
            db = Database(path, options)
            handles.append(db)
        return db, built

    stage.mode = request.param
    yield stage
    for h in handles:
        h.close()


@pytest.fixture
def db(tmp_path):
    d = Database(str(tmp_path / "db"))
    yield d
    d.close()


# One value of every kind, as written and as read back.
VALUES = [
    ("null", PropValue.null(), lambda v: v.prop_type == "null"),
    ("bool", PropValue.bool(True), lambda v: v.prop_type == "bool" and v.bool_value is True),
    ("int", PropValue.int(-(2**63)), lambda v: v.prop_type == "int" and v.int_value == -(2**63)),
    ("float", PropValue.float(2.5), lambda v: v.prop_type == "float" and v.float_value == 2.5),
    ("string", PropValue.string("naïve ✓"), lambda v: v.prop_type == "string" and v.string_value == "naïve ✓"),
    ("vector", PropValue.vector([0.1, -2.0]),
     lambda v: v.prop_type == "vector" and v.vector_value == [0.10000000149011612, -2.0]),
]
