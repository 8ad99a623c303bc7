import math

import pytest

import _zentoq
from _zentoq import OpenOptions, RuntimeProfile, SnapshotParseMode, SyncMode

MODES = [
    (SyncMode, "full", "SyncMode.full()", "Full durability: fsync on every commit"),
    (SyncMode, "normal", "SyncMode.normal()",
     "Normal: fsync on checkpoint only (~1000x faster)\nSafe from application crashes, but not OS crashes."),
    (SyncMode, "off", "SyncMode.off()", "No fsync (fastest, for testing only)"),
    (SnapshotParseMode, "strict", "SnapshotParseMode.strict()", "Strict: snapshot parse errors are fatal"),
    (SnapshotParseMode, "salvage", "SnapshotParseMode.salvage()",
     "Salvage: ignore snapshot parse errors and recover from WAL only"),
]

# preset -> (wal_size, checkpoint_threshold, group_commit_enabled, close threshold, sync mode)
PRESETS = {
    "recommended_safe_profile": (None, 0.5, False, None, "SyncMode.full()"),
    "recommended_balanced_profile": (67108864, 0.5, True, None, "SyncMode.normal()"),
    "recommended_reopen_heavy_profile": (16777216, 0.2, True, 0.2, "SyncMode.normal()"),
}


@pytest.mark.parametrize("cls,name,text,doc", MODES, ids=[m[2] for m in MODES])
def test_mode_constructors(cls, name, text, doc):
    make = getattr(cls, name)
    assert make.__text_signature__ == "()"
    assert make.__doc__ == doc
    a, b = make(), make()
    assert type(a) is cls
    assert repr(a) == text
    assert a is not b and a != b
    with pytest.raises(TypeError):
        make(1)
    with pytest.raises(AttributeError):
        a.code = 1


@pytest.mark.parametrize("cls", [SyncMode, SnapshotParseMode, RuntimeProfile])
def test_no_constructor(cls):
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {cls.__name__}"


@pytest.mark.parametrize("fn", sorted(PRESETS))
def test_presets(fn, tmp_path):
    wal, threshold, group, close_at, mode = PRESETS[fn]
    p = getattr(_zentoq, fn)()
    assert type(p) is RuntimeProfile
    o = p.open_options
    assert (o.read_only, o.create_if_missing, o.mvcc) == (False, True, False)
    assert o.wal_size == wal
    assert o.checkpoint_threshold == threshold
    assert o.group_commit_enabled is group
    assert o.group_commit_window_ms == 2
    assert o.replication_role == "disabled"
    for other in ("page_size", "auto_checkpoint", "background_checkpoint", "checkpoint_compression",
                  "cache_enabled", "snapshot_parse_mode", "mvcc_gc_interval_ms", "cache_max_node_props",
                  "replication_sidecar_path", "replication_segment_max_bytes"):
        assert getattr(o, other) is None, other
    assert p.close_checkpoint_if_wal_usage_at_least == close_at
    assert repr(p) == ("RuntimeProfile(close_checkpoint_if_wal_usage_at_least="
                       + ("None" if close_at is None else f"Some({close_at})") + ")")
    # The profile's options open a database as they are.
    db = _zentoq.open_database(str(tmp_path / "p"), o)
    db.begin()
    db.commit()
    db.close()


def test_presets_are_fresh_objects():
    a, b = _zentoq.recommended_safe_profile(), _zentoq.recommended_safe_profile()
    assert a is not b
    a.close_checkpoint_if_wal_usage_at_least = 0.9
    assert b.close_checkpoint_if_wal_usage_at_least is None


def test_open_options_property_is_a_copy():
    p = _zentoq.recommended_balanced_profile()
    o = p.open_options
    o.mvcc = True
    assert p.open_options.mvcc is False
    assert p.open_options is not p.open_options
    p.open_options = o
    assert p.open_options.mvcc is True
    o.mvcc = False
    assert p.open_options.mvcc is True
    assert p.open_options.wal_size == 67108864 and p.open_options.page_size is None


@pytest.mark.parametrize("value,message", [
    (None, "argument 'open_options': 'NoneType' object cannot be converted to 'OpenOptions'"),
    (SyncMode.full(), "argument 'open_options': 'SyncMode' object cannot be converted to 'OpenOptions'"),
])
def test_open_options_setter_refuses(value, message):
    p = _zentoq.recommended_safe_profile()
    with pytest.raises(TypeError) as e:
        p.open_options = value
    assert str(e.value) == message
    assert p.open_options.wal_size is None


THRESHOLDS = [
    (0.2, "Some(0.2)"), (1, "Some(1.0)"), (1e-5, "Some(1e-5)"), (1e16, "Some(1e16)"),
    (-3.5, "Some(-3.5)"), (float("nan"), "Some(NaN)"), (float("inf"), "Some(inf)"),
    (float("-inf"), "Some(-inf)"), (None, "None"),
]


@pytest.mark.parametrize("value,shown", THRESHOLDS)
def test_threshold_setter_and_repr(value, shown):
    p = _zentoq.recommended_reopen_heavy_profile()
    p.close_checkpoint_if_wal_usage_at_least = value
    got = p.close_checkpoint_if_wal_usage_at_least
    if value is None:
        assert got is None
    elif isinstance(value, float) and math.isnan(value):
        assert math.isnan(got)
    else:
        assert got == value and type(got) is float
    assert repr(p) == f"RuntimeProfile(close_checkpoint_if_wal_usage_at_least={shown})"


def test_threshold_setter_refuses_and_delete():
    p = _zentoq.recommended_reopen_heavy_profile()
    with pytest.raises(TypeError) as e:
        p.close_checkpoint_if_wal_usage_at_least = "0.5"
    assert str(e.value).startswith("argument 'close_checkpoint_if_wal_usage_at_least': ")
    assert p.close_checkpoint_if_wal_usage_at_least == 0.2
    for attr in ("open_options", "close_checkpoint_if_wal_usage_at_least"):
        with pytest.raises(AttributeError) as e:
            delattr(p, attr)
        assert str(e.value) == "can't delete attribute"


def test_profile_property_docs():
    assert RuntimeProfile.open_options.__doc__ == "Open-time options for Database(path, options)"
    assert RuntimeProfile.close_checkpoint_if_wal_usage_at_least.__doc__ == "Optional close-time checkpoint threshold"


def test_profile_is_not_open_options():
    p = _zentoq.recommended_safe_profile()
    with pytest.raises(TypeError) as e:
        _zentoq.open_database("x", p)
    assert str(e.value) == "argument 'options': 'RuntimeProfile' object cannot be converted to 'OpenOptions'"


def test_snapshot_parse_mode_round_trips_through_open_options():
    o = OpenOptions(snapshot_parse_mode=SnapshotParseMode.salvage())
    assert repr(o.snapshot_parse_mode) == "SnapshotParseMode.salvage()"
