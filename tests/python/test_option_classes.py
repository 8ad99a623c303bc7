import pytest
from conftest import assert_error

from _zentoq import (
    CompressionOptions,
    ExportOptions,
    ImportOptions,
    PaginationOptions,
    SingleFileOptimizeOptions,
    StreamOptions,
    VacuumOptions,
)

OUT_OF_RANGE = "out of range integral type conversion attempted"

CLASSES = [
    (CompressionOptions, "(enabled=None, compression_type=None, min_size=None, level=None)",
     "Compression options for database optimization"),
    (SingleFileOptimizeOptions, "(compression=None)", "Options for optimizing a single-file database"),
    (VacuumOptions, "(shrink_wal=None, min_wal_size=None)", "Options for vacuuming a single-file database"),
    (ExportOptions, "(include_nodes=None, include_edges=None, include_schema=None, pretty=None)",
     "Options for exporting a database"),
    (ImportOptions, "(skip_existing=None, batch_size=None)", "Options for importing into a database"),
    (StreamOptions, "(batch_size=None)", "Options for streaming node/edge batches"),
    (PaginationOptions, "(limit=None, cursor=None)", "Options for cursor-based pagination"),
]


@pytest.mark.parametrize("cls, signature, doc", CLASSES)
def test_class_signature_doc_and_empty_construction(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "builtins"
    obj = cls()
    names = [p.split("=")[0] for p in signature[1:-1].split(", ")]
    assert all(getattr(obj, n) is None for n in names)
    assert all(cls.__dict__[n].__doc__ is None for n in names)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "obj, text",
    [
        (PaginationOptions(), "PaginationOptions(limit=None, cursor=None)"),
        (PaginationOptions(10, "n:41"), 'PaginationOptions(limit=Some(10), cursor=Some("n:41"))'),
        (PaginationOptions(limit=-5), "PaginationOptions(limit=Some(-5), cursor=None)"),
        (PaginationOptions(cursor='a"b\\c\td\n\r\0\x01\x7f\u0301\u200b\U0001F600\''),
         'PaginationOptions(limit=None, cursor=Some("a\\"b\\\\c\\td\\n\\r\\0\\u{1}\\u{7f}\\u{301}\\u{200b}\U0001F600\'"))'),
        (StreamOptions(0), "StreamOptions(batch_size=Some(0))"),
        (ImportOptions(False, 7), "ImportOptions(skip_existing=Some(false), batch_size=Some(7))"),
        (ExportOptions(include_schema=False), "ExportOptions(include_nodes=None, include_edges=None, pretty=None)"),
        (ExportOptions(True, False, True, True), "ExportOptions(include_nodes=Some(true), include_edges=Some(false), pretty=Some(true))"),
        (VacuumOptions(True, 2**64 - 1), "VacuumOptions(shrink_wal=Some(true), min_wal_size=Some(18446744073709551615))"),
        (CompressionOptions(compression_type="zstd", level=3),
         'CompressionOptions(enabled=None, type=Some("zstd"), level=Some(3))'),
        (CompressionOptions(True, "lz4", 64, -1), 'CompressionOptions(enabled=Some(true), type=Some("lz4"), level=Some(-1))'),
        (SingleFileOptimizeOptions(), "SingleFileOptimizeOptions(compression=false)"),
        (SingleFileOptimizeOptions(CompressionOptions()), "SingleFileOptimizeOptions(compression=true)"),
    ],
)
def test_repr(obj, text):
    assert repr(obj) == text


# (class, field, accepted values, refused values with their error)
RANGES = [
    (CompressionOptions, "min_size", [0, 4294967295, True],
     [(-1, OverflowError, OUT_OF_RANGE), (4294967296, OverflowError, OUT_OF_RANGE), (2**64, OverflowError, None)]),
    (CompressionOptions, "level", [-2147483648, 2147483647, 0],
     [(2147483648, OverflowError, OUT_OF_RANGE), (-2147483649, OverflowError, OUT_OF_RANGE)]),
    (VacuumOptions, "min_wal_size", [0, 2**64 - 1],
     [(-1, OverflowError, None), (2**64, OverflowError, None)]),
    (PaginationOptions, "limit", [-(2**63), 2**63 - 1, -5],
     [(2**63, OverflowError, None), (-(2**63) - 1, OverflowError, None), (1.0, TypeError, None)]),
    (StreamOptions, "batch_size", [-1, 0, 2**63 - 1], [(2**63, OverflowError, None), ("1", TypeError, None)]),
    (ImportOptions, "batch_size", [-3], [(2**63, OverflowError, None)]),
    (ImportOptions, "skip_existing", [True, False],
     [(1, TypeError, "argument 'skip_existing': 'int' object cannot be converted to 'PyBool'")]),
    (ExportOptions, "pretty", [True], [("yes", TypeError, "argument 'pretty': 'str' object cannot be converted to 'PyBool'")]),
    (VacuumOptions, "shrink_wal", [False], [(0, TypeError, "argument 'shrink_wal': 'int' object cannot be converted to 'PyBool'")]),
    (CompressionOptions, "enabled", [True], [(1.0, TypeError, "argument 'enabled': 'float' object cannot be converted to 'PyBool'")]),
    (PaginationOptions, "cursor", ["", "x"], [(5, TypeError, "argument 'cursor': 'int' object cannot be converted to 'PyString'"),
                                             (b"x", TypeError, "argument 'cursor': 'bytes' object cannot be converted to 'PyString'")]),
    (CompressionOptions, "compression_type", ["lz4", "ZSTD"],
     [(3, TypeError, "argument 'compression_type': 'int' object cannot be converted to 'PyString'")]),
    (SingleFileOptimizeOptions, "compression", [],
     [("zstd", TypeError, "argument 'compression': 'str' object cannot be converted to 'CompressionOptions'"),
      (PaginationOptions(), TypeError, "argument 'compression': 'PaginationOptions' object cannot be converted to 'CompressionOptions'")]),
]


def _check_error(call, exc, message):
    e = assert_error(call, exc, message)
    if exc is TypeError:
        assert str(e).startswith("argument '")


@pytest.mark.parametrize("cls, name, accepted, refused", RANGES)
def test_field_conversion_in_constructor_and_setter(cls, name, accepted, refused):
    for value in accepted:
        assert getattr(cls(**{name: value}), name) == value
        obj = cls()
        setattr(obj, name, value)
        assert getattr(obj, name) == value
    for value, exc, message in refused:
        _check_error(lambda: cls(**{name: value}), exc, message)
        # A failed set keeps the value the field had.
        obj = cls()
        keep = accepted[0] if accepted else CompressionOptions(level=4)
        setattr(obj, name, keep)
        _check_error(lambda: setattr(obj, name, value), exc, message)
        if accepted:
            assert getattr(obj, name) == keep
        else:
            assert getattr(obj, name).level == 4


def test_bool_reads_back_as_bool():
    o = ImportOptions(skip_existing=True)
    assert o.skip_existing is True
    assert type(PaginationOptions(limit=True).limit) is int


@pytest.mark.parametrize("cls, signature, doc", CLASSES)
def test_none_unsets_and_delete_is_refused(cls, signature, doc):
    name = signature[1:].split("=")[0]
    obj = cls()
    value = CompressionOptions() if cls is SingleFileOptimizeOptions else (True if name in (
        "enabled", "shrink_wal", "include_nodes", "skip_existing") else 1)
    setattr(obj, name, value)
    assert getattr(obj, name) is not None
    with pytest.raises(AttributeError) as info:
        delattr(obj, name)
    assert str(info.value) == "can't delete attribute"
    assert getattr(obj, name) is not None
    setattr(obj, name, None)
    assert getattr(obj, name) is None


def test_pagination_limit_reset_to_none_shows_in_repr():
    o = PaginationOptions(limit=10)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del o.limit
    o.limit = None
    assert repr(o) == "PaginationOptions(limit=None, cursor=None)"


def test_optimize_options_hold_a_copy_of_the_compression():
    c = CompressionOptions(enabled=True, compression_type="zstd", level=3)
    o = SingleFileOptimizeOptions(c)
    c.level = 9
    assert o.compression.level == 3
    read = o.compression
    assert read is not o.compression and isinstance(read, CompressionOptions)
    read.level = 7
    assert o.compression.level == 3
    o.compression = read
    read.level = 1
    assert o.compression.level == 7
    assert repr(o.compression) == 'CompressionOptions(enabled=Some(true), type=Some("zstd"), level=Some(7))'
    o.compression = None
    assert repr(o) == "SingleFileOptimizeOptions(compression=false)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: StreamOptions(1, 2), "StreamOptions.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: PaginationOptions(size=1), "PaginationOptions.__new__() got an unexpected keyword argument 'size'"),
        (lambda: PaginationOptions(1, limit=2), "PaginationOptions.__new__() got multiple values for argument 'limit'"),
    ],
)
def test_argument_list_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_no_other_attributes():
    with pytest.raises(AttributeError):
        StreamOptions().other = 1
