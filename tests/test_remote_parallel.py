"""The conductor's remote step against several small aiohttp receivers: every server is served at once
on one event loop, failures keep the order of url_config, and an exchange that raises lets the others
end before the earliest exception propagates."""
import asyncio
import socket
import threading
import time

import aiohttp
import pytest
from aiohttp import web

from conftest import copy_fixture
from local_site import LocalSite
from tarnel_build.conductor import TarnelConductor

BUILD_SECONDS = 3.0
# Bound of a build's wait for its peers' build requests (the machine is shared and slow).
PEERS_WAIT = 120.0


def closed_port_url():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{sock.getsockname()[1]}"


class FakeServer(LocalSite):
    """Takes every chunk and merge; the build request answers after BUILD_SECONDS with `build_status`,
    or drops the connection then when `build_status` is None. Records when each build request came
    in and when its answer went out. With `peers`, a build first waits (bounded) until every peer
    has its build request too: served one after another, the later requests would never come."""

    def __init__(self, build_status=200):
        self.build_status = build_status
        self.builds_received = []
        self.builds_answered = []
        self.peers = []

    def add_routes(self, app):
        app.router.add_post("/tarnel_build/fastapi/chunk", self.accept)
        app.router.add_post("/tarnel_build/fastapi/merge", self.accept)
        app.router.add_post("/tarnel_build/fastapi/build", self.build)

    async def accept(self, request):
        await request.read()
        return web.json_response({"status": "ok"})

    async def build(self, request):
        await request.read()
        self.builds_received.append(time.monotonic())
        for _ in range(int(PEERS_WAIT / 0.05)):
            if all(peer.builds_received for peer in self.peers):
                break
            await asyncio.sleep(0.05)
        await asyncio.sleep(BUILD_SECONDS)
        self.builds_answered.append(time.monotonic())
        if self.build_status is None:
            request.transport.close()
            return web.Response()
        return web.json_response({"status": "ok" if self.build_status == 200 else "failed"},
                                 status=self.build_status)


@pytest.fixture
def serve():
    """Starts FakeServers on an event loop in a thread of its own; stops them and the loop after the test."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    servers = []

    def start(build_status=200):
        server = FakeServer(build_status)
        asyncio.run_coroutine_threadsafe(server.__aenter__(), loop).result(30)
        servers.append(server)
        return server

    yield start
    for server in servers:
        asyncio.run_coroutine_threadsafe(server.__aexit__(None, None, None), loop).result(30)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(30)
    loop.close()


def make_sources(root):
    return copy_fixture("conductor_pkg", root / "src")


def remote_step(sources, target, urls):
    config = {"name": sources.name, "sources": str(sources), "target_path": str(target), "clear": True,
              "setup_config": {"version": "1.0"}, "python_config": None, "url_config": urls}
    return TarnelConductor()._build_ext_wheel(config, True)


def test_every_server_is_served_at_once_and_failures_keep_their_order(serve, tmp_path):
    sources = make_sources(tmp_path)
    servers = [serve(200), serve(502), serve(200), serve(500)]
    for server in servers:
        server.peers = servers
    wheels, failures = remote_step(sources, tmp_path / "out", [s.url for s in servers])
    assert wheels == []
    assert failures == [(sources.name, servers[1].url), (sources.name, servers[3].url)]
    assert all(len(s.builds_received) == len(s.builds_answered) == 1 for s in servers)
    # Served at once: every build request reached its server before any build was answered (one
    # after another, each would arrive only after the one before it was answered).
    last_request = max(s.builds_received[0] for s in servers)
    first_answer = min(s.builds_answered[0] for s in servers)
    assert last_request < first_answer, (last_request, first_answer)


def test_the_earliest_exception_propagates_after_the_others_ended(serve, tmp_path):
    sources = make_sources(tmp_path)
    ok_first, dropping, ok_last = serve(200), serve(None), serve(200)
    # The closed port fails at once; the dropped connection only after a build's time, yet it is
    # earlier in url_config, so its exception is the one raised.
    urls = [ok_first.url, dropping.url, closed_port_url(), ok_last.url]
    with pytest.raises(aiohttp.ClientError) as raised:
        remote_step(sources, tmp_path / "out", urls)
    ended = time.monotonic()
    assert not isinstance(raised.value, aiohttp.ClientConnectorError), raised.value
    for server in (ok_first, dropping, ok_last):
        assert len(server.builds_answered) == 1 and server.builds_answered[0] <= ended
    # The library copy is the pipeline's last step: an exchange that raised ends the pipeline there.
    assert not (tmp_path / "out" / "lib").exists()


def test_a_transport_error_alone_propagates(tmp_path):
    sources = make_sources(tmp_path)
    with pytest.raises(aiohttp.ClientConnectorError):
        remote_step(sources, tmp_path / "out", [closed_port_url()])
