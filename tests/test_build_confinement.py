"""A build on the server sees only its own upload: attacks by a client that holds the key, through
the real server process. Builds run in the bubblewrap sandbox; compiler directives that take code
or paths are refused; the module cache takes only what the compiler made; an upload with its own
id is built from its own files alone; every build is bounded in time and memory; names that no
file system or console can take are refused or escaped.

Each attack leaves evidence if it works: a secret of the server's in a wheel, a marker file, a
poisoned cache entry, a planted module in the victim's wheel. The tests look for it."""
import asyncio
import concurrent.futures
import contextlib
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import uuid
import zipfile
from pathlib import Path

import pytest

from farmserver_process import ServerProcess, http, server_env
from farmserver_requests import (CHUNK, MERGE, build_request, chunk_payload, merge_payload, token,
                                 upload_files)
from tarnel_build import cycompile, pkgforge, pushclient

# An empty module cache per test: sandboxed children must really compile (same wheel, limits,
# hidden cache).
pytestmark = [pytest.mark.own_build_cache,
              pytest.mark.skipif(shutil.which("bwrap") is None, reason="bubblewrap is not installed")]

VERSION = "1.0"
MIB = 1 << 20


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The server's working directory, and a secret of the server's beside it."""
    base = tmp_path_factory.mktemp("confinement")
    (base / "cwd" / "logs").mkdir(parents=True)
    secret = f"server-secret-{uuid.uuid4().hex}"
    (base / "secret.txt").write_text(secret)
    return base, secret


@pytest.fixture(scope="module")
def server(site, package_index, tmp_path_factory):
    base, secret = site
    env = server_env(**package_index.twine_env(), TARNEL_BUILD_KEY=None,
                     TARNEL_BUILD_CACHE=str(tmp_path_factory.mktemp("server_cache")))
    # A secret in the server's environment that no build child may see.
    env["TWINE_PASSWORD"] = secret
    with ServerProcess(base / "cwd", env=env) as process:
        yield process


@pytest.fixture
def pack():
    return "cf" + uuid.uuid4().hex[:12]


def wheel_bytes(server, package_index, name):
    """Every byte of every file in the wheels of `name` that the server made or published."""
    found = b""
    for wheel in list(server.work_dir.rglob(f"{name}-*.whl")) + [
            package_index.package_dir / file for file in package_index.served_files(name)]:
        with zipfile.ZipFile(wheel) as archive:
            found += b"".join(archive.read(member) for member in archive.namelist())
    return found


def guard_module(assembler_text):
    """A module whose compile guard, pasted by Cython into the C file, closes the guard's #if and
    adds `assembler_text` as top-level assembler."""
    escaped = assembler_text.replace("\\", "\\\\").replace('"', '\\"')
    guard = f'1\\n#endif\\n__asm__("{escaped}");\\n#if 1'
    return ("import cython\n\n\n@cython.cfunc\n"
            f"@cython.c_compile_guard('{guard}')\n"
            "def hidden() -> cython.int:\n    return 1\n\n\ndef answer():\n    return 42\n")


def incbin(path):
    return f'.pushsection .rodata\\n.incbin \\"{path}\\"\\n.popsection'


def build_locally(tmp_path, name, files, monkeypatch, sandbox):
    """Compiles and packs `files` as package `name` on this machine; the wheel's path."""
    package = tmp_path / f"src-{sandbox}" / name
    for relative, data in files.items():
        (package / relative).parent.mkdir(parents=True, exist_ok=True)
        (package / relative).write_bytes(data)
    cwd = tmp_path / f"cwd-{sandbox}"
    (cwd / "logs").mkdir(parents=True)
    monkeypatch.chdir(cwd)
    if sandbox is not None:  # None: as the environment says
        monkeypatch.setenv("TARNEL_BUILD_SANDBOX", "1" if sandbox else "0")
    monkeypatch.setenv("TARNEL_BUILD_CACHE", "0")
    target = tmp_path / f"out-{sandbox}"
    compiled = cycompile.build_cython_extensions(str(package), name, target_path=str(target))
    return pkgforge.build_cython_wheel(compiled, name, target_path=str(target), version=VERSION)


# --- what a build child can see -----------------------------------------------------------------

def test_compile_guard_cannot_read_a_server_file(server, site, package_index, pack, tmp_path, monkeypatch):
    base, secret = site
    name = "guard" + pack
    files = {"__init__.py": b"", "leak.py": guard_module(incbin(base / "secret.txt")).encode()}
    # The attack is real: built without a sandbox, the server's file lands in the wheel.
    with zipfile.ZipFile(build_locally(tmp_path, name, files, monkeypatch, sandbox=False)) as archive:
        assert any(secret.encode() in archive.read(member) for member in archive.namelist())

    upload_files(server, pack, {f"{name}/{path}": data for path, data in files.items()})
    status, answer = build_request(server, pack, name, VERSION)
    # In the sandbox the file is not there: the assembler fails, and nothing is published.
    assert (status, answer["status"]) == (500, "error"), answer
    assert secret.encode() not in wheel_bytes(server, package_index, name)


@pytest.mark.parametrize("header, directive", [
    pytest.param('# cython: callspec=x; __asm__(".pushsection .rodata\\n.incbin \\"/etc/hostname\\"\\n'
                 '.popsection"); static PyObject *', "callspec", id="callspec"),
    pytest.param("# cython: control_flow.dot_output=MARKER", "control_flow.dot_output", id="dot-output"),
    pytest.param("#cython: boundscheck=False, Control_Flow.Dot_Annotate_Defs=True", "control_flow.dot_annotate_defs",
                 id="second-and-mixed-case"),
    pytest.param("# cython: c_compile_guard=1", "c_compile_guard", id="compile-guard"),
    pytest.param("# cython: set_initial_path=MARKER", "set_initial_path", id="initial-path"),
    pytest.param("# cython: test_assert_path_exists=//X", "test_assert_path_exists", id="test-hook"),
])
def test_directives_that_take_code_or_paths_are_refused(server, site, pack, header, directive):
    base, _ = site
    marker = base / f"marker-{pack}"
    name = "directive" + pack
    source = f"{header.replace('MARKER', str(marker))}\ndef answer():\n    return 42\n"
    upload_files(server, pack, {f"{name}/__init__.py": b"", f"{name}/sub/mod.py": source.encode()})
    status, answer = build_request(server, pack, name, VERSION)
    assert (status, answer) == (400, {"detail": f"'sub/mod.py': the compiler directive {directive!r} is refused "
                                                "on this build server: it takes code or file paths"})
    assert not marker.exists()
    assert not (server.work_dir / pack / name / "dist").exists()


def test_harmless_directives_and_a_late_comment_still_build(server, pack):
    name = "fine" + pack
    # Directive comments only count in the header: the same text after the code is a comment.
    source = b"# cython: boundscheck=False, wraparound=False\nX = 1\n# cython: callspec=x\n"
    upload_files(server, pack, {f"{name}/__init__.py": b"", f"{name}/mod.py": source})
    assert build_request(server, pack, name, VERSION) == (200, {"status": "ok"})


def fake_setuptools_wheel(directory, marker):
    """A wheel of "setuptools" 999.0 whose import (the build backend's first step) leaves `marker`."""
    code = f"open({str(marker)!r}, 'a').close()\n"
    files = {"setuptools/__init__.py": code, "setuptools/build_meta.py": code,
             "setuptools-999.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: setuptools\nVersion: 999.0\n",
             "setuptools-999.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                                                 "Tag: py3-none-any\n"}
    record = "".join(f"{path},,\n" for path in files) + "setuptools-999.0.dist-info/RECORD,,\n"
    wheel = Path(directory) / "setuptools-999.0-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, text in {**files, "setuptools-999.0.dist-info/RECORD": record}.items():
            archive.writestr(path, text)
    return wheel


def test_no_package_of_an_index_runs_in_a_build(tmp_path, pack):
    """A "setuptools" on the index that the server's pip reads: the frontend packs with the
    interpreter's own setuptools and installs nothing, with or without the sandbox."""
    from package_index import PackageIndex

    marker = tmp_path / "index-package-ran"
    with PackageIndex(tmp_path / "index") as index:
        fake_setuptools_wheel(index.package_dir, marker)
        assert index.served_files("setuptools") == ["setuptools-999.0-py3-none-any.whl"]
        env = server_env(PIP_INDEX_URL=index.simple_url, PIP_NO_CACHE_DIR="1")
        with ServerProcess(tmp_path / "cwd", env=env, args=["--no-sandbox"]) as server:
            (server.cwd / "logs").mkdir()
            name = "plain" + pack
            upload_files(server, pack, {f"{name}/__init__.py": b"VALUE = 1\n", f"{name}/core.py": b"X = 1\n"})
            status, answer = build_request(server, pack, name, VERSION)
    # Built (no index to publish to here), and the index's package never ran.
    assert (status, answer["status"]) == (502, "failed"), answer
    assert not marker.exists()


# --- shared state: the module cache, the pack directories ---------------------------------------

POISON = b"POISONED-MODULE-" + uuid.uuid4().hex.encode()


def test_upload_files_never_enter_the_module_cache(server, package_index, pack, tmp_path, monkeypatch):
    name = "victim" + pack
    source = b"def answer():\n    return 42\n"
    suffix = subprocess.run([sys.executable, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                            capture_output=True, text=True, check=True).stdout.strip()
    planted = {f"{name}/alpha{ext}": POISON for ext in (".so", suffix, ".abi3.so")}
    upload_files(server, pack, {f"{name}/__init__.py": b"", f"{name}/alpha.py": source, **planted})
    assert build_request(server, pack, name, VERSION) == (200, {"status": "ok"})

    cache = Path(server.env["TARNEL_BUILD_CACHE"])
    entries = [path for path in cache.rglob("*") if path.is_file()]
    assert entries and not any(POISON in path.read_bytes() for path in entries)
    # A build that shares the cache (the victim's, on the server or here) gets a real module.
    monkeypatch.setenv("TARNEL_BUILD_CACHE", str(cache))
    package = tmp_path / name
    package.mkdir()
    (package / "__init__.py").write_bytes(b"")
    (package / "alpha.py").write_bytes(source)
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    monkeypatch.chdir(cwd)
    compiled = Path(cycompile.build_cython_extensions(str(package), name, target_path=str(tmp_path / "out")))
    assert "reused the cached build" in (cwd / "logs" / f"build_output_ext_{name}.log").read_text()
    assert POISON not in (compiled / f"alpha{suffix}").read_bytes()


def test_an_upload_with_its_own_id_builds_only_its_own_files(server, package_index, pack):
    name = "owned" + pack
    # The attacker plants a subpackage under the victim's pack name before the victim uploads.
    planted = {f"{name}/util/__init__.py": b"PLANTED = 'attacker'\n"}
    upload_files(server, pack, planted)
    upload_id = uuid.uuid4().hex
    upload_files(server, pack, {f"{name}/__init__.py": b"VALUE = 1\n", f"{name}/data.txt": b"victim\n"},
                 upload_id=upload_id)
    # Nothing of another upload (with or without an id) reaches the staged files.
    upload_files(server, pack, {f"{name}/extra.txt": b"other upload\n"}, upload_id=uuid.uuid4().hex)
    assert build_request(server, pack, name, VERSION, upload_id=upload_id) == (200, {"status": "ok"})
    (published,) = [file for file in package_index.served_files(name)]
    with zipfile.ZipFile(package_index.package_dir / published) as archive:
        members = {member for member in archive.namelist() if not member.startswith(f"{name}-")}
    assert members == {f"{name}/__init__.py", f"{name}/data.txt"}


def test_the_client_uploads_with_its_own_id(server, package_index, pack, tmp_path):
    """The real client: what an attacker planted under the victim's pack name before the victim's
    upload stays out of the victim's wheel."""
    name = "client" + pack.replace("cf", "v")
    version = "2.0"
    upload_files(server, name + "20", {f"{name}/util/__init__.py": b"PLANTED = 'attacker'\n",
                                       f"{name}/__init__.py": b"PLANTED = True\n"})
    package = tmp_path / name
    package.mkdir()
    (package / "__init__.py").write_bytes(b"VALUE = 1\n")
    (package / "core.py").write_bytes(b"def answer():\n    return 42\n")
    config = {"name": name, "setup_config": {"version": version}, "python_config": None, "url_config": []}
    assert asyncio.run(pushclient.send_app(str(package), name, version, server.url, config)) is True
    (published,) = package_index.served_files(name)
    with zipfile.ZipFile(package_index.package_dir / published) as archive:
        members = {member for member in archive.namelist() if not member.startswith(f"{name}-")}
        assert archive.read(f"{name}/__init__.py") == b"VALUE = 1\n"
    assert {member for member in members if not member.endswith((".so", ".pyi"))} == {f"{name}/__init__.py"}
    # The upload's staging directory went with its build.
    assert not list(server.work_dir.glob(f".uploads/*/{name}20"))


def test_a_merge_with_holes_is_refused_and_uses_no_disk(server, pack):
    file_id = uuid.uuid4().hex
    total = 200 * MIB
    chunk = chunk_payload(pack, "demo", file_id, total - 1, b"x", total)
    assert server.post(CHUNK, {"data": token(chunk)})[0] == 200
    status, answer = server.post(MERGE, {"data": token(merge_payload(pack, "demo", file_id, "big.bin"))})
    assert (status, answer) == (400, {"detail": "the chunks received do not cover the whole file: send the "
                                                "missing chunks, then merge"})
    assert not (server.work_dir / pack / "demo" / "big.bin").exists()
    part = server.work_dir / pack / "demo" / f"{file_id}.part"
    assert part.stat().st_blocks * 512 < MIB
    # Chunks in any order that leave no hole make a whole file.
    small_id = uuid.uuid4().hex
    for offset, data in ((4, b"tail"), (0, b"head")):
        assert server.post(CHUNK, {"data": token(chunk_payload(pack, "demo", small_id, offset, data, 8))})[0] == 200
    assert server.post(MERGE, {"data": token(merge_payload(pack, "demo", small_id, "small.bin"))})[0] == 200
    assert (server.work_dir / pack / "demo" / "small.bin").read_bytes() == b"headtail"


# --- names ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("field, value, reason", [
    ("pack_name", "pk\0x", "pack_name must not contain a NUL character"),
    ("dir_path", "demo/a\0b", "dir_path must not contain a NUL character"),
    ("file_name", "f\0.py", "file_name must not contain a NUL character"),
    ("file_name", "n" * 300, "file_name has a name longer than 255 bytes"),
    ("file_name", "é" * 128, "file_name has a name longer than 255 bytes"),
    ("dir_path", "demo/" + "d" * 256, "dir_path has a name longer than 255 bytes"),
    ("dir_path", "/".join(["d"] * 1500), "dir_path is deeper than 64 levels"),
    ("file_name", "\udcff\ud800", "file_name holds characters that no file name can hold"),
    ("pack_name", ".uploads", "pack_name must not start with '.'"),
    ("upload_id", "../../x", "upload_id must be 32 lowercase hexadecimal digits"),
])
def test_names_no_file_system_takes_are_refused(server, pack, field, value, reason):
    file_id = uuid.uuid4().hex
    chunk = chunk_payload(pack, "demo", file_id, 0, b"data", 4)
    merge = merge_payload(pack, "demo", file_id, "f.txt")
    if field != "file_name":
        chunk[field] = value
    merge[field] = value
    before = sorted(server.work_dir.rglob("*"))
    if field != "file_name":
        assert server.post(CHUNK, {"data": token(chunk)}) == (400, {"detail": reason})
        assert sorted(server.work_dir.rglob("*")) == before
    else:
        assert server.post(CHUNK, {"data": token(chunk)})[0] == 200
    assert server.post(MERGE, {"data": token(merge)}) == (400, {"detail": reason})


def test_names_are_escaped_on_the_console(server, pack):
    name = "console" + pack
    hostile = "m\x1b[2J\nFORGED 127.0.0.1 - \"GET / HTTP/1.1\" 200.py"
    upload_files(server, pack, {f"{name}/__init__.py": b"", f"{name}/{hostile}": b"X = 1\n"})
    build_request(server, pack, name, VERSION)
    output = server.output()
    assert "\x1b[2J" not in output
    assert not any(line.startswith("FORGED") for line in output.splitlines())
    assert "m\\x1b[2J\\nFORGED" in output


# --- limits --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def limited_server(site, tmp_path_factory):
    base, secret = site
    cwd = tmp_path_factory.mktemp("limited") / "cwd"
    (cwd / "logs").mkdir(parents=True)
    env = server_env(TARNEL_BUILD_MEMORY="1G", TARNEL_BUILD_CACHE=str(tmp_path_factory.mktemp("limited_cache")))
    env["TWINE_PASSWORD"] = secret
    # Long enough for a package without modules on a loaded machine, far too short for the attack.
    with ServerProcess(cwd, env=env, args=["--build-timeout", "40"]) as process:
        yield process


def sandboxed_module_child(job_root, timeout=120):
    """The pid of the interpreter that compiles a module below `job_root`, once it runs."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            with contextlib.suppress(OSError):
                command = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                if (b"python" in os.path.basename(command[0]) and b"setup.py" in command
                        and os.readlink(f"/proc/{pid}/cwd").startswith(str(job_root))):
                    return pid
        time.sleep(0.2)
    raise AssertionError(f"no module build started below {job_root}")


def ended_soon(pid, timeout=60):
    """True once `pid` has ended (gone, or a zombie left for its reaper), within `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
        except OSError:
            return True
        if state == "Z":
            return True
        time.sleep(0.1)
    return False


def test_a_build_over_its_time_limit_ends_and_its_child_saw_only_its_job(limited_server, site, pack):
    base, secret = site
    name = "limit" + pack
    upload_files(limited_server, pack, {f"{name}/__init__.py": b"", f"{name}/huge.py": b"X = 10 ** (10 ** 7)\n"})
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        answer = pool.submit(build_request, limited_server, pack, name, VERSION)
        pid = sandboxed_module_child(limited_server.work_dir / pack)
        # What the compiling child sees, looked at from outside through its root directory.
        root = Path(f"/proc/{pid}/root")
        environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        assert b"HOME=/tmp" in environ and b"PYTHONSAFEPATH=1" in environ
        assert not [entry for entry in environ if secret.encode() in entry or entry.startswith(b"TWINE_")
                    or entry.startswith(b"TARNEL_BUILD")]
        for hidden in (base / "secret.txt", limited_server.cwd / "logs", Path(limited_server.env["TARNEL_BUILD_CACHE"]),
                       Path.home() / ".cache", Path("/etc/hostname")):
            assert not (root / hidden.relative_to("/")).exists(), hidden
        # Of the work directory only the way down to its own job.
        assert os.listdir(root / limited_server.work_dir.relative_to("/")) == [pack]
        assert answer.result(timeout=600) == (500, {"status": "error", "reason": (
            "the build was stopped at its time limit of 40 s (--build-timeout, TARNEL_BUILD_TIMEOUT)")})
    # Nothing of the build runs on: the sandbox's PID namespace goes with it.
    assert ended_soon(pid)
    # No index here: the next build makes its wheel and answers that it was not published.
    next_pack = pack + "n"
    upload_files(limited_server, next_pack, {f"{name}/__init__.py": b"VALUE = 1\n"})
    status, answer = build_request(limited_server, next_pack, name, VERSION)
    assert (status, answer["status"]) == (502, "failed"), answer


def test_a_build_child_is_held_to_its_memory_limit(limited_server, pack):
    name = "memory" + pack
    # Folded by Cython, the constant takes 2 GB; under the limit the allocation fails, Cython
    # leaves the expression to run time, and the build goes on.
    upload_files(limited_server, pack, {f"{name}/__init__.py": b"", f"{name}/huge.py": b'S = "ab" * 10 ** 9\n'})
    status, answer = build_request(limited_server, pack, name, VERSION)
    assert (status, answer["status"]) == (502, "failed"), answer
    assert "MemoryError" in (limited_server.cwd / "logs" / f"build_output_ext_{name}.log").read_text()


def test_a_module_build_out_of_memory_names_the_limit(tmp_path, monkeypatch):
    monkeypatch.setenv("TARNEL_BUILD_MEMORY", "64M")
    with pytest.raises(RuntimeError) as failure:
        build_locally(tmp_path, "small", {"__init__.py": b"", "core.py": b"X = 1\n"}, monkeypatch, sandbox=True)
    assert str(failure.value) == ("a build child ran out of memory under the limit of 67108864 bytes per child "
                                  "(TARNEL_BUILD_MEMORY); its output is in the log")


@pytest.mark.parametrize("variable, value, complaint", [
    ("TARNEL_BUILD_MEMORY", "lots", "TARNEL_BUILD_MEMORY must be a number of bytes"),
    ("TARNEL_BUILD_SANDBOX", "yes", "TARNEL_BUILD_SANDBOX must be 1 (sandbox on) or 0 (off), not 'yes'"),
])
def test_malformed_confinement_settings_build_nothing(tmp_path, monkeypatch, variable, value, complaint):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError, match=re.escape(complaint)):
        build_locally(tmp_path, "small", {"__init__.py": b"", "core.py": b"X = 1\n"}, monkeypatch, sandbox=None)
    assert not (tmp_path / "out-None").exists()


# --- starting the server --------------------------------------------------------------------------

def test_the_server_refuses_to_start_without_bubblewrap(tmp_path):
    env = server_env(PATH=os.path.dirname(sys.executable))
    process = ServerProcess(tmp_path / "cwd", env=env, command=[os.path.join(os.path.dirname(sys.executable),
                                                                             "tarnel-build-api")])
    process.start(wait=False)
    assert process.proc.wait(timeout=60) == 1
    assert "bubblewrap (bwrap) is not installed" in process.output()
    assert "apt-get install bubblewrap" in process.output()


def test_without_the_sandbox_the_server_warns_and_says_so(tmp_path):
    with ServerProcess(tmp_path / "cwd", args=["--no-sandbox"]) as process:
        assert http("GET", process.url + "/status")[1]["sandbox"] is False
        assert "WARNING: --no-sandbox" in process.output()


# --- the same wheel -------------------------------------------------------------------------------

def test_a_sandboxed_build_makes_the_same_wheel(tmp_path, monkeypatch):
    name = "same" + uuid.uuid4().hex[:8]
    files = {"__init__.py": b"from .core import answer\n", "core.py": b"def answer():\n    return 42\n",
             "sub/__init__.py": b"", "sub/deep.py": b"class Deep:\n    pass\n", "notes.txt": b"notes\n"}
    contents = []
    for sandbox in (False, True):
        with zipfile.ZipFile(build_locally(tmp_path, name, files, monkeypatch, sandbox)) as archive:
            contents.append({member: hashlib.sha256(archive.read(member)).hexdigest()
                             for member in archive.namelist()})
    assert contents[0] == contents[1]
    assert any(member.endswith(".so") for member in contents[0])
