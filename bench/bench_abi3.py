"""What a stable-ABI (abi3) build costs and saves, measured side by side:

1. run time: the compile benchmark's standard-library modules, compiled with the full API and
   with the Limited API of 3.11 (both by build_cython_extensions under this interpreter), each
   module's workload timed in a fresh interpreter, full and limited alternately (ABAB...);
2. build time: one abi3 wheel (the lowest of three interpreters builds it) against one wheel
   per interpreter for the same three interpreters, alternately, module cache off.

Prints the median and the spread (min-max) of each figure over the rounds and the ratios.
Run: PATH=$PWD/.venv/bin:$PATH .venv/bin/python bench/bench_abi3.py [--rounds 3] [--modules 8]
Needs .venv-second (3.12) and .venv-third (3.11) from `make second third` for the build-time figure (2).
"""
import argparse
import contextlib
import io
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_cycompile import PACKAGE, environment, make_package  # noqa: E402
from side_by_side import alternate, print_ratio, print_sides, ratios, spread  # noqa: E402

from tarnel_build import cycompile  # noqa: E402
from tarnel_build.conductor import TarnelConductor  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
ABI3 = "3.11"
# A workload per module: setup and statement for timeit, run with the module imported as `m`.
WORKLOADS = {
    "textwrap": ("text = 'lorem ipsum dolor sit amet ' * 200", "m.fill(text, 40); m.dedent('  a\\n  b\\n' * 50)"),
    "difflib": ("a = [str(i % 17) for i in range(300)]; b = [str(i % 13) for i in range(300)]",
                "m.SequenceMatcher(None, a, b).ratio()"),
    "statistics": ("data = [float(i % 97) / 7 for i in range(2000)]",
                   "m.mean(data); m.stdev(data); m.median(data)"),
    "fractions": ("F = m.Fraction", "s = F(0)\nfor i in range(1, 200): s += F(1, i)"),
    "heapq": ("data = [(i * 7919) % 1000 for i in range(2000)]",
              "h = []\nfor x in data: m.heappush(h, x)\nwhile h: m.heappop(h)"),
    "bisect": ("data = list(range(0, 20000, 2))", "for x in range(0, 20000, 7): m.bisect_left(data, x)"),
    "shlex": ("line = 'cmd --flag \"quoted arg\" plain \\'single q\\' x=1 ' * 20", "m.split(line)"),
    "pprint": ("obj = {str(i): [i, {'a': list(range(i % 10))}] for i in range(150)}", "m.pformat(obj)"),
    "colorsys": ("", "for i in range(2000): m.hls_to_rgb(*m.rgb_to_hls(i / 2000, 0.5, 0.25))"),
    "fnmatch": ("names = ['file%d.py' % i for i in range(500)]", "m.filter(names, '*[13579].py')"),
    "reprlib": ("obj = [list(range(50))] * 50", "for _ in range(50): m.repr(obj)"),
    "string": ("t = m.Template('$a and ${b} ' * 20)", "t.substitute(a=1, b=2); m.capwords('hello world ' * 50)"),
}
RUNNER = """
import importlib, json, sys, timeit
results = {}
for name, (setup, statement) in json.loads(sys.argv[1]).items():
    module = importlib.import_module(sys.argv[2] + "." + name)
    namespace = {"m": module}
    timer = timeit.Timer(statement, setup, globals=namespace)
    number, _ = timer.autorange()
    results[name] = min(timer.repeat(repeat=3, number=number)) / number
print(json.dumps(results))
"""


def compile_tree(source, work, abi3=None):
    work.mkdir(parents=True)
    (work / "logs").mkdir()
    with contextlib.chdir(work), environment(TARNEL_BUILD_CACHE="0"), \
            contextlib.redirect_stdout(io.StringIO()):
        return Path(cycompile.build_cython_extensions(str(source), PACKAGE, target_path=str(work / "target"),
                                                      abi3=abi3))


def time_workloads(tree, modules):
    workloads = {name: WORKLOADS[name] for name in modules}
    env = dict(os.environ, PYTHONPATH=str(tree.parent))
    out = subprocess.run([sys.executable, "-c", RUNNER, json.dumps(workloads), PACKAGE], env=env,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def run_time_part(tmp, rounds):
    modules = list(WORKLOADS)
    source = make_package(tmp / "src")
    for path in source.glob("*.py"):
        if path.stem not in modules and path.name != "__init__.py":
            path.unlink()
    full = compile_tree(source, tmp / "full")
    limited = compile_tree(source, tmp / "limited", abi3=ABI3)
    assert all(p.name.endswith(".abi3.so") for p in limited.glob("*.so")), list(limited.glob("*.so"))
    runs = alternate({"full": lambda: time_workloads(full, modules),
                      "limited": lambda: time_workloads(limited, modules)}, rounds)
    times = {kind: {name: [run[name] * 1e6 for run in kind_runs] for name in modules}
             for kind, kind_runs in runs.items()}
    print(f"== run time, full API vs Limited API {ABI3} (microseconds per workload, "
          f"{len(runs['full'])} rounds ABAB; ratios of each round)")
    medians = []
    for name in modules:
        round_ratios = ratios(times["limited"][name], times["full"][name])
        medians.append(statistics.median(round_ratios))
        print(f"{name:11} full {spread(times['full'][name], 2)} | limited {spread(times['limited'][name], 2)}"
              f" | limited/full {spread(round_ratios)}")
    print(f"geometric mean of the median ratios limited/full: {statistics.geometric_mean(medians):.3f} "
          f"(modules {min(medians):.3f}-{max(medians):.3f})")


def interpreters():
    found = [sys.executable]
    for venv in (".venv-second", ".venv-third"):
        python = ROOT / venv / "bin" / "python"
        if python.exists():
            found.append(str(python))
    return found


def build_wheels(source, work, pythons, abi3):
    work.mkdir(parents=True)
    (work / "logs").mkdir()
    config = {"name": PACKAGE, "sources": str(source), "target_path": str(work / "out"), "clear": True,
              "setup_config": {"version": "1.0"}, "python_config": pythons, "url_config": []}
    if abi3:
        config["abi3"] = abi3
    with contextlib.chdir(work), environment(TARNEL_BUILD_CACHE="0"), \
            contextlib.redirect_stdout(io.StringIO()):
        started = time.perf_counter()
        wheels, _ = TarnelConductor()._build_ext_wheel(config)
        return time.perf_counter() - started, wheels


def build_time_part(tmp, rounds, module_count):
    pythons = interpreters()
    if len(pythons) < 3:
        print("== build time: skipped, needs .venv-second and .venv-third (make second third)")
        return
    source = make_package(tmp / "src-build")
    keep = sorted(p.name for p in source.glob("*.py") if p.name != "__init__.py")[:module_count]
    for path in source.glob("*.py"):
        if path.name != "__init__.py" and path.name not in keep:
            path.unlink()
    runs = itertools.count()

    def per_interpreter():
        seconds, wheels = build_wheels(source, tmp / f"per{next(runs)}", pythons, None)
        assert len(wheels) == 3, wheels
        return seconds

    def abi3():
        seconds, wheels = build_wheels(source, tmp / f"abi3_{next(runs)}", pythons, ABI3)
        assert len(wheels) == 1 and "-cp311-abi3-" in wheels[0], wheels
        return seconds

    times = alternate({"per_interpreter": per_interpreter, "abi3": abi3}, rounds)
    print(f"== build time, {len(keep)} modules, cache off, {len(times['abi3'])} rounds ABAB (seconds)")
    print_sides(times, {"per_interpreter": "one wheel per interpreter (3 wheels)", "abi3": "one abi3 wheel"},
                digits=2)
    print_ratio("abi3 / per interpreter", times["abi3"], times["per_interpreter"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds (at least 3)")
    parser.add_argument("--modules", type=int, default=8, help="modules of the build-time package")
    parser.add_argument("--part", choices=("all", "run", "build"), default="all")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_abi3_") as tmp:
        tmp = Path(tmp)
        if args.part in ("all", "run"):
            run_time_part(tmp, args.rounds)
        if args.part in ("all", "build"):
            build_time_part(tmp, args.rounds, args.modules)


if __name__ == "__main__":
    main()
