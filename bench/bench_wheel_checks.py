"""What the checks of a wheel cost next to building it: a compiled wheel of the command line's
sample project built with the auditwheel check off (baseline) and on (ours), alternately, and on
their own the two checks that run per wheel: `auditwheel show --json` and one interpreter probe
(`python -P -I -m sysconfig`, what the isolation check and the module cache key read).

    python bench/bench_wheel_checks.py [rounds]      (rounds >= 3; goal: checks < 10% of a build)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "cli_project"
CLI = Path(sys.executable).with_name("tarnel-build")


def timed(command, env=None, cwd=None):
    start = time.perf_counter()
    proc = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{command} failed:\n{proc.stdout}\n{proc.stderr}")
    return elapsed, proc.stdout


def build(work, index, audit):
    env = dict(os.environ, TARNEL_BUILD_CACHE="0", TARNEL_BUILD_AUDIT="1" if audit else "0")
    target = work / f"target{index}"
    elapsed, out = timed([str(CLI), "wheel", str(work / "cli_project" / "cli_pkg"), "--target", str(target),
                          "--json"], env=env, cwd=work)
    return elapsed, json.loads(out)["wheels"][0]


def spread(values):
    return f"median {statistics.median(values):.3f} s (min {min(values):.3f}, max {max(values):.3f})"


def main():
    rounds = max(3, int(sys.argv[1]) if len(sys.argv) > 1 else 3)
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        shutil.copytree(PROJECT, work / "cli_project")
        build(work, "warm", True)
        without, with_audit, show, probe = [], [], [], []
        wheel = None
        for index in range(rounds):
            elapsed, _ = build(work, f"a{index}", False)
            without.append(elapsed)
            elapsed, wheel = build(work, f"b{index}", True)
            with_audit.append(elapsed)
            show.append(timed([sys.executable, "-m", "auditwheel", "show", "--json", wheel])[0])
            probe.append(timed([sys.executable, "-P", "-I", "-m", "sysconfig"])[0])
    print(f"compiled wheel, check off (baseline): {spread(without)}")
    print(f"compiled wheel, check on  (ours):     {spread(with_audit)}")
    print(f"auditwheel show --json alone:         {spread(show)}")
    print(f"interpreter probe alone:              {spread(probe)}")
    base = statistics.median(without)
    print(f"ratio of medians on/off: {statistics.median(with_audit) / base:.2f}x; "
          f"checks per wheel: {(statistics.median(show) + statistics.median(probe)) / base:.1%} of a build")


if __name__ == "__main__":
    main()
