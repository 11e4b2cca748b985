"""Child interpreters run with -P: one that cannot (CPython before 3.11) stops the build with a
clear error before any child runs, in the compiler and in the packer alike."""
import os
import subprocess

import pytest

from conftest import ROOT, copy_fixture
from tarnel_build import cycompile, pkgforge

NO_SAFE_PATH = "does not support -P"


@pytest.fixture(scope="module")
def old_python():
    """A real CPython older than 3.11, found like `make` finds interpreters."""
    for version in ("3.10", "3.9", "3.8"):
        found = subprocess.run([str(ROOT / "scripts" / "find_python.sh"), version],
                               capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.strip()
    pytest.skip("no CPython 3.10, 3.9 or 3.8 on this machine")


@pytest.mark.parametrize("step", ["compile", "pack"])
def test_interpreter_without_safe_path_stops_before_any_child(work_dir, tmp_path, old_python, step):
    sources = copy_fixture("forge_sample", tmp_path / "src")
    target = tmp_path / "target"
    with pytest.raises(RuntimeError) as raised:
        if step == "compile":
            cycompile.build_cython_extensions(str(sources), "forge_sample", old_python, str(target))
        else:
            pkgforge.build_cython_wheel(str(sources), "forge_sample", old_python, str(target))
    message = str(raised.value)
    assert NO_SAFE_PATH in message and repr(old_python) in message and "Unknown option: -P" in message
    # The child never ran: its log holds nothing, and nothing was built.
    for log in (work_dir / "logs").iterdir():
        assert log.read_text() == ""
    assert not (target / "ext").exists() and not (target / "dist" / "forge_sample").exists()
    assert not (target / "tmp").exists()
