"""Compatibility run: real pure-Python packages compiled with build_cython_extensions, their own
test suites run against the compiled wheel and against a wheel of the pure sources, each
installed into a fresh virtual environment. For the typed packages, mypy's reveal_type output
for a short script is compared between the two wheels as well (the compiled one carries the
generated stubs). Prints one table and explains every difference.

Downloads the sdists with `pip download --no-binary`; takes minutes. Work files stay in
build/compat (or --work). Exits non-zero when a difference has no explanation below.
Run: make compat    (or PATH=$PWD/.venv/bin:$PATH .venv/bin/python scripts/compat.py)
"""
import argparse
import contextlib
import fnmatch
import io
import os
import shutil
import subprocess
import sys
import tarfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from tarnel_build import cycompile, pkgforge

ROOT = Path(__file__).resolve().parent.parent

# name, pinned version, package (its import name), path (its directory in the sdist, when not
# the name), test directory in the sdist, directories of the sdist that the tests import besides
# the package (put beside the tests), what the tests need besides pytest, and for a typed
# package a script whose reveal_type notes must be the same compiled and pure.
PACKAGES = [
    dict(name="jmespath", version="1.0.1", package="jmespath", tests="tests", beside=[]),
    dict(name="more-itertools", version="10.5.0", package="more_itertools", tests="tests",
         beside=[]),
    dict(name="toolz", version="1.0.0", package="toolz", tests="toolz/tests", beside=["tlz"]),
    dict(name="packaging", version="24.2", package="packaging", path="src/packaging",
         tests="tests", beside=[], test_deps=["pretend"], reveal="""\
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.tags import sys_tags
from packaging.utils import canonicalize_name
from packaging.version import Version, parse

reveal_type(parse("1.0"))
reveal_type(Version("1.0").release)
reveal_type(Version("1.0") < Version("2.0"))
reveal_type(SpecifierSet(">=1").filter(["1.0", "2.0"]))
reveal_type(Requirement("a>=1").marker)
reveal_type(canonicalize_name("A_b"))
reveal_type(next(sys_tags()))
"""),
    dict(name="cachetools", version="5.5.0", package="cachetools", path="src/cachetools",
         tests="tests", beside=[]),
    dict(name="semver", version="3.0.2", package="semver", path="src/semver", tests="tests",
         beside=[], reveal="""\
import semver

reveal_type(semver.Version.parse("1.2.3"))
reveal_type(semver.Version.parse("1.2.3").bump_minor())
reveal_type(semver.Version(1, 2, 3).to_tuple())
reveal_type(semver.compare("1.0.0", "2.0.0"))
"""),
]

# Tests that pass from the sources and fail compiled because of what a compiled module cannot
# offer, not because of this tool: (package, test id pattern, reason).
KNOWN_LIMITS = [
    ("toolz", "tests.test_tlz::test_tlz",
     "a compiled module exists once per interpreter: tlz loads the file of "
     "toolz.curried.operator a second time as tlz.curried.operator (through the __path__ it "
     "copies), and Cython hands back the module it already made, whose __package__ stays "
     "'toolz.curried'; from the sources the file runs again as a new module"),
    ("packaging", "tests.test_tags.TestBitness::test_32bit_interpreter*",
     "the test changes sys.maxsize and runs importlib.reload(packaging.tags) to compute "
     "_32_BIT_INTERPRETER again; a compiled module exists once per interpreter and reload does "
     "not run it again"),
    ("packaging", "tests.test_manylinux::test_glibc_version_string_*",
     "the test hides ctypes with sys.modules['ctypes'] = None; the compiled module's "
     "`import ctypes` takes the entry from sys.modules as it is (None) where Python raises "
     "ImportError for it"),
    ("semver", "tests.test_docstrings::test_fordocstrings*",
     "the test lists semver's functions with inspect.isfunction, which is false for a compiled "
     "function (cython_function_or_method): its cases are not generated compiled (the "
     "functions keep their docstrings)"),
]

# reveal_type lines that differ for a reason that lies in the package, not in the stubs:
# (package, line of the pure output, reason).
KNOWN_TYPE_LIMITS = [
    ("semver", 'check.py:6: note: Revealed type is "Any"',
     "semver.compare carries semver's own @deprecated decorator, typed to return a union of "
     "callables that mypy reads as Any; stubgen leaves out decorators it does not know, so the "
     "stub gives the function's own signature (-> int)"),
]


def run(command, **kwargs):
    """Runs a command; a failure shows the command and its output."""
    proc = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    if proc.returncode != 0:
        raise RuntimeError(f"{command} exited with {proc.returncode}\n{proc.stdout}\n{proc.stderr}")
    return proc.stdout


def fetch_sdist(pinned, downloads):
    """The unpacked sdist of the pinned version."""
    downloads.mkdir(parents=True, exist_ok=True)
    requirement = f"{pinned['name']}=={pinned['version']}"
    run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:",
         "-d", downloads, requirement])
    # Names in sdist files vary in case and in "-" against "_".
    stem = f"{pinned['name']}-{pinned['version']}.tar.gz".lower().replace("-", "_")
    archives = [p for p in downloads.glob("*.tar.gz") if p.name.lower().replace("-", "_") == stem]
    if len(archives) != 1:
        raise RuntimeError(f"expected one sdist of {requirement} in {downloads}, found {archives}")
    unpacked = downloads / archives[0].name.removesuffix(".tar.gz")
    if not unpacked.exists():
        with tarfile.open(archives[0]) as archive:
            archive.extractall(downloads, filter="data")
    return unpacked


def prepare(pinned, sdist, work):
    """Splits the sdist into the package (without its tests) and a directory to run tests in."""
    source_root = work / "source"
    path = Path(pinned.get("path", pinned["package"]))
    shutil.copytree(sdist / path, source_root / pinned["package"],
                    ignore=shutil.ignore_patterns("__pycache__"))
    tests_dir = work / "run" / "tests"
    shutil.copytree(sdist / pinned["tests"], tests_dir, ignore=shutil.ignore_patterns("__pycache__"))
    # Tests inside the package are not part of what is compiled and shipped.
    if Path(pinned["tests"]).is_relative_to(path):
        inside = Path(pinned["tests"]).relative_to(path)
        shutil.rmtree(source_root / pinned["package"] / inside, ignore_errors=True)
    for name in pinned["beside"]:
        shutil.copytree(sdist / name, work / "run" / name)
    return source_root / pinned["package"], work / "run"


def build_wheels(pinned, package_dir, work):
    """A wheel of the compiled package and one of its sources; the number of compiled modules."""
    name = pinned["package"]
    cwd = work / "cwd"
    (cwd / "logs").mkdir(parents=True)
    metadata = dict(version=pinned["version"], description=f"{pinned['name']} for the compat run")
    printed = io.StringIO()
    with contextlib.chdir(cwd), contextlib.redirect_stdout(printed):
        tree = cycompile.build_cython_extensions(str(package_dir), name,
                                                 target_path=str(work / "ext"))
        compiled = pkgforge.build_cython_wheel(tree, name, target_path=str(work / "compiled"),
                                               **metadata)
        pure = pkgforge.build_cython_wheel(str(package_dir), name, target_path=str(work / "pure"),
                                           **metadata)
    modules = sum(1 for p in Path(tree).rglob("*") if p.suffix in (".so", ".pyd"))
    return {"compiled": compiled, "pure": pure}, modules


def fresh_venv(wheel, venv, test_deps):
    run([sys.executable, "-m", "venv", "--without-pip", venv])
    python = venv / "bin" / "python"
    run([sys.executable, "-m", "pip", "--python", python, "install", "-q", wheel, "pytest",
         *test_deps])
    return python


def revealed_types(python, script, directory):
    """mypy's notes on `script`, with the packages installed for `python` in view."""
    directory.mkdir(parents=True)
    (directory / "check.py").write_text(script)
    proc = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", python,
                           "--no-incremental", "--cache-dir", os.devnull, "--no-error-summary",
                           "--no-color-output", "check.py"],
                          cwd=directory, capture_output=True, text=True)
    return proc.stdout.splitlines()


def run_suite(python, run_dir, report):
    """Runs the suite; returns {test id: passed} from pytest's JUnit report."""
    subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", run_dir,
                    f"--junitxml={report}", "tests"], cwd=run_dir, capture_output=True, text=True)
    outcomes = {}
    for case in ElementTree.parse(report).iter("testcase"):
        if case.find("skipped") is not None:
            continue
        test_id = f"{case.get('classname')}::{case.get('name')}"
        outcomes[test_id] = case.find("failure") is None and case.find("error") is None
    return outcomes


def state(passed):
    return {True: "passes", False: "fails", None: "absent"}[passed]


def explain(package, test_id):
    for limit_package, pattern, reason in KNOWN_LIMITS:
        if limit_package == package and fnmatch.fnmatchcase(test_id, pattern):
            return reason
    return None


def compat(pinned, work):
    if work.exists():
        shutil.rmtree(work)
    sdist = fetch_sdist(pinned, work.parent / "downloads")
    package_dir, run_dir = prepare(pinned, sdist, work)
    wheels, modules = build_wheels(pinned, package_dir, work)
    outcomes = {}
    types = {}
    for kind, wheel in wheels.items():
        python = fresh_venv(wheel, work / f"venv-{kind}", pinned.get("test_deps", []))
        outcomes[kind] = run_suite(python, run_dir, work / f"report-{kind}.xml")
        if pinned.get("reveal"):
            types[kind] = revealed_types(python, pinned["reveal"], work / f"types-{kind}")
    differences = sorted(t for t in outcomes["pure"].keys() | outcomes["compiled"].keys()
                         if outcomes["pure"].get(t) != outcomes["compiled"].get(t))
    return {
        "package": f"{pinned['name']} {pinned['version']}",
        "name": pinned["name"],
        "modules": modules,
        "counts": {kind: (sum(o.values()), len(o) - sum(o.values()))
                   for kind, o in outcomes.items()},
        "differences": [(t, outcomes["pure"].get(t), outcomes["compiled"].get(t),
                         explain(pinned["name"], t)) for t in differences],
        "stubs": sum(1 for p in Path(work / "ext").rglob("*.pyi")),
        "types": types,
    }


def type_differences(package, types):
    """(pure line, compiled line, reason or None) for each line of mypy's notes that differs."""
    pure, compiled = types["pure"], types["compiled"]
    found = []
    for index in range(max(len(pure), len(compiled))):
        before = pure[index] if index < len(pure) else ""
        after = compiled[index] if index < len(compiled) else ""
        if before != after:
            reason = next((r for p, line, r in KNOWN_TYPE_LIMITS if p == package and line == before), None)
            found.append((before, after, reason))
    return found


def types_column(result):
    """'same (N)' when mypy revealed the same N types compiled and pure, '-' when not checked."""
    types = result["types"]
    if not types:
        return "-"
    if types["compiled"] != types["pure"]:
        differences = type_differences(result["name"], types)
        explained = sum(reason is not None for _, _, reason in differences)
        return f"{len(types['pure']) - len(differences)} same, {len(differences)} differ ({explained} explained)"
    errors = sum("error:" in line for line in types["pure"])
    return f"same ({len(types['pure']) - errors})" + (f", {errors} errors" if errors else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "compat")
    parser.add_argument("--only", help="run only this package")
    args = parser.parse_args()
    work = args.work.resolve()
    results = []
    for pinned in PACKAGES:
        if args.only and pinned["name"] != args.only:
            continue
        print(f"== {pinned['name']} {pinned['version']}", flush=True)
        results.append(compat(pinned, work / pinned["name"]))

    print(f"\n{'package':<22} {'modules':>7} {'stubs':>5} {'compiled pass/fail':>19} "
          f"{'pure pass/fail':>15}  reveal_type compiled vs pure")
    for result in results:
        (cp, cf), (pp, pf) = result["counts"]["compiled"], result["counts"]["pure"]
        print(f"{result['package']:<22} {result['modules']:>7} {result['stubs']:>5} "
              f"{f'{cp}/{cf}':>19} {f'{pp}/{pf}':>15}  {types_column(result)}")
    unexplained = 0
    for result in results:
        types = result["types"]
        if types and types["compiled"] != types["pure"]:
            for before, after, reason in type_differences(result["name"], types):
                unexplained += reason is None
                print(f"  {result['package']}: pure {before!r}, compiled {after!r}: "
                      f"{reason or 'UNEXPLAINED'}")
    for result in results:
        for test_id, pure, compiled, reason in result["differences"]:
            unexplained += reason is None
            print(f"  {result['package']}: {test_id}: {state(pure)} pure, {state(compiled)} "
                  f"compiled: {reason or 'UNEXPLAINED'}")
    if not any(r["differences"] for r in results):
        print("no differences")
    sys.exit(1 if unexplained else 0)


if __name__ == "__main__":
    main()
