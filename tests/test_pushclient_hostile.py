"""pushclient against a hostile server on 127.0.0.1: whatever a refusal holds (bytes that are not
UTF-8, megabytes, control characters, a redirect), the client prints a bounded, escaped line and
the request ends with False, never with an exception, and the token goes nowhere else."""
import asyncio

import aiohttp
import pytest
from aiohttp import web

from console_messages import chunk_failed, remote_build_succeeded
from local_site import LocalSite
from tarnel_build import pushclient
from test_pushclient import run, write

KiB, MiB = 1 << 10, 1 << 20
LIMIT = 64 * KiB
STREAM_CAP = 256 * MiB  # what the endless body sends at most before the server gives up


class HostileServer(LocalSite):
    """Answers every protocol request with `answer(request)`; records each request it gets and
    how many bytes of an endless body went out before the client hung up."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        self.streamed = None

    def add_routes(self, app):
        app.router.add_route("*", "/{tail:.*}", self.handle)

    async def handle(self, request):
        self.requests.append((request.method, request.path, await request.read()))
        return await self.answer(self, request)

    async def endless(self, request):
        """A 500 whose chunked body never ends (until the cap or the client leaves)."""
        response = web.StreamResponse(status=500)
        await response.prepare(request)
        self.streamed = 0
        block = b"A" * (256 * KiB)
        try:
            while self.streamed < STREAM_CAP:
                await response.write(block)
                self.streamed += len(block)
        except ConnectionError:
            pass
        return response


async def accept(server, request):
    return web.json_response({"status": "ok"})


FORGED = remote_build_succeeded("http://127.0.0.1:1", {'forged': True})


async def not_utf8(server, request):
    return web.Response(status=500, body=b"bad \xff\xfe\xc3( end", content_type="text/plain")


async def huge(server, request):
    return web.Response(status=500, body=b"x" * (64 * MiB), content_type="text/plain")


async def endless(server, request):
    return await server.endless(request)


async def control_characters(server, request):
    text = "refused\n" + FORGED + "\r\x1b[2J\x1b]0;title\x07\u202eevil\u2028\x00"
    return web.Response(status=500, text=text)


@pytest.mark.parametrize(
    "answer, shown",
    [
        (not_utf8, ["bad \ufffd\ufffd\ufffd( end"]),
        (huge, ["x" * LIMIT, f"the response body has {64 * MiB} bytes; the first {LIMIT} are shown, {64 * MiB - LIMIT} left out"]),
        (endless, ["A" * LIMIT, f"the response body is longer than {LIMIT} bytes; the first {LIMIT} are shown, the rest was not read"]),
        (control_characters, ["refused\\n" + FORGED + "\\r\\x1b[2J\\x1b]0;title\\x07\\u202eevil\\u2028\\x00"]),
    ],
    ids=["not-utf8", "64MiB", "endless", "control-characters"],
)
def test_refusal_is_printed_bounded_and_escaped(tmp_path, capsys, answer, shown):
    write(tmp_path / "pkg" / "a.py", b"A = 1\n")
    server = HostileServer(answer)

    async def main():
        async with server, aiohttp.ClientSession() as session:
            single = (await pushclient._upload_chunk(session, server.url, "p", "d", "f" * 32, 0, 1, b"a", 1),
                      await pushclient._upload_merga(session, server.url, "p", "d", "f" * 32, "a.py"),
                      await pushclient._upload_build(session, server.url, "p", "d", {}))
            # A whole upload ends at the first refusal with False, the pipeline goes on.
            whole = await asyncio.wait_for(
                pushclient.send_app(str(tmp_path / "pkg"), "pkg", "1.0", server.url, {}), 120)
            return single, whole

    assert run(main) == ((0, False, False), False)
    assert capsys.readouterr().out.splitlines() == shown * 4 + [chunk_failed("a.py")]
    if answer is endless:
        # The client stopped reading where it stopped printing (what the socket buffers held
        # went out too); a client that read the whole body would have taken all of it.
        assert server.streamed < STREAM_CAP // 8


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_redirect_is_a_refusal_and_the_token_stays(tmp_path, capsys, status):
    write(tmp_path / "pkg" / "a.py", b"A = 1\n")
    elsewhere = HostileServer(accept)

    async def redirect(server, request):
        location = elsewhere.url + request.path
        return web.Response(status=status, headers={"Location": location}, text="moved\x1b[1m")

    server = HostileServer(redirect)

    async def main():
        async with elsewhere, server, aiohttp.ClientSession() as session:
            build = await pushclient._upload_build(session, server.url, "p", "d", {"k": "v"})
            whole = await pushclient.send_app(str(tmp_path / "pkg"), "pkg", "1.0", server.url, {})
            return build, whole

    assert run(main) == (False, False)
    assert elsewhere.requests == []
    assert [(method, path) for method, path, _ in server.requests] == [
        ("POST", "/tarnel_build/fastapi/build"), ("POST", "/tarnel_build/fastapi/chunk")]
    moved = [f"redirect not followed: HTTP {status} {elsewhere.url}/tarnel_build/fastapi/{kind}" for kind in ("build", "chunk")]
    assert capsys.readouterr().out.splitlines() == [
        moved[0], "moved\\x1b[1m", moved[1], "moved\\x1b[1m", chunk_failed("a.py")]
