"""The 30 parameters of the three push functions and their first validation."""
import math
import os

import pytest

import _zentoq as z

FUNCS = [z.push_replication_metrics_otel_json, z.push_replication_metrics_otel_protobuf,
         z.push_replication_metrics_otel_grpc]
EP = "http://127.0.0.1:9/v1/metrics"


@pytest.fixture
def closed_db(tmp_path):
    db = z.open_database(str(tmp_path / "c.zentoq"))
    db.close()
    return db


# (options, message of the first validation)
FIRST = [
    (dict(timeout_ms=0), "timeout_ms must be positive"),
    (dict(timeout_ms=-5), "timeout_ms must be positive"),
    (dict(retry_max_attempts=0), "retry_max_attempts must be positive"),
    (dict(retry_backoff_ms=-1), "retry_backoff_ms must be non-negative"),
    (dict(retry_backoff_max_ms=-1), "retry_backoff_max_ms must be non-negative"),
    (dict(retry_backoff_ms=500, retry_backoff_max_ms=499),
     "retry_backoff_max_ms must be >= retry_backoff_ms when non-zero"),
    (dict(retry_jitter_ratio=math.nan), "retry_jitter_ratio must be within [0.0, 1.0]"),
    (dict(retry_jitter_ratio=1.5), "retry_jitter_ratio must be within [0.0, 1.0]"),
    (dict(adaptive_retry_mode="foo"), "adaptive_retry_mode must be one of: linear, ewma"),
    (dict(adaptive_retry_mode="\u200bewma"), "adaptive_retry_mode must be one of: linear, ewma"),
    (dict(adaptive_retry_ewma_alpha=-0.1), "adaptive_retry_ewma_alpha must be within [0.0, 1.0]"),
    (dict(adaptive_retry_ewma_alpha=math.nan), "adaptive_retry_ewma_alpha must be within [0.0, 1.0]"),
    (dict(circuit_breaker_failure_threshold=-1), "circuit_breaker_failure_threshold must be non-negative"),
    (dict(circuit_breaker_open_ms=-1), "circuit_breaker_open_ms must be non-negative"),
    (dict(circuit_breaker_failure_threshold=3, circuit_breaker_open_ms=0, circuit_breaker_half_open_probes=0),
     "circuit_breaker_open_ms must be > 0 when circuit_breaker_failure_threshold is enabled"),
    (dict(circuit_breaker_failure_threshold=3, circuit_breaker_open_ms=1, circuit_breaker_half_open_probes=-1),
     "circuit_breaker_half_open_probes must be non-negative"),
    (dict(circuit_breaker_failure_threshold=3, circuit_breaker_open_ms=1, circuit_breaker_half_open_probes=0),
     "circuit_breaker_half_open_probes must be > 0 when circuit_breaker_failure_threshold is enabled"),
    (dict(circuit_breaker_half_open_probes=-1), "circuit_breaker_half_open_probes must be non-negative"),
    (dict(circuit_breaker_state_path=" "), "circuit_breaker_state_path must not be empty when provided"),
    (dict(circuit_breaker_state_url="\u3000"), "circuit_breaker_state_url must not be empty when provided"),
    (dict(circuit_breaker_state_url="http:/"), "circuit_breaker_state_url must use http:// or https://"),
    (dict(circuit_breaker_state_url="HTTP://127.0.0.1/s"), "circuit_breaker_state_url must use http:// or https://"),
    (dict(circuit_breaker_state_url="https:/"), "circuit_breaker_state_url must use http:// or https://"),
    (dict(circuit_breaker_state_url="ftp://x/y"), "circuit_breaker_state_url must use http:// or https://"),
    (dict(circuit_breaker_state_url="http://127.0.0.1/s", https_only=True),
     "circuit_breaker_state_url must use https when https_only is enabled"),
    (dict(circuit_breaker_state_url="http://", https_only=True),
     "circuit_breaker_state_url must use https when https_only is enabled"),
    (dict(circuit_breaker_state_url="http://x/s", circuit_breaker_state_path="p"),
     "circuit_breaker_state_path and circuit_breaker_state_url are mutually exclusive"),
    (dict(circuit_breaker_state_url="HTTP://x/s", circuit_breaker_state_path="p"),
     "circuit_breaker_state_url must use http:// or https://"),
    (dict(circuit_breaker_state_patch=True), "circuit_breaker_state_patch requires circuit_breaker_state_url"),
    (dict(circuit_breaker_state_patch_batch=True),
     "circuit_breaker_state_patch_batch requires circuit_breaker_state_patch"),
    (dict(circuit_breaker_state_patch_merge=True),
     "circuit_breaker_state_patch_merge requires circuit_breaker_state_patch"),
    (dict(circuit_breaker_state_patch_batch_max_keys=0), "circuit_breaker_state_patch_batch_max_keys must be > 0"),
    (dict(circuit_breaker_state_patch_merge_max_keys=0), "circuit_breaker_state_patch_merge_max_keys must be > 0"),
    (dict(circuit_breaker_state_patch_retry_max_attempts=0),
     "circuit_breaker_state_patch_retry_max_attempts must be > 0"),
    (dict(circuit_breaker_state_cas=True), "circuit_breaker_state_cas requires circuit_breaker_state_url"),
    (dict(circuit_breaker_state_lease_id=" "), "circuit_breaker_state_lease_id must not be empty when provided"),
    (dict(circuit_breaker_state_lease_id="l"), "circuit_breaker_state_lease_id requires circuit_breaker_state_url"),
    (dict(circuit_breaker_scope_key=""), "circuit_breaker_scope_key must not be empty when provided"),
]


@pytest.mark.parametrize("fn", FUNCS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("options,message", FIRST)
def test_first_validation_wins_over_a_closed_database(closed_db, fn, options, message):
    with pytest.raises(RuntimeError) as e:
        fn(closed_db, EP, **options)
    assert str(e.value) == message


# Options that pass the first validation reach the handle.
PASSING = [
    dict(),
    dict(retry_backoff_ms=500, retry_backoff_max_ms=0),
    dict(retry_jitter_ratio=0.0), dict(retry_jitter_ratio=1.0), dict(retry_jitter_ratio=1),
    dict(adaptive_retry_mode=" EWMA "), dict(adaptive_retry_mode="\u00a0ewma\u3000"),
    dict(adaptive_retry_mode="   "), dict(adaptive_retry_mode="Linear"),
    dict(circuit_breaker_failure_threshold=0, circuit_breaker_half_open_probes=0),
    dict(circuit_breaker_state_url="http://"), dict(circuit_breaker_state_url="https://"),
    dict(circuit_breaker_state_url="https://x/s", https_only=True),
    dict(bearer_token="   "), dict(bearer_token=""),
    dict(circuit_breaker_state_url="http://x/s", circuit_breaker_state_patch=True,
         circuit_breaker_state_patch_batch=True, circuit_breaker_state_patch_merge=True,
         circuit_breaker_state_cas=True, circuit_breaker_state_lease_id=" l "),
    dict(retry_max_attempts=2**32 + 1, circuit_breaker_failure_threshold=2**32, circuit_breaker_open_ms=1),
]


@pytest.mark.parametrize("fn", FUNCS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("options", PASSING)
def test_passing_options_reach_the_handle(closed_db, fn, options):
    with pytest.raises(RuntimeError) as e:
        fn(closed_db, EP, **options)
    assert str(e.value) == "Database is closed"


def test_text_signature():
    params = ("(db, endpoint, timeout_ms=5000, bearer_token=None, retry_max_attempts=1, retry_backoff_ms=100, "
              "retry_backoff_max_ms=2000, retry_jitter_ratio=0.0, adaptive_retry=False, adaptive_retry_mode=None, "
              "adaptive_retry_ewma_alpha=0.3, circuit_breaker_failure_threshold=0, circuit_breaker_open_ms=0, "
              "circuit_breaker_half_open_probes=1, circuit_breaker_state_path=None, "
              "circuit_breaker_state_url=None, circuit_breaker_state_patch=False, "
              "circuit_breaker_state_patch_batch=False, circuit_breaker_state_patch_batch_max_keys=8, "
              "circuit_breaker_state_patch_merge=False, circuit_breaker_state_patch_merge_max_keys=32, "
              "circuit_breaker_state_patch_retry_max_attempts=1, circuit_breaker_state_cas=False, "
              "circuit_breaker_state_lease_id=None, circuit_breaker_scope_key=None, compression_gzip=False, "
              "https_only=False, ca_cert_pem_path=None, client_cert_pem_path=None, client_key_pem_path=None)")
    for fn in FUNCS:
        assert fn.__text_signature__ == params
        assert fn.__doc__ is None
        assert params.count("=") == 28


CONVERSIONS = [
    (dict(adaptive_retry=1), TypeError, "argument 'adaptive_retry': 'int' object cannot be converted to 'PyBool'"),
    (dict(https_only=None), TypeError, "argument 'https_only': 'NoneType' object cannot be converted to 'PyBool'"),
    (dict(bearer_token=5), TypeError, "argument 'bearer_token': 'int' object cannot be converted to 'PyString'"),
    (dict(timeout_ms=2**63), OverflowError, None),
    (dict(timeout_ms="5"), TypeError, None),
]


@pytest.mark.parametrize("options,exc,message", CONVERSIONS)
def test_argument_conversions(closed_db, options, exc, message):
    with pytest.raises(exc) as e:
        z.push_replication_metrics_otel_json(closed_db, EP, **options)
    if message:
        assert str(e.value) == message
    if exc is TypeError and message is None:
        assert "timeout_ms" in str(e.value)


@pytest.mark.parametrize("fn", FUNCS, ids=lambda f: f.__name__)
def test_a_bearer_token_that_cannot_be_encoded_is_not_carried_by_the_error(closed_db, fn):
    token = "s3cr\u00e9t-\ud800\udfff-tail"
    with pytest.raises(UnicodeEncodeError) as e:
        fn(closed_db, EP, bearer_token=token)
    # The message names the character and position, as the interpreter's does; the
    # error's text and args hold none of the token's other characters.
    assert str(e.value) == "'utf-8' codec can't encode characters in position 7-8: surrogates not allowed"
    assert e.value.object == "*" * 7 + "\ud800\udfff" + "*" * 5
    assert (e.value.start, e.value.end, e.value.encoding) == (7, 9, "utf-8")
    for part in ("s3cr", "tail"):
        assert part not in repr(e.value) and part not in repr(e.value.args)


def test_int_is_accepted_for_float_and_31_positionals_are_refused(closed_db):
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        z.push_replication_metrics_otel_json(closed_db, EP, 5000, None, 1, 100, 2000, 1, False, None, 0)
    with pytest.raises(TypeError, match="takes from 2 to 30 positional arguments but 31 were given"):
        z.push_replication_metrics_otel_grpc(closed_db, EP, *([None] * 29))
    with pytest.raises(TypeError, match="'str' object cannot be converted to 'Database'"):
        z.push_replication_metrics_otel_grpc("db", EP)


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("field", ["endpoint", "circuit_breaker_state_path", "circuit_breaker_state_url",
                                   "ca_cert_pem_path", "client_cert_pem_path", "client_key_pem_path"])
def test_text_with_embedded_nul_is_refused_before_anything_is_touched(tmp_path, func, field):
    # Cut at the NUL, each would name another collector, state document or file.
    db = z.open_database(str(tmp_path / "c.zentoq"))
    cut = {"endpoint": EP, "circuit_breaker_state_url": "http://127.0.0.1:9/state"}.get(
        field, str(tmp_path / "state.json"))
    kwargs = dict(timeout_ms=200)
    if field == "circuit_breaker_state_path":
        kwargs.update(circuit_breaker_failure_threshold=1, circuit_breaker_open_ms=60000)
    kwargs[field] = cut + "\0junk"
    endpoint = kwargs.pop("endpoint", EP)
    with pytest.raises(ValueError) as e:
        func(db, endpoint, **kwargs)
    assert str(e.value) == "embedded null byte"
    assert sorted(os.listdir(tmp_path)) == ["c.zentoq"]
    db.close()
