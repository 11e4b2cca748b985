"""The build server while it builds: builds run in a child process one at a time, the server keeps
answering, requests for a package in the queue get 409, every outcome has a JSON answer, and
stopping the server ends the build with everything it started."""
import base64
import json
import os
import signal
import threading
import time
import uuid

import pytest

from console_messages import remote_build_failed
from farmserver_process import ServerProcess, http
from tarnel_build.conductor import TarnelConductor
from tarnel_build.pushclient import _encrypt

# An empty module cache per test: the server's builds must really take their time while it is checked.
pytestmark = pytest.mark.own_build_cache

CHUNK = "/tarnel_build/fastapi/chunk"
MERGE = "/tarnel_build/fastapi/merge"
BUILD = "/tarnel_build/fastapi/build"
BUILD_KEY = b"Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u"
# Functions in the generated slow module: gcc takes several seconds over its C file.
SLOW_FUNCTIONS = 400
WAIT = 600  # bound of every wait for a build (the machine is shared and slow)


def make_package(root, name, functions=1, body=None):
    """A package `name` under root: an empty __init__.py and a module of `functions` functions."""
    package = root / name
    package.mkdir(parents=True)
    (package / "__init__.py").write_bytes(b"")
    text = body if body is not None else "".join(
        f"def f{i}(n):\n    total = {i}\n    for k in range(n):\n        total += k * {i} % 7\n"
        f"    return total\n\n" for i in range(functions))
    (package / "work.py").write_text(text)
    return package


def pack_of(name, version):
    return name + version.replace(".", "")


def post(server, path, payload):
    return server.post(path, {"data": _encrypt(payload)})


def upload_file(server, pack, dir_path, file_name, data):
    """One file through the protocol: one chunk, then its merge. Returns both answers' statuses."""
    file_id = uuid.uuid4().hex
    chunk = {"pack_name": pack, "dir_path": dir_path, "file_id": file_id, "offset": 0,
             "chunk": base64.b64encode(data).decode(), "total": len(data)}
    chunk_status, _ = post(server, CHUNK, chunk)
    merge_status, _ = post(server, MERGE, {"pack_name": pack, "dir_path": dir_path, "file_id": file_id,
                                           "file_name": file_name})
    return chunk_status, merge_status


def upload_package(server, package, version):
    pack = pack_of(package.name, version)
    for path in sorted(package.iterdir()):
        assert upload_file(server, pack, package.name, path.name, path.read_bytes()) == (200, 200)
    return pack


def build_payload(name, version, pack=None):
    config = {"name": name, "sources": "/ignored", "target_path": "/ignored", "clear": True,
              "setup_config": {"version": version}, "python_config": None, "url_config": ["x"]}
    return {"pack_name": pack or pack_of(name, version), "dir_path": name, "config": config}


class BuildCall(threading.Thread):
    """A build request in a thread of its own; `answer` is (status, body) once it has ended."""

    def __init__(self, server, name, version):
        super().__init__(daemon=True)
        self.server, self.payload, self.answer = server, build_payload(name, version), None
        self.start()

    def run(self):
        try:
            self.answer = post(self.server, BUILD, self.payload)
        except OSError as error:
            self.answer = error

    def result(self):
        self.join(WAIT)
        assert not self.is_alive(), "the build request did not end"
        return self.answer


def status(server):
    code, body = http("GET", server.url + "/status", timeout=30)
    assert code == 200, body
    return body


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def running_packages(server):
    return [build["package"] for build in status(server)["running"]]


@pytest.fixture(scope="module")
def server(publishing_server):
    return publishing_server


@pytest.fixture
def unique():
    return uuid.uuid4().hex[:8]


def test_server_answers_and_takes_other_uploads_while_it_builds(server, tmp_path, unique, package_index):
    slow = make_package(tmp_path, f"slow_{unique}", functions=SLOW_FUNCTIONS)
    quick = make_package(tmp_path, f"quick_{unique}")
    slow_pack = upload_package(server, slow, "1.0")

    slow_build = BuildCall(server, slow.name, "1.0")
    wait_until(lambda: slow_pack in running_packages(server), "the slow build to start")
    (running,) = status(server)["running"]
    assert (running["name"], running["version"]) == (slow.name, "1.0") and running["since"].endswith("+00:00")

    # The server answers while the build runs: each answer comes back with the build still running
    # (a server that waited for its build would answer only after it ended).
    for _ in range(5):
        assert http("GET", server.url + "/", timeout=WAIT) == (200, {"message": "build api ready"})
        assert running_packages(server) == [slow_pack], "the slow build ended before the server answered"

    # Another package uploads in full while the slow build runs, and its build waits its turn.
    quick_pack = upload_package(server, quick, "1.0")
    quick_build = BuildCall(server, quick.name, "1.0")
    wait_until(lambda: [b["package"] for b in status(server)["waiting"]] == [quick_pack], "the queued build")

    # The package being built and the one waiting are both closed to changes.
    for pack, name in [(slow_pack, slow.name), (quick_pack, quick.name)]:
        assert upload_file(server, pack, name, "work.py", b"CHANGED = True\n") == (409, 409)
        code, body = post(server, BUILD, build_payload(name, "1.0"))
        assert code == 409 and "being built" in body["detail"]
    assert running_packages(server) == [slow_pack], "the slow build ended before the checks did"

    assert slow_build.result() == (200, {"status": "ok"})
    assert quick_build.result() == (200, {"status": "ok"})
    assert status(server)["running"] == status(server)["waiting"] == []
    for package in (slow, quick):
        assert (server.work_dir / pack_of(package.name, "1.0") / package.name / "work.py").read_bytes() == \
            (package / "work.py").read_bytes()
        assert [f for f in package_index.served_files(package.name) if "-1.0-" in f]


def test_status_names_the_interpreter(server):
    body = status(server)
    assert os.path.isabs(body["python"]) and body["python_version"].count(".") == 2
    # The suite's servers use the built-in key unless a test sets one.
    assert body["protected_mode"] is (os.environ.get("TARNEL_BUILD_KEY") is None)
    # The suite's servers build in the sandbox.
    assert body["sandbox"] is True
    assert body["running"] == body["waiting"] == []


def test_failing_build_answers_500_with_its_reason(server, tmp_path, unique):
    broken = make_package(tmp_path, f"broken_{unique}", body="def broken(:\n    pass\n")
    upload_package(server, broken, "1.0")
    code, body = post(server, BUILD, build_payload(broken.name, "1.0"))
    assert code == 500 and body["status"] == "error"
    kind, _, message = body["reason"].partition(": ")
    assert kind.isidentifier() and message
    for secret in (BUILD_KEY.decode(), BUILD_KEY.hex(), "unused"):  # the key, the index password
        assert secret not in body["reason"]
    # The package can be fixed and built again: nothing of the failed build holds it.
    assert upload_file(server, pack_of(broken.name, "1.0"), broken.name, "work.py", b"FIXED = 1\n") == (200, 200)


def test_unpublished_wheel_is_a_failure_for_the_conductor(tmp_path, unique, capsys):
    """twine upload fails (its index is a closed port): the build answers 502, the conductor lists the server."""
    cwd = tmp_path / "server"
    (cwd / "logs").mkdir(parents=True)
    package = make_package(tmp_path / "src", f"unpublished_{unique}")
    with ServerProcess(cwd) as server:
        config = {"name": package.name, "sources": str(package), "target_path": str(tmp_path / "out"),
                  "clear": True, "setup_config": {"version": "1.0"}, "python_config": None,
                  "url_config": [server.url]}
        assert TarnelConductor()._build_ext_wheel_pypi(config) == ([], [(package.name, server.url)])
    printed = capsys.readouterr().out
    answer = json.loads(next(line for line in printed.splitlines() if line.startswith("{")))
    assert answer["status"] == "failed" and package.name in answer["reason"] and ".whl" in answer["reason"]
    assert remote_build_failed(server.url, package.name) in printed
    # The wheel was built: only its publication failed.
    assert list((server.work_dir / pack_of(package.name, "1.0") / package.name / "dist").rglob("*.whl"))


def descendants(pid):
    """The pids of every living process below `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stopping_the_server_ends_the_build_and_keeps_the_files(tmp_path, unique, stop_signal):
    cwd = tmp_path / "server"
    (cwd / "logs").mkdir(parents=True)
    slow = make_package(tmp_path / "src", f"slow_{unique}", functions=SLOW_FUNCTIONS)
    waiting = make_package(tmp_path / "src", f"waiting_{unique}")
    with ServerProcess(cwd) as server:
        slow_pack = upload_package(server, slow, "1.0")
        waiting_pack = upload_package(server, waiting, "1.0")
        # An upload that never reached its merge: its part file stays.
        part = {"pack_name": f"part_{unique}", "dir_path": "p", "file_id": "a" * 32, "offset": 0,
                "chunk": base64.b64encode(b"partial").decode(), "total": 100}
        assert post(server, CHUNK, part)[0] == 200

        slow_build = BuildCall(server, slow.name, "1.0")
        wait_until(lambda: slow_pack in running_packages(server), "the slow build to start")
        waiting_build = BuildCall(server, waiting.name, "1.0")
        wait_until(lambda: status(server)["waiting"], "the second build to queue")
        # The build is under way when its compiler runs.
        wait_until(lambda: "cc1" in [command_name(p) for p in descendants(server.proc.pid)],
                   "the compiler to run")
        build_processes = descendants(server.proc.pid)

        server.proc.send_signal(stop_signal)
        server.proc.wait(timeout=60)

        assert slow_build.result()[0] == 503 and waiting_build.result()[0] == 503
    wait_until(lambda: not [p for p in build_processes if alive(p)], "every build process to end", timeout=30)

    assert (server.work_dir / f"part_{unique}" / "p" / ("a" * 32 + ".part")).read_bytes() == b"partial"
    for package, pack in [(slow, slow_pack), (waiting, waiting_pack)]:
        assert (server.work_dir / pack / package.name / "work.py").read_bytes() == (package / "work.py").read_bytes()
    # The waiting build never started.
    assert not (server.work_dir / waiting_pack / waiting.name / "tmp").exists()
