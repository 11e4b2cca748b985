"""Run-time cost of compiling with annotations as documentation (annotation_typing off, the
default of build_cython_extensions) against annotations typed by Cython, side by side.

Builds the compile benchmark's package of standard-library modules twice with
build_cython_extensions: once as it is, once with `# cython: annotation_typing=True` at the top of
every module (a module's own header wins over the build's default). Then runs one workload per
module in fresh interpreters, alternating the two builds round by round (ABAB..., at least three
rounds), and prints the median and spread of each module's time for both and of their ratio in
each round (documentation / typed; above 1 means the default is slower). Only statistics carries
annotations among these modules (`_sqrtprod(x: float, y: float)`, `_float_sqrt_of_frac(n: int,
m: int)`), so it is the one where the two builds can differ.
Run: PATH=$PWD/.venv/bin:$PATH .venv/bin/python bench/bench_annotations.py [--rounds N]
"""
import argparse
import contextlib
import importlib
import io
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_cycompile import PACKAGE, STDLIB_MODULES, make_package
from side_by_side import MIN_ROUNDS, alternate, ratios, spread
from tarnel_build import cycompile

TYPED_HEADER = "# cython: annotation_typing=True\n"
NUMBERS = [((i * 7919) % 2003) / 7 for i in range(2000)]
TEXT = " ".join(f"word{i % 97} value{i}" for i in range(600))
SOURCE = "\n".join(f"def f{i}(a, b={i}):\n    return a * b + {i}  # note\n" for i in range(150))


def run_heapq(m):
    heap = NUMBERS[:]
    m.heapify(heap)
    while heap:
        m.heappop(heap)
    m.nsmallest(50, NUMBERS)


def run_sched(m):
    clock = [0.0]
    scheduler = m.scheduler(lambda: clock[0], lambda delay: clock.__setitem__(0, clock[0] + delay))
    for i in range(800):
        scheduler.enter(i % 50, i % 3, len, ((),))
    scheduler.run()


def run_queue(m):
    q = m.Queue()
    for i in range(3000):
        q.put(i)
    while not q.empty():
        q.get()


def run_graphlib(m):
    graph = {i: {i - 1, i // 2} if i else set() for i in range(1500)}
    list(m.TopologicalSorter(graph).static_order())


def run_tokenize(m):
    list(m.generate_tokens(io.StringIO(SOURCE).readline))


def run_statistics(m):
    m.stdev(NUMBERS)
    m.correlation(NUMBERS, NUMBERS[::-1])
    m.median(NUMBERS)
    m.fmean(NUMBERS)


# One workload per module, each some milliseconds of calls into that module.
WORKLOADS = {
    "bisect": lambda m: [m.insort(a, x % 1009) for a in [[]] for x in range(3000)],
    "colorsys": lambda m: [m.hls_to_rgb(*m.rgb_to_hls(x / 2003, 0.5, 0.25)) for x in range(3000)],
    "keyword": lambda m: [m.iskeyword(w) for w in TEXT.split() * 5],
    "heapq": run_heapq,
    "fnmatch": lambda m: [m.fnmatchcase(w, "word1*") for w in TEXT.split()],
    "glob": lambda m: [m.escape(w + "[*]?") for w in TEXT.split()],
    "sched": run_sched,
    "queue": run_queue,
    "graphlib": run_graphlib,
    "reprlib": lambda m: [m.repr([NUMBERS, {i: TEXT for i in range(30)}]) for _ in range(200)],
    "shlex": lambda m: m.split(TEXT[:3000]),
    "textwrap": lambda m: m.fill(TEXT, width=40),
    "copy": lambda m: m.deepcopy([{i: [NUMBERS[i], str(i)]} for i in range(1000)]),
    "pprint": lambda m: m.pformat([{i: [NUMBERS[i], str(i)]} for i in range(300)]),
    "numbers": lambda m: [isinstance(x, m.Real) for x in NUMBERS * 3],
    "fractions": lambda m: sum((m.Fraction(1, n) for n in range(1, 300)), m.Fraction(0)),
    "string": lambda m: [m.Template("$a and $b").substitute(a=i, b=w)
                         for i, w in enumerate(TEXT.split())] + [m.capwords(TEXT)],
    "tokenize": run_tokenize,
    "difflib": lambda m: m.SequenceMatcher(None, TEXT[:2000], TEXT[500:2500]).ratio(),
    "statistics": run_statistics,
}


def measure(root, repeats):
    """In a fresh interpreter with `root` first on the path: best seconds of each workload."""
    sys.path.insert(0, str(root))
    best = {}
    for name in STDLIB_MODULES:
        module = importlib.import_module(f"{PACKAGE}.{name}")
        assert not module.__file__.endswith(".py"), module.__file__
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            WORKLOADS[name](module)
            times.append(time.perf_counter() - start)
        best[name] = min(times)
    print(json.dumps(best))


def build(root, typed):
    sources = make_package(root / "src")
    if typed:
        for path in sources.glob("*.py"):
            if path.name != "__init__.py":
                path.write_text(TYPED_HEADER + path.read_text(encoding="utf-8"), encoding="utf-8")
    (root / "logs").mkdir()
    with contextlib.chdir(root), contextlib.redirect_stdout(io.StringIO()):
        result = cycompile.build_cython_extensions(str(sources), PACKAGE,
                                                   target_path=str(root / "target"))
    return Path(result).parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help=f"alternating rounds (at least {MIN_ROUNDS})")
    parser.add_argument("--repeats", type=int, default=5, help="runs of a workload per round")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(args.measure, args.repeats)
        return

    with tempfile.TemporaryDirectory(prefix="bench_annotations_") as tmp:
        roots = {}
        for label, typed in (("documentation", False), ("typed", True)):
            started = time.perf_counter()
            roots[label] = build(Path(tmp) / label, typed)
            print(f"built {label}: {len(STDLIB_MODULES)} modules in "
                  f"{time.perf_counter() - started:.0f} s", flush=True)

        def round_of(root):
            command = [sys.executable, __file__, "--measure", str(root), "--repeats", str(args.repeats)]
            return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)

        runs = alternate({label: (lambda root=root: round_of(root)) for label, root in roots.items()},
                         args.rounds)

    # Milliseconds of each module's workload in each round; "all" is the sum of a round's.
    times = {label: {name: [run[name] * 1e3 for run in label_runs] for name in STDLIB_MODULES}
             for label, label_runs in runs.items()}
    for label_times in times.values():
        label_times["all"] = [sum(run) for run in zip(*(label_times[n] for n in STDLIB_MODULES))]
    print(f"\n{len(runs['typed'])} rounds ABAB; median (min-max) of the rounds, the ratio that of each round's")
    print(f"{'module':<12} {'documentation ms':<26} {'typed ms':<26} ratio documentation / typed")
    for name in [*STDLIB_MODULES, "all"]:
        doc, typed = times["documentation"][name], times["typed"][name]
        print(f"{name:<12} {spread(doc):<26} {spread(typed):<26} {spread(ratios(doc, typed), 2)}")
    # On a shared machine one module's workload can lose whole rounds to other processes: the
    # median ratio is the figure that such an outlier does not move.
    medians = [statistics.median(ratios(times["documentation"][n], times["typed"][n])) for n in STDLIB_MODULES]
    print(f"median over the modules of their median ratio: {statistics.median(medians):.2f}")


if __name__ == "__main__":
    main()
