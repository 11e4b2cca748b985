"""The command line's wheels say what the project's pyproject.toml says, in a src/ layout, built
here and on a real build server: every [project] field carried, nothing invented, and the
server's wheel byte for byte the local one."""
import email.parser
import hashlib
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from farmserver_process import ServerProcess, server_env
from package_index import PackageIndex

CLI = Path(sys.executable).with_name("tarnel-build")
RUN_TIMEOUT = 900

FULL_PYPROJECT = """\
[build-system]
requires = ["setuptools>=68"]
build-backend = "setuptools.build_meta"

[project]
name = "meta-pkg"
version = "0.3.1"
description = "Every field of a project"
readme = "README.md"
requires-python = ">=3.11"
license = "MIT"
authors = [
    { name = "Ada Builder", email = "ada@example.org" },
    { name = "Bob Nomail" },
]
maintainers = [{ name = "Mia Keeper", email = "mia@example.org" }]
keywords = ["build", "wheel"]
classifiers = [
    "Programming Language :: Python :: 3",
    "Topic :: Software Development :: Build Tools",
]
dependencies = ["click>=8"]

[project.optional-dependencies]
fast = ["orjson>=3; python_version >= '3.11'"]

[project.urls]
Homepage = "https://example.org/meta"
Issues = "https://example.org/meta/issues"

[project.scripts]
meta-hello = "meta_pkg.hello:main"
"""

README = "# meta-pkg\n\nWhat the project says about itself.\n"

# What the full project's METADATA holds, field by field, and nothing else besides the
# fields every wheel has.
EXPECTED = {
    "Summary": ["Every field of a project"],
    "Author": ["Bob Nomail"],
    "Author-email": ["Ada Builder <ada@example.org>"],
    "Maintainer-email": ["Mia Keeper <mia@example.org>"],
    "License-Expression": ["MIT"],
    "Requires-Python": [">=3.11"],
    "Keywords": ["build,wheel"],
    "Classifier": ["Programming Language :: Python :: 3", "Topic :: Software Development :: Build Tools"],
    "Home-page": ["https://example.org/meta"],
    "Project-URL": ["Homepage, https://example.org/meta", "Issues, https://example.org/meta/issues"],
    "Requires-Dist": ["click>=8", 'orjson>=3; python_version >= "3.11" and extra == "fast"'],
    "Provides-Extra": ["fast"],
    "Description-Content-Type": ["text/markdown"],
}
ALWAYS = {"Metadata-Version", "Name", "Version", "Dynamic"}


def src_layout_project(base, pyproject, readme=README):
    """base/project with pyproject.toml at its root and the package in src/meta_pkg; returns SRC."""
    root = base / "project"
    package = root / "src" / "meta_pkg"
    package.mkdir(parents=True)
    (root / "pyproject.toml").write_text(pyproject)
    (root / "README.md").write_text(readme)
    (package / "__init__.py").write_text("")
    (package / "hello.py").write_text("def main():\n    print('hello from meta')\n")
    return package


def run_json(*args, cwd, env=None):
    proc = subprocess.run([str(CLI), *map(str, args), "--json"], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=RUN_TIMEOUT)
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return json.loads(proc.stdout)


def metadata_of(wheel):
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        return email.parser.Parser().parsestr(archive.read(name).decode())


def fields(metadata):
    result = {}
    for key, value in metadata.items():
        result.setdefault(key, []).append(value)
    return result


def assert_full_metadata(wheel):
    metadata = metadata_of(wheel)
    found = fields(metadata)
    assert (found["Name"], found["Version"]) == (["meta_pkg"], ["0.3.1"])
    for key, values in EXPECTED.items():
        assert sorted(found.get(key, [])) == sorted(values), key
    assert set(found) - set(EXPECTED) <= ALWAYS, set(found) - set(EXPECTED)
    assert metadata.get_payload() == README


def test_src_layout_project_gives_every_field_and_nothing_else(tmp_path):
    src = src_layout_project(tmp_path, FULL_PYPROJECT)
    document = run_json("wheel", src, "--plain", "--target", tmp_path / "out", cwd=tmp_path)
    assert document["version"] == "0.3.1"
    assert_full_metadata(document["wheels"][0])


@pytest.mark.parametrize("pyproject, args", [
    ('[project]\nname = "meta-pkg"\nversion = "1.0"\n', []),
    ('[project]\nname = "meta-pkg"\ndynamic = ["version"]\n', ["--version", "1.0"]),
    # No file names the package: the version on the command line is all there is.
    ('[project]\nname = "another-project"\nversion = "9"\n', ["--version", "1.0"]),
])
def test_a_field_the_project_leaves_out_stays_out(tmp_path, pyproject, args):
    src = src_layout_project(tmp_path, pyproject)
    document = run_json("wheel", src, "--plain", *args, "--target", tmp_path / "out", cwd=tmp_path)
    metadata = metadata_of(document["wheels"][0])
    assert set(metadata.keys()) <= ALWAYS, metadata.keys()
    assert (metadata["Name"], metadata["Version"], metadata.get_payload()) == ("meta_pkg", "1.0", "")


def test_nearest_project_that_names_the_package_is_used(tmp_path):
    # A repository whose root file belongs to another project, the package's own one level up.
    src = src_layout_project(tmp_path / "repo" / "packages", FULL_PYPROJECT)
    (tmp_path / "repo" / "pyproject.toml").write_text('[project]\nname = "monorepo"\nversion = "5"\n')
    document = run_json("wheel", src, "--plain", "--target", tmp_path / "out", cwd=tmp_path)
    assert_full_metadata(document["wheels"][0])


def test_server_wheel_is_the_local_wheel(tmp_path, package_index):
    src = src_layout_project(tmp_path, FULL_PYPROJECT)
    server_cwd = tmp_path / "server"
    (server_cwd / "logs").mkdir(parents=True)
    client_env = dict(os.environ, **package_index.twine_env())
    with PackageIndex(tmp_path / "server-index") as server_index:
        with ServerProcess(server_cwd, env=server_env(**server_index.twine_env())) as server:
            document = run_json("publish", src, "--server", server.url, "--target", tmp_path / "out",
                                cwd=tmp_path, env=client_env)
            assert document["servers"] == [{"url": server.url, "ok": True, "error": None, "log_tail": None}]
        (remote_name,) = server_index.served_files("meta-pkg")
        remote_wheel = next(server_index.package_dir.rglob(remote_name))
        (build,) = document["builds"]
        assert build["modules"] == 1
        assert Path(build["wheel"]).name == remote_name
        assert hashlib.sha256(remote_wheel.read_bytes()).hexdigest() == build["sha256"]
        assert_full_metadata(remote_wheel)
