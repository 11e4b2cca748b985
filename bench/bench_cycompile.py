"""Compiles a package of about 20 standard-library modules two ways, side by side:

1. build_cython_extensions: one setup script and child interpreter per module;
2. one stock setup.py with cythonize and build_ext, default flags, one process.

Prints both wall times, their ratio and the ratio of the total size of the built modules.
Run: PATH=$PWD/.venv/bin:$PATH .venv/bin/python bench/bench_cycompile.py [--rounds N]
"""
import argparse
import contextlib
import io
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tarnel_build import cycompile

PACKAGE = "benchpkg"
# Plain-Python modules of the standard library, small to large, that Cython 3 compiles.
STDLIB_MODULES = [
    "bisect", "colorsys", "keyword", "heapq", "fnmatch", "glob", "sched", "queue",
    "graphlib", "reprlib", "shlex", "textwrap", "copy", "pprint", "numbers", "fractions",
    "string", "tokenize", "difflib", "statistics",
]

STOCK_SETUP = """\
import glob
from setuptools import setup
from Cython.Build import cythonize

modules = [p for p in glob.glob("{package}/*.py") if not p.endswith("__init__.py")]
setup(ext_modules=cythonize(modules, compiler_directives={{"language_level": 3}}))
"""


def make_package(root):
    """Copies the standard-library modules into root/benchpkg as one package."""
    package = root / PACKAGE
    package.mkdir(parents=True)
    (package / "__init__.py").write_text('"""Benchmark package."""\n')
    stdlib = Path(os.__file__).parent
    for name in STDLIB_MODULES:
        shutil.copyfile(stdlib / f"{name}.py", package / f"{name}.py")
    return package


def built_modules(directory):
    return sorted(p for p in Path(directory).rglob("*.so")) + sorted(Path(directory).rglob("*.pyd"))


def children_cpu():
    """CPU seconds of all finished child processes (and theirs): interpreters and compilers."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_cycompile(source, work):
    """Times build_cython_extensions on the package; returns (wall s, cpu s, module paths)."""
    work.mkdir()
    (work / "logs").mkdir()
    previous = os.getcwd()
    os.chdir(work)
    try:
        started, cpu_started = time.perf_counter(), children_cpu()
        with contextlib.redirect_stdout(io.StringIO()):
            result = cycompile.build_cython_extensions(str(source), PACKAGE,
                                                       target_path=str(work / "target"))
        elapsed, cpu = time.perf_counter() - started, children_cpu() - cpu_started
    finally:
        os.chdir(previous)
    return elapsed, cpu, built_modules(result)


def run_stock(source, work):
    """Times one stock setup.py build_ext of the same modules; returns (wall s, cpu s, module paths)."""
    work.mkdir()
    shutil.copytree(source, work / PACKAGE)
    (work / "setup.py").write_text(STOCK_SETUP.format(package=PACKAGE))
    started, cpu_started = time.perf_counter(), children_cpu()
    with open(work / "build.log", "w") as log:
        proc = subprocess.run([sys.executable, "setup.py", "build_ext"], cwd=work, stdout=log,
                              stderr=subprocess.STDOUT)
    elapsed, cpu = time.perf_counter() - started, children_cpu() - cpu_started
    if proc.returncode != 0:
        sys.exit("stock build failed:\n" + (work / "build.log").read_text()[-3000:])
    return elapsed, cpu, built_modules(work / "build")


def total_size(paths):
    return sum(p.stat().st_size for p in paths)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=1, help="alternating rounds of both builds")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="bench_cycompile_") as tmp:
        tmp = Path(tmp)
        source = make_package(tmp / "src")
        stock_runs, ours_runs = [], []
        for round_no in range(args.rounds):
            *stock, stock_modules = run_stock(source, tmp / f"stock{round_no}")
            *ours, ours_modules = run_cycompile(source, tmp / f"ours{round_no}")
            stock_runs.append(stock)
            ours_runs.append(ours)
            assert len(stock_modules) == len(ours_modules) == len(STDLIB_MODULES)

        # Best of the rounds: the machine is shared, and interference only ever adds time.
        stock_wall, stock_cpu = min(r[0] for r in stock_runs), min(r[1] for r in stock_runs)
        ours_wall, ours_cpu = min(r[0] for r in ours_runs), min(r[1] for r in ours_runs)
        stock_size, ours_size = total_size(stock_modules), total_size(ours_modules)
        source_kib = sum(p.stat().st_size for p in source.glob("*.py")) // 1024
        print(f"modules: {len(STDLIB_MODULES)} from the standard library ({source_kib} KiB of source), "
              f"rounds: {args.rounds}")
        print(f"{'':30} {'wall s':>8} {'cpu s':>8} {'MiB':>8}")
        print(f"{'stock setup.py + cythonize':30} {stock_wall:8.2f} {stock_cpu:8.2f} "
              f"{stock_size / 2**20:8.2f}")
        print(f"{'build_cython_extensions':30} {ours_wall:8.2f} {ours_cpu:8.2f} "
              f"{ours_size / 2**20:8.2f}")
        print(f"time ratio (ours / stock): wall {ours_wall / stock_wall:.3f}, "
              f"cpu {ours_cpu / stock_cpu:.3f}   (goal <= 0.85)")
        print(f"size ratio (ours / stock): {ours_size / stock_size:.3f}   (goal <= 0.35)")


if __name__ == "__main__":
    main()
