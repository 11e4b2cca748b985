"""Compiles a package of about 20 standard-library modules several ways, side by side:

1. a stock setup.py with cythonize and build_ext, default flags, one process, one module at a time;
2. the same with cythonize(nthreads=N) and build_ext -jN (N: the CPUs this process may use);
3. build_cython_extensions with TARNEL_BUILD_JOBS=1 and no module cache;
4. build_cython_extensions with the default jobs and an empty module cache (cold);
5. the same sources again into a new target with that cache (warm);
6. again with one module changed.

Every round runs all six in this order (ABAB...), at least three rounds. Prints the median and
the spread (min-max) of each one's wall and CPU time, the ratios of each round against the goals
as their median and spread, and the ratio of the total size of the built modules.
Run: PATH=$PWD/.venv/bin:$PATH .venv/bin/python bench/bench_cycompile.py [--rounds N] [--modules N]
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

from side_by_side import MIN_ROUNDS, alternate, print_ratio, spread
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
setup(ext_modules=cythonize(modules, compiler_directives={{"language_level": 3}}, nthreads={threads}))
"""
CPUS = os.process_cpu_count() if hasattr(os, "process_cpu_count") else os.cpu_count()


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


@contextlib.contextmanager
def environment(**values):
    """Sets (or with None removes) environment variables for the block."""
    previous = {name: os.environ.get(name) for name in values}
    for name, value in values.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    try:
        yield
    finally:
        for name, value in previous.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def run_cycompile(source, work, jobs=None, cache="0"):
    """Times build_cython_extensions on the package with TARNEL_BUILD_JOBS=jobs (None: the
    default) and TARNEL_BUILD_CACHE=cache; returns (wall s, cpu s, module paths)."""
    work.mkdir()
    (work / "logs").mkdir()
    previous = os.getcwd()
    os.chdir(work)
    try:
        with environment(TARNEL_BUILD_JOBS=jobs, TARNEL_BUILD_CACHE=str(cache)), \
                contextlib.redirect_stdout(io.StringIO()):
            started, cpu_started = time.perf_counter(), children_cpu()
            result = cycompile.build_cython_extensions(str(source), PACKAGE,
                                                       target_path=str(work / "target"))
            elapsed, cpu = time.perf_counter() - started, children_cpu() - cpu_started
    finally:
        os.chdir(previous)
    return elapsed, cpu, built_modules(result)


def run_stock(source, work, threads):
    """Times one stock setup.py build_ext of the same modules, cythonize(nthreads=threads) and
    build_ext -j threads when threads > 1; returns (wall s, cpu s, module paths)."""
    work.mkdir()
    shutil.copytree(source, work / PACKAGE)
    (work / "setup.py").write_text(STOCK_SETUP.format(package=PACKAGE, threads=threads if threads > 1 else 0))
    command = [sys.executable, "setup.py", "build_ext"] + ([f"-j{threads}"] if threads > 1 else [])
    started, cpu_started = time.perf_counter(), children_cpu()
    with open(work / "build.log", "w") as log:
        proc = subprocess.run(command, cwd=work, stdout=log, stderr=subprocess.STDOUT)
    elapsed, cpu = time.perf_counter() - started, children_cpu() - cpu_started
    if proc.returncode != 0:
        sys.exit("stock build failed:\n" + (work / "build.log").read_text()[-3000:])
    return elapsed, cpu, built_modules(work / "build")


def total_size(paths):
    return sum(p.stat().st_size for p in paths)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=MIN_ROUNDS,
                        help=f"alternating rounds of every build (at least {MIN_ROUNDS})")
    parser.add_argument("--modules", type=int, default=len(STDLIB_MODULES),
                        help="how many of the standard-library modules to compile")
    args = parser.parse_args()
    del STDLIB_MODULES[args.modules:]

    with tempfile.TemporaryDirectory(prefix="bench_cycompile_") as tmp:
        tmp = Path(tmp)
        source = make_package(tmp / "src")
        cpu = {}
        modules = {}
        state = {"round": -1}

        def measured(key, run):
            def side():
                work = tmp / f"{key}{state['round']}"
                wall, cpu_seconds, built = run(work)
                assert len(built) == len(STDLIB_MODULES), (key, built)
                cpu.setdefault(key, []).append(cpu_seconds)
                modules[key] = built
                return wall
            return side

        def cache():
            return tmp / f"cache{state['round']}"

        def change_one_module():
            changed = source / f"{STDLIB_MODULES[state['round'] % len(STDLIB_MODULES)]}.py"
            changed.write_text(changed.read_text() + f"\nBENCH_ROUND = {state['round']}\n")
            return run_cycompile(source, tmp / f"changed{state['round']}", cache=cache())

        def next_round(round_no):
            state["round"] = round_no

        wall = alternate({
            "stock": measured("stock", lambda w: run_stock(source, w, 1)),
            "stock_parallel": measured("stock_parallel", lambda w: run_stock(source, w, CPUS)),
            "one_job": measured("one_job", lambda w: run_cycompile(source, w, jobs="1")),
            "cold": measured("cold", lambda w: run_cycompile(source, w, cache=cache())),
            "warm": measured("warm", lambda w: run_cycompile(source, w, cache=cache())),
            "changed": measured("changed", lambda w: change_one_module()),
        }, args.rounds, before_round=next_round)

        n = len(STDLIB_MODULES)
        rounds = len(wall["stock"])
        source_kib = sum(p.stat().st_size for p in source.glob("*.py")) // 1024
        print(f"modules: {n} from the standard library ({source_kib} KiB of source), "
              f"CPUs: {CPUS}, rounds: {rounds} (ABAB...)")
        labels = {
            "stock": "stock setup.py + cythonize, sequential",
            "stock_parallel": f"stock, cythonize(nthreads={CPUS}) + build_ext -j{CPUS}",
            "one_job": "ours, TARNEL_BUILD_JOBS=1, no cache",
            "cold": "ours, default jobs, empty cache (cold)",
            "warm": "ours, same sources, new target (warm)",
            "changed": "ours, one module changed",
        }
        print(f"{'':44}  {'wall s: median (min-max)':28}  cpu s: median (min-max)")
        for key, label in labels.items():
            print(f"{label:44}  {spread(wall[key], 2):28}  {spread(cpu[key], 2)}")
        print("ratios of each round, median (min-max):")
        print_ratio("stock parallel / stock sequential", wall["stock_parallel"], wall["stock"], width=34)
        print_ratio("ours 1 job / stock sequential", wall["one_job"], wall["stock"], width=34)
        print_ratio("cold / stock parallel", wall["cold"], wall["stock_parallel"], "<= 0.75", width=34)
        print_ratio("warm / cold", wall["warm"], wall["cold"], "<= 0.10", width=34)
        print_ratio("one changed / cold", wall["changed"], wall["cold"], f"<= {1 / n + 0.1:.3f}", width=34)
        print(f"size ratio (ours / stock): {total_size(modules['cold']) / total_size(modules['stock']):.3f}"
              f"   (goal <= 0.35)")


if __name__ == "__main__":
    main()
