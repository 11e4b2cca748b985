"""Child interpreters run with -P: one that cannot (CPython before 3.11) stops the build with a
clear error before any child runs, in the compiler and in the packer alike."""
import subprocess

import pytest

from conftest import ROOT, copy_fixture
from console_messages import NO_SAFE_PATH
from fake_interpreter import fake_python
from tarnel_build import cycompile, pkgforge

# An empty module cache per test: the build must stop before any child runs, which a reused module
# would hide.
pytestmark = pytest.mark.own_build_cache


@pytest.fixture(params=["fake", "real"])
def old_python(request, tmp_path):
    """(interpreter, its calls log or None): a stand-in that answers as CPython 3.10 does and
    logs every call, always there; or a real CPython older than 3.11 where the machine has one."""
    if request.param == "fake":
        calls = tmp_path / "calls"
        return fake_python(tmp_path, "Python 3.10.14", calls_log=calls), calls
    for version in ("3.10", "3.9", "3.8"):
        found = subprocess.run([str(ROOT / "scripts" / "find_python.sh"), version], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.strip(), None
    pytest.skip("no real CPython 3.10, 3.9 or 3.8 on this machine (the stand-in case runs everywhere)")


@pytest.mark.parametrize("step", ["compile", "pack"])
def test_interpreter_without_safe_path_stops_before_any_child(work_dir, tmp_path, old_python, step):
    old_python, calls = old_python
    sources = copy_fixture("forge_sample", tmp_path / "src")
    target = tmp_path / "target"
    with pytest.raises(RuntimeError) as raised:
        if step == "compile":
            cycompile.build_cython_extensions(str(sources), "forge_sample", old_python, str(target))
        else:
            pkgforge.build_cython_wheel(str(sources), "forge_sample", old_python, str(target))
    message = str(raised.value)
    assert NO_SAFE_PATH in message and repr(old_python) in message and "Unknown option: -P" in message
    if calls is not None:
        # The stand-in was only asked, always with -P: anything else would have been a child.
        asked = calls.read_text().splitlines()
        assert asked and all(call.split()[0] == "-P" for call in asked), asked
    # The child never ran: its log holds nothing, and nothing was built.
    for log in (work_dir / "logs").iterdir():
        assert log.read_text() == ""
    assert not (target / "ext").exists() and not (target / "dist" / "forge_sample").exists()
    assert not (target / "tmp").exists()
