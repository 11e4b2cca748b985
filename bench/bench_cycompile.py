"""Compiles a package of about 20 standard-library modules several ways, side by side:

1. a stock setup.py with cythonize and build_ext, default flags, one process, one module at a time;
2. the same with cythonize(nthreads=N) and build_ext -jN (N: the CPUs this process may use);
3. build_cython_extensions with TARNEL_BUILD_JOBS=1 and no module cache;
4. build_cython_extensions with the default jobs and an empty module cache (cold);
5. the same sources again into a new target with that cache (warm);
6. again with one module changed.

Prints the wall and CPU times, the ratios against the goals and the ratio of the total size
of the built modules.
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


def best(runs):
    """Best wall and CPU time of the rounds: the machine is shared, interference only adds."""
    return min(r[0] for r in runs), min(r[1] for r in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=1, help="alternating rounds of every build")
    parser.add_argument("--modules", type=int, default=len(STDLIB_MODULES),
                        help="how many of the standard-library modules to compile")
    args = parser.parse_args()
    del STDLIB_MODULES[args.modules:]

    with tempfile.TemporaryDirectory(prefix="bench_cycompile_") as tmp:
        tmp = Path(tmp)
        source = make_package(tmp / "src")
        runs = {key: [] for key in ("stock", "stock_parallel", "one_job", "cold", "warm", "changed")}
        for round_no in range(args.rounds):
            def measure(key, run):
                *times, modules = run(tmp / f"{key}{round_no}")
                assert len(modules) == len(STDLIB_MODULES), (key, modules)
                runs[key].append(times)
                return modules

            stock_modules = measure("stock", lambda w: run_stock(source, w, 1))
            measure("stock_parallel", lambda w: run_stock(source, w, CPUS))
            measure("one_job", lambda w: run_cycompile(source, w, jobs="1"))
            cache = tmp / f"cache{round_no}"
            ours_modules = measure("cold", lambda w: run_cycompile(source, w, cache=cache))
            measure("warm", lambda w: run_cycompile(source, w, cache=cache))
            changed = source / f"{STDLIB_MODULES[round_no % len(STDLIB_MODULES)]}.py"
            changed.write_text(changed.read_text() + f"\nBENCH_ROUND = {round_no}\n")
            measure("changed", lambda w: run_cycompile(source, w, cache=cache))

        figures = {key: best(value) for key, value in runs.items()}
        n = len(STDLIB_MODULES)
        source_kib = sum(p.stat().st_size for p in source.glob("*.py")) // 1024
        print(f"modules: {n} from the standard library ({source_kib} KiB of source), "
              f"CPUs: {CPUS}, rounds: {args.rounds}")
        print(f"{'':44} {'wall s':>8} {'cpu s':>8}")
        labels = {
            "stock": "stock setup.py + cythonize, sequential",
            "stock_parallel": f"stock, cythonize(nthreads={CPUS}) + build_ext -j{CPUS}",
            "one_job": "ours, TARNEL_BUILD_JOBS=1, no cache",
            "cold": "ours, default jobs, empty cache (cold)",
            "warm": "ours, same sources, new target (warm)",
            "changed": "ours, one module changed",
        }
        for key, label in labels.items():
            wall, cpu = figures[key]
            print(f"{label:44} {wall:8.2f} {cpu:8.2f}")
        wall = {key: value[0] for key, value in figures.items()}
        print(f"ours 1 job / stock sequential:  {wall['one_job'] / wall['stock']:.3f}")
        print(f"cold / stock parallel:          {wall['cold'] / wall['stock_parallel']:.3f}   (goal <= 0.75)")
        print(f"warm / cold:                    {wall['warm'] / wall['cold']:.3f}   (goal <= 0.10)")
        print(f"one changed / cold:             {wall['changed'] / wall['cold']:.3f}   "
              f"(goal <= {1 / n + 0.1:.3f})")
        print(f"size ratio (ours / stock): {total_size(ours_modules) / total_size(stock_modules):.3f}"
              f"   (goal <= 0.35)")


if __name__ == "__main__":
    main()
