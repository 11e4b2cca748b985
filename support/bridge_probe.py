"""The test-only module _bridge_probe, which exercises the asyncio bridge on its own.

It is not part of the package: it is built from the source tree into
build/bridge-probe-<python> (incrementally) unless TARNEL_BRIDGE_PROBE_DIR names a directory
that already holds it (`make asan` builds a sanitized one there).
"""
import fcntl
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


class MissingBuildTools(Exception):
    """cmake or ninja is not installed beside the running interpreter."""


def build_probe():
    """Builds the probe (several processes may do so at once) and returns its directory."""
    bin_dir = Path(sys.executable).parent
    cmake = bin_dir / "cmake"
    if not cmake.exists() or not (bin_dir / "ninja").exists():
        raise MissingBuildTools("cmake and ninja are not installed in the test interpreter's environment")
    import pybind11

    build = ROOT / "build" / f"bridge-probe-{sys.implementation.cache_tag}"
    build.mkdir(parents=True, exist_ok=True)
    commands = [
        [str(cmake), "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
         f"-DCMAKE_MAKE_PROGRAM={bin_dir / 'ninja'}", "-DTARNEL_BRIDGE_PROBE=ON"],
        [str(cmake), "--build", str(build), "--target", "_bridge_probe"],
    ]
    with open(build / ".probe.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for command in commands:
            proc = subprocess.run(command, capture_output=True, text=True)
            if proc.returncode != 0:
                raise AssertionError(f"{command} exited with {proc.returncode}\n{proc.stdout}\n{proc.stderr}")
    return build / "bridge_probe"


def load_probe():
    """The _bridge_probe module, from TARNEL_BRIDGE_PROBE_DIR or built now."""
    directory = os.environ.get("TARNEL_BRIDGE_PROBE_DIR") or str(build_probe())
    sys.path.insert(0, directory)
    try:
        import _bridge_probe
    finally:
        sys.path.remove(directory)
    return _bridge_probe
