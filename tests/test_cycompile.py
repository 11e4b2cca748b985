"""Module and tree builds with the real Cython and C compiler."""
import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import copy_fixture, run_python
from console_messages import EXT_BUILD_FAILED, MISSING_SOURCES
from sample_trees import snapshot, started_line, tree_files, write
from tarnel_build import cycompile

# An empty module cache per test: the compiler's work and its log are under test.
pytestmark = pytest.mark.own_build_cache

EXT_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]


def load_module(name, path):
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


# --- the sample package, built once ------------------------------------------------

COMPILED = ["core", os.path.join("sub", "helpers"), os.path.join("sub", "inner", "deep")]
COPIED = ["__init__.py", "LEGACY.PY", "data/config.json", "data/notes.txt", "ext/speedups.pyi",
          "ext/speedups.pyx", "sub/__init__.py", "sub/inner/__init__.py", "sub/table.csv"]


@pytest.fixture(scope="module")
def cypkg(tmp_path_factory):
    """cypkg compiled from a directory whose name needs quoting, with stale byte code."""
    base = tmp_path_factory.mktemp("cypkg")
    src = copy_fixture("cypkg", base / "src 'q' ü")
    for d in (src, src / "sub"):
        write(d / "__pycache__" / "core.cpython-313.pyc", "stale")
    cwd = base / "cwd"
    (cwd / "logs").mkdir(parents=True)
    target = base / "target"
    printed = io.StringIO()
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(cwd)
        # Its own empty cache: every module is compiled, so the log shows each child.
        mp.setenv("TARNEL_BUILD_CACHE", str(base / "cache"))
        with contextlib.redirect_stdout(printed):
            result = cycompile.build_cython_extensions(str(src), "cypkg", target_path=str(target))
    return SimpleNamespace(base=base, src=src, cwd=cwd, target=target, result=result,
                           printed=printed.getvalue())


def test_tree_build_mirrors_the_package(cypkg):
    assert cypkg.result == os.path.join(str(cypkg.target), "ext", "cypkg")
    assert not (cypkg.target / "tmp").exists()
    # Each compiled module has its type stub beside it.
    expected = sorted(COPIED + [m + EXT_SUFFIX for m in COMPILED] + [m + ".pyi" for m in COMPILED])
    assert tree_files(cypkg.result) == expected
    for rel in COPIED:
        assert (Path(cypkg.result) / rel).read_bytes() == (cypkg.src / rel).read_bytes()


def test_tree_build_prints_one_line_per_module_in_walk_order(cypkg):
    listing = cycompile._path_file_dict(str(cypkg.src), ["__pycache__"], ["setup.py"])
    expected = [started_line(os.path.join(str(cypkg.src.parent), key, name))
                for key, names in listing.items() for name in names
                if name.endswith(".py") and name != "__init__.py"]
    assert len(expected) == len(COMPILED)
    assert cypkg.printed.splitlines() == expected


def test_tree_build_result_works_in_a_fresh_interpreter(cypkg, tmp_path):
    script = """
import asyncio, importlib.machinery, inspect, json
import cypkg, cypkg.core, cypkg.sub.helpers, cypkg.sub.inner.deep
modules = [cypkg.core, cypkg.sub.helpers, cypkg.sub.inner.deep]
core = cypkg.core
print(json.dumps({
    "extension": [isinstance(m.__loader__, importlib.machinery.ExtensionFileLoader) for m in modules],
    "init_is_source": cypkg.__file__.endswith("__init__.py"),
    "greet": cypkg.greet("x"),
    "shout": cypkg.sub.helpers.shout("y"),
    "config": json.loads(cypkg.sub.inner.deep.read_config()),
    "parameters": [(p.name, p.kind.name, None if p.default is p.empty else p.default)
                   for p in inspect.signature(core.scale).parameters.values()],
    "coroutine_function": [asyncio.iscoroutinefunction(core.delayed_double),
                           inspect.iscoroutinefunction(core.delayed_double)],
    "coroutine_result": asyncio.run(core.delayed_double(21)),
    "counter": core.Counter(5).bump(),
}))
"""
    env = dict(os.environ, PYTHONPATH=str(cypkg.target / "ext"))
    out = json.loads(run_python(sys.executable, "-c", script, cwd=tmp_path, env=env))
    assert out == {
        "extension": [True, True, True],
        "init_is_source": True,
        "greet": "hello x!",
        "shout": "HELLO Y!",
        "config": {"mode": "compiled"},
        "parameters": [["values", "POSITIONAL_OR_KEYWORD", None], ["factor", "KEYWORD_ONLY", 2.0]],
        "coroutine_function": [True, True],
        "coroutine_result": 42,
        "counter": 6,
    }


def test_tree_build_logs_every_module(cypkg):
    log = (cypkg.cwd / "logs" / "build_output_ext_cypkg.log").read_text(encoding="utf-8")
    for module in COMPILED:
        source = os.path.join(str(cypkg.src), module + ".py")
        assert f"compiling {source!r}" in log


def test_compiled_modules_carry_no_debug_information_or_build_paths(cypkg):
    if sys.platform != "linux":
        pytest.skip("checks ELF section names")
    for module in COMPILED:
        data = (Path(cypkg.result) / (module + EXT_SUFFIX)).read_bytes()
        assert data[:4] == b"\x7fELF"
        assert b".debug_info" not in data and b".debug_line" not in data
        assert os.fsencode(str(cypkg.base)) not in data


# --- single modules ---------------------------------------------------------------

MODULE_SOURCE = """
def area(width, height=2):
    return width * height

async def later(value):
    return value
"""


def test_single_file_build_delivers_an_importable_module(work_dir, tmp_path, capsys):
    source = write(tmp_path / "src" / "shapes_one.py", MODULE_SOURCE)
    target = tmp_path / "target"
    result = cycompile.build_cython_extensions(str(source), "shapes", sys.executable, str(target))
    assert result == os.path.join(str(target), "shapes_one" + EXT_SUFFIX)
    assert os.listdir(target) == ["shapes_one" + EXT_SUFFIX]
    assert capsys.readouterr().out == started_line(source) + "\n"
    module = load_module("shapes_one", result)
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.area(3) == 6
    assert (work_dir / "logs" / "build_output_ext_shapes.log").stat().st_size > 0


def test_single_file_build_returns_the_module_of_this_call(work_dir, tmp_path):
    # With clear=False the staging directory outlives the call; the second build under the
    # same name must still deliver its own module, and staging holds only that module.
    target = tmp_path / "target"
    first = write(tmp_path / "src" / "aaa_first.py", "X = 1\n")
    second = write(tmp_path / "src" / "zzz_second.py", "X = 2\n")
    cycompile.build_cython_extensions(str(first), "same", target_path=str(target), clear=False)
    result = cycompile.build_cython_extensions(str(second), "same", target_path=str(target),
                                               clear=False)
    assert os.path.basename(result) == "zzz_second" + EXT_SUFFIX
    assert load_module("zzz_second", result).X == 2
    assert os.listdir(target / "tmp" / "ext" / "same") == ["zzz_second" + EXT_SUFFIX]
    assert (target / "tmp" / "setup.py").is_file()


def test_single_file_build_for_another_interpreter(work_dir, tmp_path, second_python):
    source = write(tmp_path / "src" / "other_py.py", MODULE_SOURCE)
    suffix = run_python(second_python, "-c",
                        "import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0])").strip()
    assert suffix != EXT_SUFFIX
    result = cycompile.build_cython_extensions(str(source), "other", second_python,
                                               str(tmp_path / "target"))
    assert result == os.path.join(str(tmp_path / "target"), "other_py" + suffix)
    out = run_python(second_python, "-c", "import other_py; print(other_py.area(5, 3))",
                     cwd=tmp_path / "target")
    assert out.strip() == "15"


# --- failures -----------------------------------------------------------------------

def test_failed_module_keeps_the_earlier_result(work_dir, tmp_path, capsys):
    src = tmp_path / "src" / "brk"
    write(src / "__init__.py")
    write(src / "good.py", "def ok():\n    return 1\n")
    target = tmp_path / "target"
    delivered = cycompile.build_cython_extensions(str(src), "brk", target_path=str(target))
    before = snapshot(delivered)
    log_path = work_dir / "logs" / "build_output_ext_brk.log"
    first_log = log_path.read_text(encoding="utf-8")
    write(src / "bad.py", "def broken(:\n    pass\n")

    with pytest.raises(RuntimeError) as kept:
        cycompile.build_cython_extensions(str(src), "brk", target_path=str(target), clear=False)
    assert str(kept.value) == EXT_BUILD_FAILED
    assert "bad.py" in (target / "tmp" / "setup.py").read_text(encoding="utf-8")

    capsys.readouterr()
    with pytest.raises(RuntimeError) as cleared:
        cycompile.build_cython_extensions(str(src), "brk", target_path=str(target))
    assert str(cleared.value) == EXT_BUILD_FAILED
    assert started_line(src / "bad.py") in capsys.readouterr().out.splitlines()
    assert not (target / "tmp").exists()
    assert snapshot(delivered) == before
    assert os.getcwd() == str(work_dir)
    log = log_path.read_text(encoding="utf-8")
    assert log.startswith(first_log)
    assert "Error compiling Cython file" in log[len(first_log):]


def test_missing_sources_touch_nothing(work_dir, tmp_path, capsys):
    target = tmp_path / "target"
    with pytest.raises(ValueError) as error:
        cycompile.build_cython_extensions(str(tmp_path / "nowhere"), "nowhere",
                                          target_path=str(target))
    assert str(error.value) == MISSING_SOURCES
    assert not target.exists()
    assert capsys.readouterr().out == ""


def test_directory_name_must_match_the_package_name(work_dir, tmp_path, capsys):
    src = tmp_path / "src" / "realname"
    write(src / "mod.py", "X = 1\n")
    target = tmp_path / "target"
    earlier = write(target / "ext" / "othername" / "keep.txt", "earlier result")
    with pytest.raises(ValueError) as error:
        cycompile.build_cython_extensions(str(src), "othername", target_path=str(target))
    assert "'othername'" in str(error.value) and "'realname'" in str(error.value)
    assert earlier.read_text() == "earlier result"
    assert not (target / "tmp").exists()
    assert capsys.readouterr().out == ""


def test_without_a_logs_directory(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    source = write(tmp_path / "src" / "nolog.py", "X = 1\n")
    target = tmp_path / "target"
    with pytest.raises(FileNotFoundError):
        cycompile.build_cython_extensions(str(source), "nolog", target_path=str(target))
    assert capsys.readouterr().out == started_line(source) + "\n"
    assert not (target / "tmp").exists()
    assert not (tmp_path / "logs").exists()


# --- rebuilding ---------------------------------------------------------------------

@pytest.mark.parametrize("clear", [True, False])
def test_second_build_replaces_the_first(work_dir, clear):
    src = work_dir / "src" / "rep"
    write(src / "__init__.py")
    write(src / "a.py", "VALUE = 1\n")
    write(src / "b.py", "VALUE = 'b'\n")
    write(src / "old.txt", "old")
    first = cycompile.build_cython_extensions(str(src), "rep", target_path=str(work_dir / "target"),
                                              clear=clear)
    assert tree_files(first) == sorted(["__init__.py", "a" + EXT_SUFFIX, "a.pyi", "b" + EXT_SUFFIX, "b.pyi",
                                        "old.txt"])
    log_path = work_dir / "logs" / "build_output_ext_rep.log"
    first_log = log_path.read_text(encoding="utf-8")

    (src / "b.py").unlink()
    (src / "old.txt").unlink()
    write(src / "a.py", "VALUE = 2\n")
    write(src / "new.txt", "new")
    # Relative paths, one with a trailing separator, name the same directories.
    second = cycompile.build_cython_extensions("src/rep/", "rep", target_path="target", clear=clear)
    assert second == os.path.join("target", "ext", "rep")
    assert os.path.abspath(second) == first
    assert tree_files(first) == sorted(["__init__.py", "a" + EXT_SUFFIX, "a.pyi", "new.txt"])
    out = run_python(sys.executable, "-c", "import rep.a; print(rep.a.VALUE)",
                     env=dict(os.environ, PYTHONPATH=str(work_dir / "target" / "ext")))
    assert out.strip() == "2"
    assert (work_dir / "target" / "tmp").exists() == (not clear)

    log = log_path.read_text(encoding="utf-8")
    assert log.startswith(first_log) and len(log) > len(first_log)
    assert log.count("as module 'rep.a'") == 2


def tree_dirs(root):
    root = Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_dir())


@pytest.mark.parametrize("target_form, clear", [
    ("sources", True),
    ("sources", False),  # the kept scratch T/tmp lies inside the sources on the second build
    ("link", True),  # the same directory named through a link
])
def test_tree_build_into_its_own_sources_leaves_out_the_outputs(work_dir, target_form, clear):
    # A build server builds with target_path == sources: the walk meets this build's
    # scratch and the results of earlier builds, none of which belong to the package.
    src = work_dir / "src" / "inplace"
    write(src / "__init__.py")
    write(src / "mod.py", "VALUE = 1\n")
    write(src / "sub" / "dist" / "keep.txt", "the package's own directory called dist")
    write(src / "sub" / "ext" / "__init__.py")
    write(src / "sub" / "ext" / "fast.py", "SPEED = 2\n")
    write(src / "dist" / "inplace" / "inplace-0.9-cp313-cp313-linux_x86_64.whl", "earlier wheel")
    write(src / "lib" / "inplace" / "inplace-0.9" / "mod.py", "VALUE = 'earlier copy'\n")
    # The package's own directories called lib and ext are sources beside those outputs.
    write(src / "lib" / "__init__.py")
    write(src / "ext" / "notes.txt", "the package's own directory called ext")
    target = src
    if target_form == "link":
        target = work_dir / "link"
        target.symlink_to(src, target_is_directory=True)

    results = []
    for _ in range(2):
        result = cycompile.build_cython_extensions(str(src), "inplace", target_path=str(target),
                                                   clear=clear)
        assert result == os.path.join(str(target), "ext", "inplace")
        results.append(snapshot(result))
        assert tree_files(result) == sorted(
            ["__init__.py", "ext/notes.txt", "lib/__init__.py", "mod" + EXT_SUFFIX, "mod.pyi",
             "sub/dist/keep.txt", "sub/ext/__init__.py", "sub/ext/fast" + EXT_SUFFIX, "sub/ext/fast.pyi"])
        assert tree_dirs(result) == ["ext", "lib", "sub", "sub/dist", "sub/ext"]
    assert results[0] == results[1]
    assert (src / "tmp").exists() == (not clear)


# --- _build_file with a stand-in setup script ------------------------------------------

@pytest.fixture
def recorded_setup(monkeypatch):
    """Replaces the rendering: records each context and writes a script given per test (a text,
    or a function of the context that returns it)."""
    calls = SimpleNamespace(contexts=[], script="import os\nprint('child in', os.getcwd())\n")

    def render(context):
        calls.contexts.append(context)
        return calls.script(context) if callable(calls.script) else calls.script

    monkeypatch.setattr(cycompile, "_render_setup_content", render)
    return calls


def test_build_file_context_and_child(work_dir, recorded_setup, capsys):
    source = "rel/a.b.py"
    assert cycompile._build_file("ctx", source, sys.executable, str(work_dir / "T")) is None
    tmp_dir = os.path.join(str(work_dir / "T"), "tmp")
    build_lib = os.path.join(tmp_dir, "ext", "")
    [context] = recorded_setup.contexts
    assert list(context.items()) == [
        ("name", "a.b"),
        ("source", source),
        ("build_dir", os.path.join(tmp_dir, "build")),
        ("build_lib", build_lib),
        ("completed_path", build_lib.rstrip(os.sep)),
        ("full_module_name", "a.b"),
    ]
    assert build_lib.endswith(os.sep)
    assert all(os.path.isdir(p) for p in (tmp_dir, context["build_dir"], build_lib))
    assert capsys.readouterr().out == started_line(source) + "\n"
    assert os.getcwd() == str(work_dir)
    log = (work_dir / "logs" / "build_output_ext_ctx.log").read_text(encoding="utf-8")
    assert log == f"child in {tmp_dir}\n"


def test_build_file_with_a_relative_target(work_dir, recorded_setup):
    cycompile._build_file("rel", "/abs/m.py", sys.executable, "out", "pkg/sub")
    [context] = recorded_setup.contexts
    assert context["build_dir"] == os.path.join("out", "tmp", "build")
    assert context["build_lib"] == os.path.join("out", "tmp", "ext", "pkg/sub")
    assert context["completed_path"] == os.path.join(str(work_dir), "out", "tmp", "ext", "pkg", "sub")


@pytest.mark.parametrize(
    "child_dir, top_level, expected",
    [
        ("", False, "m"),
        ("pkg", False, "pkg.m"),
        (os.path.join("pkg", "a", "b"), False, "pkg.a.b.m"),
        ("pkg/a/", False, "pkg.a.m"),
        ("./pkg//a", False, "pkg.a.m"),
        ("pkg", True, "m"),
    ],
    ids=["no-dir", "package", "nested", "trailing-separator", "unnormalised", "top-level"],
)
def test_build_file_compiles_under_the_dotted_name(work_dir, recorded_setup, child_dir, top_level,
                                                   expected):
    cycompile._build_file("dotted", "/src/pkg/m.py", sys.executable, str(work_dir / "T"),
                          child_dir, top_level=top_level)
    [context] = recorded_setup.contexts
    assert context["name"] == "m"
    assert context["full_module_name"] == expected
    assert context["build_lib"] == os.path.join(str(work_dir / "T"), "tmp", "ext", child_dir)


def test_build_file_failure_and_appended_log(work_dir, recorded_setup, capsys):
    recorded_setup.script = "import sys\nprint('first run')\n"
    cycompile._build_file("app", "/x/m.py", sys.executable, str(work_dir / "T"))
    recorded_setup.script = "import sys\nprint('to stdout', flush=True)\nsys.exit('to stderr')\n"
    with pytest.raises(RuntimeError) as error:
        cycompile._build_file("app", "/x/m.py", sys.executable, str(work_dir / "T"))
    assert str(error.value) == EXT_BUILD_FAILED
    assert capsys.readouterr().out == 2 * (started_line("/x/m.py") + "\n")
    assert (work_dir / "T" / "tmp" / "setup.py").read_text() == recorded_setup.script
    assert os.getcwd() == str(work_dir)
    log = (work_dir / "logs" / "build_output_ext_app.log").read_text(encoding="utf-8")
    assert log == "first run\nto stdout\nto stderr\n"


def test_build_file_with_a_missing_interpreter(work_dir, recorded_setup):
    with pytest.raises(FileNotFoundError):
        cycompile._build_file("nopy", "/x/m.py", str(work_dir / "no-python"), str(work_dir / "T"))
    assert os.getcwd() == str(work_dir)


@pytest.mark.parametrize(
    "left_behind, expected",
    [
        ([], None),
        (["module.so", "mod.c", "mod.py"], None),
        (["aaa.txt", "mod.c", "mod.extra.cpython-313-x86_64-linux-gnu.so",
          "mod.cpython-313-x86_64-linux-gnu.so"], "mod.cpython-313-x86_64-linux-gnu.so"),
        (["mod.abi3.so"], "mod.abi3.so"),
        (["mod.cp313-win_amd64.pyd"], "mod.cp313-win_amd64.pyd"),
    ],
    ids=["nothing", "no-module-file", "among-others", "stable-abi", "windows"],
)
def test_single_file_result_is_the_module_file(work_dir, recorded_setup, left_behind, expected):
    source = write(work_dir / "src" / "mod.py", "X = 1\n")
    target = work_dir / "T"
    # What the child leaves in the directory it was given for its module.
    recorded_setup.script = lambda context: "".join(
        f"open({os.path.join(context['completed_path'], name)!r}, 'w').close()\n" for name in left_behind)
    if expected is None:
        with pytest.raises(RuntimeError) as error:
            cycompile.build_cython_extensions(str(source), "single", target_path=str(target))
        assert str(error.value) == "the ext build made no extension module 'mod'; see its log"
        assert not (target / "tmp").exists()
    else:
        result = cycompile.build_cython_extensions(str(source), "single", target_path=str(target))
        assert result == str(target / expected)
        assert os.path.isfile(result)
