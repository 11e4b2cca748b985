"""Fixtures shared by the whole suite: a working directory with logs, interpreters, module caches,
the package index and the build servers."""
import os
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

from farmserver_process import ServerProcess, server_env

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


OWN_BUILD_CACHE = "own_build_cache"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", f"{OWN_BUILD_CACHE}: the test (or every test of the module) gets an empty module cache of "
        "its own, as tests of compiling, logs and the cache itself need")


def wants_own_build_cache(request):
    return request.node.get_closest_marker(OWN_BUILD_CACHE) is not None or "build_cache" in request.fixturenames


@pytest.fixture(scope="session")
def shared_build_cache(tmp_path_factory):
    """The one module cache of every test that needs compiled packages but not how they were
    compiled: the sample packages are compiled once per session instead of once per test."""
    return tmp_path_factory.mktemp("shared_build_cache")


@pytest.fixture(scope="session", autouse=True)
def _session_build_cache(shared_build_cache):
    # Module builds reuse compiled modules from a cache that defaults to the user's; the suite
    # never touches that one. Set in the environment, so processes that fixtures start see it too.
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TARNEL_BUILD_CACHE", str(shared_build_cache))
        yield


@pytest.fixture(scope="module", autouse=True)
def _module_build_cache(request, tmp_path_factory):
    # A module marked own_build_cache gets a cache of its own for its wider fixtures (servers it
    # starts once) as well, so none of its builds takes or leaves a module in the shared one.
    if request.node.get_closest_marker(OWN_BUILD_CACHE) is None:
        yield
        return
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TARNEL_BUILD_CACHE", str(tmp_path_factory.mktemp("module_build_cache")))
        yield


@pytest.fixture(autouse=True)
def _test_build_cache(request, monkeypatch, shared_build_cache):
    if wants_own_build_cache(request):
        request.getfixturevalue("build_cache")
    else:
        monkeypatch.setenv("TARNEL_BUILD_CACHE", str(shared_build_cache))


@pytest.fixture
def build_cache(tmp_path_factory, monkeypatch):
    """An empty module cache of this test's own, so the test sees no other test's compiled modules."""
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


# --- build servers -------------------------------------------------------------------------

def server_dir(site, name):
    """site/name holding the `logs` directory that the server's builds append to."""
    cwd = Path(site) / name
    (cwd / "logs").mkdir(parents=True, exist_ok=True)
    return cwd


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A directory of the module's own: its build servers run in directories below it, and its
    tests put beside them what a server must never reach. A module adds to it by overriding
    `site` with a fixture that takes this one."""
    return tmp_path_factory.mktemp("site")


@pytest.fixture(scope="module")
def server(site):
    """The build server (real process, 127.0.0.1) that a module's tests share, run in site/cwd;
    it publishes to a closed port, so nothing it builds leaves the machine."""
    with ServerProcess(server_dir(site, "cwd")) as process:
        yield process


@pytest.fixture(scope="module")
def publishing_server(site, package_index):
    """A build server that a module's tests share, run in site/server, publishing what it builds
    to the session's package index."""
    with ServerProcess(server_dir(site, "server"), env=server_env(**package_index.twine_env())) as process:
        yield process


@pytest.fixture
def pack():
    """An upload name of the test's own: tests share their module's server."""
    return "pkg" + uuid.uuid4().hex[:12]
