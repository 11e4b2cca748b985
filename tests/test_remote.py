"""Remote builds end to end: the client's compiled pipeline hands the package to the real build
server, which compiles, packs, keeps the library copy and uploads to a real local index; the wheel
is then installed from that index into a fresh venv."""
import os
import subprocess
import sys
import threading
import time
import zipfile

import pytest

from conftest import copy_fixture
from console_messages import remote_build_failed
from farmserver_process import ServerProcess, server_env
from tarnel_build.conductor import TarnelConductor

PKG = "farm_pkg"
OUTPUT_DIRS = {"tmp", "ext", "dist", "lib"}


def make_config(sources, target_path, version, url):
    return {
        "name": PKG,
        "sources": str(sources),
        "target_path": str(target_path),
        "clear": True,
        "setup_config": {"version": version, "description": "built on a build server"},
        # Nothing is built on the client: the wheel comes from the server alone.
        "python_config": None,
        "url_config": [url],
    }


def upload_dir(server, version):
    return server.work_dir / (PKG + version.replace(".", "")) / PKG


def server_wheels(server, version):
    dist = upload_dir(server, version) / "dist" / PKG
    return sorted(dist.iterdir()) if dist.exists() else []


def wheel_members(path):
    with zipfile.ZipFile(path) as wheel:
        return sorted(wheel.namelist())


def run_installed(index, venv_dir, version):
    python = index.install_into_fresh_venv(venv_dir, f"{PKG}=={version}")
    code = ("import farm_pkg.calc as calc, farm_pkg.sub as sub, importlib.resources as r;"
            "print(calc.area(6, 7), sub.shout('done'), calc.origin().endswith('.so'),"
            " r.files('farm_pkg').joinpath('notes.txt').read_text().strip())")
    return subprocess.run([str(python), "-c", code], capture_output=True, text=True,
                          cwd=venv_dir, check=True).stdout.split()


@pytest.fixture(scope="module")
def base(site):
    return site


@pytest.fixture(scope="module")
def server(publishing_server):
    return publishing_server


@pytest.fixture(scope="module")
def sources(base):
    return copy_fixture(PKG, base / "src")


@pytest.fixture(scope="module")
def first_build(server, sources, base):
    config = make_config(sources, base / "client-out", "1.0.0", server.url)
    result = TarnelConductor()._build_ext_wheel_pypi(config)
    (wheel,) = server_wheels(server, "1.0.0")
    return result, wheel, wheel_members(wheel)


def test_server_compiles_packs_keeps_the_copy_and_publishes(first_build, server, sources, base,
                                                            package_index):
    result, wheel, members = first_build
    assert result == ([], [])
    assert wheel.name.startswith(f"{PKG}-1.0.0-cp{sys.version_info[0]}{sys.version_info[1]}-")
    assert f"{PKG}/calc.py" not in members and any(m.startswith(f"{PKG}/calc.") and m.endswith(".so")
                                                     for m in members)
    assert f"{PKG}/notes.txt" in members

    uploaded = upload_dir(server, "1.0.0")
    copy = uploaded / "lib" / PKG / f"{PKG}-1.0.0"
    assert sorted(p.name for p in copy.iterdir()) == sorted(p.name for p in sources.iterdir())
    assert (copy / "__init__.py").read_bytes() == b""  # the empty file arrived as well
    # The client kept its own library copy, and built nothing itself.
    assert (base / "client-out" / "lib" / PKG / f"{PKG}-1.0.0" / "calc.py").exists()
    assert not (base / "client-out" / "dist").exists()

    assert package_index.served_files(PKG) == [wheel.name]
    assert run_installed(package_index, base / "venv-first", "1.0.0") == [
        "42", "DONE!", "True", "data", "file", "shipped", "beside", "the", "modules"]


def test_repeated_build_of_the_same_version_gives_the_same_wheel(first_build, server, sources, base,
                                                                 package_index):
    _, first_wheel, first_members = first_build
    config = make_config(sources, base / "client-out", "1.0.0", server.url)
    started = time.monotonic()
    # The second build gives the same bytes, which the index already serves: the server counts
    # the wheel as published and the client lists no failure.
    assert TarnelConductor()._build_ext_wheel_pypi(config) == ([], [])
    assert time.monotonic() - started < 300

    assert server_wheels(server, "1.0.0") == [first_wheel]
    assert wheel_members(first_wheel) == first_members
    uploaded = upload_dir(server, "1.0.0")
    # No output of the first build went into the second one's compiled tree or library copy.
    for tree in (uploaded / "ext" / PKG, uploaded / "lib" / PKG / f"{PKG}-1.0.0"):
        files = [p.relative_to(tree) for p in tree.rglob("*") if p.is_file()]
        assert files and not [f for f in files if f.parts[0] in OUTPUT_DIRS]
    # The first upload stays served.
    assert package_index.served_files(PKG) == [first_wheel.name]


def test_server_killed_midway_fails_the_client_and_a_restart_builds(tmp_path, package_index):
    cwd = tmp_path / "server"
    (cwd / "logs").mkdir(parents=True)
    sources = copy_fixture(PKG, tmp_path / "src")
    # Large enough that the upload takes many chunk requests (zeros keep the wheel small).
    big = b"\0" * (48 * 1048576)
    (sources / "blob.bin").write_bytes(big)
    server = ServerProcess(cwd, env=server_env(**package_index.twine_env()))
    config = make_config(sources, tmp_path / "client-out", "2.0.0", server.url)

    seen = {}

    def kill_at_first_part_file():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and "part" not in seen:
            for dirpath, _, files in os.walk(server.work_dir):
                parts = [f for f in files if f.endswith(".part")]
                if parts:
                    server.kill()
                    seen["part"] = os.path.join(dirpath, parts[0])
                    break
            time.sleep(0.002)

    try:
        server.start()
        watcher = threading.Thread(target=kill_at_first_part_file)
        watcher.start()
        try:
            outcome = TarnelConductor()._build_ext_wheel_pypi(config)
        except Exception as error:  # a transport error ends the client loudly
            outcome = error
        watcher.join()
        assert "part" in seen, "the upload finished before the server could be stopped"
        assert isinstance(outcome, Exception) or outcome == ([], [(PKG, server.url)])
        assert server_wheels(server, "2.0.0") == []
        assert not [name for name in package_index.served_files(PKG) if "-2.0.0-" in name]

        server.start()  # same directory, same port
        assert TarnelConductor()._build_ext_wheel_pypi(config) == ([], [])
    finally:
        server.stop()

    (wheel,) = server_wheels(server, "2.0.0")
    members = wheel_members(wheel)
    assert f"{PKG}/blob.bin" in members
    assert not [m for m in members if m.endswith(".part")]
    assert (upload_dir(server, "2.0.0") / "blob.bin").read_bytes() == big
    assert wheel.name in package_index.served_files(PKG)


def test_key_override_on_both_sides(tmp_path, package_index, monkeypatch):
    key = os.urandom(32).hex()
    cwd = tmp_path / "server"
    (cwd / "logs").mkdir(parents=True)
    sources = copy_fixture(PKG, tmp_path / "src")
    server = ServerProcess(cwd, env=server_env(TARNEL_BUILD_KEY=key, **package_index.twine_env()))
    config = make_config(sources, tmp_path / "client-out", "3.0.0", server.url)
    with server:
        # A client on the built-in key is refused at its first chunk; nothing is stored.
        monkeypatch.delenv("TARNEL_BUILD_KEY", raising=False)
        assert TarnelConductor()._build_ext_wheel_pypi(config) == ([], [(PKG, server.url)])
        assert not server.work_dir.joinpath(PKG + "300").exists()

        monkeypatch.setenv("TARNEL_BUILD_KEY", key[:-1])
        with pytest.raises(ValueError, match="TARNEL_BUILD_KEY"):
            TarnelConductor()._build_ext_wheel_pypi(config)

        monkeypatch.setenv("TARNEL_BUILD_KEY", key.upper())
        assert TarnelConductor()._build_ext_wheel_pypi(config) == ([], [])
    (wheel,) = server_wheels(server, "3.0.0")
    assert wheel.name in package_index.served_files(PKG)


def test_failed_remote_build_shows_the_compilers_message_without_secrets(tmp_path, package_index, capfd,
                                                                         monkeypatch):
    key = os.urandom(32).hex()
    api_token, twine_password = "tok-9f8e7d6c5b4a3", "twine-pw-31415926"
    cwd = tmp_path / "server"
    (cwd / "logs").mkdir(parents=True)
    # Last build's lines stay in the shared log: only this build's own lines may come back.
    (cwd / "logs" / f"build_output_ext_{PKG}.log").write_text("an earlier build's line\n")
    sources = copy_fixture(PKG, tmp_path / "src")
    # The compiler quotes the offending line, and with it whatever secrets and control
    # characters the line holds.
    (sources / "broken.py").write_text(
        "def broken():\n"
        f"    return ('{key}', '{api_token}', '{twine_password}', '\x1b[31mred' :\n")
    env = dict(package_index.twine_env(), TWINE_PASSWORD=twine_password, TARNEL_BUILD_KEY=key,
               DEPLOY_API_TOKEN=api_token)
    monkeypatch.setenv("TARNEL_BUILD_KEY", key)
    with ServerProcess(cwd, env=server_env(**env)) as server:
        config = make_config(sources, tmp_path / "client-out", "4.0.0", server.url)
        capfd.readouterr()
        assert TarnelConductor()._build_ext_wheel_pypi(config) == ([], [(PKG, server.url)])
    out = capfd.readouterr().out

    lines = out.splitlines()
    failed = lines.index(remote_build_failed(server.url, PKG))
    assert lines[failed + 1] == "last lines of the server's build log:"
    tail = lines[failed + 2:]
    assert tail and all(line.startswith("    ") for line in tail)
    assert any("broken.py:2:" in line and "Expected ')', found ':'" in line for line in tail)
    # Secrets blanked, the escape character written out, the earlier build's lines left out.
    assert "***" in "\n".join(tail)
    for secret in (key, key.upper(), api_token, twine_password, "\x1b"):
        assert secret not in out
    assert "\\x1b[31mred" in out
    assert "an earlier build's line" not in out
    # The answer line above keeps its fields: the status and the reason.
    assert '"status":"error","reason":"RuntimeError: 构建 ext 失败' in lines[failed - 1]
