"""Platform tags that claim no more than the wheel's binaries need: the processor follows the
interpreter, auditwheel's answer keeps, retags or refuses a Linux wheel, and WHEEL's Tag lines
always match the file name."""
import ast
import contextlib
import io
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

from conftest import FIXTURES
from tarnel_build import pkgforge

LINUX = pytest.mark.skipif(sys.platform != "linux", reason="auditwheel checks Linux wheels")


def wheel_context(**overrides):
    context = dict(
        name="pkg", version="1.0", author="a", author_email="a@example.org", description="d",
        long_description="l", long_description_content_type="text/plain", url="https://example.org",
        install_requires=[], package_data={"": ["*"]}, package_find_path="/scratch", package_include="pkg",
        python_version="3.13", operating_system="POSIX :: Linux", plat_name="manylinux2014_x86_64",
        python_tag="313", entry_points={},
    )
    context.update(overrides)
    return context


def template_function(name):
    """One function of the rendered wheel setup script, taken out of it alone."""
    source = pkgforge._render_setup_content(wheel_context())
    (node,) = [n for n in ast.parse(source).body if isinstance(n, ast.FunctionDef) and n.name == name]
    namespace = {}
    exec(compile(ast.Module([node], []), "setup.py", "exec"), namespace)
    return namespace[name]


@pytest.mark.parametrize("plat_name, interpreter_platform, expected", [
    # x86-64 keeps the platform table's tags.
    ("manylinux2014_x86_64", "linux-x86_64", "manylinux2014_x86_64"),
    ("win_amd64", "win-amd64", "win_amd64"),
    ("macosx_10_9_x86_64", "macosx-10.9-x86_64", "macosx_10_9_x86_64"),
    # Other processors are named for what they are.
    ("manylinux2014_x86_64", "linux-aarch64", "manylinux2014_aarch64"),
    ("manylinux2014_x86_64", "linux-i686", "manylinux2014_i686"),
    ("manylinux2014_x86_64", "linux-ppc64le", "manylinux2014_ppc64le"),
    ("win_amd64", "win-arm64", "win_arm64"),
    ("win_amd64", "win32", "win32"),
    ("macosx_10_9_x86_64", "macosx-11.0-arm64", "macosx_11_0_arm64"),
    ("macosx_10_9_x86_64", "macosx-10.9-universal2", "macosx_10_9_universal2"),
    ("any", "linux-aarch64", "any"),
])
def test_processor_in_the_tag_follows_the_interpreter(plat_name, interpreter_platform, expected):
    assert template_function("platform_tag")(plat_name, interpreter_platform) == expected


@pytest.mark.skipif(sysconfig.get_platform() != "linux-x86_64", reason="the x86-64 Linux pair")
def test_platform_pair_on_x86_64_linux_is_unchanged():
    assert pkgforge._get_platform_info() == ("manylinux2014_x86_64", "POSIX :: Linux")


def report(sym_tag, external_libs=None, pure=False):
    """auditwheel show --json's answer, as it gives it for a compiled wheel."""
    return {
        "version": 1, "wheel": "pkg-1.0-cp313-cp313-manylinux2014_x86_64.whl", "pure": pure,
        "overall_tag": sym_tag if not external_libs else "linux_x86_64", "sym_tag": sym_tag,
        "pyfpe": False, "ucs2": False, "unsupported_isa": False,
        "versioned_symbols": {"libc.so.6": ["GLIBC_2.2.5"]}, "external_libs": external_libs or {},
        "policy_upgrades": {},
    }


@pytest.mark.parametrize("answer, plat_name, expected", [
    (report("manylinux_2_5_x86_64"), "manylinux2014_x86_64", ("keep", None)),
    (report("manylinux_2_17_x86_64"), "manylinux2014_x86_64", ("keep", None)),
    (report("manylinux_2_36_x86_64"), "manylinux2014_x86_64", ("repair", "manylinux_2_36_x86_64")),
    (report("manylinux_2_28_aarch64"), "manylinux2014_aarch64", ("repair", "manylinux_2_28_aarch64")),
    (report("manylinux_2_17_x86_64", {"libz.so.1": {"path": "/usr/lib/libz.so.1"}}), "manylinux2014_x86_64",
     ("repair", "manylinux2014_x86_64")),
    # Symbols newer than any policy: no honest manylinux tag exists.
    (report("linux_x86_64"), "manylinux2014_x86_64", ("refuse", None)),
    # A tag that claims no policy, and a wheel without binaries, claim nothing too much.
    (report("manylinux_2_36_x86_64"), "linux_x86_64", ("keep", None)),
    (report("linux_x86_64", pure=True), "manylinux2014_x86_64", ("keep", None)),
])
def test_audit_decision_on_auditwheels_answer(answer, plat_name, expected):
    assert pkgforge._audit_decision(answer, plat_name) == expected


def wheel_tags(wheel):
    """(tags from the file name, tags from WHEEL's Tag lines)."""
    parts = Path(wheel).name[:-len(".whl")].split("-")
    python, abi, platform = parts[-3:]
    from_name = {f"{p}-{a}-{pl}" for p in python.split(".") for a in abi.split(".") for pl in platform.split(".")}
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [n for n in archive.namelist() if n.endswith(".dist-info/WHEEL")]
        lines = archive.read(name).decode().splitlines()
    return from_name, {line.split(":", 1)[1].strip() for line in lines if line.startswith("Tag:")}


EXTENSION_SOURCE = """\
#include <Python.h>
#include <stdlib.h>

/* arc4random appeared in glibc 2.36: a module using it runs on no older system. */
static PyObject *draw(PyObject *self, PyObject *unused) {
    return PyLong_FromUnsignedLong(arc4random());
}

static PyMethodDef methods[] = {{"draw", draw, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "fresh", NULL, -1, methods};
PyMODINIT_FUNC PyInit_fresh(void) { return PyModule_Create(&module); }
"""


def glibc_has(version):
    try:
        import os
        major, minor = map(int, os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")[:2])
    except (ValueError, OSError, AttributeError, IndexError):
        return False
    return (major, minor) >= version


def build_wheel(cwd, sources, name):
    (cwd / "logs").mkdir(parents=True, exist_ok=True)
    with contextlib.chdir(cwd), contextlib.redirect_stdout(io.StringIO()):
        return pkgforge.build_cython_wheel(str(sources), name, target_path=str(cwd / "target"))


@LINUX
@pytest.mark.skipif(not glibc_has((2, 36)), reason="needs glibc 2.36 for arc4random")
@pytest.mark.skipif(shutil.which("gcc") is None, reason="needs gcc")
def test_module_needing_a_newer_glibc_is_retagged_by_auditwheel(tmp_path):
    package = tmp_path / "src" / "freshpkg"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    source = tmp_path / "fresh.c"
    source.write_text(EXTENSION_SOURCE)
    module = package / ("fresh" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", f"-I{sysconfig.get_paths()['include']}", str(source),
                    "-o", str(module)], check=True)
    wheel = build_wheel(tmp_path / "cwd", package, "freshpkg")
    platform = Path(wheel).name[:-len(".whl")].split("-")[-1]
    assert "manylinux2014_x86_64" not in platform.split(".") and platform.startswith("manylinux_2_36_")
    from_name, from_wheel = wheel_tags(wheel)
    assert from_name == from_wheel
    assert [p.name for p in Path(wheel).parent.iterdir()] == [Path(wheel).name]
