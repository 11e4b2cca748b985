"""Wheels that depend only on their inputs: the same bytes from two checkouts in different places
built at different times, nothing of the building machine's paths inside, entry times and modes
fixed."""
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest

from conftest import FIXTURES
from tarnel_build import pkgforge

# An empty module cache per test: builds with and without the cache are compared.
pytestmark = pytest.mark.own_build_cache

CLI = Path(sys.executable).with_name("tarnel-build")
RUN_TIMEOUT = 900


def tarnel_build_json(*args, cwd, env):
    proc = subprocess.run([str(CLI), *map(str, args), "--json"], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=RUN_TIMEOUT)
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return json.loads(proc.stdout)


def checkout(base, file_time, file_mode):
    """A copy of the sample project below `base`, its files given one time and one mode, as two
    clones made by different people at different times would differ."""
    project = base / "cli_project"
    shutil.copytree(FIXTURES / "cli_project", project)
    for path in sorted(project.rglob("*"), reverse=True):
        if path.is_file():
            os.chmod(path, file_mode)
        os.utime(path, (file_time, file_time))
    return project / "cli_pkg"


def environment(**extra):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    env.update(extra)
    return env


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


@pytest.mark.parametrize("plain, cache", [
    (True, "0"),
    (False, "0"),
    (False, "shared"),
])
def test_two_checkouts_built_apart_give_one_wheel(tmp_path, plain, cache):
    cache_dir = str(tmp_path / "cache") if cache == "shared" else "0"
    env = environment(TARNEL_BUILD_CACHE=cache_dir)
    first_src = checkout(tmp_path / "alice", 1_600_000_000, 0o644)
    second_src = checkout(tmp_path / "somewhere" / "else" / "bob", 1_700_000_000, 0o664)
    runs = []
    for index, src in enumerate((first_src, second_src)):
        cwd = tmp_path / f"cwd{index}"
        cwd.mkdir()
        args = ["wheel", src, "--target", tmp_path / f"target{index}"] + (["--plain"] if plain else [])
        runs.append(tarnel_build_json(*args, cwd=cwd, env=env))
        time.sleep(1.1)  # zip entry times have two-second steps: a build a second later must not show
    (first,), (second,) = (run["builds"] for run in runs)
    assert first["wheel"] != second["wheel"]
    assert first["sha256"] == sha256(first["wheel"])
    assert second["sha256"] == sha256(second["wheel"])
    assert first["sha256"] == second["sha256"]
    assert first["modules"] == (0 if plain else 2)
    # Within its tag, the wheel keeps it, and WHEEL says what the file name says.
    name_tag = "-".join(Path(first["wheel"]).name[:-len(".whl")].split("-")[-3:])
    assert name_tag.endswith(pkgforge._get_platform_info()[0])
    with zipfile.ZipFile(first["wheel"]) as archive:
        (info,) = [n for n in archive.namelist() if n.endswith(".dist-info/WHEEL")]
        tags = [line[4:].strip() for line in archive.read(info).decode().splitlines() if line.startswith("Tag:")]
    assert tags == [name_tag]


@pytest.mark.parametrize("epoch, expected", [
    (None, (1980, 1, 1, 0, 0, 0)),
    ("1700000000", datetime.datetime.fromtimestamp(1700000000, datetime.UTC).timetuple()[:6]),
])
def test_entry_times_and_modes_are_fixed(tmp_path, epoch, expected):
    src = checkout(tmp_path / "co", 1_650_000_000, 0o600)
    os.chmod(src / "greet.py", 0o700)
    extra = {"TARNEL_BUILD_CACHE": "0"}
    if epoch is not None:
        extra["SOURCE_DATE_EPOCH"] = epoch
    run = tarnel_build_json("wheel", src, "--target", tmp_path / "t", "--plain", cwd=tmp_path,
                            env=environment(**extra))
    with zipfile.ZipFile(run["builds"][0]["wheel"]) as archive:
        infos = archive.infolist()
    assert {info.date_time for info in infos} == {tuple(expected[:5]) + (expected[5] - expected[5] % 2,)}
    modes = {info.filename: (info.external_attr >> 16) & 0o7777 for info in infos}
    # The checkout's private 0600 and 0700 never reach the wheel; RECORD has the mode the
    # wheel library gives it.
    assert modes.pop(next(name for name in modes if name.endswith(".dist-info/RECORD"))) == 0o664
    assert set(modes.values()) == {0o644}


def dynamic_section(path):
    """The dynamic section of an ELF file as readelf prints it."""
    return subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout


@pytest.mark.skipif(sys.platform != "linux", reason="ELF modules")
@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils) is not installed")
def test_no_path_of_the_building_machine_in_the_wheel(tmp_path):
    src = checkout(tmp_path / "checkout", 1_650_000_000, 0o644)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    run = tarnel_build_json("wheel", src, "--target", tmp_path / "target", cwd=cwd,
                            env=environment(TARNEL_BUILD_CACHE="0"))
    wheel = run["builds"][0]["wheel"]
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(unpacked)
    # The places of this build: sources, target and scratch, caller, the interpreter's home
    # (where an rpath would point) and the user's home.
    machine_paths = {str(tmp_path), os.path.realpath(tmp_path), sys.base_prefix, sys.prefix,
                     os.path.expanduser("~")}
    modules = sorted(unpacked.rglob("*.so"))
    assert len(modules) == 2
    for path in sorted(p for p in unpacked.rglob("*") if p.is_file()):
        data = path.read_bytes()
        for machine_path in machine_paths:
            assert machine_path.encode() not in data, f"{machine_path} in {path.relative_to(unpacked)}"
    for module in modules:
        section = dynamic_section(module)
        assert "RPATH" not in section and "RUNPATH" not in section, section
