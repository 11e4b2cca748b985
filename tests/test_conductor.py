"""TarnelConductor: module shape, configuration form, the pipelines' calls and the library copy.

The pipelines' calls into the compiler, the packer and the upload client are checked by replacing
the three module globals with recording fakes; real builds and uploads are in test_publish.py.
"""
import asyncio
import collections
import gc
import os

import pytest

from console_messages import WHEEL_BUILD_FAILED
from tarnel_build import conductor
from tarnel_build.conductor import TarnelConductor


# --- module and class -----------------------------------------------------------------------

def test_module_names_in_load_order_and_siblings_bound():
    from tarnel_build import cycompile, pkgforge, pushclient

    names = [name for name in vars(conductor) if not name.startswith("__")]
    assert names == ["os", "asyncio", "shutil", "click", "build_cython_wheel", "build_cython_extensions",
                     "send_app", "TarnelConductor", "main"]
    assert conductor.os is os and conductor.asyncio is asyncio
    assert conductor.build_cython_wheel is pkgforge.build_cython_wheel
    assert conductor.build_cython_extensions is cycompile.build_cython_extensions
    assert conductor.send_app is pushclient.send_app


METHODS = [
    ("_build_config", "static", "TarnelConductor._build_config()"),
    ("_build_wheel", "instance", "TarnelConductor._build_wheel(self, config)"),
    ("_build_ext_wheel", "instance", "TarnelConductor._build_ext_wheel(self, config, fast=False)"),
    ("_save_lib", "static", "TarnelConductor._save_lib(sources, target_path, name, version)"),
    ("_build_wheel_pypi", "instance", "TarnelConductor._build_wheel_pypi(self, config)"),
    ("_build_ext_wheel_pypi", "instance", "TarnelConductor._build_ext_wheel_pypi(self, config)"),
    ("build_ext_wheel_pypi_fastapi", "instance",
     "TarnelConductor.build_ext_wheel_pypi_fastapi(self, config)"),
    ("_upload_pypi", "static", "TarnelConductor._upload_pypi(wheel_paths)"),
    # _upload_pypi that also returns the wheels twine did not publish (the build server's answer).
    ("_upload_wheels", "static", "TarnelConductor._upload_wheels(wheel_paths)"),
]


def test_class_methods_order_kinds_and_docstrings():
    assert TarnelConductor.__bases__ == (object,)
    assert TarnelConductor.__module__ == "tarnel_build.conductor"
    body = [name for name in vars(TarnelConductor) if not name.startswith("__")]
    assert body == [name for name, _, _ in METHODS]
    instance = TarnelConductor()
    assert vars(instance) == {}
    for name, kind, doc in METHODS:
        assert isinstance(vars(TarnelConductor)[name], staticmethod) == (kind == "static"), name
        assert getattr(TarnelConductor, name).__doc__ == doc
        # Static methods stay unbound on instances; instance methods bind to the instance.
        assert (getattr(instance, name) is getattr(TarnelConductor, name)) == (kind == "static"), name


# --- configuration form ---------------------------------------------------------------------

FORM = [
    ("name", "包名"),
    ("sources", "需要编译的目录绝对路径，目录名需与包名相同"),
    ("target_path", "生成文件存放路径"),
    ("clear", "是否清除编译文件，布尔值，默认True清除"),
    ("setup_config", None),
    ("python_config", ["python版本路径，如 C:\\ProgramData\\miniconda3\\envs\\py3.8\\python.exe"]),
    ("url_config", None),
    ("stubs", None),
    ("exclude", None),
    ("abi3", None),
]

SETUP_FORM = [
    ("version", "包版本号，默认0.0.1"),
    ("author", "包作者，默认Tarnel"),
    ("author_email", None),
    ("description", "包描述，默认包名"),
    ("long_description", "详情，默认包名"),
    ("long_description_content_type", "详情显示格式，默认text/markdown"),
    ("url", None),
    ("install_requires", ["依赖包列表，默认空"]),
    ("package_data", {"外部文件配置，默认{'': ['*']}"}),
    ("entry_points", {"程序入口，默认空"}),
    ("classifiers", ["分类器，不会设置请保持默认"]),
    ("options", ["bdist_wheel设置，不会设置请保持默认"]),
]


def test_form_keys_order_and_values():
    form = TarnelConductor._build_config()
    assert list(form) == [key for key, _ in FORM]
    assert list(form["setup_config"]) == [key for key, _ in SETUP_FORM]
    for key, value in FORM:
        if value is not None:
            assert form[key] == value and type(form[key]) is type(value), key
    for key, value in SETUP_FORM:
        if value is not None:
            assert form["setup_config"][key] == value and type(form["setup_config"][key]) is type(value), key
    # The example values are free; their lead-in texts are not.
    assert form["setup_config"]["author_email"].startswith("包作者邮箱，默认")
    assert "@" in form["setup_config"]["author_email"]
    assert form["setup_config"]["url"].startswith("链接，默认 http")
    (remote,) = form["url_config"]
    head, tail = "远程构建地址，如 ", "，远程构建必为 ext_wheel_pypi ，谨慎使用"
    assert remote.startswith(head + "http") and remote.endswith(tail)
    assert remote[len(head):-len(tail)].endswith("/legacy/")
    assert isinstance(form["clear"], str)
    assert "default True" in form["stubs"]
    (pattern_text,) = form["exclude"]
    assert "mypkg/plugins/*" in pattern_text
    # An optional key: the form says so, with an example value and the lowest version.
    assert "optional" in form["abi3"] and '"3.11"' in form["abi3"]


def test_form_calls_share_nothing():
    first, second = TarnelConductor._build_config(), TarnelConductor._build_config()
    assert first == second
    first["name"] = "mine"
    first["python_config"].append("/usr/bin/python3")
    first["url_config"].clear()
    first["setup_config"]["install_requires"].append("requests")
    first["setup_config"]["package_data"].add("x")
    first["setup_config"]["entry_points"].clear()
    first["setup_config"]["classifiers"].pop()
    first["setup_config"]["version"] = "9"
    assert second == TarnelConductor._build_config()


# --- the pipelines' calls -------------------------------------------------------------------

class Recorder:
    """Fakes of the three sibling functions and of _save_lib, recording every call in order."""

    def __init__(self, remote_results=None):
        self.calls = []
        self.remote_results = remote_results or {}
        self.loops = []

    def build_cython_extensions(self, *args, **kwargs):
        self.calls.append(("ext", args, list(kwargs.items())))
        return f"/out/ext/{kwargs.get('name')}#{len(self.calls)}"

    def build_cython_wheel(self, *args, **kwargs):
        self.calls.append(("wheel", args, list(kwargs.items())))
        return f"/out/dist/wheel#{len(self.calls)}.whl"

    async def send_app(self, *args, **kwargs):
        url = args[3]
        self.calls.append(("send", args, list(kwargs.items())))
        self.loops.append(asyncio.get_running_loop())
        await asyncio.sleep(0)
        self.calls.append(("sent", url))
        return self.remote_results.get(url, True)

    def save_lib(self, *args, **kwargs):
        self.calls.append(("save_lib", args, list(kwargs.items())))

    def kinds(self):
        return [call[0] for call in self.calls]


@pytest.fixture
def fakes(monkeypatch):
    recorder = Recorder()
    for name in ("build_cython_wheel", "build_cython_extensions", "send_app"):
        monkeypatch.setattr(conductor, name, getattr(recorder, name))
    return recorder


@pytest.fixture
def tc(fakes):
    instance = TarnelConductor()
    instance._save_lib = fakes.save_lib
    return instance


def make_config(**changes):
    config = {
        "name": "pkg",
        "sources": "/src/pkg",
        "target_path": "/out",
        "clear": False,
        "setup_config": {"version": "1.2", "author": "A"},
        "python_config": None,
        "url_config": ["http://127.0.0.1:1/", "http://127.0.0.1:2/"],
    }
    config.update(changes)
    return config


def packer_call(sources, python=None):
    keywords = [("sources", sources), ("name", "pkg")]
    if python is not None:
        keywords.append(("python", python))
    keywords += [("target_path", "/out"), ("clear", False), ("version", "1.2"), ("author", "A")]
    return ("wheel", (), keywords)


def compiler_call(python=None):
    keywords = [("sources", "/src/pkg"), ("name", "pkg")]
    if python is not None:
        keywords.append(("python", python))
    return ("ext", (), keywords + [("target_path", "/out"), ("clear", False)])


SAVE_LIB_CALL = ("save_lib", ("/src/pkg", "/out", "pkg", "1.2"), [])


@pytest.mark.parametrize("python_config, pythons", [
    (["/py/a", "/py/b"], ["/py/a", "/py/b"]),
    (None, [None]),
    ([], [None]),
    # Only the compiled pipeline knows "self": here it is four one-letter interpreters.
    ("self", ["s", "e", "l", "f"]),
])
def test_plain_pipeline_calls(tc, fakes, python_config, pythons):
    wheel_paths = tc._build_wheel(make_config(python_config=python_config))
    expected = [packer_call("/src/pkg", python) for python in pythons]
    assert fakes.calls == expected + [SAVE_LIB_CALL]
    assert wheel_paths == [f"/out/dist/wheel#{i}.whl" for i in range(1, len(pythons) + 1)]


@pytest.mark.parametrize("python_config, pythons", [
    ("self", [None]),
    (["/py/a", "/py/b"], ["/py/a", "/py/b"]),
    (None, []),
    ([], []),
])
def test_compiled_pipeline_calls(tc, fakes, python_config, pythons):
    wheel_paths, failures = tc._build_ext_wheel(make_config(python_config=python_config))
    expected = []
    for python in pythons:
        # The packer packs what the compiler returned, with the same interpreter.
        expected += [compiler_call(python),
                     packer_call(f"/out/ext/pkg#{len(expected) + 1}", python)]
    assert fakes.calls == expected + [SAVE_LIB_CALL]  # fast is false: no server is contacted
    assert wheel_paths == [f"/out/dist/wheel#{i}.whl" for i in range(2, 2 * len(pythons) + 1, 2)]
    assert failures == []


@pytest.mark.parametrize("python_config", ["self", None])
def test_remote_step_serves_every_server_at_once(tc, fakes, python_config):
    first, second = "http://127.0.0.1:1/", "http://127.0.0.1:2/"
    fakes.remote_results = {first: False, second: True}
    config = make_config(python_config=python_config)
    wheel_paths, failures = tc._build_ext_wheel(config, True)

    assert failures == [("pkg", first)]
    assert isinstance(failures[0], tuple)
    remote = [call for call in fakes.calls if call[0] in ("send", "sent")]
    # Both exchanges start before either ends: they share the loop.
    assert remote == [("send", ("/src/pkg", "pkg", "1.2", first, config), []),
                      ("send", ("/src/pkg", "pkg", "1.2", second, config), []),
                      ("sent", first), ("sent", second)]
    sent_config = fakes.calls[fakes.kinds().index("send")][1][4]
    assert sent_config is config  # the caller's dictionary itself, not a copy
    # Local builds first, the library copy last; one fresh loop serves every server.
    assert fakes.kinds()[-1] == "save_lib"
    assert fakes.kinds().index("send") == len(wheel_paths) * 2
    assert len(fakes.loops) == 2 and fakes.loops[0] is fakes.loops[1]
    assert fakes.loops[0].is_closed()


def test_fast_false_ignores_url_config(tc, fakes):
    assert tc._build_ext_wheel(make_config(python_config="self"), False) == (
        ["/out/dist/wheel#2.whl"], [])
    assert "send" not in fakes.kinds()


def test_missing_keys_read_as_none(tc, fakes):
    config = make_config()
    del config["clear"], config["python_config"]
    tc._build_wheel(config)
    assert ("clear", None) in fakes.calls[0][2]


def python_call_error(func, named, spread):
    """The message that the interpreter itself gives for func(**named, **spread)."""
    with pytest.raises(TypeError) as info:
        func(**named, **spread)
    return str(info.value)


@pytest.mark.parametrize("method, python_config, setup_config, calls_before", [
    ("_build_wheel", None, None, []),
    ("_build_wheel", ["/py/a"], {"python": "/py/other"}, []),
    ("_build_wheel", None, {"target_path": "/elsewhere"}, []),
    ("_build_wheel", None, ["version"], []),
    ("_build_ext_wheel", "self", {"name": "other"}, ["ext"]),
    ("_build_ext_wheel", "self", None, ["ext"]),
    ("_build_ext_wheel", ["/py/a"], {"python": "/py/other", "version": "1"}, ["ext"]),
])
def test_setup_config_spread_errors_are_the_interpreters(tc, fakes, method, python_config,
                                                         setup_config, calls_before):
    config = make_config(python_config=python_config, setup_config=setup_config)
    with pytest.raises(TypeError) as info:
        getattr(tc, method)(config)
    # The same call made by Python itself, with the keywords that the pipeline passes.
    named = {"sources": "/src/pkg", "name": "pkg", "target_path": "/out", "clear": False}
    if isinstance(python_config, list):
        named["python"] = python_config[0]
    assert str(info.value) == python_call_error(fakes.build_cython_wheel, named, setup_config)
    assert fakes.kinds() == calls_before  # nothing after the failing call, no library copy


def test_spread_error_names_the_real_packer():
    with pytest.raises(TypeError) as info:
        TarnelConductor()._build_wheel(make_config(setup_config=None))
    expected = python_call_error(conductor.build_cython_wheel, {"sources": "/src/pkg"}, None)
    assert str(info.value) == expected
    assert expected.endswith("argument after ** must be a mapping, not NoneType")


def test_python_keyword_only_where_the_pipeline_passes_none_itself(tc, fakes):
    # Without an interpreter list the pipeline passes no `python`, so setup_config may.
    tc._build_wheel(make_config(setup_config={"python": "/py/meta"}))
    assert dict(fakes.calls[0][2])["python"] == "/py/meta"


def test_setup_config_may_be_any_mapping(tc, fakes):
    tc._build_wheel(make_config(setup_config=collections.UserDict(version="3.0")))
    assert fakes.calls == [("wheel", (), [("sources", "/src/pkg"), ("name", "pkg"),
                                          ("target_path", "/out"), ("clear", False),
                                          ("version", "3.0")]),
                           ("save_lib", ("/src/pkg", "/out", "pkg", "3.0"), [])]


def test_no_packer_call_then_none_setup_config_fails_at_version(tc, fakes):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        tc._build_ext_wheel(make_config(setup_config=None))
    assert fakes.calls == []


@pytest.mark.parametrize("failing", ["build_cython_extensions", "build_cython_wheel", "send_app"])
def test_errors_leave_unchanged_and_skip_the_library_copy(tc, fakes, monkeypatch, failing):
    error = RuntimeError(WHEEL_BUILD_FAILED)

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(conductor, failing, fail)
    with pytest.raises(RuntimeError) as info:
        tc._build_ext_wheel(make_config(python_config="self"), True)
    assert info.value is error
    assert "save_lib" not in fakes.kinds()


def test_siblings_are_looked_up_at_each_call(tc, fakes, monkeypatch):
    tc._build_wheel(make_config())
    monkeypatch.delattr(conductor, "build_cython_wheel")
    with pytest.raises(NameError, match="name 'build_cython_wheel' is not defined"):
        tc._build_wheel(make_config())


# --- publishing methods chain through self --------------------------------------------------

class ChainRecorder(TarnelConductor):
    def __init__(self):
        self.calls = []

    def _build_wheel(self, config):
        self.calls.append(("build_wheel", config))
        return ["a.whl", "b.whl"]

    def _build_ext_wheel(self, *args, **kwargs):
        self.calls.append(("build_ext_wheel", args, kwargs))
        return ["c.whl"], [("pkg", "http://127.0.0.1:1/")]

    def _upload_pypi(self, wheel_paths):
        self.calls.append(("upload", wheel_paths))


def test_publishing_methods_chain_through_self():
    recorder = ChainRecorder()
    config = {"name": "pkg"}
    assert recorder._build_wheel_pypi(config) == ["a.whl", "b.whl"]
    assert recorder._build_ext_wheel_pypi(config) == (["c.whl"], [("pkg", "http://127.0.0.1:1/")])
    assert recorder.build_ext_wheel_pypi_fastapi(config) is None
    assert recorder.calls == [
        ("build_wheel", config), ("upload", ["a.whl", "b.whl"]),
        ("build_ext_wheel", (config, True), {}), ("upload", ["c.whl"]),
        ("build_ext_wheel", (config, True), {}), ("upload", ["c.whl"]),
    ]


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_remote_entry_inside_a_running_loop_fails_after_the_local_wheel(tc, fakes):
    tc._upload_pypi = lambda wheel_paths: fakes.calls.append(("upload", wheel_paths))

    async def serve_request():
        tc.build_ext_wheel_pypi_fastapi(make_config(python_config="self", url_config=["http://h/"]))

    with pytest.raises(RuntimeError, match=r"^asyncio\.run\(\) cannot be called from a running event loop$"):
        asyncio.run(serve_request())
    assert fakes.kinds() == ["ext", "wheel"]  # built locally; nothing sent, copied or uploaded
    gc.collect()  # the exchange that never ran warns here, under this test's filter


# --- library copy ---------------------------------------------------------------------------

def tree(root):
    root = str(root)
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, files in os.walk(root) for f in files)


def make_sources(base, files):
    sources = base / "pkg"
    for name, text in files.items():
        path = sources / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return sources


def test_library_copy_replaced_for_the_same_version_kept_for_another(tmp_path):
    sources = make_sources(tmp_path, {"__init__.py": "", "old.py": "x = 1"})
    target = tmp_path / "out"
    assert TarnelConductor._save_lib(str(sources), str(target), "pkg", "1.0") is None
    (sources / "old.py").unlink()
    (sources / "new.py").write_text("y = 2")
    TarnelConductor._save_lib(str(sources), str(target), "pkg", "1.0")
    TarnelConductor._save_lib(sources=str(sources), target_path=str(target), name="pkg", version=2)
    TarnelConductor._save_lib(str(sources), str(target), "pkg", None)

    lib = target / "lib" / "pkg"
    assert sorted(os.listdir(lib)) == ["pkg-1.0", "pkg-2", "pkg-None"]
    assert tree(lib / "pkg-1.0") == ["__init__.py", "new.py"]  # a fresh copy, not a merge


def test_library_copy_inside_the_sources_leaves_out_the_builds_outputs(tmp_path):
    # A build server builds with target_path == sources: the copy lands inside what it copies.
    sources = make_sources(tmp_path, {
        "__init__.py": "", "mod.py": "x = 1",
        "sub/dist/keep.txt": "a directory called dist that is not the build's",
        "tmp/ext/pkg/mod.so": "", "ext/pkg/mod.so": "", "dist/pkg/pkg-1.0-cp313.whl": "",
        "lib/pkg/pkg-0.9/mod.py": "older copy",
        # The package's own directories called lib and ext, beside the build's outputs.
        "lib/__init__.py": "", "ext/notes.txt": "",
    })
    for _ in range(2):
        TarnelConductor._save_lib(str(sources), str(sources), "pkg", "1.0")
    assert tree(sources / "lib" / "pkg" / "pkg-1.0") == [
        "__init__.py", "ext/notes.txt", "lib/__init__.py", "mod.py", "sub/dist/keep.txt"]
    assert tree(sources / "lib" / "pkg" / "pkg-0.9") == ["mod.py"]


def test_library_copy_elsewhere_copies_everything(tmp_path):
    files = {"__init__.py": "", "tmp/a": "", "ext/b": "", "dist/c": "", "lib/d": ""}
    sources = make_sources(tmp_path, files)
    TarnelConductor._save_lib(str(sources), str(tmp_path / "out"), "pkg", "1")
    assert tree(tmp_path / "out" / "lib" / "pkg" / "pkg-1") == sorted(files)


def test_library_copy_of_missing_sources_fails_after_removing_the_old_copy(tmp_path):
    sources = make_sources(tmp_path, {"a.py": ""})
    TarnelConductor._save_lib(str(sources), str(tmp_path), "pkg", "1")
    with pytest.raises(FileNotFoundError):
        TarnelConductor._save_lib(str(tmp_path / "missing"), str(tmp_path), "pkg", "1")
    assert not (tmp_path / "lib" / "pkg" / "pkg-1").exists()
