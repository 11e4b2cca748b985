"""Type stubs beside compiled modules, and modules kept as source (`exclude`)."""
import ast
import json
import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import copy_fixture, run_python
from farmserver_process import ServerProcess, server_env
from tarnel_build import cycompile, pkgforge
from tarnel_build.conductor import TarnelConductor

CLI = Path(sys.executable).with_name("tarnel-build")
EXCLUDE = ["typedpkg/plugins/*"]

# A script over the fixture's public interface: overloads, a NewType, an alias, a dataclass,
# a property, a classmethod, a Final constant, a version-dependent definition and the
# hand-written stub.
TYPEDPKG_SCRIPT = """\
from typedpkg import ORIGIN, Point, Scalar, greet, scale
from typedpkg.shapes import LIMIT, RATIO, newest

reveal_type(scale(2, 3))
reveal_type(scale(ORIGIN, 2.0))
reveal_type(Point.parse("1,2").moved(1.0))
reveal_type(ORIGIN.norm)
reveal_type(Point)
reveal_type(LIMIT)
reveal_type(RATIO)
reveal_type(newest())
reveal_type(greet("x", excited=True))
x: Scalar = 1.5
reveal_type(x)
from typedpkg.shapes import Segment
s: Segment = ORIGIN
reveal_type(s)
"""

# The same over a real typed package from the index.
TOMLI_SCRIPT = """\
import tomli

reveal_type(tomli.loads)
reveal_type(tomli.load)
reveal_type(tomli.loads("a = 1"))
reveal_type(tomli.TOMLDecodeError)
reveal_type(tomli.TOMLDecodeError("m", "doc", 0).lineno)
"""


@pytest.fixture(scope="module")
def shared_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("stub_build_cache")


@pytest.fixture(autouse=True)
def build_cache(shared_cache, monkeypatch):
    """One module cache for this file: every build here compiles the same fixture modules, and
    what is under test happens around the compiling."""
    monkeypatch.setenv("TARNEL_BUILD_CACHE", str(shared_cache))
    return shared_cache


def build_tree(sources, target, name=None, **options):
    return Path(cycompile.build_cython_extensions(str(sources), name or Path(sources).name,
                                                  target_path=str(target), **options))


@pytest.fixture(scope="module")
def compiled(tmp_path_factory, shared_cache):
    """The fixture package and its compiled tree, with stubs and plugins/ kept as source."""
    base = tmp_path_factory.mktemp("typedpkg")
    (base / "cwd" / "logs").mkdir(parents=True)
    sources = copy_fixture("typedpkg", base / "src")
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(base / "cwd")
        patch.setenv("TARNEL_BUILD_CACHE", str(shared_cache))
        tree = build_tree(sources, base / "out", exclude=EXCLUDE)
    return sources, tree


def extension_stems(tree):
    """{path of each extension module without its suffix, relative to tree}."""
    return {str(path.relative_to(tree)).split(".", 1)[0] for path in tree.rglob("*.so")}


def stub_stems(tree):
    return {str(path.relative_to(tree))[:-len(".pyi")] for path in tree.rglob("*.pyi")}


def function_bodies(stub_text):
    """Names of functions in a stub whose body is more than `...`."""
    found = []
    for node in ast.walk(ast.parse(stub_text)):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            body = node.body
            if not (len(body) == 1 and isinstance(body[0], ast.Expr)
                    and isinstance(body[0].value, ast.Constant) and body[0].value.value is Ellipsis):
                found.append(node.name)
    return found


def stub_outline(stub_text):
    """{top-level name: what it is}: 'def <returns>', 'overload' (count), 'class [members]', or
    the source text of an assignment's value or annotation."""
    outline = {}
    for node in ast.parse(stub_text).body:
        if isinstance(node, ast.FunctionDef):
            if any(ast.unparse(d) == "overload" for d in node.decorator_list):
                outline[node.name] = outline.get(node.name, 0) + 1
            else:
                outline[node.name] = "def -> " + ast.unparse(node.returns)
        elif isinstance(node, ast.ClassDef):
            outline[node.name] = sorted(n.name for n in node.body if isinstance(n, ast.FunctionDef))
        elif isinstance(node, ast.AnnAssign):
            value = "" if node.value is None else " = " + ast.unparse(node.value)
            outline[node.target.id] = ast.unparse(node.annotation) + value
        elif isinstance(node, ast.Assign):
            outline[node.targets[0].id] = ast.unparse(node.value)
    return outline


# --- the compiled tree -------------------------------------------------------------------------

def test_every_compiled_module_has_a_stub_and_no_stub_has_a_body(compiled):
    _, tree = compiled
    assert extension_stems(tree) == {"shapes", "handmade"}
    # Every compiled module has its stub; __init__.py and the excluded plugin ship as source.
    assert stub_stems(tree) == {"shapes", "handmade"}
    for stub in tree.rglob("*.pyi"):
        assert function_bodies(stub.read_text()) == [], stub


def test_stub_keeps_the_interface(compiled):
    _, tree = compiled
    outline = stub_outline((tree / "shapes.pyi").read_text())
    assert outline == {
        "Meters": "NewType('Meters', float)",
        "Scalar": "int | float",
        "LIMIT": "Final = 100",
        "RATIO": "float",
        "Point": ["moved", "norm", "parse"],
        "ORIGIN": "Point",
        "PointT": "TypeVar('PointT', bound='Point')",
        "Segment": "Point | tuple[Point, Point]",
        "scale": 2,  # both overloads, no implementation
        # Read for the interpreter the modules were compiled for (this one, 3.12 or later).
        "newest": "def -> str",
    }
    assert "Incomplete" not in (tree / "shapes.pyi").read_text()


def test_stubs_follow_the_target_interpreter(tmp_path, work_dir, second_python):
    sources = copy_fixture("typedpkg", tmp_path / "src")
    tree = build_tree(sources, tmp_path / "out", python=second_python)
    version = tuple(map(int, run_python(second_python, "-c", "import sys; print(*sys.version_info[:2])").split()))
    expected = "def -> str" if version >= (3, 12) else "def -> bytes"
    assert stub_outline((tree / "shapes.pyi").read_text())["newest"] == expected


def test_hand_written_stub_ships_as_written(compiled):
    sources, tree = compiled
    assert (tree / "handmade.pyi").read_bytes() == (sources / "handmade.pyi").read_bytes()
    assert (tree / "py.typed").exists()


def test_excluded_module_ships_as_source(compiled):
    sources, tree = compiled
    assert (tree / "plugins" / "loader.py").read_bytes() == (sources / "plugins" / "loader.py").read_bytes()
    assert not list((tree / "plugins").glob("loader.*.so"))
    assert list(tree.glob("shapes.*.so"))


@pytest.mark.parametrize("options, environment", [
    pytest.param({"stubs": False}, {}, id="argument"),
    pytest.param({}, {"TARNEL_BUILD_STUBS": "0"}, id="environment"),
    pytest.param({"stubs": True}, {"TARNEL_BUILD_STUBS": "0"}, id="environment-wins"),
])
def test_stubs_off_writes_none_but_the_hand_written(tmp_path, work_dir, monkeypatch, options, environment):
    for key, value in environment.items():
        monkeypatch.setenv(key, value)
    sources = copy_fixture("typedpkg", tmp_path / "src")
    tree = build_tree(sources, tmp_path / "out", **options)
    assert extension_stems(tree) == {"shapes", "handmade", "plugins/loader"}
    assert stub_stems(tree) == {"handmade"}


def test_pattern_that_matches_nothing_is_a_warning(tmp_path, work_dir, capsys):
    sources = copy_fixture("typedpkg", tmp_path / "src")
    tree = build_tree(sources, tmp_path / "out", exclude=["typedpkg/plugins/*", "typedpkg/nothing/*.py", "*.txt"])
    lines = capsys.readouterr().out.splitlines()
    assert "warning: exclude pattern 'typedpkg/nothing/*.py' matches no module of typedpkg" in lines
    assert "warning: exclude pattern '*.txt' matches no module of typedpkg" in lines
    assert not any("'typedpkg/plugins/*'" in line for line in lines)
    assert extension_stems(tree) == {"shapes", "handmade"}


@pytest.mark.parametrize("options, environment, error, message", [
    pytest.param({"exclude": "typedpkg/plugins/*"}, {}, TypeError, "not a single string", id="exclude-str"),
    pytest.param({"exclude": ["typedpkg/a.py", 3]}, {}, TypeError, "must be strings", id="exclude-int"),
    pytest.param({}, {"TARNEL_BUILD_STUBS": "no"}, ValueError, "TARNEL_BUILD_STUBS must be 0 or 1",
                 id="stubs-environment"),
])
def test_malformed_switches_are_refused_before_anything_is_made(tmp_path, work_dir, monkeypatch, options,
                                                                environment, error, message):
    for key, value in environment.items():
        monkeypatch.setenv(key, value)
    sources = copy_fixture("typedpkg", tmp_path / "src")
    with pytest.raises(error, match=message):
        build_tree(sources, tmp_path / "out", **options)
    assert not (tmp_path / "out").exists()


def test_stubs_of_a_tree_do_not_depend_on_where_it_lies(tmp_path, work_dir, compiled):
    _, tree = compiled
    elsewhere = copy_fixture("typedpkg", tmp_path / "deeper" / "elsewhere")
    other = build_tree(elsewhere, tmp_path / "out2", exclude=EXCLUDE)
    assert (other / "shapes.pyi").read_bytes() == (tree / "shapes.pyi").read_bytes()
    assert not list(work_dir.glob(".mypy_cache")) and not list(tmp_path.rglob(".mypy_cache"))


# --- the pipelines and the command line --------------------------------------------------------

def wheel_members(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return set(archive.namelist())


def test_pipeline_reads_stubs_and_exclude_from_the_configuration(tmp_path, work_dir):
    sources = copy_fixture("typedpkg", tmp_path / "src")
    config = {"name": "typedpkg", "sources": str(sources), "target_path": str(tmp_path / "out"), "clear": True,
              "setup_config": {"version": "1.0"}, "python_config": "self", "url_config": [],
              "stubs": False, "exclude": EXCLUDE}
    (wheel,), failures = TarnelConductor()._build_ext_wheel(config)
    members = wheel_members(wheel)
    assert "typedpkg/plugins/loader.py" in members
    assert {m for m in members if m.endswith(".pyi")} == {"typedpkg/handmade.pyi"}


def test_command_line_switches(tmp_path):
    project = tmp_path / "project"
    copy_fixture("typedpkg", project)
    (project / "pyproject.toml").write_text('[project]\nname = "typedpkg"\nversion = "1.0"\n')
    proc = subprocess.run([str(CLI), "wheel", str(project / "typedpkg"), "--target", str(tmp_path / "out"),
                           "--exclude", "typedpkg/plugins/*", "--exclude", "typedpkg/none/*", "--no-stubs",
                           "--json"], cwd=tmp_path, capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr
    (build,) = json.loads(proc.stdout)["builds"]
    members = wheel_members(build["wheel"])
    assert "typedpkg/plugins/loader.py" in members and build["modules"] == 2
    assert {m for m in members if m.endswith(".pyi")} == {"typedpkg/handmade.pyi"}
    assert "warning: exclude pattern 'typedpkg/none/*' matches no module of typedpkg" in proc.stderr.splitlines()


def test_build_server_writes_the_same_stubs_and_keeps_excluded_modules(tmp_path, work_dir, compiled):
    sources, tree = compiled
    server_dir = tmp_path / "server"
    (server_dir / "logs").mkdir(parents=True)
    with ServerProcess(server_dir, env=server_env()) as server:
        config = {"name": "typedpkg", "sources": str(sources), "target_path": str(tmp_path / "client"),
                  "clear": True, "setup_config": {"version": "1.0"}, "python_config": None,
                  "url_config": [server.url], "exclude": EXCLUDE}
        # This server has no index to publish to: it builds the wheel and reports it unpublished.
        assert TarnelConductor()._build_ext_wheel_pypi(config) == ([], [("typedpkg", server.url)])
        (wheel,) = (server.work_dir / "typedpkg10" / "typedpkg" / "dist" / "typedpkg").iterdir()
    with zipfile.ZipFile(wheel) as archive:
        members = set(archive.namelist())
        assert "typedpkg/plugins/loader.py" in members
        assert not [m for m in members if m.startswith("typedpkg/plugins/loader.") and m.endswith(".so")]
        for stub in ("shapes.pyi", "handmade.pyi"):
            assert archive.read(f"typedpkg/{stub}") == (tree / stub).read_bytes(), stub


# --- what a type checker sees ------------------------------------------------------------------

def fresh_venv_with(wheel, venv):
    run_python(sys.executable, "-m", "venv", "--without-pip", venv)
    python = Path(venv) / "bin" / "python"
    run_python(sys.executable, "-m", "pip", "--isolated", "--python", python, "install", "--no-deps",
               "--no-cache-dir", wheel)
    return python


def revealed_types(python, script, directory, errors_allowed=False):
    """mypy's notes on `script` with the packages of `python` (and nothing of the sources) in view."""
    directory.mkdir(parents=True)
    (directory / "check.py").write_text(script)
    proc = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", str(python), "--no-incremental",
                           "--cache-dir", os.devnull, "--no-error-summary", "--no-color-output", "check.py"],
                          cwd=directory, capture_output=True, text=True,
                          env={**os.environ, "MYPYPATH": "", "PYTHONSAFEPATH": "1"})
    assert errors_allowed or "error" not in proc.stdout, proc.stdout
    return proc.stdout.splitlines()


def compiled_and_pure_wheels(sources, name, base, **options):
    tree = build_tree(sources, base / "ext", name=name, **options)
    compiled = pkgforge.build_cython_wheel(str(tree), name, target_path=str(base / "compiled"), version="1.0")
    pure = pkgforge.build_cython_wheel(str(sources), name, target_path=str(base / "pure"), version="1.0")
    return compiled, pure


def test_type_checker_sees_the_same_types_compiled_and_pure(tmp_path, work_dir):
    sources = copy_fixture("typedpkg", tmp_path / "src")
    compiled, pure = compiled_and_pure_wheels(sources, "typedpkg", tmp_path, exclude=EXCLUDE)
    compiled_python = fresh_venv_with(compiled, tmp_path / "venv-compiled")
    pure_python = fresh_venv_with(pure, tmp_path / "venv-pure")
    seen = revealed_types(compiled_python, TYPEDPKG_SCRIPT, tmp_path / "check-compiled")
    assert seen == revealed_types(pure_python, TYPEDPKG_SCRIPT, tmp_path / "check-pure")
    assert len(seen) == TYPEDPKG_SCRIPT.count("reveal_type(")
    for line in ('check.py:5: note: Revealed type is "typedpkg.shapes.Point"',
                 'check.py:7: note: Revealed type is "typedpkg.shapes.Meters"',
                 'check.py:9: note: Revealed type is "Literal[100]?"',
                 'check.py:12: note: Revealed type is "str"'):
        assert line in seen
    # Installed: the excluded module is a source file that reads itself, its sibling an extension.
    loaded = run_python(compiled_python, "-c", "import typedpkg.plugins.loader as l, typedpkg.shapes as s; "
                        "print(l.__file__); print(l.describe()); print(s.__file__)", cwd=tmp_path).splitlines()
    assert loaded[0].endswith("loader.py") and loaded[1] == "def describe() -> str:"
    assert loaded[2].endswith(".so")
    # Without its stubs the compiled package is a different thing to the type checker.
    bare = pkgforge.build_cython_wheel(str(build_tree(sources, tmp_path / "bare", stubs=False)), "typedpkg",
                                       target_path=str(tmp_path / "bare-wheel"), version="1.0")
    assert revealed_types(fresh_venv_with(bare, tmp_path / "venv-bare"), TYPEDPKG_SCRIPT, tmp_path / "check-bare",
                          errors_allowed=True) != seen


@pytest.fixture(scope="module")
def tomli_sources(tmp_path_factory):
    """tomli 2.2.1 (typed, with py.typed) from its sdist on the package index."""
    downloads = tmp_path_factory.mktemp("tomli")
    proc = subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:",
                           "-d", str(downloads), "tomli==2.2.1"], capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip(f"the tomli sdist cannot be downloaded here: {proc.stderr.strip()[-300:]}")
    with tarfile.open(next(downloads.glob("tomli-2.2.1.tar.gz"))) as archive:
        archive.extractall(downloads, filter="data")
    return downloads / "tomli-2.2.1" / "src" / "tomli"


def test_type_checker_sees_the_same_types_in_a_real_package(tmp_path, work_dir, tomli_sources):
    compiled, pure = compiled_and_pure_wheels(tomli_sources, "tomli", tmp_path)
    with zipfile.ZipFile(compiled) as archive:
        names = archive.namelist()
    modules = {n.split(".", 1)[0] for n in names if n.endswith(".so")}
    assert modules == {"tomli/_parser", "tomli/_re", "tomli/_types"}
    assert {n[:-len(".pyi")] for n in names if n.endswith(".pyi")} == modules
    seen = revealed_types(fresh_venv_with(compiled, tmp_path / "venv-compiled"), TOMLI_SCRIPT, tmp_path / "c")
    assert seen == revealed_types(fresh_venv_with(pure, tmp_path / "venv-pure"), TOMLI_SCRIPT, tmp_path / "p")
    assert len(seen) == TOMLI_SCRIPT.count("reveal_type(")
    assert 'check.py:5: note: Revealed type is "dict[str, Any]"' in seen
