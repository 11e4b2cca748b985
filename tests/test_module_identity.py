"""Compiled modules behave like their sources: dotted module names, pickles that load in a fresh
process, typing hints, relative imports, and annotations that stay documentation."""
import contextlib
import importlib.machinery
import io
import json
import os
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import FIXTURES, copy_fixture, run_python
from tarnel_build import cycompile

EXT_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
# The module named utils at the top and in both subpackages, with the place that each names.
SHARED_BASE_NAME = {"idpkg.utils": "top", "idpkg.a.utils": "a", "idpkg.b.utils": "b"}


@pytest.fixture(scope="module")
def idpkg(tmp_path_factory):
    """The sample package as sources and compiled, each importable from its own directory."""
    base = tmp_path_factory.mktemp("idpkg")
    pure = base / "pure"
    copy_fixture("idpkg", pure)
    cwd = base / "cwd"
    (cwd / "logs").mkdir(parents=True)
    target = base / "target"
    with contextlib.chdir(cwd), contextlib.redirect_stdout(io.StringIO()):
        cycompile.build_cython_extensions(str(pure / "idpkg"), "idpkg", target_path=str(target))
    compiled = target / "ext"
    assert (compiled / "idpkg" / "a" / ("utils" + EXT_SUFFIX)).is_file()
    return SimpleNamespace(base=base, pure=pure, compiled=compiled)


def run_json(root, script, *args, cwd):
    """Runs `script` in a fresh interpreter that imports from `root` only; returns its JSON."""
    env = dict(os.environ, PYTHONPATH=str(root))
    return json.loads(run_python(sys.executable, "-c", script, *args, cwd=cwd, env=env))


# --- names and what follows from them ----------------------------------------------

IDENTITY = """
import dataclasses, importlib, importlib.machinery, json, pickle, sys, typing
before = set(sys.modules)
modules = [importlib.import_module(name) for name in sys.argv[1:]]
# Cython's own run-time modules are shared by every compiled module, not named after one.
cython_runtime = lambda name: name == "cython_runtime" or name.startswith("_cython_")
added = sorted(name for name in set(sys.modules) - before
               if name.split(".")[0] not in sys.stdlib_module_names and not cython_runtime(name))
report = {"added_to_sys_modules": added, "modules": []}
for m in modules:
    objects = [m.Thing, m.Thing.Part, m.Thing.describe, m.Point, m.Point.__init__, m.Colour,
               m.make, m.nearest]
    report["modules"].append({
        "compiled": isinstance(m.__loader__, importlib.machinery.ExtensionFileLoader),
        "module": [o.__module__ for o in objects],
        "qualname": [o.__qualname__ for o in objects],
        "instance_module": [type(o).__module__ for o in (m.Thing(1), m.Point(1), m.Colour.RED)],
        "hints_name_this_module": [
            typing.get_type_hints(m.make)["return"] is m.Thing,
            typing.get_type_hints(m.nearest)["things"] == list[m.Thing],
            typing.get_type_hints(m.Point)["y"] == typing.Optional[m.Thing],
            typing.get_type_hints(m.Thing.describe) == {"return": str},
        ],
        "fields": [f.name for f in dataclasses.fields(m.Point)],
        "pickles_here": [pickle.loads(pickle.dumps(o)) == o
                         for o in (m.Thing(2), m.Point(3, m.Thing(4)), m.Colour.GREEN, m.Thing,
                                   m.Thing.Part, m.make, m.Thing.describe)],
        "describe": m.make(5).describe(),
    })
print(json.dumps(report))
"""


def identity_report(root, names, cwd):
    return run_json(root, IDENTITY, *names, cwd=cwd)


def expected_identity(name, where, compiled):
    qualnames = ["Thing", "Thing.Part", "Thing.describe", "Point", "Point.__init__", "Colour",
                 "make", "nearest"]
    return {
        "compiled": compiled,
        "module": [name] * len(qualnames),
        "qualname": qualnames,
        "instance_module": [name] * 3,
        "hints_name_this_module": [True] * 4,
        "fields": ["x", "y"],
        "pickles_here": [True] * 7,
        "describe": f"{where}:5",
    }


def test_modules_with_one_base_name_keep_their_dotted_names(idpkg):
    pure = identity_report(idpkg.pure, SHARED_BASE_NAME, idpkg.base)
    compiled = identity_report(idpkg.compiled, SHARED_BASE_NAME, idpkg.base)
    for report, compiled_flag in ((pure, False), (compiled, True)):
        assert report["modules"] == [expected_identity(name, where, compiled_flag)
                                     for name, where in SHARED_BASE_NAME.items()]
    # No bare "utils": nothing of the package is registered under any other name.
    assert compiled["added_to_sys_modules"] == pure["added_to_sys_modules"] == [
        "idpkg", "idpkg.a", "idpkg.a.utils", "idpkg.b", "idpkg.b.utils", "idpkg.utils"]


def test_relative_imports_reach_the_right_modules(idpkg):
    script = ("import importlib.machinery, json, idpkg.a.relatives as r; "
              "print(json.dumps([isinstance(r.__loader__, importlib.machinery.ExtensionFileLoader),"
              " r.whereabouts()]))")
    compiled = run_json(idpkg.compiled, script, cwd=idpkg.base)
    pure = run_json(idpkg.pure, script, cwd=idpkg.base)
    assert compiled == [True, ["top", "a", "a", "b:1", "idpkg.a.relatives"]]
    assert pure == [False, compiled[1]]


DUMP = """
import importlib, pickle, sys
objects = []
for name in sys.argv[2:]:
    m = importlib.import_module(name)
    objects += [m.Thing(2), m.Point(3, m.Thing(4)), m.Colour.GREEN, m.Thing, m.Thing.Part,
                m.Point, m.Colour, m.make, m.Thing.describe]
with open(sys.argv[1], "wb") as f:
    pickle.dump(objects, f)
"""

# Nothing is imported before the load: unpickling alone has to find every module.
LOAD = """
import sys
before = set(sys.modules)
import pickle
with open(sys.argv[1], "rb") as f:
    loaded = pickle.load(f)
import importlib, importlib.machinery, json
names = sys.argv[2:]
expected = []
for name in names:
    m = sys.modules[name]
    expected += [m.Thing(2), m.Point(3, m.Thing(4)), m.Colour.GREEN, m.Thing, m.Thing.Part,
                 m.Point, m.Colour, m.make, m.Thing.describe]
print(json.dumps({
    "compiled": [isinstance(sys.modules[n].__loader__, importlib.machinery.ExtensionFileLoader)
                 for n in names],
    "equal": [a == b for a, b in zip(loaded, expected, strict=True)],
    "same_class": [type(a) is type(b) for a, b in zip(loaded, expected, strict=True)],
    "bare_names": sorted({n.rpartition(".")[2] for n in names} & set(sys.modules)
                         - ({n for n in names if "." not in n})),
}))
"""


@pytest.mark.parametrize("dumper, loader", [("compiled", "compiled"), ("compiled", "pure"),
                                            ("pure", "compiled")])
def test_pickles_load_in_a_fresh_process(idpkg, tmp_path, dumper, loader):
    dump = tmp_path / "objects.pickle"
    env = dict(os.environ, PYTHONPATH=str(getattr(idpkg, dumper)))
    run_python(sys.executable, "-c", DUMP, str(dump), *SHARED_BASE_NAME, cwd=tmp_path, env=env)
    report = run_json(getattr(idpkg, loader), LOAD, str(dump), *SHARED_BASE_NAME, cwd=tmp_path)
    assert report == {"compiled": [loader == "compiled"] * 3, "equal": [True] * 27,
                      "same_class": [True] * 27, "bare_names": []}


def test_single_file_build_is_a_top_level_module(tmp_path):
    """A file built alone is delivered at the top of T and named as a top-level module."""
    source = FIXTURES / "idpkg" / "utils.py"
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    target = tmp_path / "target"
    with contextlib.chdir(cwd), contextlib.redirect_stdout(io.StringIO()):
        result = cycompile.build_cython_extensions(str(source), "single", target_path=str(target))
    assert result == os.path.join(str(target), "utils" + EXT_SUFFIX)
    pure = tmp_path / "pure"
    pure.mkdir()
    (pure / "utils.py").write_bytes(source.read_bytes())

    compiled_report = identity_report(target, ["utils"], tmp_path)
    assert compiled_report["modules"] == [expected_identity("utils", "top", True)]
    assert compiled_report["added_to_sys_modules"] == ["utils"]
    pure_report = identity_report(pure, ["utils"], tmp_path)
    assert pure_report["modules"] == [expected_identity("utils", "top", False)]

    dump = tmp_path / "objects.pickle"
    run_python(sys.executable, "-c", DUMP, str(dump), "utils", cwd=tmp_path,
               env=dict(os.environ, PYTHONPATH=str(target)))
    assert run_json(target, LOAD, str(dump), "utils", cwd=tmp_path) == {
        "compiled": [True], "equal": [True] * 9, "same_class": [True] * 9, "bare_names": []}


# --- annotations are documentation ---------------------------------------------------

CALLS = """
import ast, importlib, importlib.machinery, json, sys
module = importlib.import_module(sys.argv[1])
results = {"compiled": isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)}
for case in json.loads(sys.argv[2]):
    target = module
    for part in case["call"].split("."):
        target = getattr(target, part)
    try:
        value = target(*ast.literal_eval(case["args"]))
        if hasattr(value, "describe"):
            value = value.describe()
        results[case["id"]] = [repr(value), type(value).__name__]
    except Exception as error:
        results[case["id"]] = ["raises", type(error).__name__]
print(json.dumps(results))
"""

# Values that the annotations do not describe, as duck-typed callers pass them.
UNDESCRIBED_CALLS = [
    ("str-given-None", "echo_str", "(None,)"),
    ("str-given-int", "echo_str", "(7,)"),
    ("str-given-bytes", "echo_str", "(b'x',)"),
    ("list-given-tuple", "first", "((1, 2),)"),
    ("list-given-str", "first", "('ab',)"),
    ("float-given-int", "triple", "(1, 2)"),
    ("float-given-str", "triple", "(1, 'x', 3)"),
    ("int-given-float", "counted", "(2.5,)"),
    ("int-given-None", "counted", "(None,)"),
    ("float-return-of-int", "doubled", "(2,)"),
    ("float-return-of-str", "doubled", "('ab',)"),
    ("dict-given-list", "keys_of", "(['b', 'a'],)"),
    ("local-float-given-int", "local_float", "(3,)"),
    ("local-str-given-None", "local_str", "(None,)"),
    ("class-float-given-int", "Box", "(2, 5)"),
]


@pytest.fixture(scope="module")
def annotated_results(idpkg):
    cases = json.dumps([{"id": i, "call": c, "args": a} for i, c, a in UNDESCRIBED_CALLS])
    return {kind: run_json(getattr(idpkg, kind), CALLS, "idpkg.annotated", cases, cwd=idpkg.base)
            for kind in ("pure", "compiled")}


@pytest.mark.parametrize("case_id", [case[0] for case in UNDESCRIBED_CALLS])
def test_annotations_neither_check_nor_convert(annotated_results, case_id):
    assert annotated_results["compiled"]["compiled"] and not annotated_results["pure"]["compiled"]
    assert annotated_results["compiled"][case_id] == annotated_results["pure"][case_id]


def test_annotated_methods_neither_check_nor_convert(idpkg):
    script = ("import json, idpkg.annotated as m; "
              "print(json.dumps([repr(m.Box(2).grow(1.5).describe()), "
              "repr(m.Box('s', 3).describe())]))")
    compiled = run_json(idpkg.compiled, script, cwd=idpkg.base)
    assert compiled == run_json(idpkg.pure, script, cwd=idpkg.base) == ["(3.5, None)", "('s', 3)"]


def test_a_module_may_ask_for_typed_annotations(idpkg):
    cases = json.dumps([{"id": "str-given-int", "call": "echo_str", "args": "(7,)"},
                        {"id": "float-given-int", "call": "doubled", "args": "(2,)"}])
    compiled = run_json(idpkg.compiled, CALLS, "idpkg.typed", cases, cwd=idpkg.base)
    pure = run_json(idpkg.pure, CALLS, "idpkg.typed", cases, cwd=idpkg.base)
    assert pure == {"compiled": False, "str-given-int": ["7", "int"],
                    "float-given-int": ["4", "int"]}
    assert compiled == {"compiled": True, "str-given-int": ["raises", "TypeError"],
                        "float-given-int": ["4.0", "float"]}
