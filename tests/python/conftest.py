import glob
import os
import sys

# `make test` puts the built module on PYTHONPATH; fall back to the default build folder.
_default = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
if not any(glob.glob(os.path.join(p, "_zentoq*.so")) for p in sys.path if p):
    sys.path.insert(0, _default)


def assert_error(call, exc, message=None):
    """Calls `call`, which must raise exactly `exc`, and returns the exception.

    `message`: the exact text, or, when it ends in ": ", how the text starts (the rest is
    the cause's). An argument-conversion error ("argument 'name': ...") is a TypeError
    caused by the conversion's TypeError, whose text it ends with.
    """
    import pytest

    with pytest.raises(exc) as info:
        call()
    e = info.value
    assert type(e) is exc
    text = str(e)
    if message is not None:
        if message.endswith(": "):
            assert text.startswith(message) and len(text) > len(message)
        else:
            assert text == message
    if exc is TypeError and text.startswith("argument '"):
        assert isinstance(e.__cause__, TypeError)
        assert text.endswith(str(e.__cause__))
    return e
