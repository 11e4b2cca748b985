"""pkgforge without a successful build: platform lookup, the setup context, rendering of
hostile values, and every way a build can fail."""
import gc
import os
import sys

import pytest

from console_messages import MISSING_SOURCES, NO_SAFE_PATH, WHEEL_BUILD_FAILED
from fake_interpreter import fake_python
from setup_scripts import rendered_constants, script_shape
from tarnel_build import pkgforge

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")
SAMPLE = os.path.join(FIXTURES, "forge_sample")

NO_WHEEL = "未找到生成的 .whl 文件"


def test_module_surface():
    assert pkgforge.build_cython_wheel.__doc__ == (
        "build_cython_wheel(sources, name, python=sys.executable, target_path=os.getcwd(), "
        "clear=True, **kwargs)"
    )
    assert pkgforge._get_platform_info.__doc__ == "_get_platform_info()"
    assert pkgforge._TEMPLATE_DIR == os.path.dirname(pkgforge.__file__)
    assert list(pkgforge._PLATFORM_MAP) == ["win32", "darwin", "linux"]
    for name in ("os", "shutil", "subprocess", "sys", "contextmanager", "jinja2", "_env",
                 "_render_setup_content", "_change_dir"):
        assert hasattr(pkgforge, name), name
    with pytest.raises(TypeError):
        pkgforge.build_cython_wheel(SAMPLE, "forge_sample", sys.executable, "/", True, "sixth")


@pytest.mark.parametrize(
    "platform, expected",
    [
        ("win32", ("win_amd64", "Microsoft :: Windows")),
        ("darwin", ("macosx_10_9_x86_64", "MacOS :: MacOS X")),
        ("linux", ("manylinux2014_x86_64", "POSIX :: Linux")),
        ("linux2", ("any", "OS Independent")),
        ("Linux", ("any", "OS Independent")),
        ("cygwin", ("any", "OS Independent")),
        ("freebsd14", ("any", "OS Independent")),
        ("aix", ("any", "OS Independent")),
        ("", ("any", "OS Independent")),
    ],
)
def test_platform_lookup(monkeypatch, platform, expected):
    monkeypatch.setattr(sys, "platform", platform)
    assert pkgforge._get_platform_info() == expected
    assert pkgforge._get_platform_info() == expected


def test_platform_map_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(sys, "platform", "plan9")
    monkeypatch.setattr(pkgforge, "_PLATFORM_MAP", {"plan9": ("plan9_amd64", "Other OS")})
    assert pkgforge._get_platform_info() == ("plan9_amd64", "Other OS")


def test_change_dir_returns_on_every_way_out(tmp_path):
    gc.collect()  # the context manager must outlive a collection
    before = os.getcwd()
    with pkgforge._change_dir(str(tmp_path)) as bound:
        assert bound is None
        assert os.getcwd() == str(tmp_path)
    assert os.getcwd() == before
    with pytest.raises(KeyError):
        with pkgforge._change_dir(str(tmp_path)):
            raise KeyError("body")
    assert os.getcwd() == before


# --- Rendering: values are data, whatever they hold -------------------------------

HOSTILE = [
    'plain "double" and \'single\' quotes',
    '""" triple """ and \'\'\' triple \'\'\'',
    "back\\slash \\n not a newline \\",
    "real\nnew\r\nlines\tand tabs",
    "\"); __import__('os').system('touch pwned') #",
    "{{ 7 * 7 }} {% raw %}",
    "</script> & <b> \u2028 \u0000",
    "astral \U0001F600 and \ud7ff",
]


def wheel_context(**overrides):
    context = {
        "name": "forge_sample", "version": "1.0", "author": "A", "author_email": "a@b.c",
        "description": "d", "long_description": "ld", "long_description_content_type": "text/plain",
        "url": "https://example.org", "install_requires": [], "package_data": {"": ["*"]},
        "package_find_path": "/scratch", "package_include": "forge_sample",
        "python_version": "3.13", "operating_system": "POSIX :: Linux",
        "plat_name": "manylinux2014_x86_64", "python_tag": "313", "entry_points": {},
    }
    context.update(overrides)
    return context


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_values_render_as_literals(text):
    context = wheel_context(
        description=text, long_description=text, author=text, url=text, version=text,
        install_requires=[text], package_data={text: [text]}, entry_points={"console_scripts": [text]},
    )
    source = pkgforge._render_setup_content(context)
    values = rendered_constants(source)
    assert values["DESCRIPTION"] == text
    assert values["LONG_DESCRIPTION"] == text
    assert values["AUTHOR"] == text
    assert values["URL"] == text
    assert values["VERSION"] == text
    assert values["INSTALL_REQUIRES"] == [text]
    assert values["PACKAGE_DATA"] == {text: [text]}
    assert values["ENTRY_POINTS"] == {"console_scripts": [text]}
    # Apart from the literals' text, the script is the one a harmless context gives.
    assert script_shape(source) == script_shape(pkgforge._render_setup_content(wheel_context()))


@pytest.mark.parametrize("project", [
    {},
    # The command line's builds add the project's own metadata.
    {"from_project": True, "project_metadata": {"keywords": ["k"], "python_requires": ">=3.11"}},
])
def test_every_context_key_reaches_the_script(project):
    context = dict(wheel_context(), **project)
    values = rendered_constants(pkgforge._render_setup_content(context))
    # A build script's seventeen values leave the project's part at "none given", and ABI3 is
    # None unless the packer builds a stable-ABI wheel, which adds that key.
    expected = {"FROM_PROJECT": False, "PROJECT_METADATA": {}, "ABI3": None}
    expected.update({key.upper(): value for key, value in context.items()})
    assert expected == values
    abi3 = {"version": "3.11", "wheel_tag": "cp311"}
    assert rendered_constants(pkgforge._render_setup_content({**context, "abi3": abi3}))["ABI3"] == abi3
    # Equal contexts render equal scripts.
    assert pkgforge._render_setup_content(context) == pkgforge._render_setup_content(
        dict(wheel_context(), **project))


# --- The setup context and the version probe, seen through the renderer -----------

@pytest.fixture
def rendered(monkeypatch):
    """Records every context that build_cython_wheel renders."""
    contexts = []
    original = pkgforge._render_setup_content

    def record(context):
        contexts.append(context)
        return original(context)

    monkeypatch.setattr(pkgforge, "_render_setup_content", record)
    return contexts


@pytest.mark.parametrize(
    "version_line, python_version, python_tag, failure",
    [
        ("Python 3.13.0rc1", "3.13", "313", WHEEL_BUILD_FAILED),
        # Older interpreters cannot keep the scratch directory off their module search path.
        ("Python 3.9.18", "3.9", "39", NO_SAFE_PATH),
        ("Python 3.10.4", "3.10", "310", NO_SAFE_PATH),
        ("  Python 3.12.1  ", "3.12", "312", WHEEL_BUILD_FAILED),
    ],
)
def test_version_probe_follows_the_interpreter(work_dir, tmp_path, rendered, version_line,
                                                python_version, python_tag, failure):
    python = fake_python(tmp_path, version_line)
    with pytest.raises(RuntimeError, match=failure):
        pkgforge.build_cython_wheel(SAMPLE, "forge_sample", python, str(tmp_path / "target"))
    if failure == NO_SAFE_PATH:
        # The interpreter's one probe runs with -P: the refusal comes before any rendering.
        assert rendered == []
        return
    (context,) = rendered
    assert (context["python_version"], context["python_tag"]) == (python_version, python_tag)


def test_empty_version_output_fails_before_scratch(work_dir, tmp_path):
    python = fake_python(tmp_path, "")
    target = tmp_path / "target"
    with pytest.raises(RuntimeError, match="did not tell its version"):
        pkgforge.build_cython_wheel(SAMPLE, "forge_sample", python, str(target))
    assert not target.exists()


def test_setup_context(work_dir, tmp_path, rendered, monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    requires, data, entry = ["dep>=1"], {"forge_sample": ["*.txt"]}, {"console_scripts": ["x=y:z"]}
    python = fake_python(tmp_path, "Python 3.11.9")
    with pytest.raises(RuntimeError):
        pkgforge.build_cython_wheel(
            SAMPLE, "forge_sample", python, str(tmp_path / "target"),
            version="2.0", author="Ann", author_email="ann@example.org", description="short",
            long_description="long", long_description_content_type="text/x-rst",
            url="https://example.org/forge", install_requires=requires, package_data=data,
            entry_points=entry, displace=True, classifiers=["ignored"],
        )
    (context,) = rendered
    scratch = os.path.join(str(tmp_path / "target"), "tmp")
    assert list(context.items()) == [
        ("name", "forge_sample"), ("version", "2.0"), ("author", "Ann"),
        ("author_email", "ann@example.org"), ("description", "short"),
        ("long_description", "long"), ("long_description_content_type", "text/x-rst"),
        ("url", "https://example.org/forge"), ("install_requires", requires),
        ("package_data", data), ("package_find_path", scratch),
        ("package_include", "forge_sample"), ("python_version", "3.11"),
        ("operating_system", "Microsoft :: Windows"), ("plat_name", "win_amd64"),
        ("python_tag", "311"), ("entry_points", entry),
    ]
    # The caller's objects are passed on as they are.
    assert context["install_requires"] is requires
    assert context["package_data"] is data
    assert context["entry_points"] is entry


@pytest.mark.parametrize(
    "false_values",
    [
        dict(version="", author=None, author_email="", description="", long_description=None,
             long_description_content_type="", url=None, install_requires=[], package_data={},
             entry_points={}),
        dict(version=0, author=False, install_requires=(), package_data=None, entry_points=None),
        dict(),
    ],
    ids=["empty", "zero-false-none", "absent"],
)
def test_false_values_fall_back_to_defaults(work_dir, tmp_path, rendered, false_values):
    python = fake_python(tmp_path, "Python 3.13.0")
    for _ in range(2):
        with pytest.raises(RuntimeError):
            pkgforge.build_cython_wheel(SAMPLE, "forge_sample", python, str(tmp_path / "t"),
                                        **false_values)
    context = rendered[0]
    assert context["version"] == "0.0.1"
    assert context["author"] == "Tarnel"
    assert context["author_email"] and "@" in context["author_email"]
    assert context["description"] == context["long_description"] == "forge_sample"
    assert context["long_description_content_type"] == "text/markdown"
    assert context["url"].startswith("https://")
    assert context["install_requires"] == []
    assert context["package_data"] == {"": ["*"]}
    assert context["entry_points"] == {}
    # Defaults are fresh objects per call: no build can leak into the next one.
    assert rendered[1]["package_data"] is not context["package_data"]
    assert rendered[1]["package_data"][""] is not context["package_data"][""]
    assert rendered[1]["install_requires"] is not context["install_requires"]
    assert rendered[1]["entry_points"] is not context["entry_points"]


# --- Failures: the exception, the scratch directory, the result directory ----------

def test_missing_sources_creates_nothing(work_dir, tmp_path, capsys):
    target = tmp_path / "target"
    with pytest.raises(ValueError) as raised:
        pkgforge.build_cython_wheel(str(tmp_path / "absent"), "forge_sample", target_path=str(target))
    assert type(raised.value) is ValueError
    assert str(raised.value) == MISSING_SOURCES
    assert not target.exists()
    assert os.listdir(work_dir / "logs") == []
    assert capsys.readouterr().out == ""


# Scripts standing in for the frontend where the real one cannot misbehave on purpose.
NO_DIST = "exit 0"
ONLY_SDIST = "mkdir -p dist && echo sdist > dist/forge_sample-1.0.tar.gz && exit 0"
FAILS = "echo 'frontend says no' && exit 3"


@pytest.mark.parametrize("clear", [True, False])
@pytest.mark.parametrize(
    "case, error, message",
    [
        ("real frontend rejects the version", RuntimeError, WHEEL_BUILD_FAILED),
        ("frontend exits 3", RuntimeError, WHEEL_BUILD_FAILED),
        ("frontend leaves no dist", FileNotFoundError, None),
        ("frontend leaves only an sdist", Exception, NO_WHEEL),
        ("sources is a file", NotADirectoryError, None),
        ("no logs directory", FileNotFoundError, None),
    ],
)
def test_failures_leave_results_untouched(work_dir, tmp_path, case, error, message, clear, capsys):
    target = tmp_path / "target"
    dist = target / "dist" / "forge_sample"
    dist.mkdir(parents=True)
    earlier = dist / "forge_sample-0.9-cp313-cp313-manylinux2014_x86_64.whl"
    earlier.write_bytes(b"earlier wheel")
    sources, python, kwargs = SAMPLE, sys.executable, {}
    if case == "real frontend rejects the version":
        kwargs["version"] = "1.0 is not a version"
    elif case == "frontend exits 3":
        python = fake_python(tmp_path, "Python 3.13.0", FAILS)
    elif case == "frontend leaves no dist":
        python = fake_python(tmp_path, "Python 3.13.0", NO_DIST)
    elif case == "frontend leaves only an sdist":
        python = fake_python(tmp_path, "Python 3.13.0", ONLY_SDIST)
    elif case == "sources is a file":
        sources = os.path.join(SAMPLE, "core.py")
    elif case == "no logs directory":
        os.rmdir(work_dir / "logs")

    with pytest.raises(error) as raised:
        pkgforge.build_cython_wheel(sources, "forge_sample", python, str(target), clear, **kwargs)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message

    assert sorted(os.listdir(dist)) == [earlier.name]
    assert earlier.read_bytes() == b"earlier wheel"
    scratch = target / "tmp"
    if clear:
        assert not scratch.exists()
    elif case != "sources is a file":
        assert (scratch / "forge_sample" / "core.py").is_file()
    log = work_dir / "logs" / "build_output_wheel_forge_sample.log"
    if case == "frontend exits 3":
        assert "frontend says no" in log.read_text()
    if case == "real frontend rejects the version":
        assert "Invalid version" in log.read_text()
