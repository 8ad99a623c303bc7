"""The in-tree build backend (PEP 517) that pip uses for `pip install .` and `pip wheel .`.

Pure Python, standard library only, so nothing is downloaded: it configures and builds the
project's CMake tree for the interpreter pip runs (the real one behind a virtual
environment) and packs the module, stripped, and its stub into a wheel.

Build directory: $ZENTOQ_BUILD_DIR (used as it is configured; configured as a release
build when it has not been), else the tree's `build-wheel`, a release build of its own:
`make`'s `build` carries debug information and is not reused. Parallel jobs:
$CMAKE_BUILD_PARALLEL_LEVEL, else 4. The module goes into the wheel without its symbol
table and debug information (`strip --strip-unneeded` on a copy; the build keeps its own).
"""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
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


def _cache_entry(build_dir, name):
    """The value of one CMakeCache.txt entry, None when the tree has no cache or no such entry."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def _build_dir():
    if os.environ.get("ZENTOQ_BUILD_DIR"):
        return os.path.abspath(os.environ["ZENTOQ_BUILD_DIR"])
    return os.path.join(ROOT, "build-wheel")


def _run(cmd):
    print("zentoq_build:", " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, stdout=sys.stderr)


def _build():
    """Builds the module and its stub; returns the build tree."""
    python, prefix = _python()
    build_dir = _build_dir()
    cached = _cache_entry(build_dir, "Python3_EXECUTABLE")
    # A tree configured for another interpreter is configured again for this one.
    if not os.path.exists(os.path.join(build_dir, "build.ninja")) or os.path.realpath(cached or "") != python:
        args = ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", f"-DPython3_EXECUTABLE={python}",
                f"-DPython3_ROOT_DIR={prefix}"]
        if _cache_entry(build_dir, "CMAKE_BUILD_TYPE") is None:
            args.append("-DCMAKE_BUILD_TYPE=Release")
        _run(args)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    _run(["cmake", "--build", build_dir, "--target", "_zentoq", "zentoq_stub", "-j", jobs])
    return build_dir


def _stripped_module(build_dir):
    """The module's bytes without its symbol table and debug information, stripped from a
    copy with the toolchain's strip (the one CMake found, else `strip` on the PATH)."""
    strip = _cache_entry(build_dir, "CMAKE_STRIP") or shutil.which("strip")
    if not strip:
        raise RuntimeError("no strip tool: install binutils (scripts/install-deps installs g++, which needs it)")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "_zentoq.so")
        _run([strip, "--strip-unneeded", "-o", out, os.path.join(build_dir, "python", "_zentoq.so")])
        with open(out, "rb") as f:
            return f.read()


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


def _write_wheel(wheel_directory, build_dir):
    version = _version()
    tag = _tag()
    dist_info = f"{NAME}-{version}.dist-info"
    with open(os.path.join(build_dir, "python", "_zentoq.pyi"), "rb") as f:
        stub = f.read()
    files = [
        ("_zentoq.so", _stripped_module(build_dir)),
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
