"""The `tarnel-build` command line through its installed console script: metadata from the project's
pyproject.toml into real wheels, interpreters, the JSON outcome, exit statuses, publishing to a real
local index and building on a real local build server."""
import email.parser
import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import FIXTURES, run_python
from console_messages import EXT_BUILD_FAILED
from farmserver_process import ServerProcess, free_port, server_env
from package_index import PackageIndex
from tarnel_build.conductor import TarnelConductor

CLI = Path(sys.executable).with_name("tarnel-build")
PKG = "cli_pkg"
RUN_TIMEOUT = 900
README_TEXT = "The long description of the sample package, read from its README."


def tarnel_build(*args, cwd, env=None):
    """The console script's run: (exit status, standard output, standard error)."""
    proc = subprocess.run([str(CLI), *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=RUN_TIMEOUT)
    return proc.returncode, proc.stdout, proc.stderr


def run_json(*args, cwd, expect=0):
    status, out, err = tarnel_build(*args, "--json", cwd=cwd)
    assert status == expect, f"exit {status}\nstdout:\n{out}\nstderr:\n{err}"
    return json.loads(out)


def copy_project(destination, pyproject=None):
    """The fixture project (pyproject.toml, README.md, cli_pkg/) below destination; returns SRC."""
    project = Path(destination) / "cli_project"
    shutil.copytree(FIXTURES / "cli_project", project)
    if pyproject is not None:
        (project / "pyproject.toml").write_text(pyproject)
    return project / PKG


def wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        info = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA")).rsplit("/", 1)[0]
        metadata = email.parser.Parser().parsestr(archive.read(info + "/METADATA").decode())
        members = archive.namelist()
        entry_points = (archive.read(info + "/entry_points.txt").decode()
                        if info + "/entry_points.txt" in members else "")
    return metadata, entry_points, members


def python_tag(python):
    return run_python(python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])").strip()


def install_wheel_into_fresh_venv(wheel, venv_dir, python=sys.executable):
    run_python(python, "-m", "venv", "--without-pip", venv_dir)
    venv_python = Path(venv_dir) / "bin" / "python"
    run_python(sys.executable, "-m", "pip", "--isolated", "--python", venv_python, "install", "--no-deps",
               "--no-cache-dir", wheel)
    return venv_python


@pytest.fixture
def cwd(tmp_path):
    """A current directory without logs/: the command line creates it."""
    directory = tmp_path / "cwd"
    directory.mkdir()
    return directory


@pytest.fixture(scope="module")
def published(tmp_path_factory, package_index):
    """One `publish` of the fixture project to the session's index, run where no logs/ exists yet."""
    base = tmp_path_factory.mktemp("published")
    sources = copy_project(base)
    cwd = base / "cwd"
    cwd.mkdir()
    with pytest.MonkeyPatch.context() as patch:
        for key, value in package_index.twine_env().items():
            patch.setenv(key, value)
        document = run_json("publish", sources, "--target", base / "out", cwd=cwd)
    return document, base, cwd


def test_publish_reports_the_wheel_it_built_and_uploaded(published):
    document, base, cwd = published
    (wheel,) = document["wheels"]
    assert Path(wheel).parent == base / "out" / "dist" / PKG
    assert Path(wheel).name.startswith(f"{PKG}-1.2.0-{python_tag(sys.executable)}-")
    assert (document["command"], document["ok"], document["name"], document["version"]) == (
        "publish", True, PKG, "1.2.0")
    (build,) = document["builds"]
    assert build["python"] == sys.executable and build["ok"] and build["error"] is None
    assert build["size"] == os.path.getsize(wheel)
    # greet and numbers; __init__.py stays Python.
    assert build["modules"] == document["modules_compiled"] == 2
    assert 0 < build["seconds"] <= document["seconds"]
    assert document["uploads"] == [{"wheel": wheel, "ok": True, "error": None}]
    assert document["servers"] == [] and document["skipped_after_failure"] is False
    assert document["logs"] == str(cwd / "logs")
    assert (cwd / "logs" / f"build_output_ext_{PKG}.log").exists()


def test_wheel_carries_the_project_metadata_and_entry_points(published):
    document, _, _ = published
    metadata, entry_points, members = wheel_metadata(document["wheels"][0])
    assert metadata["Name"] == PKG
    assert metadata["Version"] == "1.2.0"
    assert metadata["Summary"] == "A sample package built by the tarnel-build command line"
    # Every author, each with an address, as setuptools writes a [project] table's.
    assert metadata["Author"] is None
    assert metadata["Author-email"] == "Ada Builder <ada@example.org>, Second Author <second@example.org>"
    assert sorted(metadata.get_all("Project-URL")) == ["Homepage, https://example.org/cli-pkg",
                                                       "Source, https://example.org/cli-pkg/source"]
    assert metadata["Home-page"] == "https://example.org/cli-pkg"
    assert metadata.get_all("Requires-Dist") == ["click>=8"]
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert README_TEXT in metadata.get_payload()
    assert "[console_scripts]\ncli-pkg-hello = cli_pkg.greet:main" in entry_points
    assert f"{PKG}/greet.py" not in members and f"{PKG}/notes.txt" in members
    assert any(m.startswith(f"{PKG}/greet.") and m.endswith(".so") for m in members)


def test_published_wheel_installs_from_the_index_and_its_script_runs(published, package_index, tmp_path):
    document, _, _ = published
    # Other versions of the package may be on the session's index (the stable-ABI tests publish one).
    assert [name for name in package_index.served_files(PKG) if "-1.2.0-" in name] == [
        Path(document["wheels"][0]).name]
    venv_python = package_index.install_into_fresh_venv(tmp_path / "venv", f"{PKG}==1.2.0")
    script = venv_python.with_name("cli-pkg-hello")
    out = subprocess.run([str(script)], capture_output=True, text=True, check=True, cwd=tmp_path).stdout
    assert out.split() == ["hello,", "command", "line", "from", "compiled"]


def test_plain_wheel_prints_a_summary_with_its_path_and_size(tmp_path, cwd):
    sources = copy_project(tmp_path)
    status, out, err = tarnel_build("wheel", sources, "--plain", "--target", tmp_path / "out", cwd=cwd)
    assert status == 0, err
    (wheel,) = (tmp_path / "out" / "dist" / PKG).iterdir()
    metadata, _, members = wheel_metadata(wheel)
    assert metadata["Version"] == "1.2.0"
    assert f"{PKG}/greet.py" in members and not [m for m in members if m.endswith(".so")]
    lines = out.splitlines()
    assert lines[-1] == "ok"
    (wheel_line,) = [line for line in lines if line.startswith("  wheel   ")]
    assert wheel_line.startswith(f"  wheel   {wheel}  (") and "0 module(s) compiled" in wheel_line
    assert f"{os.path.getsize(wheel) / 1024:.1f} KiB" in wheel_line
    (headline,) = [line for line in lines if line.startswith("tarnel-build wheel: ")]
    assert headline.startswith(f"tarnel-build wheel: {PKG} 1.2.0, 1 of 1 wheel(s) built, 0 module(s) compiled, ")
    # The scratch directory went with --keep-scratch off.
    assert not (tmp_path / "out" / "tmp").exists()
    assert (cwd / "logs" / f"build_output_wheel_{PKG}.log").exists()


def test_dynamic_version_from_the_option_and_scratch_kept(tmp_path, cwd):
    pyproject = '[project]\nname = "cli_pkg"\ndynamic = ["version"]\n'
    sources = copy_project(tmp_path, pyproject)
    document = run_json("wheel", sources, "--plain", "--version", "3.4.5", "--keep-scratch",
                        "--target", tmp_path / "out", cwd=cwd)
    metadata, entry_points, _ = wheel_metadata(document["wheels"][0])
    # Nothing the project leaves out is made up: no summary from the name.
    assert (metadata["Version"], metadata["Summary"], entry_points) == ("3.4.5", None, "")
    assert (tmp_path / "out" / "tmp").is_dir()


def test_option_overrides_the_file_and_no_project_file_needs_the_option(tmp_path, cwd):
    sources = copy_project(tmp_path)
    (sources.parent / "pyproject.toml").unlink()
    document = run_json("wheel", sources, "--plain", "--version", "0.9", "--target", tmp_path / "out",
                        cwd=cwd)
    assert document["version"] == "0.9"
    assert Path(document["wheels"][0]).name.startswith(f"{PKG}-0.9-")


@pytest.mark.parametrize("pyproject, args, message", [
    ('[project]\nname = "other-pkg"\nversion = "1.0"\n', [],
     "the project is named 'other-pkg' but the package directory is 'cli_pkg'"),
    ('[project]\nname = "cli_pkg"\ndynamic = ["version"]\n', [], "the version is dynamic"),
    ('[project]\nname = "cli_pkg"\n', [], "[project] has no version: pass --version"),
    ('[project]\nname = "cli_pkg"\nversion = 1\n', [], "[project] version must be a str, not int"),
    ('[project\nname = "cli_pkg"\n', [], "pyproject.toml: "),
    ('[tool.other]\nx = 1\n', [], "no [project] table"),
    ('[project]\nname = "cli_pkg"\nversion = "1"\nreadme = "MISSING.md"\n', [], "MISSING.md does not exist"),
    ('[project]\nname = "cli_pkg"\nversion = "1"\nreadme = {content-type = "text/plain"}\n', [],
     "[project] readme needs a file or a text"),
    (None, ["--plain", "--server", "http://127.0.0.1:1"], "cannot be combined with --plain"),
    (None, ["--server", "127.0.0.1:5000"], "--server takes an http:// or https:// address"),
])
def test_usage_errors_exit_2_before_anything_is_built(tmp_path, cwd, pyproject, args, message):
    sources = copy_project(tmp_path, pyproject)
    status, out, err = tarnel_build("publish", sources, *args, "--target", tmp_path / "out", cwd=cwd)
    assert (status, out) == (2, ""), err
    assert message in " ".join(err.split())
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("args, message", [
    (["wheel", "missing_dir"], "Directory 'missing_dir' does not exist"),
    (["wheel"], "Missing argument 'SRC'"),
    (["build"], "No such command 'build'"),
])
def test_bad_invocations_exit_2(cwd, args, message):
    status, out, err = tarnel_build(*args, cwd=cwd)
    assert (status, out) == (2, "")
    assert message in err


def test_no_project_file_and_no_version_is_a_usage_error(tmp_path, cwd):
    sources = copy_project(tmp_path)
    (sources.parent / "pyproject.toml").unlink()
    status, _, err = tarnel_build("wheel", sources, cwd=cwd)
    assert status == 2
    assert "no pyproject.toml beside or inside" in err and "pass --version" in err


@pytest.mark.parametrize("command", ["wheel", "publish", "config"])
def test_help_of_each_command_shows_an_example(cwd, command):
    status, out, _ = tarnel_build(command, "--help", cwd=cwd)
    assert status == 0
    example = out.split("Example:", 1)[1]
    assert f"tarnel-build {command}" in example


def test_config_prints_the_form_as_json():
    status, out, _ = tarnel_build("config", cwd=None)
    assert status == 0
    form = TarnelConductor._build_config()
    setup_form = form["setup_config"]
    for key in ("package_data", "entry_points"):  # sets in the form, lists in JSON
        setup_form[key] = list(setup_form[key])
    assert json.loads(out) == form


def test_two_interpreters_give_two_wheels_in_order(tmp_path, cwd, second_python):
    sources = copy_project(tmp_path)
    document = run_json("wheel", sources, "--python", sys.executable, "--python", second_python,
                        "--target", tmp_path / "out", cwd=cwd)
    assert [build["python"] for build in document["builds"]] == [sys.executable, second_python]
    tags = [python_tag(sys.executable), python_tag(second_python)]
    assert [Path(w).name.split("-")[2] for w in document["wheels"]] == tags
    for wheel, tag in zip(document["wheels"], tags):
        _, _, members = wheel_metadata(wheel)
        assert any(m.startswith(f"{PKG}/greet.cpython-{tag[2:]}") for m in members)
    venv_python = install_wheel_into_fresh_venv(document["wheels"][1], tmp_path / "venv", second_python)
    script = venv_python.with_name("cli-pkg-hello")
    assert subprocess.run([str(script)], capture_output=True, text=True, check=True).stdout.endswith(
        "from compiled\n")


@pytest.mark.parametrize("as_json", [False, True])
def test_module_that_fails_to_compile_exits_1_and_points_to_the_log(tmp_path, cwd, as_json, package_index,
                                                                       monkeypatch):
    for key, value in package_index.twine_env().items():
        monkeypatch.setenv(key, value)
    sources = copy_project(tmp_path)
    (sources / "broken.py").write_text("def broken(:\n    pass\n")
    args = ["publish", sources, "--version", "6.6.6", "--target", tmp_path / "out"]
    ext_log = cwd / "logs" / f"build_output_ext_{PKG}.log"
    if as_json:
        document = run_json(*args, cwd=cwd, expect=1)
        (build,) = document["builds"]
        assert not build["ok"] and build["wheel"] is None
        assert build["error"] == f"RuntimeError: {EXT_BUILD_FAILED}"
        assert str(ext_log) in build["logs"]
        assert (document["ok"], document["uploads"], document["skipped_after_failure"]) == (False, [], True)
    else:
        status, out, _ = tarnel_build(*args, cwd=cwd)
        assert status == 1
        assert f"FAILED  build with {sys.executable}: RuntimeError: {EXT_BUILD_FAILED}" in out
        assert f"log: {ext_log}" in out
        assert out.splitlines()[-1] == "FAILED"
    assert "broken" in ext_log.read_text()
    assert not [name for name in package_index.served_files(PKG) if "6.6.6" in name]


def test_failed_upload_exits_1_with_twines_status(tmp_path, cwd, monkeypatch):
    index = PackageIndex(tmp_path / "stopped-index")
    with index:
        for key, value in index.twine_env().items():
            monkeypatch.setenv(key, value)
    # The index is stopped: twine cannot reach it.
    sources = copy_project(tmp_path)
    document = run_json("publish", sources, "--plain", "--target", tmp_path / "out", cwd=cwd, expect=1)
    (wheel,) = document["wheels"]
    assert document["builds"][0]["ok"]
    assert document["uploads"] == [{"wheel": wheel, "ok": False,
                                    "error": "twine upload exited with status 1"}]
    assert document["ok"] is False


@pytest.fixture
def server_index(tmp_path):
    """An index of the build server's own, so that its wheel and the local one never meet."""
    with PackageIndex(tmp_path / "server-index") as index:
        yield index


def test_server_builds_and_publishes_beside_the_local_build(tmp_path, cwd, package_index, server_index,
                                                           monkeypatch):
    for key, value in package_index.twine_env().items():
        monkeypatch.setenv(key, value)
    server_cwd = tmp_path / "server"
    (server_cwd / "logs").mkdir(parents=True)
    sources = copy_project(tmp_path)
    with ServerProcess(server_cwd, env=server_env(**server_index.twine_env())) as server:
        document = run_json("publish", sources, "--version", "2.0.0", "--server", server.url,
                            "--target", tmp_path / "out", cwd=cwd)
        assert document["servers"] == [{"url": server.url, "ok": True, "error": None, "log_tail": None}]
    (local_wheel,) = document["wheels"]
    assert package_index.served_files(PKG) and Path(local_wheel).name in package_index.served_files(PKG)
    (remote_wheel,) = server_index.served_files(PKG)
    assert remote_wheel.startswith(f"{PKG}-2.0.0-")
    # The server packed the same metadata that the client read from pyproject.toml.
    stored = next((server_index.package_dir).rglob(remote_wheel))
    metadata, entry_points, _ = wheel_metadata(stored)
    assert (metadata["Author-email"], metadata["Home-page"]) == (
        "Ada Builder <ada@example.org>, Second Author <second@example.org>", "https://example.org/cli-pkg")
    assert "cli-pkg-hello = cli_pkg.greet:main" in entry_points


def test_unreachable_server_exits_1_and_names_it(tmp_path, cwd, package_index, monkeypatch):
    for key, value in package_index.twine_env().items():
        monkeypatch.setenv(key, value)
    sources = copy_project(tmp_path)
    dead = f"http://127.0.0.1:{free_port()}"
    status, out, err = tarnel_build("publish", sources, "--version", "2.1.0", "--server", dead,
                                    "--target", tmp_path / "out", cwd=cwd)
    assert status == 1, out + err
    (server_line,) = [line for line in out.splitlines() if line.startswith("  server  ")]
    assert server_line.startswith(f"  server  {dead}: FAILED, ")
    # The local wheel was still uploaded: only the server failed.
    (upload_line,) = [line for line in out.splitlines() if line.startswith("  upload  ")]
    assert upload_line.endswith(": ok")


@pytest.mark.parametrize("as_json", [True, False])
def test_failed_server_build_shows_the_end_of_its_log(tmp_path, cwd, package_index, server_index, monkeypatch,
                                                      as_json):
    for key, value in package_index.twine_env().items():
        monkeypatch.setenv(key, value)
    server_cwd = tmp_path / "server"
    (server_cwd / "logs").mkdir(parents=True)
    sources = copy_project(tmp_path)
    # Only the server's compiler fails: it is told to include a header that does not exist,
    # whose name holds a secret of the server's environment.
    secret = "sekrit-4242-header"
    env = server_env(**server_index.twine_env(), CFLAGS=f"-include /nonexistent/{secret}.h",
                     INDEX_SECRET=secret)
    args = ["publish", sources, "--version", "2.2.0", "--server", "URL", "--target", tmp_path / "out"]
    with ServerProcess(server_cwd, env=env) as server:
        args[args.index("URL")] = server.url
        if as_json:
            document = run_json(*args, cwd=cwd, expect=1)
            (entry,) = document["servers"]
            assert (entry["url"], entry["ok"]) == (server.url, False)
            assert entry["error"].startswith(f"the server's build failed: RuntimeError: {EXT_BUILD_FAILED}")
            tail = entry["log_tail"].splitlines()
            (upload,) = document["uploads"]
            assert upload["ok"]  # the local wheel was still published
        else:
            status, out, err = tarnel_build(*args, cwd=cwd)
            assert status == 1, out + err
            lines = out.splitlines()
            at = lines.index("          the end of its build log:")
            assert lines[at - 1].startswith(f"  server  {server.url}: FAILED, the server's build failed: ")
            tail = [line[len("          | "):] for line in lines[at + 1:] if line.startswith("          | ")]
            assert secret not in out + err
    assert 0 < len(tail) <= 200
    assert any("/nonexistent/***.h" in line and "No such file or directory" in line for line in tail)
    assert not [line for line in tail if secret in line]
