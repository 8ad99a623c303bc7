"""The in-tree build backend (PEP 517) that pip uses for `pip install .` and `pip wheel .`.

Pure Python, standard library only, so nothing is downloaded: it configures and builds the
project's CMake tree for the interpreter pip runs (the real one behind a virtual
environment) and packs the module and its stub into a wheel.

Build directory: $ZENTOQ_BUILD_DIR, else the tree's own `build` when it was configured for
the same interpreter (so `make` and pip share one build and ccache), else `build-pip`.
Parallel jobs: $CMAKE_BUILD_PARALLEL_LEVEL, else 4.
"""
import base64
import hashlib
import os
import re
import subprocess
import sys
import sysconfig
import zipfile

NAME = "zentoq"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"project\(zentoq VERSION ([0-9.]+)", f.read())
    if not m:
        raise RuntimeError("CMakeLists.txt names no project version")
    return m.group(1)


def _python():
    """The interpreter itself, not a virtual environment's link to it."""
    base = getattr(sys, "_base_executable", None) or sys.executable
    return os.path.realpath(base), os.path.realpath(sys.base_prefix)


def _cached_python(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("Python3_EXECUTABLE:"):
                    return os.path.realpath(line.split("=", 1)[1].strip())
    except OSError:
        pass
    return None


def _build_dir(python):
    if os.environ.get("ZENTOQ_BUILD_DIR"):
        return os.path.abspath(os.environ["ZENTOQ_BUILD_DIR"])
    own = os.path.join(ROOT, "build")
    cached = _cached_python(own)
    if cached is None and not os.path.exists(own) or cached == python:
        return own
    return os.path.join(ROOT, "build-pip")


def _run(cmd):
    print("zentoq_build:", " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, stdout=sys.stderr)


def _build():
    python, prefix = _python()
    build_dir = _build_dir(python)
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        _run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", f"-DPython3_EXECUTABLE={python}",
              f"-DPython3_ROOT_DIR={prefix}"])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    _run(["cmake", "--build", build_dir, "--target", "_zentoq", "zentoq_stub", "-j", jobs])
    return os.path.join(build_dir, "python")


def _tag():
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}-{impl}-{platform}"


def _metadata(version):
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\n"
            "Summary: An embedded property-graph database with vector search (the _zentoq module)\n"
            f"Requires-Python: =={sys.version_info.major}.{sys.version_info.minor}.*\n")


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, module_dir):
    version = _version()
    tag = _tag()
    dist_info = f"{NAME}-{version}.dist-info"
    stub = open(os.path.join(module_dir, "_zentoq.pyi"), "rb").read()
    files = [
        ("_zentoq.so", open(os.path.join(module_dir, "_zentoq.so"), "rb").read()),
        # IDEs read the stub beside the module; mypy looks for a "-stubs" package.
        ("_zentoq.pyi", stub),
        ("_zentoq-stubs/__init__.pyi", stub),
        (f"{dist_info}/METADATA", _metadata(version).encode()),
        (f"{dist_info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: zentoq_build\nRoot-Is-Purelib: false\n"
                                f"Tag: {tag}\n").encode()),
    ]
    record = [_record_line(name, data) for name, data in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    name = f"{NAME}-{version}-{tag}.whl"
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for arcname, data in files:
            info = zipfile.ZipInfo(arcname, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if arcname.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return name


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _build())
