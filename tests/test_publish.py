"""Publishing for real: Cython and `build` make the wheels, `twine upload` sends them to a local
pypiserver (support/package_index.py), and pip installs them from there into a fresh venv."""
import asyncio
import hashlib
import os
import re
import shutil
import sys
import zipfile

import pytest

from conftest import copy_fixture, run_python
from package_index import PackageIndex, free_port
from tarnel_build.conductor import TarnelConductor

PKG = "conductor_pkg"
SUCCESS = "上传成功："
SOURCE_FILES = ["__init__.py", "greeting.py", "notes.txt"]


def success_lines(output):
    # twine's progress display leaves terminal codes without a line end before the next print.
    return re.findall(SUCCESS + "(.*)", output)


def make_config(sources, target_path, version, **changes):
    config = {
        "name": PKG,
        "sources": str(sources),
        "target_path": str(target_path),
        "clear": True,
        "setup_config": {"version": version, "description": "conductor sample"},
        "python_config": None,
    }
    config.update(changes)
    return config


@pytest.fixture
def sources(tmp_path):
    return copy_fixture(PKG, tmp_path / "src")


@pytest.fixture
def own_index(tmp_path, monkeypatch):
    """An index of this test's own (an empty package folder), owned and stopped by the fixture."""
    with PackageIndex(tmp_path / "own-index") as index:
        for key, value in index.twine_env().items():
            monkeypatch.setenv(key, value)
        yield index


@pytest.fixture(scope="module")
def plain_wheel(tmp_path_factory):
    """One real plain wheel (version 3.0.0) for the upload-only tests."""
    base = tmp_path_factory.mktemp("plain_wheel")
    (base / "logs").mkdir()
    sources = copy_fixture(PKG, base / "src")
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(base)
        (wheel,) = TarnelConductor()._build_wheel(make_config(sources, base / "out", "3.0.0"))
    return wheel


def test_compiled_build_on_a_build_server_is_published_and_installs(
        work_dir, tmp_path, twine_to_index, capfd):
    # As the build server runs it: inside its event loop, target_path == sources, clear off,
    # the running interpreter, no url_config.
    sources = copy_fixture(PKG, tmp_path / "server")
    config = make_config(sources, sources, "1.0.0", clear=False, python_config="self")

    async def handle_build_request():
        return TarnelConductor().build_ext_wheel_pypi_fastapi(config)

    assert asyncio.run(handle_build_request()) is None

    (wheel,) = os.listdir(sources / "dist" / PKG)
    wheel_path = str(sources / "dist" / PKG / wheel)
    assert wheel.startswith(f"{PKG}-1.0.0-cp{sys.version_info[0]}{sys.version_info[1]}-")
    assert success_lines(capfd.readouterr().out) == [wheel_path]
    assert wheel in twine_to_index.served_files(PKG)
    assert wheel in twine_to_index.stored_files()
    # The library copy holds the sources, not the build's outputs that sit beside them.
    lib_copy = sources / "lib" / PKG / f"{PKG}-1.0.0"
    assert sorted(os.listdir(lib_copy)) == SOURCE_FILES

    venv_python = twine_to_index.install_into_fresh_venv(tmp_path / "venv", f"{PKG}==1.0.0")
    out = run_python(venv_python, "-c",
                     "import os, conductor_pkg.greeting as g; "
                     "print(g.greet('index'), g.compiled(), "
                     "sorted(os.listdir(os.path.dirname(g.__file__))))",
                     cwd=tmp_path)
    assert out.startswith("hello index True ")
    assert "'notes.txt'" in out and "'greeting.py'" not in out


def test_plain_build_is_published(work_dir, sources, tmp_path, twine_to_index, capfd):
    wheel_paths = TarnelConductor()._build_wheel_pypi(make_config(sources, tmp_path / "out", "2.0.0"))

    (wheel_path,) = wheel_paths
    assert success_lines(capfd.readouterr().out) == [wheel_path]
    assert os.path.basename(wheel_path) in twine_to_index.served_files(PKG)
    with zipfile.ZipFile(wheel_path) as archive:
        assert f"{PKG}/greeting.py" in archive.namelist()  # the plain sources, uncompiled
    assert sorted(os.listdir(tmp_path / "out" / "lib" / PKG / f"{PKG}-2.0.0")) == SOURCE_FILES


def test_upload_to_a_stopped_index_reports_nothing_and_tries_every_wheel(
        work_dir, tmp_path, plain_wheel, monkeypatch, capfd):
    with PackageIndex(tmp_path / "stopped") as index:
        for key, value in index.twine_env().items():
            monkeypatch.setenv(key, value)
    copy = shutil.copy(plain_wheel, tmp_path)

    assert TarnelConductor._upload_pypi([plain_wheel, copy]) is None

    captured = capfd.readouterr()
    assert success_lines(captured.out) == []
    assert (captured.out + captured.err).count("Uploading distributions to") == 2


@pytest.mark.parametrize("upload, returned", [
    pytest.param(TarnelConductor._upload_pypi, lambda missing: None, id="_upload_pypi"),
    # The same upload, also telling which wheels were not published (the build server's answer).
    pytest.param(TarnelConductor._upload_wheels, lambda missing: [missing], id="_upload_wheels"),
])
def test_a_failed_upload_does_not_stop_the_next(work_dir, tmp_path, plain_wheel, own_index, capfd,
                                                upload, returned):
    missing = str(tmp_path / "missing" / os.path.basename(plain_wheel))
    assert upload([missing, plain_wheel]) == returned(missing)
    assert success_lines(capfd.readouterr().out) == [plain_wheel]
    assert own_index.stored_files() == [os.path.basename(plain_wheel)]


def test_upload_path_with_blank_and_semicolon_is_one_argument(
        work_dir, tmp_path, plain_wheel, own_index, capfd):
    odd_dir = tmp_path / "up load;touch injected;x"
    odd_dir.mkdir()
    odd_wheel = shutil.copy(plain_wheel, odd_dir)

    TarnelConductor._upload_pypi([odd_wheel])

    assert success_lines(capfd.readouterr().out) == [str(odd_wheel)]
    assert own_index.served_files(PKG) == [os.path.basename(plain_wheel)]
    assert not (work_dir / "injected").exists()


def test_two_interpreters_give_two_wheels_in_list_order(
        work_dir, sources, tmp_path, second_python, twine_to_index, capfd):
    config = make_config(sources, tmp_path / "out", "4.0.0",
                         python_config=[second_python, sys.executable], url_config=[])
    wheel_paths, failures = TarnelConductor()._build_ext_wheel_pypi(config)

    assert failures == []
    tags = [os.path.basename(path).split("-")[2] for path in wheel_paths]
    second_tag = run_python(second_python, "-c",
                            "import sys; print('cp%d%d' % sys.version_info[:2])").strip()
    assert tags == [second_tag, f"cp{sys.version_info[0]}{sys.version_info[1]}"]
    # Both uploaded, one line each, in the order of the list.
    assert success_lines(capfd.readouterr().out) == wheel_paths
    served = twine_to_index.served_files(PKG)
    assert all(os.path.basename(path) in served for path in wheel_paths)


# -- publishing again ------------------------------------------------------------------------

ALREADY = "already published, the index has the same file (sha256 "


def sha256_of(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def index_lookup_env(monkeypatch, index, where):
    """Points the index lookup at `index` as `where` says; twine always uploads to `index`."""
    for key, value in index.twine_env().items():
        monkeypatch.setenv(key, value)
    monkeypatch.delenv("TARNEL_BUILD_INDEX_URL", raising=False)
    if where == "explicit":
        # The lookup's own address, and an upload address that derives to nothing served.
        monkeypatch.setenv("TARNEL_BUILD_INDEX_URL", index.simple_url.rstrip("/"))
        monkeypatch.setenv("TWINE_REPOSITORY_URL", index.url + "/")


@pytest.mark.parametrize("hash_args, where", [
    pytest.param((), "derived", id="sha256 fragments, address derived from the upload's"),
    pytest.param((), "explicit", id="sha256 fragments, TARNEL_BUILD_INDEX_URL"),
    pytest.param(("--hash-algo", "off"), "derived", id="no fragments: the served file is hashed"),
])
def test_publishing_the_same_wheel_again_succeeds_and_the_index_keeps_one_file(
        work_dir, tmp_path, plain_wheel, monkeypatch, capfd, hash_args, where):
    with PackageIndex(tmp_path / "index", args=hash_args) as index:
        index_lookup_env(monkeypatch, index, where)
        assert TarnelConductor._upload_wheels([plain_wheel]) == []
        assert success_lines(capfd.readouterr().out) == [plain_wheel]

        assert TarnelConductor._upload_wheels([plain_wheel]) == []
        out = capfd.readouterr().out
        assert success_lines(out) == []
        assert f"{ALREADY}{sha256_of(plain_wheel)}): {plain_wheel}" in out
        assert "Uploading distributions" not in out  # twine did not run again
        assert index.stored_files() == [os.path.basename(plain_wheel)]


def test_another_wheel_under_a_published_name_fails_and_names_both_digests(
        work_dir, tmp_path, plain_wheel, own_index, capfd):
    assert TarnelConductor._upload_wheels([plain_wheel]) == []
    stored = own_index.package_dir / os.path.basename(plain_wheel)
    published = stored.read_bytes()
    other = tmp_path / "other" / os.path.basename(plain_wheel)
    other.parent.mkdir()
    other.write_bytes(published + b"another build")
    capfd.readouterr()

    assert TarnelConductor._upload_wheels([str(other)]) == [str(other)]

    out = capfd.readouterr().out
    assert (f"the index already has {other.name} with sha256 {sha256_of(stored)}, "
            f"this wheel's sha256 is {sha256_of(other)}: not uploaded") in out
    assert success_lines(out) == []
    assert stored.read_bytes() == published
    assert own_index.stored_files() == [other.name]


def test_an_index_that_cannot_be_asked_gets_the_upload_as_before(
        work_dir, tmp_path, plain_wheel, own_index, monkeypatch, capfd):
    # The lookup goes nowhere: twine uploads, and the index refuses the name it already has.
    assert TarnelConductor._upload_wheels([plain_wheel]) == []
    monkeypatch.setenv("TARNEL_BUILD_INDEX_URL", f"http://127.0.0.1:{free_port()}/simple/")
    capfd.readouterr()

    assert TarnelConductor._upload_wheels([plain_wheel]) == [plain_wheel]

    captured = capfd.readouterr()
    assert "Uploading distributions to" in captured.out + captured.err
    assert ALREADY not in captured.out
    assert own_index.stored_files() == [os.path.basename(plain_wheel)]
