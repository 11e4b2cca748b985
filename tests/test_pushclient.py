"""pushclient against a receiving end of the protocol run by the test on 127.0.0.1.

The receiver (aiohttp.web, in the test's event loop) opens every token with the
plain pycryptodome reader of test_token, checks that the body and the payload's
text are exactly what json.dumps gives, stores chunks by offset, assembles files on
merge and logs each request when it is answered.
"""
import asyncio
import base64
import gc
import inspect
import itertools
import json
import os
import re
import socket

import aiohttp
import pytest
from aiohttp import web

from console_messages import (MISSING_SOURCES, chunk_failed, merge_failed, merge_succeeded, remote_build_failed,
                              remote_build_succeeded)
from local_site import LocalSite
from tarnel_build import pushclient
from test_token import KEY, open_token

MiB = 1 << 20
PAYLOAD_KEYS = {
    "chunk": ["pack_name", "dir_path", "file_id", "offset", "chunk", "total"],
    "merge": ["pack_name", "dir_path", "file_id", "file_name"],
    "build": ["pack_name", "dir_path", "config"],
}


class Receiver(LocalSite):
    """Stores what it gets as the protocol says; `refuse(kind, payload)` picks requests to answer with 500."""

    def __init__(self, key=KEY, delay=0.0, refuse=None, build_delay=0.0):
        self.key, self.delay, self.build_delay = key, delay, build_delay
        self.refuse = refuse or (lambda kind, payload: False)
        self.events = []  # (kind, payload with the chunk replaced by its size), when answered
        self.parts = {}
        self.files = {}
        self.problems = []
        self.in_flight = self.max_in_flight = 0
        self.task_names = set()

    def add_routes(self, app):
        app.router.add_post("/tarnel_build/fastapi/{kind}", self.handle)

    async def handle(self, request):
        kind = request.match_info["kind"]
        self.in_flight += 1
        self.max_in_flight = max(self.max_in_flight, self.in_flight)
        self.task_names.update(task.get_coro().__qualname__ for task in asyncio.all_tasks())
        try:
            body = await request.read()
            payload = self.read_payload(kind, body, request.content_type)
            await asyncio.sleep(self.build_delay if kind == "build" else self.delay)
            if self.refuse(kind, payload):
                self.events.append(("refused " + kind, self.summary(payload)))
                return web.Response(status=500, text=f"refused {kind}")
            answer = getattr(self, "store_" + kind)(payload)
            self.events.append((kind, self.summary(payload)))
            return web.json_response(answer)
        except Exception as exc:
            self.problems.append(repr(exc))
            raise
        finally:
            self.in_flight -= 1

    def read_payload(self, kind, body, content_type):
        assert content_type == "application/json"
        token = json.loads(body)["data"]
        assert body == json.dumps({"data": token}).encode()
        plaintext = open_token(token, self.key)
        payload = json.loads(plaintext)
        assert json.dumps(payload).encode() == plaintext
        # send_app adds the id of its upload last; the module's request functions send none.
        assert list(payload) in (PAYLOAD_KEYS[kind], PAYLOAD_KEYS[kind] + ["upload_id"])
        if kind == "chunk":  # the canonical encoding of the bytes it carries
            assert base64.b64encode(base64.b64decode(payload["chunk"], validate=True)).decode() == payload["chunk"]
        return payload

    @staticmethod
    def summary(payload):
        if "chunk" in payload:
            return dict(payload, chunk=len(base64.b64decode(payload["chunk"])))
        return payload

    def store_chunk(self, payload):
        part = self.parts.setdefault((payload["pack_name"], payload["dir_path"], payload["file_id"]), {})
        part[payload["offset"]] = base64.b64decode(payload["chunk"])
        return {"status": "ok", "received": payload["file_id"], "total": payload["total"]}

    def store_merge(self, payload):
        part = self.parts.pop((payload["pack_name"], payload["dir_path"], payload["file_id"]))
        content = b""
        for offset in sorted(part):
            assert offset == len(content), "chunks leave a gap"
            content += part[offset]
        self.files[(payload["dir_path"], payload["file_name"])] = content
        return {"status": "ok"}

    def store_build(self, payload):
        return {"status": "ok"}


def run(coroutine_function, *args, **kwargs):
    """Runs a coroutine in a fresh loop that records errors nobody retrieved."""
    unhandled = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: unhandled.append(context))
        try:
            return await coroutine_function(*args, **kwargs)
        finally:
            gc.collect()

    result = asyncio.run(main())
    assert unhandled == []
    return result


async def upload(receiver, sources, name="pkg", version="1.2.3", config=None):
    async with receiver:
        return await pushclient.send_app(str(sources), name, version, receiver.url,
                                         config if config is not None else {"name": name})


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A package with the sizes around the chunk boundaries, nested directories and skipped entries."""
    root = tmp_path_factory.mktemp("tree") / "pkg"
    sent = {
        "empty.py": b"",
        "exact.bin": os.urandom(MiB),
        "plus_one.bin": os.urandom(MiB + 1),
        "sub/three.bin": os.urandom(3 * MiB + 1),
        "sub/deeper/note.txt": "ünïcode ✓\n".encode(),
    }
    for relative, content in sent.items():
        write(root / relative, content)
    for skipped in ["setup.py", "__pycache__/mod.cpython-313.pyc", "sub/setup.py", "sub/deeper/__pycache__/x.pyc"]:
        write(root / skipped, b"skipped")
    (root / "no_files").mkdir()
    return root, {
        (os.path.join("pkg", os.path.dirname(relative)).rstrip(os.sep), os.path.basename(relative)): content
        for relative, content in sent.items()
    }


def chunk_layout(size):
    if size == 0:
        return [(0, 0)]
    return [(offset, min(MiB, size - offset)) for offset in range(0, size, MiB)]


# -- the module --------------------------------------------------------------------------

def test_module_names_in_order():
    names = [name for name in vars(pushclient) if not name.startswith("__")]
    assert names == ["asyncio", "base64", "json", "os", "uuid", "deque", "aiohttp", "AES",
                     "MAX_CONCURRENCY", "BASE_DIR", "CHUNK_SIZE", "_encrypt", "_path_file_dict",
                     "_upload_chunk", "_upload_merga", "_upload_build", "send_app"]
    assert (pushclient.MAX_CONCURRENCY, pushclient.CHUNK_SIZE) == (5, 1048576)
    assert pushclient.BASE_DIR == os.path.dirname(os.path.abspath(pushclient.__file__))
    assert pushclient.deque is __import__("collections").deque
    assert pushclient.AES is __import__("Crypto.Cipher.AES").Cipher.AES


@pytest.mark.parametrize(
    "name, text",
    [
        ("send_app", "send_app(sources, name, version, url, config)"),
        ("_upload_chunk", "_upload_chunk(session, url, pack_name, dirs, file_id, start, end, chunk, total_size)"),
        ("_upload_merga", "_upload_merga(session, url, pack_name, dirs, file_id, file_name)"),
        ("_upload_build", "_upload_build(session, url, pack_name, dirs, config)"),
    ],
)
def test_coroutine_functions(name, text):
    function = getattr(pushclient, name)
    assert function.__doc__ == text
    assert name + str(inspect.signature(function)) == text
    assert asyncio.iscoroutinefunction(function) and inspect.iscoroutinefunction(function)
    assert (function.__qualname__, function.__module__) == (name, pushclient.__name__)


# -- a whole upload ------------------------------------------------------------------------

def file_blocks(events):
    """Per file_id, the kinds of its requests in the order they were answered."""
    blocks = {}
    for kind, event in events:
        if "file_id" in event:
            blocks.setdefault(event["file_id"], []).append(kind)
    return blocks


def files_in_flight(events):
    """The most files that had a chunk answered but not yet their merge, at any moment."""
    open_files, most = set(), 0
    for kind, event in events:
        if kind == "chunk":
            open_files.add(event["file_id"])
        elif kind == "merge":
            open_files.discard(event["file_id"])
        most = max(most, len(open_files))
    return most


@pytest.mark.parametrize("upload_files", ["1", None])
def test_tree_arrives_byte_identical(tree, capsys, monkeypatch, upload_files):
    if upload_files is None:
        monkeypatch.delenv("TARNEL_BUILD_UPLOAD_FILES", raising=False)  # the default: several at once
    else:
        monkeypatch.setenv("TARNEL_BUILD_UPLOAD_FILES", upload_files)
    root, expected = tree
    config = {"name": "pkg", "sources": str(root),
              "setup_config": {"description": "中文描述", "keywords": ("a", "b")}, "url_config": ["x"]}
    receiver = Receiver()
    assert run(upload, receiver, root, config=config) is True
    assert receiver.problems == []
    assert receiver.files == expected
    assert receiver.parts == {}

    chunks = [event for kind, event in receiver.events if kind == "chunk"]
    assert {event["pack_name"] for kind, event in receiver.events} == {"pkg123"}
    # One fresh id for every request of the upload.
    (upload_id,) = {event["upload_id"] for kind, event in receiver.events}
    assert re.fullmatch("[0-9a-f]{32}", upload_id)
    for (dir_path, name), content in expected.items():
        merge = next(e for k, e in receiver.events if k == "merge" and (e["dir_path"], e["file_name"]) == (dir_path, name))
        mine = [e for e in chunks if e["file_id"] == merge["file_id"]]
        assert sorted((e["offset"], e["chunk"]) for e in mine) == chunk_layout(len(content))
        assert {(e["dir_path"], e["total"]) for e in mine} == {(dir_path, len(content))}
        assert len(merge["file_id"]) == 32 and int(merge["file_id"], 16) >= 0

    # Per file all chunks, then its merge; the build last.
    *file_events, (last_kind, build) = receiver.events
    blocks = file_blocks(file_events)
    assert len(blocks) == len(expected)
    for block in blocks.values():
        assert block == ["chunk"] * (len(block) - 1) + ["merge"]
    if upload_files == "1":  # one file after another: files never interleaved
        runs = [key for key, _ in itertools.groupby(file_events, key=lambda event: event[1]["file_id"])]
        assert len(runs) == len(expected)
    assert last_kind == "build"
    assert build == {"pack_name": "pkg123", "dir_path": "pkg", "config": json.loads(json.dumps(config)),
                     "upload_id": upload_id}
    assert build["config"]["setup_config"]["description"] == "中文描述"

    merged = [event["file_name"] for kind, event in receiver.events if kind == "merge"]
    lines = capsys.readouterr().out.splitlines()
    assert sorted(lines[:-1]) == sorted(map(merge_succeeded, merged))
    assert lines[-1] == remote_build_succeeded(receiver.url, config)


@pytest.fixture(scope="module")
def many_files(tmp_path_factory):
    """60 small files and two of several chunks, over three directories."""
    root = tmp_path_factory.mktemp("many") / "many"
    for i in range(60):
        write(root / f"d{i % 3}" / f"f{i:02}.py", f"value = {i}\n".encode() * (i + 1))
    write(root / "d1" / "big.bin", os.urandom(2 * MiB + 5))
    write(root / "big2.bin", os.urandom(MiB + 1))
    return root


@pytest.mark.parametrize("setting, most", [(None, 8), ("3", 3), ("100", 62)])
def test_order_holds_with_many_files_in_flight(many_files, monkeypatch, setting, most):
    if setting is None:
        monkeypatch.delenv("TARNEL_BUILD_UPLOAD_FILES", raising=False)
    else:
        monkeypatch.setenv("TARNEL_BUILD_UPLOAD_FILES", setting)
    receiver = Receiver(delay=0.02)
    assert run(upload, receiver, many_files, name="many", version="1") is True
    assert receiver.problems == [] and receiver.parts == {}
    assert len(receiver.files) == 62

    *file_events, (last_kind, _) = receiver.events
    assert last_kind == "build"  # after every merge was answered
    for block in file_blocks(file_events).values():
        assert block == ["chunk"] * (len(block) - 1) + ["merge"]
    # Several files were really in flight at once, never more than allowed.
    assert 1 < files_in_flight(file_events) <= most
    assert receiver.max_in_flight <= most * 5


@pytest.mark.parametrize("value", ["0", "-2", "eight", "1.5", ""])
def test_malformed_upload_files_setting_fails_before_any_request(two_files, monkeypatch, value):
    monkeypatch.setenv("TARNEL_BUILD_UPLOAD_FILES", value)
    receiver = Receiver()
    with pytest.raises(ValueError, match="TARNEL_BUILD_UPLOAD_FILES must be a positive integer"):
        run(upload, receiver, two_files, name="pkg2")
    assert receiver.events == []


def test_a_refusal_among_files_in_flight_starts_no_further_file_and_no_build(many_files, capsys):
    merges = []

    def third_merge(kind, payload):
        if kind == "merge":
            merges.append(payload["file_name"])
        return kind == "merge" and len(merges) == 3

    receiver = Receiver(delay=0.01, refuse=third_merge)
    assert run(upload, receiver, many_files, name="many", version="1") is False
    kinds = [kind for kind, _ in receiver.events]
    assert "build" not in kinds and kinds.count("refused merge") == 1
    # Only the files already under way went on: at most 7 more merges after the refused one.
    assert kinds.count("merge") <= 2 + 7
    assert merge_failed(merges[2]) in capsys.readouterr().out.splitlines()


def test_at_most_five_chunks_in_flight(tmp_path):
    write(tmp_path / "big" / "large.bin", os.urandom(8 * MiB + 1))
    receiver = Receiver(delay=0.1)
    assert run(upload, receiver, tmp_path / "big", name="big", version="1") is True
    assert receiver.max_in_flight == 5
    assert "send_app.<locals>.limited_upload" in receiver.task_names
    assert len([kind for kind, _ in receiver.events if kind == "chunk"]) == 9


def test_tree_without_files_sends_only_the_build(tmp_path, capsys):
    (tmp_path / "bare" / "inner").mkdir(parents=True)
    receiver = Receiver()
    assert run(upload, receiver, tmp_path / "bare", name="bare", version="2.0") is True
    assert [kind for kind, _ in receiver.events] == ["build"]
    assert receiver.events[0][1]["pack_name"] == "bare20"
    assert capsys.readouterr().out == remote_build_succeeded(receiver.url, {'name': 'bare'}) + "\n"


@pytest.fixture
def two_files(tmp_path):
    root = tmp_path / "pkg2"
    write(root / "a.bin", os.urandom(3 * MiB + 1))
    write(root / "b.txt", b"second file")
    return root


@pytest.mark.parametrize(
    "refused, refuse, failure_line",
    [
        ("chunk", lambda kind, p: kind == "chunk" and p["offset"] == MiB, chunk_failed("a.bin")),
        ("merge", lambda kind, p: kind == "merge" and p["file_name"] == "a.bin", merge_failed("a.bin")),
        ("build", lambda kind, p: kind == "build", remote_build_failed("{url}", "pkg2")),
    ],
)
def test_refusal_ends_the_upload(two_files, capsys, monkeypatch, refused, refuse, failure_line):
    monkeypatch.setenv("TARNEL_BUILD_UPLOAD_FILES", "1")  # one file after another: a strict order to check
    receiver = Receiver(refuse=refuse)
    assert run(upload, receiver, two_files, name="pkg2", version="1.0") is False
    kinds = [kind for kind, _ in receiver.events]
    position = kinds.index("refused " + refused)
    refused_file = receiver.events[position][1].get("file_id")
    # Nothing after the refusal but the answers to that file's other chunks.
    assert all(kind == "chunk" and event["file_id"] == refused_file
               for kind, event in receiver.events[position + 1:])
    if refused == "chunk":
        # The file's other chunks were still sent and answered; no merge for it.
        a_chunks = [e for k, e in receiver.events if k.endswith("chunk") and e["total"] == 3 * MiB + 1]
        assert sorted(e["offset"] for e in a_chunks) == [0, MiB, 2 * MiB, 3 * MiB]
        assert not any(k == "merge" and e["file_name"] == "a.bin" for k, e in receiver.events)
    merged = [event["file_name"] for kind, event in receiver.events if kind == "merge"]
    assert capsys.readouterr().out.splitlines() == (
        list(map(merge_succeeded, merged)) + [f"refused {refused}", failure_line.format(url=receiver.url)])


# -- errors --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "change, error, message",
    [
        ("missing sources", ValueError, MISSING_SOURCES),
        ("version None", AttributeError, "replace"),
        ("trailing separator", FileNotFoundError, os.path.join("pkg2", "pkg2", "")),
        ("malformed key", ValueError, "TARNEL_BUILD_KEY must be 64 hexadecimal digits"),
    ],
)
def test_errors_before_any_request(two_files, monkeypatch, change, error, message):
    sources, version = str(two_files), "1.0"
    if change == "missing sources":
        sources = str(two_files.parent / "absent")
    elif change == "version None":
        version = None
    elif change == "trailing separator":
        sources += os.sep
    else:
        monkeypatch.setenv("TARNEL_BUILD_KEY", "0" * 63)
    receiver = Receiver()
    with pytest.raises(error, match=message):
        run(upload, receiver, sources, name="pkg2", version=version)
    assert receiver.events == []


def test_unserialisable_config_fails_after_the_files(two_files):
    receiver = Receiver()
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        run(upload, receiver, two_files, name="pkg2", config={"name": "pkg2", "tags": {"a"}})
    assert sorted(e["file_name"] for k, e in receiver.events if k == "merge") == ["a.bin", "b.txt"]
    assert "build" not in [kind for kind, _ in receiver.events]


def test_connection_error_propagates(two_files):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]

    async def main():
        return await pushclient.send_app(str(two_files), "pkg2", "1.0", f"http://127.0.0.1:{closed_port}", {})

    with pytest.raises(aiohttp.ClientConnectionError):
        run(main)


def test_key_from_the_environment(two_files, monkeypatch):
    key = bytes(range(100, 132))
    monkeypatch.setenv("TARNEL_BUILD_KEY", key.hex().upper())
    receiver = Receiver(key=key)
    assert run(upload, receiver, two_files, name="pkg2") is True
    assert receiver.problems == []
    refusing = Receiver()  # still on the built-in key: cannot open the tokens
    assert run(upload, refusing, two_files, name="pkg2") is False
    assert refusing.problems and "MAC check failed" in refusing.problems[0]


# -- the request coroutines on their own ------------------------------------------------------

@pytest.mark.parametrize("refused", [False, True])
def test_request_coroutines(capsys, refused):
    receiver = Receiver(refuse=lambda kind, payload: refused)

    async def main():
        async with receiver, aiohttp.ClientSession() as session:
            chunk = await pushclient._upload_chunk(session, receiver.url, "p1", "p", "f" * 32, 0, 3, b"abc", 3)
            merge = await pushclient._upload_merga(session, receiver.url, "p1", "p", "f" * 32, "x.py")
            build = await pushclient._upload_build(session, receiver.url, "p1", "p", {"k": ("v",)})
            return chunk, merge, build

    assert run(main) == ((0, False, False) if refused else (3, True, True))
    assert receiver.problems == []
    assert [event for _, event in receiver.events] == [
        {"pack_name": "p1", "dir_path": "p", "file_id": "f" * 32, "offset": 0, "chunk": 3, "total": 3},
        {"pack_name": "p1", "dir_path": "p", "file_id": "f" * 32, "file_name": "x.py"},
        {"pack_name": "p1", "dir_path": "p", "config": {"k": ["v"]}},
    ]
    expected_out = "refused chunk\nrefused merge\nrefused build\n" if refused else ""
    assert capsys.readouterr().out == expected_out


def test_chunk_bytes_of_every_length_modulo_three():
    chunks = [os.urandom(size) for size in range(8)] + [bytes(range(256)) * 4 + b"\xff"]
    receiver = Receiver()

    async def main():
        async with receiver, aiohttp.ClientSession() as session:
            return [await pushclient._upload_chunk(session, receiver.url, "p", "d", f"{i:032x}", 0, len(c), c, len(c))
                    for i, c in enumerate(chunks)]

    assert run(main) == [len(chunk) for chunk in chunks]
    assert receiver.problems == []
    assert [receiver.parts[("p", "d", f"{i:032x}")][0] for i in range(len(chunks))] == chunks


def test_build_request_has_no_total_timeout():
    receiver = Receiver(delay=0.6, build_delay=0.6)

    async def main():
        timeout = aiohttp.ClientTimeout(total=0.3)
        async with receiver, aiohttp.ClientSession(timeout=timeout) as session:
            built = await pushclient._upload_build(session, receiver.url, "p1", "p", {})
            with pytest.raises(asyncio.TimeoutError):
                await pushclient._upload_merga(session, receiver.url, "p1", "p", "f" * 32, "x.py")
            return built

    assert run(main) is True


# -- retries ------------------------------------------------------------------------------------

class FlakyReceiver(Receiver):
    """A Receiver in front of which `failures[kind]` lists what the first requests of that kind
    meet, one entry per request: a status to answer with, or "drop" for a connection closed
    without an answer. Every request is counted in `attempts` as it arrives."""

    def __init__(self, failures, **kwargs):
        super().__init__(**kwargs)
        self.failures = {kind: list(script) for kind, script in failures.items()}
        self.attempts = []

    async def handle(self, request):
        kind = request.match_info["kind"]
        self.attempts.append(kind)
        script = self.failures.get(kind)
        if script:
            failure = script.pop(0)
            await request.read()
            if failure == "drop":
                request.transport.close()
                return web.Response(status=200)
            return web.Response(status=failure, text=f"gateway says {failure}")
        return await super().handle(request)


@pytest.fixture
def one_file(tmp_path):
    root = tmp_path / "one"
    write(root / "only.py", b"x = 1\n")
    return root


@pytest.mark.parametrize("kind, script, result, sent", [
    pytest.param("chunk", [503, "drop", 502], True, ["chunk"] * 4 + ["merge", "build"],
                 id="chunk: three retries are enough"),
    pytest.param("merge", [504, 504], True, ["chunk"] + ["merge"] * 3 + ["build"],
                 id="merge: retried"),
    pytest.param("merge", [503] * 4, False, ["chunk"] + ["merge"] * 4,
                 id="merge: stops after three retries"),
    pytest.param("chunk", [404, 503], False, ["chunk"], id="4xx: never retried"),
    pytest.param("chunk", [500], False, ["chunk"], id="500: a refusal, not retried"),
    pytest.param("build", [503], False, ["chunk", "merge", "build"], id="build: never retried"),
])
def test_chunk_and_merge_are_retried_after_gateway_statuses_and_lost_connections(
        one_file, capsys, kind, script, result, sent):
    receiver = FlakyReceiver({kind: script})
    assert run(upload, receiver, one_file, name="one", version="1") is result
    assert receiver.attempts == sent
    out = capsys.readouterr().out
    retries = sent.count(kind) - 1
    assert out.count("retrying ") == retries
    if retries:
        assert f"(attempt {retries + 1} of 4)" in out
    if result:
        assert receiver.files == {("one", "only.py"): b"x = 1\n"}


def test_lost_connections_end_with_the_error_after_three_retries(one_file):
    receiver = FlakyReceiver({"chunk": ["drop"] * 4})
    with pytest.raises(aiohttp.ClientConnectionError):
        run(upload, receiver, one_file, name="one", version="1")
    assert receiver.attempts == ["chunk"] * 4
