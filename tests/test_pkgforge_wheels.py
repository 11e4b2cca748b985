"""Real wheel builds with pkgforge and the `build` frontend: tags, metadata, contents, and the
wheels installed with pip into fresh virtual environments."""
import configparser
import contextlib
import email
import io
import os
import subprocess
import sys
import types
import zipfile
from pathlib import Path

import pytest

from conftest import FIXTURES, copy_fixture, run_python
from tarnel_build import cycompile, pkgforge

SAMPLE = FIXTURES / "forge_sample"
PLAT_NAME, OPERATING_SYSTEM = pkgforge._get_platform_info()
THIS_TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"
THIS_ABI = THIS_TAG + sys.abiflags

METADATA = dict(
    version="1.2.3",
    author="Ann Example",
    author_email="ann@example.org",
    description="Greets people.",
    long_description="# forge_sample\n\nGreets people from a wheel.\n",
    long_description_content_type="text/markdown",
    url="https://example.org/forge",
    # A requirement whose marker is false everywhere: listed, never installed.
    install_requires=["forge-absent-dependency>=1; python_version < '3'"],
    entry_points={"console_scripts": ["forge-greet=forge_sample.core:main"]},
)

CHECK_INSTALLED = """\
import forge_sample, forge_sample.core, forge_sample.sub.calc
from importlib import resources
print(forge_sample.greet("wheel"), forge_sample.sub.calc.add(2, 3), forge_sample.core.message().strip())
print(resources.files("forge_sample").joinpath("assets", "nested", "table.csv").read_text().split()[1])
print(forge_sample.core.__file__)
"""


def build(cwd, sources, name="forge_sample", **kwargs):
    """Runs build_cython_wheel with `cwd` current; returns the wheel path and what it printed."""
    printed = io.StringIO()
    with contextlib.chdir(cwd), contextlib.redirect_stdout(printed):
        wheel = pkgforge.build_cython_wheel(str(sources), name, **kwargs)
    return wheel, printed.getvalue()


def caller_dir(base):
    cwd = base / "cwd"
    (cwd / "logs").mkdir(parents=True)
    return cwd


def package_files(wheel):
    """Paths in the wheel outside its .dist-info directory."""
    with zipfile.ZipFile(wheel) as archive:
        return sorted(n for n in archive.namelist() if ".dist-info/" not in n)


def dist_info(wheel, file_name):
    with zipfile.ZipFile(wheel) as archive:
        (path,) = [n for n in archive.namelist() if n.endswith(".dist-info/" + file_name)]
        return archive.read(path).decode("utf-8")


def metadata(wheel):
    return email.message_from_string(dist_info(wheel, "METADATA"))


def tree_files(root):
    return sorted(
        str(Path(root.name) / p.relative_to(root)) for p in root.rglob("*") if p.is_file()
    )


def install(python, wheel, venv):
    """A fresh virtual environment of `python` with `wheel` installed by pip, offline."""
    run_python(python, "-m", "venv", "--without-pip", str(venv))
    venv_python = venv / "bin" / "python"
    run_python(sys.executable, "-m", "pip", "--python", str(venv_python), "install", "-q",
               "--no-index", wheel)
    return venv_python


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    base = tmp_path_factory.mktemp("plain")
    cwd, target = caller_dir(base), base / "target"
    wheel, printed = build(cwd, SAMPLE, target_path=str(target), **METADATA)
    return types.SimpleNamespace(wheel=wheel, printed=printed, cwd=cwd, target=target, tree=SAMPLE,
                                 compiled=False)


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    # The tree as the extension compiler hands it over: its output is what compiled
    # wheels are made of, and it must arrive in the wheel without any source.
    base = tmp_path_factory.mktemp("compiled")
    cwd, target = caller_dir(base), base / "target"
    with contextlib.chdir(cwd), contextlib.redirect_stdout(io.StringIO()):
        cycompile.build_cython_extensions(str(SAMPLE), "forge_sample", target_path=str(base / "ext"))
    tree = base / "ext" / "ext" / "forge_sample"
    wheel, printed = build(cwd, tree, target_path=str(target), **METADATA)
    return types.SimpleNamespace(wheel=wheel, printed=printed, cwd=cwd, target=target, tree=tree,
                                 compiled=True)


@pytest.fixture(scope="module", params=["plain", "compiled"])
def built(request):
    return request.getfixturevalue(request.param)


@pytest.fixture(scope="module")
def installed(built, tmp_path_factory):
    return install(sys.executable, built.wheel, tmp_path_factory.mktemp("venv") / "venv")


def test_wheel_name_tags_and_place(built):
    file_name = f"forge_sample-1.2.3-{THIS_TAG}-{THIS_ABI}-{PLAT_NAME}.whl"
    assert built.wheel == os.path.join(str(built.target), "dist", "forge_sample", file_name)
    assert os.listdir(built.target / "dist" / "forge_sample") == [file_name]
    wheel_file = dist_info(built.wheel, "WHEEL").splitlines()
    assert f"Tag: {THIS_TAG}-{THIS_ABI}-{PLAT_NAME}" in wheel_file
    assert "Root-Is-Purelib: false" in wheel_file


def test_metadata(built):
    meta = metadata(built.wheel)
    assert meta["Name"] == "forge_sample"
    assert meta["Version"] == "1.2.3"
    assert meta["Summary"] == "Greets people."
    assert meta["Author"] == "Ann Example"
    assert meta["Author-email"] == "ann@example.org"
    assert meta["Home-page"] == "https://example.org/forge"
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_all("Requires-Dist") == ['forge-absent-dependency>=1; python_version < "3"']
    assert meta.get_all("Classifier") == [
        f"Programming Language :: Python :: {sys.version_info[0]}.{sys.version_info[1]}",
        f"Operating System :: {OPERATING_SYSTEM}",
    ]
    assert meta.get_payload().rstrip("\n") == METADATA["long_description"].rstrip("\n")


def test_entry_points(built):
    entry_points = configparser.ConfigParser()
    entry_points.read_string(dist_info(built.wheel, "entry_points.txt"))
    assert dict(entry_points["console_scripts"]) == {"forge-greet": "forge_sample.core:main"}


def test_contents_are_the_tree_handed_in(built):
    # Subpackages and data-only directories without __init__.py alike.
    assert package_files(built.wheel) == tree_files(built.tree)
    assert "forge_sample/assets/nested/table.csv" in package_files(built.wheel)


def test_compiled_wheel_holds_no_source(compiled):
    files = package_files(compiled.wheel)
    sources = [f for f in files if f.endswith((".py", ".pyx", ".c")) and not f.endswith("/__init__.py")]
    assert sources == []
    assert sorted(os.path.dirname(f) for f in files if f.endswith(".so")) == [
        "forge_sample", "forge_sample/sub"]
    assert not any(part in ("build", "setuptools-build", "__pycache__")
                   or part.endswith((".egg-info", ".o"))
                   for f in files for part in f.split("/"))


def test_installed_wheel_imports_and_runs(built, installed):
    out = run_python(installed, "-c", CHECK_INSTALLED).splitlines()
    assert out[:2] == ["hello wheel 5 packed data", "1,2"]
    module_file = out[2]
    assert module_file.startswith(str(installed.parent.parent))
    assert module_file.endswith(".so" if built.compiled else "core.py")
    script = installed.parent / "forge-greet"
    assert subprocess.run([str(script)], capture_output=True, text=True, check=True).stdout == (
        "hello console packed data\n")


def test_printed_line_log_and_scratch(built):
    assert built.printed == f"开始构建 wheel forge_sample，解析器：{sys.executable} ......\n"
    log = (built.cwd / "logs" / "build_output_wheel_forge_sample.log").read_text()
    assert "Successfully built forge_sample-1.2.3" in log
    assert not (built.target / "tmp").exists()


def test_false_values_and_unknown_keywords(tmp_path):
    cwd = caller_dir(tmp_path)
    wheel, _ = build(
        cwd, SAMPLE, target_path=str(tmp_path / "target"),
        version="", author=None, author_email="", description="", long_description=None,
        url="", install_requires=[], package_data={}, entry_points={},
        displace=True, classifiers=["Framework :: Django"], options={"bdist_wheel": {"universal": 1}},
    )
    assert os.path.basename(wheel) == f"forge_sample-0.0.1-{THIS_TAG}-{THIS_ABI}-{PLAT_NAME}.whl"
    meta = metadata(wheel)
    assert (meta["Version"], meta["Author"], meta["Summary"]) == ("0.0.1", "Tarnel", "forge_sample")
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta["Author-email"] and meta["Home-page"]
    assert meta.get_all("Requires-Dist") is None
    assert meta.get_all("Classifier") == [
        f"Programming Language :: Python :: {sys.version_info[0]}.{sys.version_info[1]}",
        f"Operating System :: {OPERATING_SYSTEM}",
    ]
    assert package_files(wheel) == tree_files(SAMPLE)  # the default data pattern takes every file
    with zipfile.ZipFile(wheel) as archive:
        assert not any(n.endswith("entry_points.txt") for n in archive.namelist())


def test_hostile_metadata_is_data(tmp_path):
    marker = tmp_path / "executed"
    code = f"__import__('pathlib').Path({str(marker)!r}).touch()"
    description = f'"""\'\'\' \\" \\\\ {{{{ x }}}} ")); {code} #\' {code} \U0001F600'
    long_description = f'first\n"""\n{code}\n\'\'\'\\n\\\n\r\nlast {{% raw %}}'
    author = f"O'Brien \"{code}\""
    cwd = caller_dir(tmp_path)
    wheel, _ = build(cwd, SAMPLE, target_path=str(tmp_path / "target"), description=description,
                     long_description=long_description, long_description_content_type="text/plain",
                     author=author)
    meta = metadata(wheel)
    assert meta["Summary"] == description
    assert meta["Author"] == author
    assert meta.get_payload().rstrip("\n") == long_description
    assert not marker.exists()


def test_kept_scratch_and_earlier_versions(tmp_path):
    cwd = caller_dir(tmp_path)
    tree = copy_fixture("forge_sample", tmp_path / "src")
    target = tmp_path / "target"
    scratch, results = target / "tmp", target / "dist" / "forge_sample"
    log = cwd / "logs" / "build_output_wheel_forge_sample.log"

    first, _ = build(cwd, tree, target_path=str(target), clear=False, version="1.0")
    assert (scratch / "setup.py").is_file()
    assert (scratch / "forge_sample" / "sub" / "calc.py").is_file()
    assert os.listdir(scratch / "dist") == [os.path.basename(first)]
    log_after_first = log.read_text()

    # The next version drops a module and adds one; the kept scratch still has the old tree
    # and the old wheel, neither of which may reach the new wheel or the result.
    (tree / "sub" / "calc.py").unlink()
    (tree / "extra.py").write_text("EXTRA = 1\n")
    second, _ = build(cwd, tree, target_path=str(target), clear=False, version="2.0")
    assert os.path.basename(second).startswith("forge_sample-2.0-")
    assert os.listdir(scratch / "dist") == [os.path.basename(second)]
    files = package_files(second)
    assert "forge_sample/extra.py" in files and "forge_sample/sub/calc.py" not in files
    assert not (scratch / "forge_sample" / "sub" / "calc.py").exists()
    assert sorted(os.listdir(results)) == sorted(map(os.path.basename, [first, second]))
    assert log.read_text().startswith(log_after_first)
    assert log.read_text().count("Successfully built") == 2

    # clear true removes the whole scratch directory, including what earlier calls left.
    third, _ = build(cwd, tree, target_path=str(target), version="2.0")
    assert third == second
    assert not scratch.exists()
    assert sorted(os.listdir(results)) == sorted(map(os.path.basename, [first, second]))
    assert log.read_text().count("Successfully built") == 3


@pytest.mark.parametrize("clear", [True, False])
def test_wheel_built_into_its_own_sources_holds_only_the_package(tmp_path, clear):
    # A build server builds with target_path == sources: the scratch copy lies inside what it
    # copies, beside the wheels, compiled trees and library copies of earlier builds.
    cwd = caller_dir(tmp_path)
    tree = copy_fixture("forge_sample", tmp_path / "src")
    (tree / "assets" / "dist").mkdir()
    (tree / "assets" / "dist" / "keep.txt").write_text("the package's own directory called dist")
    for earlier in ("ext/forge_sample/core.py", "lib/forge_sample/forge_sample-0.9/core.py"):
        (tree / earlier).parent.mkdir(parents=True)
        (tree / earlier).write_text("EARLIER = True\n")
    # The package's own directory called lib, beside the library copies in lib/forge_sample.
    (tree / "lib" / "own.txt").write_text("the package's own directory called lib")
    expected = [f for f in tree_files(tree)
                if f.split("/")[1:3] not in (["ext", "forge_sample"], ["lib", "forge_sample"])]
    assert {"forge_sample/assets/dist/keep.txt", "forge_sample/lib/own.txt"} <= set(expected)

    wheels = [build(cwd, tree, target_path=str(tree), clear=clear, version=version)[0]
              for version in ("1.0", "2.0")]
    for wheel in wheels:
        assert os.path.dirname(wheel) == str(tree / "dist" / "forge_sample")
        assert package_files(wheel) == expected
    assert (tree / "tmp").exists() == (not clear)


def test_another_interpreter_sets_probe_and_tags(tmp_path, second_python):
    version = run_python(second_python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])").strip()
    tag = "cp" + version.replace(".", "")
    cwd = caller_dir(tmp_path)
    wheel, printed = build(cwd, SAMPLE, python=second_python, target_path=str(tmp_path / "target"),
                           **METADATA)
    assert printed == f"开始构建 wheel forge_sample，解析器：{second_python} ......\n"
    assert os.path.basename(wheel) == f"forge_sample-1.2.3-{tag}-{tag}-{PLAT_NAME}.whl"
    assert f"Programming Language :: Python :: {version}" in metadata(wheel).get_all("Classifier")
    venv_python = install(second_python, wheel, tmp_path / "venv")
    out = run_python(venv_python, "-c", CHECK_INSTALLED).splitlines()
    assert out[0] == "hello wheel 5 packed data"


def test_defaults_are_taken_when_the_module_loads(tmp_path):
    """Without target_path the build lands below the directory current at import; the
    log goes below the directory current at the call."""
    load_dir, call_dir = tmp_path / "load", caller_dir(tmp_path)
    load_dir.mkdir()
    script = (
        "import os, sys\n"
        "from tarnel_build import pkgforge\n"
        "os.chdir(sys.argv[1])\n"
        "print(pkgforge.build_cython_wheel(sys.argv[2], 'forge_sample'))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(pkgforge.__file__)))
    out = run_python(sys.executable, "-c", script, str(call_dir), str(SAMPLE), cwd=load_dir, env=env)
    printed, wheel = out.splitlines()
    assert printed.startswith("开始构建 wheel forge_sample，解析器：")
    assert wheel.startswith(os.path.join(str(load_dir), "dist", "forge_sample") + os.sep)
    assert os.path.isfile(wheel)
    assert not (load_dir / "tmp").exists()
    assert (call_dir / "logs" / "build_output_wheel_forge_sample.log").is_file()
    assert not (load_dir / "logs").exists()
    assert not (call_dir / "dist").exists()
