"""Protected mode: with the built-in key the build server serves only clients on its own machine.
Other machines are played by a network namespace that the tests make themselves, joined to this
one by a veth pair with private addresses and removed at the end; never another address of this
machine or of the network."""
import json
import os
import random
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

from farmserver_process import ServerProcess, server_env
from farmserver_requests import BUILD, CHUNK, MERGE, chunk_payload, merge_payload, token

TESTS_DIR = Path(__file__).resolve().parent
SUPPORT_DIR = TESTS_DIR.parent / "support"
KEY_HEX = "0f1e2d3c4b5a69788796a5b4c3d2e1f0" * 2
MAKE_KEY = 'python -c "import secrets; print(secrets.token_hex(32))"'


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)


def free_private_subnet():
    """A 10.x.y.0/30 that no address or route of this machine already uses."""
    used = ip("-4", "addr").stdout + ip("-4", "route").stdout
    for _ in range(100):
        prefix = f"10.{random.randint(128, 254)}.{random.randint(0, 255)}"
        if prefix + "." not in used:
            return prefix
    pytest.skip("no free private 10.x.y.0/30 subnet found for the test's veth pair")


class Namespace:
    """A network namespace with one veth pair: `host_address` is this machine's end."""

    def __init__(self):
        tag = f"{os.getpid() % 100000}{random.randint(0, 999)}"
        self.name = f"tarnel-test-{tag}"
        self.host_link, self.inner_link = f"tbh{tag}", f"tbn{tag}"  # at most 15 characters
        prefix = free_private_subnet()
        self.host_address, self.inner_address = f"{prefix}.1", f"{prefix}.2"

    def create(self):
        """Makes the namespace and the pair; None on success, else why it could not be made."""
        made = ip("netns", "add", self.name)
        if made.returncode != 0:
            return f"`ip netns add` failed: {made.stderr.strip()}"
        for step in (["link", "add", self.host_link, "type", "veth", "peer", "name", self.inner_link,
                      "netns", self.name],
                     ["addr", "add", f"{self.host_address}/30", "dev", self.host_link],
                     ["link", "set", self.host_link, "up"],
                     ["-n", self.name, "addr", "add", f"{self.inner_address}/30", "dev", self.inner_link],
                     ["-n", self.name, "link", "set", self.inner_link, "up"],
                     ["-n", self.name, "link", "set", "lo", "up"]):
            result = ip(*step)
            if result.returncode != 0:
                return f"`ip {' '.join(step)}` failed: {result.stderr.strip()}"
        return None

    def remove(self):
        # Removing the namespace removes its end of the pair, and with it this machine's end.
        ip("netns", "del", self.name)
        if ip("link", "show", self.host_link).returncode == 0:
            ip("link", "del", self.host_link)

    def run_client(self, *args):
        """(status, body) of one request made by tests/netns_client.py inside the namespace."""
        env = dict(os.environ, PYTHONPATH=str(SUPPORT_DIR))
        proc = subprocess.run(["ip", "netns", "exec", self.name, sys.executable, str(TESTS_DIR / "netns_client.py"),
                               *args], capture_output=True, text=True, env=env, timeout=60)
        assert proc.returncode == 0, proc.stderr
        status, body = json.loads(proc.stdout)
        return status, body

    def post(self, server, path, body):
        return self.run_client("request", "POST", f"http://{self.host_address}:{server.port}{path}",
                               json.dumps(body))


@pytest.fixture(scope="module")
def namespace():
    if sys.platform != "linux" or shutil.which("ip") is None:
        pytest.skip("network namespaces need Linux and the `ip` command")
    space = Namespace()
    try:
        reason = space.create()
        if reason is not None:
            pytest.skip(f"cannot make a network namespace here: {reason}")
        yield space
    finally:
        space.remove()


def start_server(tmp_path, env=None, args=()):
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    return ServerProcess(cwd, env=env, args=args)


def protocol_requests(pack, key=None):
    """One request of each protocol endpoint, valid under `key`, for the same upload."""
    file_id = uuid.uuid4().hex
    return [
        (CHUNK, {"data": token(chunk_payload(pack, "demo", file_id, 0, b"VALUE = 1\n", 10), key)}),
        (MERGE, {"data": token(merge_payload(pack, "demo", file_id, "__init__.py"), key)}),
        (BUILD, {"data": token({"pack_name": pack, "dir_path": "demo", "config": {
            "name": "demo", "setup_config": {"version": "1.0"}, "python_config": None, "url_config": []}}, key)}),
    ]


# --- the start-up lines ----------------------------------------------------------------------------

@pytest.mark.parametrize("key, args, lines, absent", [
    pytest.param(None, [], ["tarnel-build-api: built-in key; protected mode on: only clients on this machine "
                            "(loopback) are served; set TARNEL_BUILD_KEY to serve others"],
                 ["WARNING"], id="built-in"),
    pytest.param(None, ["--no-protected-mode"],
                 ["tarnel-build-api: built-in key; protected mode off",
                  "WARNING: protected mode is off while the built-in key is in use: anyone who can reach this "
                  "port can upload, build and publish packages with this server's index login."],
                 ["protected mode on"], id="built-in-unprotected"),
    pytest.param(KEY_HEX, [], ["tarnel-build-api: key from TARNEL_BUILD_KEY; protected mode off"],
                 ["built-in", "WARNING", KEY_HEX, KEY_HEX.upper()], id="own-key"),
    pytest.param(KEY_HEX.upper(), ["--no-protected-mode"], ["tarnel-build-api: key from TARNEL_BUILD_KEY"],
                 ["built-in", "WARNING", KEY_HEX, KEY_HEX.upper()], id="own-key-unprotected"),
])
def test_start_up_lines_name_the_key_and_the_mode(tmp_path, key, args, lines, absent):
    with start_server(tmp_path, env=server_env(TARNEL_BUILD_KEY=key), args=args) as server:
        output = server.output()
    for line in lines:
        assert line in output
    for text in absent:
        assert text not in output


# --- who is served ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def protected_server(tmp_path_factory):
    with start_server(tmp_path_factory.mktemp("protected")) as server:
        yield server


def test_other_machines_get_403_with_the_way_to_an_own_key(protected_server, namespace):
    pack = "ns" + uuid.uuid4().hex[:12]
    for path, body in protocol_requests(pack):
        status, answer = namespace.post(protected_server, path, body)
        assert status == 403, (path, answer)
        assert "TARNEL_BUILD_KEY" in answer["detail"] and MAKE_KEY in answer["detail"]
    # Refused before the body is read: a declared body that never comes is not waited for.
    assert namespace.run_client("head-only", namespace.host_address, str(protected_server.port), CHUNK) == (
        403, None)
    assert not (protected_server.work_dir / pack).exists()
    # The liveness answer stays open to everyone.
    assert namespace.run_client("request", "GET", f"http://{namespace.host_address}:{protected_server.port}/") == (
        200, {"message": "build api ready"})


def test_loopback_clients_are_served_as_before(protected_server):
    pack = "lo" + uuid.uuid4().hex[:12]
    chunk, merge, _ = protocol_requests(pack)
    assert protected_server.post(*chunk)[0] == 200
    assert protected_server.post(*merge) == (200, {"status": "ok"})
    assert (protected_server.work_dir / pack / "demo" / "__init__.py").read_bytes() == b"VALUE = 1\n"


@pytest.mark.parametrize("key, args", [(None, ["--no-protected-mode"]), (KEY_HEX, [])],
                         ids=["built-in-key-unprotected", "own-key"])
def test_other_machines_are_served_without_protected_mode_or_with_an_own_key(tmp_path, namespace, key, args):
    pack = "ns" + uuid.uuid4().hex[:12]
    sealed_with = None if key is None else bytes.fromhex(key)
    with start_server(tmp_path, env=server_env(TARNEL_BUILD_KEY=key), args=args) as server:
        chunk, merge, _ = protocol_requests(pack, sealed_with)
        assert namespace.post(server, *chunk)[0] == 200
        assert namespace.post(server, *merge) == (200, {"status": "ok"})
        assert (server.work_dir / pack / "demo" / "__init__.py").read_bytes() == b"VALUE = 1\n"
        if key is not None:
            # With an own key the built-in one opens nothing, from anywhere.
            chunk, _, _ = protocol_requests("other" + pack)
            assert namespace.post(server, *chunk)[0] == 500
            assert not (server.work_dir / ("other" + pack)).exists()
