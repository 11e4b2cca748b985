"""Tree builds with several module children at once: the same result as one at a time."""
import _thread
import contextlib
import io
import os
import re
import signal
import threading
from pathlib import Path

import pytest

from console_messages import EXT_BUILD_FAILED
from sample_trees import snapshot, started_line, write
from tarnel_build import cycompile

# An empty module cache per test: children run scripted setup scripts whose fake modules must not
# enter a cache others read.
pytestmark = pytest.mark.own_build_cache


def build(src, name, target, **kwargs):
    """Runs a tree build; returns (result, printed lines)."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        result = cycompile.build_cython_extensions(str(src), name, target_path=str(target), **kwargs)
    return result, printed.getvalue().splitlines()


def processes_below(directory):
    """Processes whose current directory lies below `directory` (Linux /proc)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/{pid}/cwd").startswith(str(directory)):
                found.append(pid)
    return found


# Modules in four directories, two of them sharing one (so two children write into one
# staging directory at once), with data files between them.
PACKAGE = {
    "__init__.py": "",
    "alpha.py": "def f(x):\n    return x + 1\n",
    "beta.py": "NAMES = [str(i) for i in range(5)]\n",
    "notes.txt": "data",
    "sub/__init__.py": "",
    "sub/gamma.py": "class G:\n    def go(self):\n        return 'g'\n",
    "sub/deep/delta.py": "async def later(v):\n    return v * 2\n",
    "sub/deep/table.csv": "a,b\n",
}


@pytest.fixture
def package(work_dir):
    src = work_dir / "src" / "parpkg"
    for rel, text in PACKAGE.items():
        write(src / rel, text)
    return src


def listed_modules(src):
    listing = cycompile._path_file_dict(str(src), ["__pycache__"], ["setup.py"])
    return [os.path.join(str(Path(src).parent), key, name) for key, names in listing.items()
            for name in names if name.endswith(".py") and name != "__init__.py"]


def module_sections(log):
    """The log cut at each child's first line: [(source, text of that child's part)]."""
    marks = list(re.finditer(r"^compiling '([^']*)' as module", log, re.M))
    return [(m.group(1), log[m.start():(marks[i + 1].start() if i + 1 < len(marks) else len(log))])
            for i, m in enumerate(marks)]


def test_parallel_build_matches_a_sequential_one(package, work_dir, monkeypatch):
    monkeypatch.setenv("TARNEL_BUILD_CACHE", "0")
    results = {}
    for jobs in ("1", "4"):
        monkeypatch.setenv("TARNEL_BUILD_JOBS", jobs)
        log_path = work_dir / "logs" / "build_output_ext_parpkg.log"
        log_path.unlink(missing_ok=True)
        result, printed = build(package, "parpkg", work_dir / f"target{jobs}")
        results[jobs] = (snapshot(result), printed, log_path.read_text(encoding="utf-8"))

    sequential, parallel = results["1"], results["4"]
    assert parallel[0] == sequential[0]
    assert parallel[1] == sequential[1] == [started_line(m) for m in listed_modules(package)]
    # Each child's output in one piece, children in listing order: every part names the
    # extension of its own module only.
    sections = module_sections(parallel[2])
    assert [source for source, _ in sections] == listed_modules(package)
    for source, text in sections:
        dotted = os.path.relpath(source, package.parent)[:-len(".py")].replace(os.sep, ".")
        assert re.findall(r"building '([^']*)' extension", text) == [dotted]
    assert not (work_dir / "target4" / "tmp").exists()


# Setup scripts per module, in place of the real template: each child announces itself,
# then behaves as its module name says.
CHILD_SCRIPTS = {
    "quick_ok": "open(MODULE, 'w').close()\nprint('quick_ok done')\n",
    "slow_ok": "import time\ntime.sleep(2)\nopen(MODULE, 'w').close()\nprint('slow_ok done')\n",
    "quick_fail": "import sys\nsys.exit('quick_fail failed')\n",
    "slow_fail": "import sys, time\ntime.sleep(2)\nsys.exit('slow_fail failed')\n",
    # Far longer than any test waits: a hanging child never ends on its own.
    "hang": "import time\ntime.sleep(3600)\n",
}


@pytest.fixture
def scripted_children(monkeypatch, tmp_path):
    """Makes each module's child run CHILD_SCRIPTS[module name] (MODULE names the module file a
    successful child leaves); returns the directory where each child that began leaves
    <dotted module name>.began."""
    began = tmp_path / "began"
    began.mkdir()
    # The scripted children leave their markers outside their job directory, which a sandboxed
    # child cannot: these builds run unconfined whatever an earlier test left in the environment.
    monkeypatch.setenv("TARNEL_BUILD_SANDBOX", "0")

    def render(context):
        marker = os.path.join(began, context["full_module_name"] + ".began")
        module = os.path.join(context["completed_path"], context["name"] + ".so")
        return (f"MODULE = {module!r}\nopen({marker!r}, 'w').close()\n"
                f"print({context['name']!r}, 'began', flush=True)\n" + CHILD_SCRIPTS[context["name"]])

    monkeypatch.setattr(cycompile, "_render_setup_content", render)
    return began


def package_in_listing_order(src, modules):
    """A package with one module per directory, `modules` in the order the walk lists them."""
    for index in range(len(modules)):
        (src / f"d{index}").mkdir(parents=True)
    walk_order = list(cycompile._path_file_dict(str(src), [], []))[1:]
    for key, module in zip(walk_order, modules):
        write(src.parent / key / f"{module}.py", "X = 1\n")
    sources = listed_modules(src)
    assert [Path(s).stem for s in sources] == modules
    return sources


@pytest.mark.parametrize("modules, printed_upto", [
    # The later module fails first in time; the earlier one is waited for and succeeds.
    (["slow_ok", "quick_fail", "hang", "quick_ok"], 2),
    # Both fail: the first in listing order decides, though it fails last.
    (["slow_fail", "quick_fail", "hang", "quick_ok"], 1),
])
def test_first_failure_in_listing_order_decides(work_dir, scripted_children, monkeypatch,
                                                modules, printed_upto):
    monkeypatch.setenv("TARNEL_BUILD_JOBS", "3")
    src = work_dir / "src" / "failpkg"
    sources = package_in_listing_order(src, modules)
    target = work_dir / "target"
    printed = io.StringIO()
    with pytest.raises(RuntimeError) as error, contextlib.redirect_stdout(printed):
        cycompile.build_cython_extensions(str(src), "failpkg", target_path=str(target), clear=False)
    assert str(error.value) == EXT_BUILD_FAILED
    assert printed.getvalue().splitlines() == [started_line(s) for s in sources[:printed_upto]]
    assert processes_below(target) == []
    # Three children ran at once; after the failure no fourth one began.
    began = {p.name.split(".")[-2] for p in scripted_children.iterdir()}
    assert set(modules[:2]) <= began and "quick_ok" not in began
    log = (work_dir / "logs" / "build_output_ext_failpkg.log").read_text(encoding="utf-8")
    # The log holds the children up to the failing one, whole and in order, and no other.
    expected = modules[:printed_upto]
    assert re.findall(r"^(\w+) began$", log, re.M) == expected
    assert log.rstrip().endswith(f"{expected[-1]} failed")
    # The setup script of the failing module is left where a one-by-one build leaves it.
    assert expected[-1] in (target / "tmp" / "setup.py").read_text()


@pytest.fixture
def default_sigint():
    """SIGINT handled by Python's default handler for the test. `interrupt_main` raises
    KeyboardInterrupt only under that handler: under an ignored signal it does nothing, and the
    build would wait for its hanging children. A suite started with SIGINT ignored (in the
    background of a non-interactive shell, under nohup, by some CI runners) has no handler at all,
    as Python installs its own only where the signal is not ignored; an earlier test (an event
    loop, a server run in this process) can leave another one in place."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_interrupt_stops_every_child(work_dir, scripted_children, monkeypatch, default_sigint):
    monkeypatch.setenv("TARNEL_BUILD_JOBS", "2")
    src = work_dir / "src" / "intpkg"
    write(src / "a" / "hang.py", "X = 1\n")
    write(src / "b" / "hang.py", "X = 1\n")
    target = work_dir / "target"
    began = [scripted_children / f"intpkg.{d}.hang.began" for d in "ab"]
    both_ran = threading.Event()
    build_over = threading.Event()
    interrupt_lost = threading.Event()
    # Taken around the last look at build_over and the interrupt: once the build is over, no
    # interrupt can come any more (it would land in whatever this process runs next, another test).
    interrupt_lock = threading.Lock()

    def interrupt_when_both_run():
        # Bounded (a loaded machine starts children slowly); the interrupt comes either way, so
        # the build never waits for its hanging children. A build that ended on its own (it
        # failed) is never interrupted.
        for _ in range(3000):
            if all(p.exists() for p in began):
                both_ran.set()
                break
            if build_over.wait(0.1):
                return
        with interrupt_lock:
            if build_over.is_set():
                return
            _thread.interrupt_main()
        # An interrupt the build lost would leave it waiting for its children for an hour: end
        # them, so the build ends (failing) and the test reports the loss instead of hanging.
        if not build_over.wait(600):
            interrupt_lost.set()
            for pid in processes_below(target):
                with contextlib.suppress(OSError):
                    os.kill(int(pid), signal.SIGKILL)

    interrupter = threading.Thread(target=interrupt_when_both_run)
    interrupter.start()
    outcome = None
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                cycompile.build_cython_extensions(str(src), "intpkg", target_path=str(target))
            finally:
                with interrupt_lock:
                    build_over.set()
    except BaseException as error:  # the interrupt, or what ended the build instead
        outcome = error
    finally:
        interrupter.join()
    assert not interrupt_lost.is_set(), f"the build went on after the interrupt, then ended with {outcome!r}"
    assert isinstance(outcome, KeyboardInterrupt), outcome
    assert both_ran.is_set(), "the two children never both began"
    assert processes_below(target) == []
    assert not (target / "tmp").exists()


@pytest.mark.parametrize("value", ["0", "-2", "two", "1.5", "", " ", "+3", "٣"])
def test_malformed_job_count_builds_nothing(work_dir, package, monkeypatch, value, capsys):
    monkeypatch.setenv("TARNEL_BUILD_JOBS", value)
    target = work_dir / "target"
    with pytest.raises(ValueError, match="TARNEL_BUILD_JOBS"):
        cycompile.build_cython_extensions(str(package), "parpkg", target_path=str(target))
    assert not target.exists()
    assert capsys.readouterr().out == ""
