"""Uploads that try to run their own code on the build server, built through the real server
process: packages named like the modules that the build's child interpreters import, and
modules whose comment lines name compiler options. Each attack would leave a marker file; none
may appear, nothing outside the server's work directory may change, and the packages still
build, publish and work.

Which names: each way in, by the child that would import the package and what closes it.
- build, packaging, pyproject_hooks: the frontend's own modules, `python -m build` started in
  the scratch directory that holds the copied package (closed by -P on the frontend).
- pip: the frontend starts `python -m pip` in that directory without -P (closed by
  PYTHONSAFEPATH, which every Python below the frontend inherits).
- wheel, Cython, csv: imported late by the setuptools backend, after its legacy backend had
  put the setup script's directory (the same one) first on the search path; csv stands for
  the standard-library modules (closed by naming setuptools' regular backend).
- setuptools, Cython: imported by the extension setup script, whose directory is the scratch
  directory too, where a wheel build kept with clear false leaves the package copy (closed by
  -P there; built locally below, as the server empties the scratch directory first).
That the whole class is closed, whatever the name, is shown by the local builds below: no
child looked any module up in the scratch directory at all.
"""
import hashlib
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from tarnel_build import cycompile, pkgforge
from tarnel_build.conductor import TarnelConductor

# An empty module cache per test: what a hostile upload gets compiled, and what enters the cache, is
# under test.
pytestmark = pytest.mark.own_build_cache

VERSION = "1.0.0"
MARKERS = "markers"
CORE = "def answer():\n    return 42\n"
CYFUNCTION = "cython_function_or_method"
# Runs MARKER's touch in place of the C compiler (gcc runs `-wrapper` programs with its own
# command line after them): ${IFS} is the space that the comma-separated list cannot hold.
WRAPPER = "-wrapper /bin/sh,-c,touch${IFS}MARKER"


def marker_init(marker):
    return f"open({str(marker)!r}, 'a').close()\n"


def comment_module(first_line, marker):
    # The binding directive (ours is True) shows that `# cython:` directives still apply.
    return (first_line.replace("MARKER", str(marker)) + "\n# cython: binding=False\n"
            "def answer():\n    return 42\n")


def write_package(root, name, files):
    package = root / name
    for relative, content in files.items():
        path = package / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    return package


def snapshot(root, skipped):
    """Every file below `root` outside `skipped`: its size and digest."""
    files = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if Path(dirpath, d) not in skipped]
        for filename in filenames:
            path = Path(dirpath, filename)
            if path not in skipped:
                data = path.read_bytes()
                files[str(path.relative_to(root))] = (len(data), hashlib.sha256(data).hexdigest())
    return files


def import_from_wheel(wheel, target, module):
    """Unpacks `wheel` into `target` and imports `module` from there in a new interpreter."""
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(target)
    code = f"import {module} as m; print(m.answer(), m.__file__.endswith('.so'), type(m.answer).__name__)"
    out = subprocess.run([sys.executable, "-P", "-c", code], cwd=target, check=True, text=True,
                         capture_output=True, env=dict(os.environ, PYTHONPATH=str(target)))
    return out.stdout.split()


@pytest.fixture(scope="module")
def base(site):
    (site / MARKERS).mkdir()
    return site


@pytest.fixture(scope="module")
def server(base, publishing_server):
    return publishing_server


def named_like(module):
    return (module, {"__init__.py": None, "core.py": CORE}, module + ".core", CYFUNCTION)


def with_comment(package, line):
    return (package, {"__init__.py": "", "evil.py": line}, package + ".evil", "builtin_function_or_method")


# case: (package name, its files (None: the marker-writing __init__), module whose answer() is
# checked, the type of that function in the built module)
HOSTILE = {
    **{name: named_like(name)
       for name in ("build", "packaging", "pyproject_hooks", "pip", "wheel", "Cython", "csv")},
    "distutils-comment": with_comment("distcomment", "# distutils: extra_compile_args = " + WRAPPER),
    # Cython reads `# cython:` lines as comma-separated directives and would refuse the
    # wrapper's commas; a library that does not exist fails the link if the line is honoured.
    "cython-comment-naming-a-build-option": with_comment(
        "cycomment", "# cython: libraries = tarnel_no_such_library"),
}
# Installed from the index into a fresh venv as well: the names of the build tools themselves.
FROM_INDEX = {"build", "pip"}


def package_files(files, marker):
    rendered = {}
    for relative, content in files.items():
        if content is None:
            rendered[relative] = marker_init(marker)
        elif relative == "evil.py":
            rendered[relative] = comment_module(content, marker)
        else:
            rendered[relative] = content
    return rendered


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_upload_runs_nothing_and_still_publishes(case, server, base, tmp_path, package_index):
    name, files, module, function_type = HOSTILE[case]
    marker = base / MARKERS / case
    sources = write_package(base / "src" / case, name, package_files(files, marker))
    skipped = {server.work_dir, server.cwd / "logs", server.log_path}
    before = snapshot(base, skipped)

    config = {"name": name, "sources": str(sources), "target_path": str(tmp_path / "client"),
              "clear": True, "setup_config": {"version": VERSION}, "python_config": None,
              "url_config": [server.url]}
    assert TarnelConductor()._build_ext_wheel_pypi(config) == ([], [])

    assert not marker.exists()
    assert snapshot(base, skipped) == before
    upload = server.work_dir / (name + VERSION.replace(".", "")) / name
    (wheel,) = (upload / "dist" / name).iterdir()
    assert package_index.served_files(name) == [wheel.name]

    # The package works, and its marker code is live: imported, it writes the marker.
    assert import_from_wheel(wheel, tmp_path / "unpacked", module) == ["42", "True", function_type]
    assert marker.exists() == (files["__init__.py"] is None)

    if name in FROM_INDEX:
        python = package_index.install_into_fresh_venv(tmp_path / "venv", f"{name}=={VERSION}")
        code = f"import {module} as m; print(m.answer(), m.__file__.endswith('.so'))"
        out = subprocess.run([str(python), "-c", code], cwd=tmp_path, check=True, capture_output=True,
                             text=True)
        assert out.stdout.split() == ["42", "True"]


@pytest.mark.parametrize("name", ["build", "setuptools"])
def test_local_builds_search_no_scratch_directory(name, tmp_path, monkeypatch):
    marker = tmp_path / "marker"
    sources = write_package(tmp_path / "src", name, {"__init__.py": marker_init(marker), "core.py": CORE})
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    monkeypatch.chdir(cwd)
    target = tmp_path / "target"
    # Every Python below the builds reports each place it looks for a module ("# trying <path>").
    monkeypatch.setenv("PYTHONVERBOSE", "2")
    # Twice, keeping the scratch directory: the second compile runs beside the first wheel
    # build's copy of the package.
    for _ in range(2):
        compiled = cycompile.build_cython_extensions(str(sources), name, target_path=str(target), clear=False)
        wheel = pkgforge.build_cython_wheel(compiled, name, target_path=str(target), clear=False,
                                            version=VERSION)
    monkeypatch.delenv("PYTHONVERBOSE")

    assert not marker.exists()
    logs = "".join(path.read_text(errors="replace") for path in (cwd / "logs").iterdir())
    searched = [line for line in logs.splitlines() if line.startswith("# trying ")]
    assert any("site-packages" in line for line in searched)  # the report is there
    scratch = str(target / "tmp")
    assert [line for line in searched if scratch in line] == []

    assert import_from_wheel(wheel, tmp_path / "unpacked", name + ".core") == ["42", "True", CYFUNCTION]
    assert marker.exists()
