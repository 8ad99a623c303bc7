"""`pip install .` and `pip wheel .` through the in-tree build backend, with no index
(nothing may be downloaded), into a fresh virtual environment; the module then imports
from a directory outside the tree, with its stub beside it. The build directory the tests
run from is reused, so this costs a venv, a check that the build is current and a wheel."""
import os
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import _zentoq

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(_zentoq.__file__).resolve().parent.parent


def pip(*args, cwd):
    env = dict(os.environ, ZENTOQ_BUILD_DIR=str(BUILD_DIR), PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    r = subprocess.run([sys.executable, "-m", "pip", *args], cwd=cwd, env=env, text=True, capture_output=True,
                       timeout=900)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def test_install_into_a_fresh_venv_and_import_elsewhere(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    pip("--python", str(python), "install", "--no-build-isolation", str(ROOT), cwd=tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run([str(python), "-c", "import _zentoq, os; print(_zentoq.__file__); print(_zentoq.version())"],
                       cwd=elsewhere, env=env, text=True, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    where, version = r.stdout.split()
    assert Path(where).is_relative_to(venv) and version == _zentoq.version()
    site = Path(where).parent
    assert (site / "_zentoq.pyi").read_text() == (BUILD_DIR / "python" / "_zentoq.pyi").read_text()
    assert (site / "_zentoq-stubs" / "__init__.pyi").exists()


def elf_section_names(data):
    """The section names of a 64-bit little-endian ELF image."""
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "a 64-bit little-endian ELF file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strtab_offset = headers[shstrndx][4]
    return [data[strtab_offset + h[0]:data.index(b"\0", strtab_offset + h[0])].decode() for h in headers]


def test_pip_wheel(tmp_path):
    pip("wheel", "--no-deps", "--no-build-isolation", "-w", str(tmp_path / "wheels"), str(ROOT), cwd=tmp_path)
    [wheel] = (tmp_path / "wheels").glob("zentoq-*.whl")
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert wheel.name.startswith(f"zentoq-{_zentoq.version()}-{tag}-{tag}-")
    names = zipfile.ZipFile(wheel).namelist()
    assert {"_zentoq.so", "_zentoq.pyi", "_zentoq-stubs/__init__.pyi"} <= set(names)
    assert f"zentoq-{_zentoq.version()}.dist-info/RECORD" in names
    # The module is stripped: no debug information, no symbol table (the dynamic one stays).
    sections = elf_section_names(zipfile.ZipFile(wheel).read("_zentoq.so"))
    assert ".dynsym" in sections and ".text" in sections
    assert [s for s in sections if s.startswith(".debug") or s == ".symtab"] == []
