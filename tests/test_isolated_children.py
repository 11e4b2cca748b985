"""Child interpreters run with -P: one that cannot (CPython before 3.11) stops the build with a
clear error before any child runs, in the compiler and in the packer alike."""
import pytest

from conftest import copy_fixture
from console_messages import NO_SAFE_PATH
from fake_interpreter import fake_python
from tarnel_build import cycompile, pkgforge

# An empty module cache per test: the build must stop before any child runs, which a reused module
# would hide.
pytestmark = pytest.mark.own_build_cache


@pytest.mark.parametrize("step", ["compile", "pack"])
def test_interpreter_without_safe_path_stops_before_any_child(work_dir, tmp_path, step):
    # An interpreter that answers as CPython 3.10 does; anything but its probe would be a child
    # (and would fail here, with its arguments in the calls log).
    calls = tmp_path / "calls"
    old_python = fake_python(tmp_path, "Python 3.10.14", calls_log=calls)
    sources = copy_fixture("forge_sample", tmp_path / "src")
    target = tmp_path / "target"
    with pytest.raises(RuntimeError) as raised:
        if step == "compile":
            cycompile.build_cython_extensions(str(sources), "forge_sample", old_python, str(target))
        else:
            pkgforge.build_cython_wheel(str(sources), "forge_sample", old_python, str(target))
    message = str(raised.value)
    assert NO_SAFE_PATH in message and repr(old_python) in message and "Unknown option: -P" in message
    # The interpreter was only asked, always with -P: no child ran.
    asked = calls.read_text().splitlines()
    assert asked and all(call.split()[0] == "-P" for call in asked), asked
    for log in (work_dir / "logs").iterdir():
        assert log.read_text() == ""
    assert not (target / "ext").exists() and not (target / "dist" / "forge_sample").exists()
    assert not (target / "tmp").exists()
