"""The server's command line: the port option, the distutils configuration rewrite, the console script."""
import os
import shutil
import sys
from pathlib import Path

import click
import pytest
from click.testing import CliRunner

from farmserver_process import ServerProcess, server_env
from tarnel_build import farmserver

CONFIG_NAME = ".pydistutils.cfg"


@pytest.fixture
def served(monkeypatch, tmp_path):
    """Replaces run_app (looked up at each call) by a recorder; HOME is a temporary directory."""
    calls = []
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))

    def fake_run_app(**kwargs):
        config = home / CONFIG_NAME
        calls.append((kwargs, config.read_text(encoding="utf-8") if config.exists() else None))

    monkeypatch.setattr(farmserver, "run_app", fake_run_app)
    return home, calls


def run_app_call(port=5000, max_file_size=None, protected_mode=True, sandbox=True, build_timeout=None):
    return {"port": port, "max_file_size": max_file_size, "protected_mode": protected_mode,
            "sandbox": sandbox, "build_timeout": build_timeout}


def test_main_is_a_click_command_with_the_port_option():
    assert isinstance(farmserver.main, click.Command)
    assert farmserver.main.name == "main"
    option, max_file_size, protected_mode, sandbox, build_timeout = farmserver.main.params
    assert option.opts == ["--port", "-p"]
    assert (option.default, option.help, option.type) == (5000, "API server port", click.INT)
    assert max_file_size.opts == ["--max-file-size"] and max_file_size.default is None
    assert (protected_mode.opts, protected_mode.secondary_opts) == (["--protected-mode"], ["--no-protected-mode"])
    assert protected_mode.default is True
    assert (sandbox.opts, sandbox.secondary_opts, sandbox.default) == (["--sandbox"], ["--no-sandbox"], True)
    assert build_timeout.opts == ["--build-timeout"] and build_timeout.default is None


@pytest.mark.parametrize("args, call", [
    ([], run_app_call()),
    (["-p", "8000"], run_app_call(8000)),
    (["--port", "8000"], run_app_call(8000)),
    (["--max-file-size", "0"], run_app_call(max_file_size=0)),
    (["--max-file-size", str(10 ** 30)], run_app_call(max_file_size=10 ** 30)),
    (["--no-protected-mode", "-p", "7"], run_app_call(7, protected_mode=False)),
    (["--no-protected-mode", "--protected-mode"], run_app_call()),
    (["--no-sandbox"], run_app_call(sandbox=False)),
    (["--build-timeout", "2.5"], run_app_call(build_timeout=2.5)),
])
def test_options_reach_run_app(served, args, call):
    _, calls = served
    result = CliRunner().invoke(farmserver.main, args)
    assert result.exit_code == 0, result.output
    assert [kwargs for kwargs, _ in calls] == [call]


@pytest.mark.parametrize("args, complaint", [
    (["-p", "eighty"], "Invalid value for '--port' / '-p'"),
    (["--max-file-size", "-1"], "Invalid value for '--max-file-size'"),
    (["--max-file-size", "2GiB"], "Invalid value for '--max-file-size'"),
    (["--build-timeout", "0"], "Invalid value for '--build-timeout'"),
    (["--build-timeout", "soon"], "Invalid value for '--build-timeout'"),
])
def test_option_values_of_the_wrong_kind_are_usage_errors(served, args, complaint):
    _, calls = served
    result = CliRunner().invoke(farmserver.main, args)
    assert result.exit_code == 2
    assert complaint in result.output
    assert calls == []


@pytest.mark.skipif(sys.platform != "linux", reason="the configuration is rewritten on Linux only")
@pytest.mark.parametrize("before, after", [
    ("[easy_install]\nindex-url = http://127.0.0.1:1/simple\n",
     "[easy_install]\nindex_url = http://127.0.0.1:1/simple\n"),
    ("[easy_install]\nfind_links = /srv/wheels\n", "[easy_install]\nfind_links = /srv/wheels\n"),
    ("# index-url twice: index-url\n", "# index_url twice: index_url\n"),
    ("[global]\nname = 包\n", "[global]\nname = 包\n"),
])
def test_distutils_configuration_is_rewritten_before_serving(served, before, after):
    home, calls = served
    config = home / CONFIG_NAME
    config.write_text(before, encoding="utf-8")
    result = CliRunner().invoke(farmserver.main, ["-p", "7001"])
    assert result.exit_code == 0, result.output
    # run_app saw the rewritten file: the rewrite happens first.
    assert calls == [(run_app_call(7001), after)]
    assert config.read_text(encoding="utf-8") == after


def test_missing_configuration_is_not_created(served):
    home, calls = served
    assert CliRunner().invoke(farmserver.main, []).exit_code == 0
    assert calls == [(run_app_call(), None)]
    assert list(home.iterdir()) == []


@pytest.mark.skipif(sys.platform != "linux", reason="the configuration is read on Linux only")
def test_unreadable_configuration_stops_before_serving(served):
    home, calls = served
    (home / CONFIG_NAME).write_bytes(b"index-url = \xff\xfe\n")
    result = CliRunner().invoke(farmserver.main, [])
    assert isinstance(result.exception, UnicodeDecodeError)
    assert calls == []


@pytest.mark.skipif(sys.platform != "linux", reason="the configuration is rewritten on Linux only")
def test_real_server_rewrites_the_configuration_of_its_home(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / CONFIG_NAME).write_text("[easy_install]\nindex-url=http://127.0.0.1:1/\n", encoding="utf-8")
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    with ServerProcess(cwd, env=server_env(HOME=str(home))) as server:
        assert server.wait_ready() == {"message": "build api ready"}
        assert (home / CONFIG_NAME).read_text(encoding="utf-8") == "[easy_install]\nindex_url=http://127.0.0.1:1/\n"
        assert (cwd / "fastapi_build_work").is_dir()


def test_console_script_starts_the_server(tmp_path):
    script = Path(sys.executable).with_name("tarnel-build-api")
    if not script.exists():
        pytest.skip("tarnel-build-api is not installed in this interpreter's environment (make install)")
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    with ServerProcess(cwd, command=[str(script)]) as server:
        assert server.wait_ready() == {"message": "build api ready"}
