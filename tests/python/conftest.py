import os
import sys

# `make test` puts the built module on PYTHONPATH; fall back to the default build folder.
_default = os.path.join(os.path.dirname(__file__), "..", "..", "build", "python")
if not any(os.path.exists(os.path.join(p, "_zentoq.cpython-313-x86_64-linux-gnu.so")) for p in sys.path if p):
    sys.path.insert(0, os.path.abspath(_default))
