"""Stable-ABI (abi3) builds: one wheel for every interpreter from 3.X on, its modules compiled
for the Limited API, audited before it is kept, built the same way by a build server."""
import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

from conftest import FIXTURES, ROOT, copy_fixture, run_python
from console_messages import EXT_BUILD_FAILED
from fake_interpreter import fake_python
from farmserver_process import ServerProcess, server_env
from package_index import PackageIndex
from tarnel_build import cycompile, pkgforge
from tarnel_build.conductor import TarnelConductor
from test_cli import copy_project, install_wheel_into_fresh_venv, run_json, tarnel_build
from test_module_identity import (CALLS, IDENTITY, SHARED_BASE_NAME, UNDESCRIBED_CALLS,
                                  expected_identity)

# An empty module cache per test: what compiles for the stable ABI, its log and the cache's split
# are under test.
pytestmark = pytest.mark.own_build_cache

PLATFORM_TAG = "manylinux2014_x86_64"
THIRD_PYTHON = ROOT / ".venv-third" / "bin" / "python"
# The interpreters that try the wheel besides this one, as `make second third` prepares them.
OTHER_PYTHONS = {"3.12": ROOT / ".venv-second" / "bin" / "python", "3.11": THIRD_PYTHON}
FULL_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def version_of(python):
    return run_python(python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])").strip()


def python_of(version):
    """The prepared interpreter of `version` (the second venv may hold 3.12 or 3.11)."""
    for python in OTHER_PYTHONS.values():
        if python.exists() and version_of(python) == version:
            return str(python)
    pytest.skip(f"no CPython {version}: `make second third` prepares 3.12 and 3.11")


def extension_members(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return sorted(n for n in archive.namelist() if n.endswith((".so", ".pyd")))


def wheel_metadata_field(wheel, field):
    with zipfile.ZipFile(wheel) as archive:
        name = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
        for line in archive.read(name).decode().splitlines():
            if line.startswith(field + ": "):
                return line.split(": ", 1)[1]
    return None


def abi3audit(*args):
    return subprocess.run([sys.executable, "-m", "abi3audit", *map(str, args)], capture_output=True, text=True)


@contextlib.contextmanager
def quiet_in(cwd):
    (Path(cwd) / "logs").mkdir(parents=True, exist_ok=True)
    with contextlib.chdir(cwd), contextlib.redirect_stdout(io.StringIO()):
        yield


# --- one wheel from the command line -------------------------------------------------------------

@pytest.fixture(scope="module")
def idpkg_abi3(tmp_path_factory):
    """The identity sample package built with --abi3 3.11 under this interpreter (3.13)."""
    base = tmp_path_factory.mktemp("idpkg_abi3")
    sources = copy_fixture("idpkg", base / "src")
    cwd = base / "cwd"
    cwd.mkdir()
    document = run_json("wheel", sources, "--abi3", "3.11", "--version", "1.0", "--target", base / "out",
                        cwd=cwd)
    return document, base, sources


def test_abi3_build_is_one_cp311_abi3_wheel_of_abi3_modules(idpkg_abi3):
    document, base, _ = idpkg_abi3
    (wheel,) = document["wheels"]
    (build,) = document["builds"]
    assert build["python"] == sys.executable and build["ok"]
    assert Path(wheel).name == f"idpkg-1.0-cp311-abi3-{PLATFORM_TAG}.whl"
    modules = extension_members(wheel)
    assert len(modules) == build["modules"] == 6
    assert all(name.endswith(".abi3.so") for name in modules), modules
    assert "idpkg/a/utils.abi3.so" in modules
    assert wheel_metadata_field(wheel, "Requires-Python") == ">=3.11"
    # The compiled tree delivered beside the wheel holds the same modules.
    assert sorted(p.name for p in (base / "out" / "ext" / "idpkg").rglob("*.so")) == sorted(
        Path(m).name for m in modules)


def test_abi3_wheel_passes_abi3audit(idpkg_abi3):
    (wheel,) = idpkg_abi3[0]["wheels"]
    audit = abi3audit("--strict", "--assume-minimum-abi3", "3.11", "--report", wheel)
    assert audit.returncode == 0, audit.stdout + audit.stderr
    # The report's one top-level key maps each audited file to its modules' results.
    (section,) = json.loads(audit.stdout).values()
    (audited,) = section.values()
    assert len(audited["wheel"]) == 6
    assert all(entry["result"]["is_abi3"] and not entry["result"]["non_abi3_symbols"]
               for entry in audited["wheel"])


def identity_in(python, root, cwd):
    env = dict(os.environ, PYTHONPATH=str(root)) if root else None
    return json.loads(run_python(python, "-c", IDENTITY, *SHARED_BASE_NAME, cwd=cwd, env=env))


def calls_in(python, root, cwd):
    cases = json.dumps([{"id": i, "call": c, "args": a} for i, c, a in UNDESCRIBED_CALLS])
    env = dict(os.environ, PYTHONPATH=str(root)) if root else None
    return json.loads(run_python(python, "-c", CALLS, "idpkg.annotated", cases, cwd=cwd, env=env))


@pytest.mark.parametrize("version", ["3.13", "3.12", "3.11"])
def test_abi3_wheel_installs_and_behaves_like_its_sources(idpkg_abi3, tmp_path, version):
    """Installed into a fresh venv of each version, the one wheel's modules are compiled and keep
    the identity table of their sources there: names, pickles, hints, annotations as documentation."""
    (wheel,) = idpkg_abi3[0]["wheels"]
    sources = idpkg_abi3[2]
    python = sys.executable if version == sys.version.split()[0].rpartition(".")[0] else python_of(version)
    venv_python = install_wheel_into_fresh_venv(wheel, tmp_path / "venv", python=python)
    assert version_of(venv_python) == version
    compiled = identity_in(venv_python, None, tmp_path)
    pure = identity_in(python, sources.parent, tmp_path)
    assert compiled["modules"] == [expected_identity(name, where, True)
                                   for name, where in SHARED_BASE_NAME.items()]
    assert pure["modules"] == [expected_identity(name, where, False)
                               for name, where in SHARED_BASE_NAME.items()]
    assert compiled["added_to_sys_modules"] == pure["added_to_sys_modules"]
    compiled_calls, pure_calls = calls_in(venv_python, None, tmp_path), calls_in(python, sources.parent, tmp_path)
    assert compiled_calls.pop("compiled") and not pure_calls.pop("compiled")
    assert compiled_calls == pure_calls


def test_lowest_interpreter_at_least_the_minimum_builds_the_one_wheel(tmp_path):
    """Three interpreters named, abi3 3.12: 3.11 cannot build it, 3.12 is the lowest that can."""
    python_312, python_311 = python_of("3.12"), python_of("3.11")
    sources = copy_project(tmp_path)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    document = run_json("wheel", sources, "--abi3", "3.12", "--python", sys.executable, "--python", python_311,
                        "--python", python_312, "--target", tmp_path / "out", cwd=cwd)
    (build,) = document["builds"]
    assert build["python"] == python_312
    (wheel,) = document["wheels"]
    assert Path(wheel).name == f"cli_pkg-1.2.0-cp312-abi3-{PLATFORM_TAG}.whl"
    assert extension_members(wheel) == ["cli_pkg/greet.abi3.so", "cli_pkg/numbers.abi3.so"]


@pytest.mark.parametrize("args, message", [
    (["--abi3", "3.10"], "--abi3 3.10 is too old: the lowest is 3.11, the oldest CPython that builds"),
    (["--abi3", "3.9"], "--abi3 3.9 is too old"),
    (["--abi3", "3"], "--abi3 takes a CPython version such as \"3.11\", not '3'"),
    (["--abi3", "3.11.2"], "--abi3 takes a CPython version such as \"3.11\", not '3.11.2'"),
    (["--abi3", "cp311"], "--abi3 takes a CPython version such as \"3.11\", not 'cp311'"),
    (["--abi3", "3.11", "--plain"], "--abi3 compiles for the stable ABI: it cannot be combined with --plain"),
    (["--abi3", "3.14"], f"--abi3 3.14: abi3 3.14 needs an interpreter of 3.14 or newer to build, "
                         f"and '{sys.executable}' is 3.13"),
    (["--abi3", "3.11", "--python", "/nonexistent/python3"], "--abi3: "),
])
def test_abi3_usage_errors_exit_2_before_anything_is_built(tmp_path, args, message):
    sources = copy_project(tmp_path)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    status, out, err = tarnel_build("wheel", sources, *args, "--target", tmp_path / "out", cwd=cwd)
    assert status == 2, out + err
    assert message in " ".join(err.split()), err
    assert not (tmp_path / "out").exists()


def free_threaded_python():
    for name in ("python3.13t", "python3.14t"):
        found = shutil.which(name)
        if found and subprocess.run([found, "-c", "pass"], capture_output=True).returncode == 0:
            return found
    return None


def test_free_threaded_interpreter_refuses_abi3(tmp_path):
    python = free_threaded_python()
    if python is None:
        pytest.skip("no free-threaded CPython (python3.13t, python3.14t) on this machine")
    sources = copy_project(tmp_path)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    status, _, err = tarnel_build("wheel", sources, "--abi3", "3.11", "--python", python, cwd=cwd)
    assert status == 2
    assert "free-threaded build" in err and "no stable ABI" in err


# Stand-ins answer the interpreter probe as such interpreters do, so these cases run on every
# machine.
@pytest.mark.parametrize("version_line, free_threaded, message", [
    ("Python 3.13.1", True, "is a free-threaded build (3.13t), which has no stable ABI"),
    ("Python 3.10.13", False, "does not support -P (Python 3.11 or newer is needed)"),
])
def test_abi3_refuses_interpreters_that_cannot_build_it(tmp_path, version_line, free_threaded, message):
    python = fake_python(tmp_path, version_line, free_threaded=free_threaded)
    sources = copy_project(tmp_path)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    status, out, err = tarnel_build("wheel", sources, "--abi3", "3.11", "--python", python,
                                    "--target", tmp_path / "out", cwd=cwd)
    assert status == 2, out + err
    assert message in " ".join(err.split()), err
    assert not (tmp_path / "out").exists()


# --- the pipeline and the compiler's own checks ----------------------------------------------

def pipeline_config(sources, target, **extra):
    return {"name": sources.name, "sources": str(sources), "target_path": str(target), "clear": True,
            "setup_config": {"version": "1.0"}, "python_config": "self", "url_config": [], **extra}


@pytest.mark.parametrize("value, error", [
    ("3.10", "abi3 3.10 is too old"),
    ("3.x", "abi3 takes a CPython version such as \"3.11\", not '3.x'"),
    (311, "abi3 takes a CPython version such as \"3.11\", not 311"),
])
def test_pipeline_refuses_a_bad_abi3_before_building(tmp_path, value, error):
    sources = copy_fixture("abi3_pkg", tmp_path / "src")
    with quiet_in(tmp_path / "cwd"), pytest.raises(ValueError, match=error):
        TarnelConductor()._build_ext_wheel(pipeline_config(sources, tmp_path / "out", abi3=value))
    assert not (tmp_path / "out").exists()


def test_pipeline_without_a_fitting_interpreter_raises_naming_each(tmp_path):
    sources = copy_fixture("abi3_pkg", tmp_path / "src")
    config = pipeline_config(sources, tmp_path / "out", abi3="3.14", python_config=[sys.executable])
    with quiet_in(tmp_path / "cwd"), pytest.raises(RuntimeError) as raised:
        TarnelConductor()._build_ext_wheel(config)
    assert str(raised.value) == (f"no interpreter of python_config can build abi3 3.14: abi3 3.14 needs an "
                                 f"interpreter of 3.14 or newer to build, and '{sys.executable}' is 3.13")


def test_module_the_limited_api_cannot_compile_is_named(tmp_path):
    """type_slots.py reads PyTypeObject's fields: fine for the full API, hidden by the Limited API."""
    sources = copy_fixture("abi3_pkg", tmp_path / "src")
    (sources / "utf8_view.py").unlink()
    with quiet_in(tmp_path / "cwd"):
        full = cycompile.build_cython_extensions(str(sources), "abi3_pkg", target_path=str(tmp_path / "full"))
        with pytest.raises(RuntimeError) as raised:
            cycompile.build_cython_extensions(str(sources), "abi3_pkg", target_path=str(tmp_path / "abi3"),
                                              abi3="3.11")
    assert (Path(full) / ("type_slots" + FULL_SUFFIX)).is_file()
    assert str(raised.value) == (
        f"{EXT_BUILD_FAILED} The module 'abi3_pkg.type_slots' did not compile for the stable ABI "
        "(abi3 3.11): build the package without abi3, or keep that module as source.")
    assert "type_slots" in (tmp_path / "cwd" / "logs" / "build_output_ext_abi3_pkg.log").read_text()


def test_module_cache_keeps_abi3_and_full_builds_apart(tmp_path):
    sources = copy_fixture("abi3_pkg", tmp_path / "src")
    for name in ("utf8_view.py", "type_slots.py"):
        (sources / name).unlink()
    log = tmp_path / "cwd" / "logs" / "build_output_ext_abi3_pkg.log"

    def build(target, abi3):
        with quiet_in(tmp_path / "cwd"):
            result = cycompile.build_cython_extensions(str(sources), "abi3_pkg", target_path=str(tmp_path / target),
                                                       abi3=abi3)
        return sorted(p.name for p in Path(result).glob("*.so"))

    assert build("first", "3.11") == ["plain.abi3.so"]
    assert build("full", None) == ["plain" + FULL_SUFFIX]
    assert "reused the cached build" not in log.read_text()
    assert build("again", "3.11") == ["plain.abi3.so"]
    assert build("higher", "3.12") == ["plain.abi3.so"]
    assert log.read_text().count("reused the cached build") == 1


# --- refusal of what breaks the stable ABI -------------------------------------------------------

def test_module_that_breaks_the_stable_abi_is_refused_with_module_and_symbol(tmp_path):
    """utf8_view.py calls PyUnicode_AsUTF8, which the 3.11 stable ABI lacks: gcc 12 compiles the
    call (an implicit declaration is a warning there) and links it, and the audit keeps the
    wheel out of dist."""
    sources = copy_fixture("abi3_pkg", tmp_path / "src")
    (sources / "type_slots.py").unlink()
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "abi3_pkg"\nversion = "1.0"\n')
    shutil.move(str(sources), tmp_path / "abi3_pkg")
    sources = tmp_path / "abi3_pkg"
    document = run_json("wheel", sources, "--abi3", "3.11", "--target", tmp_path / "out", cwd=cwd, expect=1)
    (build,) = document["builds"]
    assert document["wheels"] == [] and not build["ok"]
    assert build["error"] == (
        f"RuntimeError: the wheel abi3_pkg-1.0-cp311-abi3-{PLATFORM_TAG}.whl breaks the stable ABI (abi3 3.11) "
        "and is not kept: module abi3_pkg/utf8_view.abi3.so uses PyUnicode_AsUTF8, outside the stable ABI "
        "of 3.11")
    assert not (tmp_path / "out" / "dist").exists()


BREAKING_MODULE_C = r"""
#define Py_LIMITED_API 0x030B0000
#include <Python.h>
/* Not in the stable ABI at all: the module reaches past it. */
PyAPI_FUNC(PyObject *) _PyObject_GetState(PyObject *);
static PyObject *state(PyObject *self, PyObject *arg) { (void)self; return _PyObject_GetState(arg); }
static PyMethodDef methods[] = {{"state", state, METH_O, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "crafted", NULL, -1, methods, NULL, NULL, NULL, NULL};
PyMODINIT_FUNC PyInit_crafted(void) { return PyModule_Create(&def); }
"""


@pytest.fixture
def crafted_tree(tmp_path):
    """A package tree whose one extension module was linked by hand against a private symbol."""
    if shutil.which("gcc") is None:
        pytest.skip("no gcc")
    tree = tmp_path / "crafted_pkg"
    tree.mkdir()
    (tree / "__init__.py").write_text("")
    source = tmp_path / "crafted.c"
    source.write_text(BREAKING_MODULE_C)
    subprocess.run(["gcc", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], str(source), "-o",
                    str(tree / "crafted.abi3.so")], check=True)
    return tree


@pytest.mark.parametrize("file_name, fault", [
    ("crafted.abi3.so", "module crafted_pkg/crafted.abi3.so uses _PyObject_GetState, outside the stable ABI of 3.11"),
    ("crafted" + FULL_SUFFIX,
     f"module crafted_pkg/crafted{FULL_SUFFIX} is not a stable-ABI module (no .abi3.so suffix)"),
])
def test_packer_keeps_no_wheel_that_breaks_the_stable_abi(crafted_tree, tmp_path, file_name, fault):
    (crafted_tree / "crafted.abi3.so").rename(crafted_tree / file_name)
    with quiet_in(tmp_path / "cwd"), pytest.raises(RuntimeError) as raised:
        pkgforge.build_cython_wheel(str(crafted_tree), "crafted_pkg", target_path=str(tmp_path / "out"),
                                    version="1.0", abi3="3.11")
    assert str(raised.value) == (f"the wheel crafted_pkg-1.0-cp311-abi3-{PLATFORM_TAG}.whl breaks the stable ABI "
                                 f"(abi3 3.11) and is not kept: {fault}")
    assert not (tmp_path / "out" / "dist").exists()


# --- through the build server ---------------------------------------------------------------------

def test_build_server_builds_the_abi3_wheel(tmp_path, package_index, monkeypatch):
    """The switch rides in the configuration: the server's own interpreter (3.13) builds cp311-abi3."""
    server_cwd = tmp_path / "server"
    (server_cwd / "logs").mkdir(parents=True)
    sources = copy_project(tmp_path)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    for key, value in package_index.twine_env().items():
        monkeypatch.setenv(key, value)
    with PackageIndex(tmp_path / "server-index") as server_index, \
            ServerProcess(server_cwd, env=server_env(**server_index.twine_env())) as server:
        document = run_json("publish", sources, "--abi3", "3.11", "--version", "3.0.0", "--server", server.url,
                            "--target", tmp_path / "out", cwd=cwd)
        (outcome,) = document["servers"]
        assert (outcome["url"], outcome["ok"], outcome["error"]) == (server.url, True, None)
        (remote_wheel,) = server_index.served_files("cli_pkg")
    assert remote_wheel == f"cli_pkg-3.0.0-cp311-abi3-{PLATFORM_TAG}.whl"
    (local_wheel,) = document["wheels"]
    assert Path(local_wheel).name == remote_wheel
    assert [upload["ok"] for upload in document["uploads"]] == [True]
