"""Time of pkgforge.build_cython_wheel on a plain tree against `python -P -m build --wheel
--no-isolation` run by hand on the same tree with a minimal setup.py: the same frontend in the same
mode as the packer runs it (an isolated build would install setuptools into a fresh environment
each time, which the packer never pays). Rounds alternate (ABAB...), at least three.

    python bench/bench_wheel.py [rounds]      (goal: median of the per-round ratios <= 1.1)
"""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from side_by_side import MIN_ROUNDS, alternate, print_ratio, print_sides
from tarnel_build import pkgforge

TREE = Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "forge_sample"
MINIMAL_SETUP = """\
from setuptools import find_namespace_packages, setup
setup(name="forge_sample", version="0.0.1",
      packages=find_namespace_packages(include=["forge_sample", "forge_sample.*"]),
      package_data={"": ["*"]})
"""


def time_pkgforge(work):
    printed = io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(printed):
        pkgforge.build_cython_wheel(str(TREE), "forge_sample", target_path=str(work / "target"))
    return time.perf_counter() - start


def time_by_hand(project):
    for leftover in ("dist", "build", "forge_sample.egg-info"):
        shutil.rmtree(project / leftover, ignore_errors=True)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-P", "-m", "build", "--wheel", "--no-isolation"], cwd=project, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    elapsed = time.perf_counter() - start
    assert any(name.endswith(".whl") for name in os.listdir(project / "dist"))
    return elapsed


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        (work / "logs").mkdir()
        project = work / "by_hand"
        shutil.copytree(TREE, project / "forge_sample")
        (project / "setup.py").write_text(MINIMAL_SETUP)
        os.chdir(work)
        # One untimed run of each warms the page cache and the imports' byte code.
        time_pkgforge(work)
        time_by_hand(project)
        times = alternate({"by_hand": lambda: time_by_hand(project), "forged": lambda: time_pkgforge(work)},
                          max(rounds, MIN_ROUNDS))
    print(f"tree: {TREE} ({len(times['forged'])} rounds ABAB, python {sys.version.split()[0]})")
    labels = {"by_hand": "python -P -m build --wheel --no-isolation", "forged": "build_cython_wheel"}
    print_sides(times, labels, digits=2)
    print_ratio("ratio build_cython_wheel / by hand", times["forged"], times["by_hand"], "<= 1.1")


if __name__ == "__main__":
    main()
