"""Directory switch, setup-script rendering and what loading cycompile does."""
import os
import sys

import jinja2
import pytest

from conftest import run_python
from console_messages import EXT_BUILD_FAILED
from setup_scripts import rendered_constants
from tarnel_build import cycompile

# An empty module cache per test: rendered setup scripts are replaced here.
pytestmark = pytest.mark.own_build_cache

STAGE = os.path.dirname(os.path.dirname(cycompile.__file__))


class BodyFailure(Exception):
    pass


def test_change_dir_returns_after_a_normal_block(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d").mkdir()
    with cycompile._change_dir(str(tmp_path / "d")) as bound:
        inside = os.getcwd()
    assert bound is None
    assert inside == str(tmp_path / "d")
    assert os.getcwd() == str(tmp_path)


def test_change_dir_returns_when_the_block_raises(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d").mkdir()
    failure = BodyFailure("boom")
    with pytest.raises(BodyFailure) as caught:
        with cycompile._change_dir(str(tmp_path / "d")):
            raise failure
    assert caught.value is failure
    assert os.getcwd() == str(tmp_path)


def test_change_dir_to_a_missing_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ran = []
    with pytest.raises(FileNotFoundError):
        with cycompile._change_dir(str(tmp_path / "missing")):
            ran.append(True)
    assert ran == []
    assert os.getcwd() == str(tmp_path)


def test_change_dir_failing_return_replaces_the_block_error(tmp_path, monkeypatch):
    (tmp_path / "gone").mkdir()
    (tmp_path / "d").mkdir()
    monkeypatch.chdir(tmp_path / "gone")
    with pytest.raises(FileNotFoundError):
        with cycompile._change_dir(str(tmp_path / "d")):
            os.rmdir(tmp_path / "gone")
            raise BodyFailure("replaced by the failing return")
    monkeypatch.chdir(tmp_path)


def test_change_dir_nests(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a" / "b").mkdir(parents=True)
    with cycompile._change_dir("a"):
        with cycompile._change_dir("b"):
            assert os.getcwd() == str(tmp_path / "a" / "b")
        assert os.getcwd() == str(tmp_path / "a")
    assert os.getcwd() == str(tmp_path)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("_render_setup_content", "_render_setup_content(context)"),
        ("_change_dir", "_change_dir(destination)"),
        ("_path_file_dict", "_path_file_dict(obj, skip_dir=None, skip_file=None)"),
        ("build_cython_extensions",
         "build_cython_extensions(sources, name, python=sys.executable, target_path=os.getcwd(), "
         "clear=True, abi3=None, *, stubs=True, exclude=None)"),
        ("_build_file",
         "_build_file(name, source, python=sys.executable, target_path=os.getcwd(), child_dir='', "
         "top_level=False)"),
    ],
)
def test_docstrings_are_the_signatures(name, doc):
    assert getattr(cycompile, name).__doc__ == doc


def test_template_environment_beside_the_module():
    assert cycompile._TEMPLATE_DIR == os.path.dirname(cycompile.__file__)
    assert cycompile._env.loader.searchpath == [cycompile._TEMPLATE_DIR]
    assert os.path.isfile(os.path.join(cycompile._TEMPLATE_DIR, "setup_ext_template.j2"))


def test_rendering_goes_through_the_module_environment(monkeypatch):
    env = jinja2.Environment(
        loader=jinja2.DictLoader({"setup_ext_template.j2": "name={{ name }} missing=[{{ missing }}]"}))
    monkeypatch.setattr(cycompile, "_env", env)
    assert cycompile._render_setup_content({"name": "utils"}) == "name=utils missing=[]"


def test_missing_template_propagates(monkeypatch):
    monkeypatch.setattr(cycompile, "_env", jinja2.Environment(loader=jinja2.DictLoader({})))
    with pytest.raises(jinja2.TemplateNotFound):
        cycompile._render_setup_content({})


NASTY = "dir '''x''' \"q\" \\back\\ \n new ☃ 😀 </script> & {{ }}"


def build_values(script):
    """The values that the rendered setup script reads, found without running it."""
    return rendered_constants(script)["BUILD"]


def test_setup_template_renders_values_as_data():
    context = {
        "name": "mod" + NASTY,
        "source": "/src/" + NASTY + ".py",
        "build_dir": "C:\\tmp\\" + NASTY,
        "build_lib": "/tmp/ext/",
        "completed_path": "/abs/" + NASTY,
        "full_module_name": "pkg.mod" + NASTY,
    }
    script = cycompile._render_setup_content(context)
    assert cycompile._render_setup_content(dict(context)) == script
    values = build_values(script)
    # Without a stable-ABI choice, neither a Py_LIMITED_API value nor a suffix of its own.
    assert values == {**{k: context[k] for k in ("full_module_name", "source", "build_dir", "completed_path")},
                      "limited_api": None, "module_suffix": None}
    # A stable-ABI build's values are data too.
    abi3_context = {**context, "limited_api": "0x030B0000" + NASTY, "module_suffix": ".abi3.so" + NASTY}
    abi3_values = build_values(cycompile._render_setup_content(abi3_context))
    assert (abi3_values["limited_api"], abi3_values["module_suffix"]) == (
        abi3_context["limited_api"], abi3_context["module_suffix"])


def test_setup_template_renders_without_a_context():
    assert build_values(cycompile._render_setup_content({})) == {
        "full_module_name": "", "source": "", "build_dir": "", "completed_path": "",
        "limited_api": None, "module_suffix": None}


def test_setup_template_takes_the_bare_name_without_a_dotted_one():
    values = build_values(cycompile._render_setup_content({"name": "utils"}))
    assert values["full_module_name"] == "utils"


def test_loading_sets_the_compiler_environment(tmp_path):
    env = dict(os.environ, PYTHONPATH=STAGE, DISTUTILS_USE_SDK="0", MSSdk="no")
    out = run_python(
        sys.executable, "-c",
        "import os; from tarnel_build import cycompile; "
        "print(os.environ['DISTUTILS_USE_SDK'], os.environ['MSSdk'])",
        env=env,
    )
    assert out.split() == ["1", "1"]


def test_defaults_are_taken_when_the_module_loads(tmp_path):
    # A source that cannot be compiled keeps this quick: the call fails in the child after
    # writing its setup script below the default target and printing the interpreter.
    loaded_in, later = tmp_path / "loaded_in", tmp_path / "later"
    for d in (loaded_in, later):
        (d / "logs").mkdir(parents=True)
    script = (
        "import os, sys\n"
        "from tarnel_build import cycompile\n"
        f"os.chdir({str(later)!r})\n"
        "try:\n"
        "    cycompile._build_file('m', os.path.join(os.getcwd(), 'missing.py'))\n"
        "except RuntimeError as exc:\n"
        "    print('failed:', exc)\n"
    )
    out = run_python(sys.executable, "-c", script, cwd=loaded_in,
                     env=dict(os.environ, PYTHONPATH=STAGE))
    assert f"解析器：{sys.executable} ......" in out
    assert f"failed: {EXT_BUILD_FAILED}" in out
    assert (loaded_in / "tmp" / "setup.py").is_file()
    assert not (later / "tmp").exists()
    assert (later / "logs" / "build_output_ext_m.log").stat().st_size > 0
