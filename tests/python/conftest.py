import glob
import os
import sys

# `make test` puts the built module on PYTHONPATH; fall back to the default build folder.
_default = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
if not any(glob.glob(os.path.join(p, "_zentoq*.so")) for p in sys.path if p):
    sys.path.insert(0, _default)
