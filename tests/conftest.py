"""Fixtures shared by the whole suite: a working directory with logs, interpreters."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FIXTURES = Path(__file__).resolve().parent / "fixtures"
SECOND_PYTHON = ROOT / ".venv-second" / "bin" / "python"


def pytest_report_header(config):
    lines = [f"python: {sys.executable} {sys.version.split()[0]}"]
    for module in ("Cython", "setuptools", "build", "pybind11", "aiohttp", "fastapi", "uvicorn"):
        try:
            lines.append(f"{module}: {__import__(module).__version__}")
        except Exception as exc:  # a missing tool is reported, the tests that need it skip
            lines.append(f"{module}: not available ({exc.__class__.__name__})")
    lines.append(f"second interpreter: {SECOND_PYTHON if SECOND_PYTHON.exists() else 'none'}")
    return lines


@pytest.fixture(autouse=True)
def _venv_tools_on_path(monkeypatch):
    # Child processes (twine, cythonize, build) come from the interpreter running the tests.
    bin_dir = os.path.dirname(sys.executable)
    monkeypatch.setenv("PATH", bin_dir + os.pathsep + os.environ.get("PATH", ""))


@pytest.fixture(scope="session", autouse=True)
def _session_build_cache(tmp_path_factory):
    # Module builds reuse compiled modules from a cache that defaults to the user's; the
    # suite keeps its own, here for fixtures wider than one test and the processes they start.
    previous = os.environ.get("TARNEL_BUILD_CACHE")
    os.environ["TARNEL_BUILD_CACHE"] = str(tmp_path_factory.mktemp("build_cache"))
    yield
    if previous is None:
        del os.environ["TARNEL_BUILD_CACHE"]
    else:
        os.environ["TARNEL_BUILD_CACHE"] = previous


@pytest.fixture(autouse=True)
def build_cache(tmp_path_factory, monkeypatch):
    """An empty module cache of this test's own, so no test sees another's compiled modules."""
    cache = tmp_path_factory.mktemp("build_cache")
    monkeypatch.setenv("TARNEL_BUILD_CACHE", str(cache))
    return cache


@pytest.fixture
def work_dir(tmp_path, monkeypatch):
    """A current directory holding the `logs` directory that builds append to."""
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    monkeypatch.chdir(cwd)
    return cwd


@pytest.fixture
def second_python():
    """Another CPython (3.12 or 3.11) prepared by `make` with what child builds need."""
    if not SECOND_PYTHON.exists():
        pytest.skip("no second interpreter: `make second` found no CPython 3.12 or 3.11")
    return str(SECOND_PYTHON)


def copy_fixture(name, destination):
    """Copies the sample package tests/fixtures/<name> to destination/<name>."""
    target = Path(destination) / name
    shutil.copytree(FIXTURES / name, target)
    return target


def run_python(python, *args, cwd=None, env=None):
    """Runs an interpreter; a failure reports the command, exit code and output."""
    proc = subprocess.run([str(python), *args], cwd=cwd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError(
            f"{[str(python), *args]} exited with {proc.returncode}\n"
            f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        )
    return proc.stdout


@pytest.fixture(scope="session")
def package_index(tmp_path_factory):
    """A real package index (pypiserver, support/package_index.py) on 127.0.0.1 for the session."""
    from package_index import PackageIndex

    with PackageIndex(tmp_path_factory.mktemp("index") / "packages") as index:
        yield index


@pytest.fixture
def twine_to_index(package_index, monkeypatch):
    """Points `twine upload` (which names no repository) at `package_index` through its environment."""
    for key, value in package_index.twine_env().items():
        monkeypatch.setenv(key, value)
    return package_index
