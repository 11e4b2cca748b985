"""What the checks of a wheel cost next to building it: a compiled wheel of the command line's
sample project built with the auditwheel check off (baseline) and on (ours), alternately, and on
their own the two checks that run per wheel: `auditwheel show --json` and one interpreter probe
(`python -P -I -m sysconfig`, what the isolation check and the module cache key read).

    python bench/bench_wheel_checks.py [rounds]      (rounds >= 3, ABAB; goal: checks < 10% of a build)
"""
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from side_by_side import MIN_ROUNDS, alternate, print_ratio, print_sides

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


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else MIN_ROUNDS
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        shutil.copytree(PROJECT, work / "cli_project")
        build(work, "warm", True)
        runs = itertools.count()
        wheel = {}

        def with_audit():
            elapsed, wheel["path"] = build(work, f"b{next(runs)}", True)
            return elapsed

        times = alternate({
            "without": lambda: build(work, f"a{next(runs)}", False)[0],
            "with_audit": with_audit,
            "show": lambda: timed([sys.executable, "-m", "auditwheel", "show", "--json", wheel["path"]])[0],
            "probe": lambda: timed([sys.executable, "-P", "-I", "-m", "sysconfig"])[0],
        }, rounds)
    print(f"{len(times['without'])} rounds ABAB")
    print_sides(times, {"without": "compiled wheel, check off (baseline)", "with_audit": "compiled wheel, check on (ours)",
                        "show": "auditwheel show --json alone", "probe": "interpreter probe alone"})
    print_ratio("ratio on/off", times["with_audit"], times["without"], width=28)
    checks = [show + probe for show, probe in zip(times["show"], times["probe"])]
    print_ratio("checks per wheel / a build", checks, times["without"], "< 0.10", width=28)


if __name__ == "__main__":
    main()
