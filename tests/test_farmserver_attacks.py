"""Hostile builds and requests against the real build server process. Each attack is refused
before it acts: the marker file it would make stays absent, the files outside the work directory
stay as they were, and the work directory holds nothing that the attack put there."""
import hashlib
import json
import os
import select
import socket
import time
import uuid
import zipfile
from pathlib import Path

import pytest

from farmserver_process import ServerProcess, server_env
from farmserver_requests import BUILD, CHUNK, chunk_payload, read_status, request_head, token, tree, upload

GIB = 1 << 30
DEFAULT_MAX_FILE_SIZE = 2 * GIB
MARKER = "MARKER-attacker-program-ran"


def fingerprint(root, skip=lambda path: False):
    """Relative path -> what it is (a link's target, a file's size and digest) of everything
    below root for which `skip` is false; links are recorded, not followed."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [name for name in dirnames if not skip(Path(dirpath, name))]
        for name in dirnames + filenames:
            path = Path(dirpath, name)
            if skip(path):
                continue
            if path.is_symlink():
                found[str(path.relative_to(root))] = ("link", os.readlink(path))
            elif path.is_dir():
                found[str(path.relative_to(root))] = ("dir",)
            else:
                found[str(path.relative_to(root))] = ("file", hashlib.sha256(path.read_bytes()).hexdigest())
    return found


@pytest.fixture(scope="module")
def site(site):
    """The server's site (it runs in site/cwd) with files of the server outside its working
    directory, and a program that leaves a marker beside them when anything runs it."""
    base = site
    (base / "outside" / "data").mkdir(parents=True)
    (base / "outside" / "secret.txt").write_text("the server's secret\n")
    (base / "outside" / "data" / "table.json").write_text("{}\n")
    program = base / "attacker-program"
    program.write_text(f"#!/bin/sh\ntouch '{base / MARKER}'\n")
    program.chmod(0o755)
    return base


def outside_work_dir(site, server):
    """The fingerprint of the site except the work directory and the server's own log."""
    return fingerprint(site, skip=lambda path: path == server.work_dir or path.name.startswith("server-"))


@pytest.fixture
def unchanged_outside(site, server):
    """Checks, after the test, that no file outside the work directory was made, changed or read
    into a build, and that no build wrote its log or ran the attacker's program."""
    before = outside_work_dir(site, server)
    yield
    assert not (site / MARKER).exists()
    assert outside_work_dir(site, server) == before
    assert not any((site / "cwd" / "logs").iterdir())


PACKAGE_FILES = {"__init__.py": b"VALUE = 1\n", "notes.txt": b"notes\n", "data/table.json": b"[]\n"}


def upload_package(server, pack_name):
    for relative, data in PACKAGE_FILES.items():
        directory, _, name = ("demo/" + relative).rpartition("/")
        upload(server, pack_name, directory, name, data)


def build_payload(pack_name, setup_config):
    return {"pack_name": pack_name, "dir_path": "demo",
            "config": {"name": "demo", "setup_config": setup_config, "python_config": None, "url_config": []}}


# --- the build configuration ---------------------------------------------------------------------

def _config_attacks(site):
    """(id, setup_config, reason in the answer): keywords the pipeline passes itself, and
    package_data patterns that reach outside the package."""
    outside = site / "outside"
    keyword = 'config setup_config may not set "{}": the server sets it itself'.format
    relative = "package_data pattern {!r} must be a relative path".format
    parent = "package_data pattern {!r} must not contain '..'".format
    shape = "package_data must map package names to lists of patterns"
    cases = [
        # The packer would run the named program as its interpreter.
        ("python-program", {"python": str(site / "attacker-program")}, keyword("python")),
        ("python-echo", {"python": "/bin/echo"}, keyword("python")),
        ("sources-outside", {"sources": str(outside)}, keyword("sources")),
        ("target-path-outside", {"target_path": str(outside)}, keyword("target_path")),
        ("name", {"name": "outside"}, keyword("name")),
        ("clear", {"clear": True}, keyword("clear")),
        ("python-none", {"python": None}, keyword("python")),
    ]
    patterns = [
        ("parent-file", "../../../../../outside/secret.txt", parent),
        ("parent-glob", "../*", parent),
        ("parent-alone", "..", parent),
        ("parent-inside", "data/../../secret.txt", parent),
        ("parent-backslash", "..\\..\\secret.txt", parent),
        ("absolute-file", str(outside / "secret.txt"), relative),
        ("absolute-glob", str(outside) + "/*", relative),
        ("absolute-root", "/", relative),
        ("drive", "C:secret.txt", relative),
        ("unc", "\\\\host\\share\\secret.txt", relative),
        ("rooted-backslash", "\\secret.txt", relative),
    ]
    for name, pattern, reason in patterns:
        cases.append((f"package-data-{name}", {"package_data": {"": ["*.txt", pattern]}}, reason(pattern)))
    cases += [
        ("package-data-bad-under-one-package",
         {"package_data": {"": ["*.txt"], "demo": ["data/*", "/etc/hostname"]}}, relative("/etc/hostname")),
        ("package-data-list", {"package_data": ["*"]}, shape),
        ("package-data-str", {"package_data": "*"}, shape),
        ("package-data-str-values", {"package_data": {"": "*.txt"}}, shape),
        ("package-data-pattern-not-str", {"package_data": {"": [5]}}, "package_data patterns must be strings"),
    ]
    return cases


CONFIG_ATTACK_IDS = [case[0] for case in _config_attacks(Path("/site"))]


@pytest.mark.parametrize("case", range(len(CONFIG_ATTACK_IDS)), ids=CONFIG_ATTACK_IDS)
def test_configuration_that_names_programs_or_outside_files_is_refused(server, site, pack, case,
                                                                        unchanged_outside):
    _, attack, reason = _config_attacks(site)[case]
    upload_package(server, pack)
    uploaded = fingerprint(server.work_dir / pack)
    setup_config = {"version": "1.0", **attack}
    assert server.post(BUILD, {"data": token(build_payload(pack, setup_config))}) == (400, {"detail": reason})
    # No build step ran: no scratch directory, compiled tree, wheel or library copy.
    assert fingerprint(server.work_dir / pack) == uploaded


@pytest.mark.parametrize("config, reason", [
    pytest.param(["not", "a", "dict"], "config must be a dict", id="config-list"),
    pytest.param({"name": "demo", "url_config": []}, "config setup_config must be a dict", id="no-setup-config"),
    pytest.param({"name": "demo", "setup_config": None, "url_config": []}, "config setup_config must be a dict",
                 id="setup-config-none"),
    pytest.param({"name": "demo", "setup_config": [["python", "/bin/sh"]], "url_config": []},
                 "config setup_config must be a dict", id="setup-config-pairs"),
    # A stable-ABI minimum reaches the setup scripts as a macro value and a wheel tag.
    *[pytest.param({"name": "demo", "setup_config": {"version": "1.0"}, "url_config": [], "abi3": value},
                   reason, id=f"abi3-{case}")
      for case, value, reason in [
          ("float", 3.11, 'config abi3 takes a CPython version such as "3.11", not 3.11'),
          ("list", ["3.11"], "config abi3 takes a CPython version such as \"3.11\", not ['3.11']"),
          ("code", "3.11\nimport os", "config abi3 takes a CPython version such as \"3.11\", not '3.11\\nimport os'"),
          ("leading-zero", "3.011", "config abi3 takes a CPython version such as \"3.11\", not '3.011'"),
          ("python-2", "2.7", "config abi3 takes a CPython version such as \"3.11\", not '2.7'"),
          ("too-old", "3.10", "config abi3 3.10 is too old: the lowest is 3.11, the oldest CPython that builds"),
      ]],
    pytest.param({"name": "demo", "setup_config": {"version": "1.0", "abi3": "3.11"}, "url_config": []},
                 'config setup_config may not set "abi3": a stable-ABI build is asked for with the '
                 'configuration\'s own "abi3" key', id="abi3-in-setup-config"),
    # A string would be read as one pattern per letter; other values fail the build late.
    pytest.param({"name": "demo", "setup_config": {}, "url_config": [], "exclude": "demo/plugins/*"},
                 "config exclude must be a list of strings", id="exclude-str"),
    pytest.param({"name": "demo", "setup_config": {}, "url_config": [], "exclude": ["demo/a.py", 5]},
                 "config exclude must be a list of strings", id="exclude-list-with-int"),
    pytest.param({"name": "demo", "setup_config": {}, "url_config": [], "exclude": {"demo/*": True}},
                 "config exclude must be a list of strings", id="exclude-dict"),
    pytest.param({"name": "demo", "setup_config": {}, "url_config": [], "stubs": "false"},
                 "config stubs must be true or false", id="stubs-str"),
])
def test_configuration_of_the_wrong_shape_is_refused(server, pack, config, reason, unchanged_outside):
    upload_package(server, pack)
    uploaded = fingerprint(server.work_dir / pack)
    payload = {"pack_name": pack, "dir_path": "demo", "config": config}
    assert server.post(BUILD, {"data": token(payload)}) == (400, {"detail": reason})
    assert fingerprint(server.work_dir / pack) == uploaded


def test_package_data_inside_the_package_still_builds(server, site, pack, unchanged_outside):
    upload_package(server, pack)
    setup_config = {"version": "1.0", "package_data": {"": ["*.txt", "data/*.json"], "demo": ["./notes.txt"]}}
    # This module's server has no index to publish to (twine is pointed at a closed port), so a
    # build that made its wheel answers that the wheel was not published.
    status, answer = server.post(BUILD, {"data": token(build_payload(pack, setup_config))})
    assert (status, answer["status"]) == (502, "failed")
    (wheel,) = (server.work_dir / pack / "demo" / "dist" / "demo").iterdir()
    with zipfile.ZipFile(wheel) as archive:
        members = set(archive.namelist())
        assert {"demo/__init__.py", "demo/notes.txt", "demo/data/table.json"} <= members
        assert archive.read("demo/data/table.json") == b"[]\n"
    # The build's log is the only thing written beside the work directory: clear it for the check.
    for log in (site / "cwd" / "logs").iterdir():
        log.unlink()


# --- chunk bounds --------------------------------------------------------------------------------

@pytest.mark.parametrize("offset, size, total, status", [
    pytest.param(10 ** 12, 4, 10 ** 12 + 4, 413, id="terabyte-file"),
    pytest.param(10 ** 12, 4, 4, 400, id="terabyte-offset"),
    pytest.param(0, 4, DEFAULT_MAX_FILE_SIZE + 1, 413, id="one-byte-over-the-cap"),
    pytest.param(0, 4, 10 ** 30, 413, id="total-beyond-64-bits"),
    pytest.param(1, 4, 4, 400, id="end-one-past-total"),
    pytest.param(0, 5, 4, 400, id="chunk-longer-than-total"),
    pytest.param(0, 4, DEFAULT_MAX_FILE_SIZE, 200, id="total-at-the-cap"),
    pytest.param(6, 4, 10, 200, id="end-at-total"),
    pytest.param(0, 0, 0, 200, id="empty-file"),
])
def test_chunk_bounds(server, pack, offset, size, total, status, unchanged_outside):
    file_id = uuid.uuid4().hex
    payload = chunk_payload(pack, "demo", file_id, offset, b"x" * size, total)
    answer_status, answer = server.post(CHUNK, {"data": token(payload)})
    assert answer_status == status, answer
    if status == 200:
        assert (server.work_dir / pack / "demo" / (file_id + ".part")).stat().st_size == offset + size
    else:
        # Refused before anything was written: not even the build directory exists.
        assert not (server.work_dir / pack).exists()
        if status == 413:
            assert answer == {"detail": f"total exceeds this server's largest file of {DEFAULT_MAX_FILE_SIZE} bytes"}


@pytest.fixture(params=["variable", "option"])
def small_cap_server(request, tmp_path):
    """A server whose largest file is 1000 bytes, set by the variable or by the option, which
    beats the variable."""
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    if request.param == "variable":
        process = ServerProcess(cwd, env=server_env(TARNEL_BUILD_MAX_FILE_SIZE="1000"))
    else:
        process = ServerProcess(cwd, env=server_env(TARNEL_BUILD_MAX_FILE_SIZE="10"),
                                args=["--max-file-size", "1000"])
    with process:
        yield process


def test_largest_file_is_set_by_option_or_environment(small_cap_server, pack):
    upload(small_cap_server, pack, "demo", "largest.bin", b"y" * 1000, chunk_size=400)
    assert (small_cap_server.work_dir / pack / "demo" / "largest.bin").read_bytes() == b"y" * 1000
    payload = chunk_payload(pack, "demo", uuid.uuid4().hex, 0, b"y", 1001)
    assert small_cap_server.post(CHUNK, {"data": token(payload)}) == (
        413, {"detail": "total exceeds this server's largest file of 1000 bytes"})
    assert tree(small_cap_server.work_dir / pack) == {"demo", os.path.join("demo", "largest.bin")}


@pytest.mark.parametrize("variable, value, complaint", [
    ("TARNEL_BUILD_MAX_FILE_SIZE", "-1", "TARNEL_BUILD_MAX_FILE_SIZE must be a number of bytes"),
    ("TARNEL_BUILD_MAX_FILE_SIZE", "2GiB", "TARNEL_BUILD_MAX_FILE_SIZE must be a number of bytes"),
    ("TARNEL_BUILD_MAX_FILE_SIZE", "", "TARNEL_BUILD_MAX_FILE_SIZE must be a number of bytes"),
    ("TARNEL_BUILD_MAX_FILE_SIZE", "1_000", "TARNEL_BUILD_MAX_FILE_SIZE must be a number of bytes"),
    ("TARNEL_BUILD_BODY_TIMEOUT", "0", "TARNEL_BUILD_BODY_TIMEOUT must be a positive number of seconds"),
    ("TARNEL_BUILD_BODY_TIMEOUT", "-5", "TARNEL_BUILD_BODY_TIMEOUT must be a positive number of seconds"),
    ("TARNEL_BUILD_BODY_TIMEOUT", "nan", "TARNEL_BUILD_BODY_TIMEOUT must be a positive number of seconds"),
    ("TARNEL_BUILD_BODY_TIMEOUT", "inf", "TARNEL_BUILD_BODY_TIMEOUT must be a positive number of seconds"),
    ("TARNEL_BUILD_BODY_TIMEOUT", "soon", "TARNEL_BUILD_BODY_TIMEOUT must be a positive number of seconds"),
    ("TARNEL_BUILD_UNVERIFIED_BODY_LIMIT", "0",
     "TARNEL_BUILD_UNVERIFIED_BODY_LIMIT must be a positive number of bytes"),
    ("TARNEL_BUILD_UNVERIFIED_BODY_LIMIT", "64M",
     "TARNEL_BUILD_UNVERIFIED_BODY_LIMIT must be a positive number of bytes"),
])
def test_malformed_limit_stops_the_server_at_start(tmp_path, variable, value, complaint):
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    process = ServerProcess(cwd, env=server_env(**{variable: value}))
    try:
        process.start(wait=False)
        assert process.proc.wait(timeout=60) != 0
    finally:
        process.kill()
    assert complaint in process.output()
    assert not (cwd / "fastapi_build_work").exists()


# --- slow and unverified bodies ------------------------------------------------------------------

BODY_TIMEOUT = 1.5
UNVERIFIED_LIMIT = 250_000
PARTIAL = 100_000  # what each slow connection sends of its body: two fit in the limit, three do not


@pytest.fixture(scope="module")
def strict_server(tmp_path_factory):
    """A server with a short body deadline and a small count of unverified bytes."""
    cwd = tmp_path_factory.mktemp("strict") / "cwd"
    (cwd / "logs").mkdir(parents=True)
    env = server_env(TARNEL_BUILD_BODY_TIMEOUT=str(BODY_TIMEOUT),
                     TARNEL_BUILD_UNVERIFIED_BODY_LIMIT=str(UNVERIFIED_LIMIT))
    with ServerProcess(cwd, env=env) as process:
        yield process


def open_body(server, declared, first_bytes):
    """A connection that declared a body of `declared` bytes and sent `first_bytes` of it."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    sock.sendall(request_head(server, CHUNK, f"Content-Length: {declared}") + first_bytes)
    return sock


def padded_chunk_body(pack, size, key=None):
    """A chunk request's JSON body (its token sealed with `key`) padded with blanks to `size` bytes."""
    raw = json.dumps({"data": token(chunk_payload(pack, "demo", uuid.uuid4().hex, 0, b"ok", 2), key)}).encode()
    return raw + b" " * (size - len(raw))


def send_whole(server, body):
    with open_body(server, len(body), body) as sock:
        return read_status(sock)


@pytest.mark.parametrize("trickle", [False, True], ids=["stalled", "trickling"])
def test_body_not_received_by_the_deadline_is_refused(strict_server, trickle):
    before = tree(strict_server.work_dir)
    started = time.monotonic()
    with open_body(strict_server, 1000, b'{"data": ') as sock:
        # A trickling client sends a byte every 0.1 s: the deadline is for the whole body, not
        # for silence. Bounded: a server without a deadline fails the test after 100 bytes.
        for _ in range(100):
            if select.select([sock], [], [], 0.1)[0]:
                break
            if trickle:
                sock.sendall(b" ")
        status = read_status(sock)
    assert status == 408
    assert time.monotonic() - started >= BODY_TIMEOUT - 0.1  # the whole deadline was granted
    assert tree(strict_server.work_dir) == before


def test_unverified_bytes_held_at_once_are_capped_across_connections(strict_server, pack):
    before = tree(strict_server.work_dir)
    # Six slow connections, each within the per-body limit and the count on its own: together
    # they would hold 600 kB. Only two can be held at once; the others are refused as soon as
    # their bytes would pass the count, the two held ones at the deadline.
    connections = [open_body(strict_server, 2 * PARTIAL, b" " * PARTIAL) for _ in range(6)]
    try:
        statuses = sorted(read_status(sock) for sock in connections)
    finally:
        for sock in connections:
            sock.close()
    assert statuses == [408, 408, 503, 503, 503, 503]
    assert tree(strict_server.work_dir) == before
    # Refused and timed-out bodies gave their bytes back: bodies of 200 kB are served in turn.
    for _ in range(3):
        assert send_whole(strict_server, padded_chunk_body(pack, 2 * PARTIAL)) == 200


@pytest.mark.parametrize("key", [b"W" * 32, None], ids=["wrong-key", "right-key"])
def test_complete_bodies_give_their_bytes_back(strict_server, pack, key):
    # Each body alone takes 80% of the count: a body whose bytes stayed counted after its
    # answer, refused or not, would get the next one refused with 503.
    expected = 200 if key is None else 500
    for _ in range(4):
        assert send_whole(strict_server, padded_chunk_body(pack, 200_000, key)) == expected
