"""Stub generation time per package, next to its compile time.

For each package, in rounds (ABAB...):
  compile: build_cython_extensions with no module cache and no stubs (TARNEL_BUILD_CACHE=0,
           TARNEL_BUILD_STUBS=0): what compiling the package costs;
  A:       with a warm module cache and no stubs: the tree build without compiling;
  B:       the same with stubs: B - A of the same round is the stub generation.
Prints per package the median and spread (min-max) of the compile time and of the stub time,
and the stubs' share of a compiled build.

Packages: the typed test fixture, the example package, and tomli 2.2.1 from its sdist when
pip can download it.
Run: PATH=$PWD/.venv/bin:$PATH .venv/bin/python bench/bench_stubs.py [--rounds N]
"""
import argparse
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

from side_by_side import MIN_ROUNDS, ratios, rounds_at_least, spread
from tarnel_build import cycompile

ROOT = Path(__file__).resolve().parent.parent


def packages(work):
    found = [ROOT / "tests" / "fixtures" / "typedpkg", ROOT / "examples" / "demopkg"]
    downloads = work / "downloads"
    proc = subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary",
                           ":all:", "-d", str(downloads), "tomli==2.2.1"], capture_output=True, text=True)
    if proc.returncode == 0:
        with tarfile.open(next(downloads.glob("tomli-2.2.1.tar.gz"))) as archive:
            archive.extractall(downloads, filter="data")
        found.append(downloads / "tomli-2.2.1" / "src" / "tomli")
    else:
        print("tomli left out: its sdist cannot be downloaded here")
    return found


def timed_build(sources, target, cache, stubs):
    env = {"TARNEL_BUILD_CACHE": str(cache) if cache else "0", "TARNEL_BUILD_STUBS": "1" if stubs else "0"}
    saved = {key: os.environ.get(key) for key in env}
    os.environ.update(env)
    try:
        if target.exists():
            shutil.rmtree(target)
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            tree = cycompile.build_cython_extensions(str(sources), sources.name, target_path=str(target))
        elapsed = time.perf_counter() - start
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
    stubs_made = sum(1 for _ in Path(tree).rglob("*.pyi"))
    modules = sum(1 for _ in Path(tree).rglob("*.so"))
    return elapsed, modules, stubs_made


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=MIN_ROUNDS, help=f"alternating rounds (at least {MIN_ROUNDS})")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-stubs-") as scratch:
        work = Path(scratch)
        (work / "logs").mkdir()
        os.chdir(work)
        rows = []
        for sources in packages(work):
            cache = work / "cache" / sources.name
            # Fills the cache, so A and B compile nothing.
            timed_build(sources, work / "out", cache, stubs=False)
            compile_times, stub_times = [], []
            for _ in range(rounds_at_least(args.rounds)):
                compile_times.append(timed_build(sources, work / "out", None, stubs=False)[0])
                without, modules, _ = timed_build(sources, work / "out", cache, stubs=False)
                with_stubs, _, stubs_made = timed_build(sources, work / "out", cache, stubs=True)
                stub_times.append(with_stubs - without)
            rows.append((sources.name, modules, stubs_made, compile_times, stub_times))
            print(f"measured {sources.name}", flush=True)

    print(f"\n{rounds_at_least(args.rounds)} rounds, median (min-max), the share that of each round's; "
          f"TARNEL_BUILD_JOBS={os.environ.get('TARNEL_BUILD_JOBS', 'default')}")
    print(f"{'package':<10} {'modules':>7} {'stubs':>5}  {'compile (no cache) s':<26} {'stub generation s':<26} share")
    for name, modules, stubs_made, compile_times, stub_times in rows:
        shares = ratios(stub_times, [c + s for c, s in zip(compile_times, stub_times)])
        print(f"{name:<10} {modules:>7} {stubs_made:>5}  {spread(compile_times, 2):<26} {spread(stub_times, 2):<26} "
              f"{spread(shares, 2)}")


if __name__ == "__main__":
    main()
