"""Time of pkgforge.build_cython_wheel on a plain tree against `python -m build --wheel` run by
hand on the same tree with a minimal setup.py. Rounds alternate so drift hits both alike.

    python bench/bench_wheel.py [rounds]      (goal: ratio of medians <= 1.1)
"""
import contextlib
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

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
    subprocess.run([sys.executable, "-m", "build", "--wheel"], cwd=project, check=True,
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
        # One untimed run of each warms pip's cache and the page cache.
        time_pkgforge(work)
        time_by_hand(project)
        forged, by_hand = [], []
        for _ in range(rounds):
            forged.append(time_pkgforge(work))
            by_hand.append(time_by_hand(project))
    forged_median, by_hand_median = statistics.median(forged), statistics.median(by_hand)
    print(f"tree: {TREE} ({rounds} rounds each, python {sys.version.split()[0]})")
    for label, median, runs in (("build_cython_wheel", forged_median, forged),
                                ("python -m build --wheel", by_hand_median, by_hand)):
        print(f"{label:<24} median {median:.3f} s   runs {' '.join(f'{t:.2f}' for t in runs)}")
    print(f"ratio {forged_median / by_hand_median:.3f} (goal <= 1.1)")


if __name__ == "__main__":
    main()
