"""The build server's protocol endpoints, against the real server process and real tokens."""
import asyncio
import base64
import inspect
import json
import os
import random
import re
import uuid
from pathlib import Path

import pytest

from farmserver_process import ServerProcess, server_env
from farmserver_requests import (BUILD, CHUNK, MERGE, MIB, chunk_payload, merge_payload, post_raw, token,
                                 tree, upload)
from tarnel_build import farmserver
from tarnel_build.pushclient import _encrypt

BODY_LIMIT = 4 * MIB  # the largest protocol request body the server takes


@pytest.fixture(scope="module")
def site(site):
    """The server's site (it runs in site/cwd), with a directory beside the server's own."""
    (site / "outside").mkdir()
    return site


# --- _decrypt in process ------------------------------------------------------------------

def test_decrypt_reads_what_the_client_writes():
    payload = {"name": "包名", "nested": {"list": [1, 2.5, None, True]}, "tuple": (1, 2)}
    first, second = _encrypt(payload), _encrypt(payload)
    assert first != second  # a fresh nonce per token
    expected = {"name": "包名", "nested": {"list": [1, 2.5, None, True]}, "tuple": [1, 2]}
    assert farmserver._decrypt(first) == farmserver._decrypt(second) == expected
    assert farmserver._decrypt(token=first, key=b"Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u") == expected
    assert farmserver._decrypt.__doc__ == (
        "_decrypt(unicode token: str, key=b'Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u') -> dict")


class StrSubclass(str):
    pass


@pytest.mark.parametrize("value", [None, b"abc", 5, StrSubclass(_encrypt({"a": 1}))])
def test_decrypt_takes_exactly_str(value):
    with pytest.raises(TypeError, match="token"):
        farmserver._decrypt(value)


def test_decrypt_payload_must_be_an_object_or_null():
    assert farmserver._decrypt(_encrypt_json_text("null")) is None
    for text in ("[1, 2]", '"text"', "3"):
        with pytest.raises(TypeError):
            farmserver._decrypt(_encrypt_json_text(text))


def _encrypt_json_text(text, key=b"Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u"):
    from Crypto.Cipher import AES
    cipher = AES.new(key, AES.MODE_GCM)
    ciphertext, tag = cipher.encrypt_and_digest(text.encode())
    return base64.b64encode(cipher.nonce + tag + ciphertext).decode()


def test_decrypt_reads_base64_as_b64decode_does():
    payload = {"text": "x" * 200}
    canonical = _encrypt(payload)
    # Line breaks are skipped, as base64.b64decode skips every character outside the alphabet.
    wrapped = "\n".join(canonical[i:i + 76] for i in range(0, len(canonical), 76))
    assert farmserver._decrypt(wrapped) == payload
    unpadded = canonical.rstrip("=")
    if unpadded != canonical:
        with pytest.raises(ValueError, match="padding"):
            farmserver._decrypt(unpadded)


@pytest.mark.parametrize("position", [0, 20, 40])
def test_decrypt_refuses_any_changed_byte(position):
    raw = bytearray(base64.b64decode(_encrypt({"pack_name": "a", "dir_path": "b"})))
    raw[position] ^= 1
    with pytest.raises(ValueError):
        farmserver._decrypt(base64.b64encode(bytes(raw)).decode())
    with pytest.raises(ValueError):
        farmserver._decrypt(_encrypt({"a": 1}), b"0" * 32)


def _decrypt_in_python(text, key=b"Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u"):
    from Crypto.Cipher import AES
    raw = base64.b64decode(text)
    cipher = AES.new(key, AES.MODE_GCM, nonce=raw[:16])
    return json.loads(cipher.decrypt_and_verify(raw[32:], raw[16:32]).decode())


# Token texts no client writes: too short for a nonce, padding alone or misplaced, lengths that
# no encoding has, characters outside the alphabet or outside ASCII, the alphabet's edges.
@pytest.mark.parametrize("text", [
    "", "=", "==", "====", "A", "AB=", "A===", "QUJD=", "QUJD=QUJD", "QUJD\x00QUJD", "\n" * 4,
    "\x00" * 8, "é" * 4, "\udcff" * 4, "QUJD" * 30 + "=", "+/" * 80, "A" * 43 + "=", "/" * 48 + "==",
])
def test_decrypt_refuses_hostile_base64_as_the_library_does(text):
    with pytest.raises(ValueError) as expected:
        _decrypt_in_python(text)
    with pytest.raises(type(expected.value), match=re.escape(str(expected.value))):
        farmserver._decrypt(text)


# --- the application as run_app builds it ---------------------------------------------------

def test_run_app_registers_the_four_endpoints_and_serves_on_all_interfaces(work_dir, monkeypatch):
    served = {}

    class RecordingUvicorn:
        @staticmethod
        def run(app, **options):
            served.update(app=app, options=options)

    monkeypatch.setattr(farmserver, "uvicorn", RecordingUvicorn)
    # run_app tells the builds of its process to run in the sandbox; this process goes on testing,
    # so the variable is restored afterwards (setenv records that it was unset, delenv would not).
    monkeypatch.setenv("TARNEL_BUILD_SANDBOX", "0")
    assert farmserver.run_app(8123) is None
    assert os.environ["TARNEL_BUILD_SANDBOX"] == "1"
    assert (work_dir / "fastapi_build_work").is_dir()
    assert served["options"] == {"host": "0.0.0.0", "port": 8123, "reload": False}

    routes = [(sorted(route.methods), route.path, route.endpoint) for route in served["app"].routes
              if route.path == "/" or route.path.startswith("/tarnel_build/")]
    assert [(methods, path) for methods, path, _ in routes] == [
        (["GET"], "/"), (["POST"], CHUNK), (["POST"], MERGE), (["POST"], BUILD)]
    index, *handlers = [endpoint for _, _, endpoint in routes]

    assert index.__qualname__ == "run_app.<locals>.index"
    assert not asyncio.iscoroutinefunction(index) and not inspect.iscoroutinefunction(index)
    assert inspect.signature(index).parameters == {}
    assert index() == {"message": "build api ready"}

    from fastapi import Request
    for handler, name in zip(handlers, ["build_chunk", "build_merge", "build_build"]):
        assert handler.__name__ == name
        assert handler.__qualname__ == f"run_app.<locals>.{name}"
        assert handler.__module__ == "tarnel_build.farmserver"
        assert asyncio.iscoroutinefunction(handler) and inspect.iscoroutinefunction(handler)
        (parameter,) = inspect.signature(handler).parameters.values()
        assert (parameter.name, parameter.annotation) == ("request", Request)


# --- chunks and merges -----------------------------------------------------------------------

def test_index_answers(server):
    assert server.wait_ready() == {"message": "build api ready"}


def test_chunks_in_any_order_and_repeated_assemble_the_file(server, pack):
    data = os.urandom(MIB) + b"tail!"
    file_id = uuid.uuid4().hex
    second = chunk_payload(pack, "demo", file_id, MIB, data[MIB:], len(data))
    # "total" is echoed whatever the file's current size; it only bounds where chunks may end.
    first = chunk_payload(pack, "demo", file_id, 0, data[:MIB], 3 * MIB)
    part = server.work_dir / pack / "demo" / (file_id + ".part")

    assert server.post(CHUNK, {"data": token(second)}) == (
        200, {"status": "ok", "received": file_id, "total": len(data)})
    assert server.post(CHUNK, {"data": token(first)}) == (
        200, {"status": "ok", "received": file_id, "total": 3 * MIB})
    assert part.read_bytes() == data
    assert server.post(CHUNK, {"data": token(second)})[0] == 200  # the same chunk again
    assert part.read_bytes() == data

    status, _ = server.post(MERGE, {"data": token(merge_payload(pack, "demo", file_id, "blob.bin"))})
    assert status == 200
    assert (server.work_dir / pack / "demo" / "blob.bin").read_bytes() == data
    assert not part.exists()


@pytest.mark.parametrize("size", [0, 1, 2, 3, 4, 5, 1000, 65537])
def test_chunk_bytes_arrive_unchanged(server, pack, size):
    data = os.urandom(size)
    upload(server, pack, "demo", "data.bin", data)
    assert (server.work_dir / pack / "demo" / "data.bin").read_bytes() == data


@pytest.mark.parametrize("encode, status", [
    pytest.param(lambda data: base64.encodebytes(data).decode(), 200, id="line-breaks"),
    pytest.param(lambda data: base64.b64encode(data).decode().rstrip("="), 500, id="no-padding"),
    pytest.param(lambda data: base64.b64encode(data).decode()[:-2] + "*" + "==", 200, id="stray-char"),
    pytest.param(lambda data: "QR==", 200, id="bits-below-the-last-byte"),
    pytest.param(lambda data: "QUJD====", 200, id="excess-padding"),
])
def test_chunk_text_that_is_not_canonical_follows_b64decode(server, pack, encode, status):
    data = os.urandom(301)
    text = encode(data)
    payload = chunk_payload(pack, "demo", "c" * 32, 0, b"", len(data))
    payload["chunk"] = text
    assert server.post(CHUNK, {"data": token(payload)})[0] == status
    if status == 200:
        assert (server.work_dir / pack / "demo" / ("c" * 32 + ".part")).read_bytes() == base64.b64decode(text)


def hostile_base64_texts():
    """Short texts around every branch of the base64 decoder: padding in every position,
    characters outside the alphabet, non-ASCII and lone surrogates, every length modulo four."""
    fixed = ["", "=", "==", "===", "====", "A===", "AA==", "AAA=", "AAAA", "=AAA", "A=AA", "AA=A",
             "QR==", "QUJD====", "\x80AAA", "AAA\udcff", "AA\x00=", "////", "+/+/", "é" * 4]
    rng = random.Random(20261212)
    alphabet = "AQw/+=*\n \x00\x7fé"
    generated = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(13))) for _ in range(150)]
    return fixed + generated


def test_chunk_decoder_follows_b64decode_on_hostile_text(server, pack):
    for index, text in enumerate(hostile_base64_texts()):
        try:
            expected = base64.b64decode(text)
        except ValueError:
            expected = None
        file_id = f"{index:032x}"
        payload = chunk_payload(pack, "demo", file_id, 0, b"", 64)
        payload["chunk"] = text
        status, body = server.post(CHUNK, {"data": token(payload)})
        part = server.work_dir / pack / "demo" / (file_id + ".part")
        if expected is None:
            assert (status, part.exists()) == (500, False), text
        else:
            assert (status, part.read_bytes()) == (200, expected), text


def test_decrypt_refuses_hostile_tokens_with_value_error():
    for text in hostile_base64_texts():
        with pytest.raises(ValueError):
            farmserver._decrypt(text)


def test_merge_replaces_a_file_of_the_same_name(server, pack):
    upload(server, pack, "demo", "notes.txt", b"first version, longer")
    upload(server, pack, "demo", "notes.txt", b"second")
    assert (server.work_dir / pack / "demo" / "notes.txt").read_bytes() == b"second"


def test_empty_dir_path_stores_directly_below_the_build_directory(server, pack):
    upload(server, pack, "", "top.txt", b"top")
    assert (server.work_dir / pack / "top.txt").read_bytes() == b"top"


def test_nested_dir_path_is_created(server, pack):
    upload(server, pack, os.path.join("demo", "sub", "deeper"), "x.py", b"x = 1\n")
    assert (server.work_dir / pack / "demo" / "sub" / "deeper" / "x.py").read_bytes() == b"x = 1\n"


def test_merge_without_a_part_file_is_refused_and_changes_nothing(server, pack):
    upload(server, pack, "demo", "kept.txt", b"kept")
    before = tree(server.work_dir)
    status, body = server.post(MERGE, {"data": token(merge_payload(pack, "demo", uuid.uuid4().hex, "kept.txt"))})
    assert (status, body) == (400, {"detail": "no chunk of this file was received by this server: send the "
                                              "file again"})
    assert tree(server.work_dir) == before
    assert (server.work_dir / pack / "demo" / "kept.txt").read_bytes() == b"kept"


def test_chunk_without_total_is_refused_before_anything_is_written(server, pack):
    payload = chunk_payload(pack, "demo", "f" * 32, 0, b"payload", 7)
    del payload["total"]
    status, body = server.post(CHUNK, {"data": token(payload)})
    assert (status, body) == (400, {"detail": "total must be a non-negative integer"})
    assert not (server.work_dir / pack).exists()


def test_build_without_url_config_is_refused_before_any_build_step(server, site, pack):
    upload(server, pack, "demo", "__init__.py", b"VALUE = 1\n")
    before = tree(server.work_dir / pack)
    config = {"name": "demo", "sources": "/ignored", "target_path": "/ignored", "clear": True,
              "setup_config": {"version": "1.0"}, "python_config": None}
    status, body = server.post(BUILD, {"data": token({"pack_name": pack, "dir_path": "demo", "config": config})})
    assert (status, body) == (400, {"detail": "config must hold url_config"})
    assert tree(server.work_dir / pack) == before
    assert not any((site / "cwd" / "logs").iterdir())


# --- requests that are refused ---------------------------------------------------------------

@pytest.mark.parametrize("body", [
    pytest.param("not json", id="not-json"),
    pytest.param([1, 2], id="json-array"),
    pytest.param({"other": "x"}, id="no-data"),
    pytest.param({"data": 12}, id="data-not-str"),
    pytest.param({"data": "%%%"}, id="data-not-base64"),
])
@pytest.mark.parametrize("path", [CHUNK, MERGE, BUILD])
def test_malformed_bodies_are_refused(server, path, body):
    before = tree(server.work_dir)
    if body == "not json":
        import urllib.request
        request = urllib.request.Request(server.url + path, data=b"{not json", method="POST",
                                         headers={"Content-Type": "application/json"})
        with pytest.raises(urllib.error.HTTPError) as failure:
            urllib.request.urlopen(request, timeout=30)
        status = failure.value.code
    else:
        status, _ = server.post(path, body)
    assert status != 200
    assert tree(server.work_dir) == before


def _flip(text, position):
    raw = bytearray(base64.b64decode(text))
    raw[position] ^= 0x40
    return base64.b64encode(bytes(raw)).decode()


@pytest.mark.parametrize("spoil", [
    pytest.param(lambda payload: token(payload, b"W" * 32), id="wrong-key"),
    pytest.param(lambda payload: _flip(token(payload), 3), id="nonce-changed"),
    pytest.param(lambda payload: _flip(token(payload), 17), id="tag-changed"),
    pytest.param(lambda payload: _flip(token(payload), 60), id="ciphertext-changed"),
    pytest.param(lambda payload: base64.b64encode(base64.b64decode(token(payload))[:-5]).decode(),
                 id="truncated"),
])
def test_tokens_that_do_not_verify_are_refused(server, pack, spoil):
    payload = chunk_payload(pack, "demo", uuid.uuid4().hex, 0, b"data", 4)
    status, _ = server.post(CHUNK, {"data": spoil(payload)})
    assert status != 200
    assert not (server.work_dir / pack).exists()


def padded_chunk_body(pack, file_id, size):
    """A valid chunk request's JSON body, padded with trailing whitespace to exactly `size` bytes."""
    raw = json.dumps({"data": token(chunk_payload(pack, "demo", file_id, 0, b"within", 6))}).encode()
    return raw + b" " * (size - len(raw))


@pytest.mark.parametrize("transfer", ["content-length", "chunked"])
@pytest.mark.parametrize("size, status", [(BODY_LIMIT, 200), (BODY_LIMIT + 1, 413)])
def test_body_size_limit_holds_for_either_framing(server, pack, transfer, size, status):
    file_id = uuid.uuid4().hex
    before = tree(server.work_dir)
    assert post_raw(server, CHUNK, padded_chunk_body(pack, file_id, size), transfer) == status
    if status == 200:
        assert (server.work_dir / pack / "demo" / (file_id + ".part")).read_bytes() == b"within"
    else:
        assert tree(server.work_dir) == before


@pytest.mark.parametrize("transfer", ["content-length", "chunked"])
@pytest.mark.parametrize("path", [CHUNK, MERGE, BUILD])
def test_oversized_bodies_are_refused_on_every_endpoint(server, path, transfer):
    before = tree(server.work_dir)
    # The body never ends: the refusal must come once the limit is passed, not at the end.
    assert post_raw(server, path, b" " * (BODY_LIMIT + 1), transfer, complete=False) == 413
    assert tree(server.work_dir) == before


@pytest.mark.parametrize("path", [CHUNK, MERGE, BUILD])
def test_declared_length_over_the_limit_is_refused_before_the_body_arrives(server, path):
    # Only the head is sent: a server that waited for the body would never answer.
    assert post_raw(server, path, b"", "content-length", declared=64 * BODY_LIMIT) == 413


def _hostile_cases(outside):
    """(endpoint, changes to a valid request) that each try to reach beyond the work directory."""
    out = str(outside)
    return [
        (CHUNK, {"pack_name": out}),
        (CHUNK, {"pack_name": "../outside"}),
        (CHUNK, {"pack_name": "escape"}),
        (CHUNK, {"pack_name": 5}),
        (CHUNK, {"pack_name": ""}),
        (CHUNK, {"pack_name": "."}),
        (CHUNK, {"pack_name": os.path.join("hostile10", "demo"), "dir_path": ""}),
        (CHUNK, {"dir_path": out}),
        (CHUNK, {"dir_path": os.path.join("demo", "..", "..", "..", "outside")}),
        (CHUNK, {"dir_path": ".."}),
        (CHUNK, {"dir_path": os.path.join("..", "escape", "sub")}),
        (CHUNK, {"dir_path": None}),
        (CHUNK, {"file_id": os.path.join("..", "..", "..", "outside", "x")}),
        (CHUNK, {"file_id": out + "/x"}),
        (CHUNK, {"file_id": "a/b"}),
        (CHUNK, {"file_id": ".."}),
        (CHUNK, {"offset": -1}),
        (CHUNK, {"offset": "0"}),
        (CHUNK, {"offset": True}),
        (CHUNK, {"offset": 1.5}),
        (CHUNK, {"total": -1}),
        (CHUNK, {"total": "4"}),
        (CHUNK, {"total": True}),
        (CHUNK, {"total": 4.0}),
        (CHUNK, {"total": None}),
        (CHUNK, {"total": 3}),  # the 4-byte chunk would end beyond it
        (CHUNK, {"offset": 1, "total": 4}),
        (MERGE, {"pack_name": out}),
        (MERGE, {"pack_name": "", "dir_path": os.path.join("hostile10", "demo")}),
        (MERGE, {"dir_path": "../../outside"}),
        (MERGE, {"file_name": os.path.join("..", "..", "..", "outside", "evil")}),
        (MERGE, {"file_name": os.path.join(out, "evil")}),
        (MERGE, {"file_name": "sub/evil"}),
        (MERGE, {"file_name": ".."}),
        (MERGE, {"file_name": ""}),
        (MERGE, {"file_name": "link-out"}),
        (MERGE, {"file_name": "a-directory"}),
        (MERGE, {"file_id": "../" + "e" * 32}),
        (BUILD, {"pack_name": out}),
        # The work directory itself as the package: its clean-up would take every upload's part files.
        (BUILD, {"pack_name": "", "dir_path": ""}),
        (BUILD, {"pack_name": ".", "dir_path": ""}),
        (BUILD, {"dir_path": "../../outside"}),
        (BUILD, {"dir_path": "escape-pkg"}),
        (BUILD, {"name": "../outside"}),
        (BUILD, {"name": "demo/sub"}),
        (BUILD, {"name": "demo pkg; touch x"}),
        (BUILD, {"name": 12}),
        (BUILD, {"version": "1/../../../outside"}),
        (BUILD, {"version": ".."}),
        (BUILD, {"version": "1\\2"}),
        (BUILD, {"version": 1.0}),
    ]


HOSTILE_IDS = [f"{endpoint.rsplit('/', 1)[1]}-{next(iter(changes))}-{index}"
               for index, (endpoint, changes) in enumerate(_hostile_cases("/out"))]


@pytest.fixture(scope="module")
def hostile_site(server, site):
    """A valid upload to aim at, plus links planted in the work directory that lead outside."""
    pack_name = "hostile10"
    upload(server, pack_name, "demo", "__init__.py", b"")
    work = server.work_dir
    os.symlink(site / "outside", work / "escape")
    os.symlink(site / "outside", work / pack_name / "escape-pkg")
    os.symlink(site / "outside" / "target", work / pack_name / "demo" / "link-out")
    (work / pack_name / "demo" / "a-directory").mkdir()
    return pack_name


@pytest.mark.parametrize("case", range(len(HOSTILE_IDS)), ids=HOSTILE_IDS)
def test_hostile_fields_are_refused_and_nothing_is_written_outside(server, site, hostile_site, case):
    endpoint, changes = _hostile_cases(site / "outside")[case]
    file_id = uuid.uuid4().hex
    if endpoint == CHUNK:
        payload = chunk_payload(hostile_site, "demo", file_id, 0, b"evil", 4)
    elif endpoint == MERGE:
        # A real part file is waiting, so a move that was not refused would happen.
        upload_part = chunk_payload(hostile_site, "demo", file_id, 0, b"evil", 4)
        assert server.post(CHUNK, {"data": token(upload_part)})[0] == 200
        payload = merge_payload(hostile_site, "demo", file_id, "moved.txt")
    else:
        payload = {"pack_name": hostile_site, "dir_path": "demo",
                   "config": {"name": "demo", "setup_config": {"version": "1.0"},
                              "python_config": None, "url_config": []}}
    for key, value in changes.items():
        if key in ("name",):
            payload["config"][key] = value
        elif key == "version":
            payload["config"]["setup_config"][key] = value
        else:
            payload[key] = value

    outside_before = tree(site)
    status, body = server.post(endpoint, {"data": token(payload)})
    assert status == 400, body
    after = tree(site)
    work_prefix = os.path.join("cwd", "fastapi_build_work")
    # The part file of the merge cases stays where its chunk put it; nothing else appears.
    assert {path for path in after - outside_before if not path.startswith(work_prefix)} == set()
    assert not any((site / "outside").iterdir())
    assert not (server.work_dir / hostile_site / "demo" / "moved.txt").exists()
    assert not (server.work_dir / hostile_site / "demo" / "tmp").exists()
    assert not any((site / "cwd" / "logs").iterdir())


# --- the key ------------------------------------------------------------------------------------

KEY_HEX = "00112233445566778899aabbccddeeff" * 2


@pytest.fixture(scope="module")
def keyed_server(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("keyed") / "cwd"
    (cwd / "logs").mkdir(parents=True)
    with ServerProcess(cwd, env=server_env(TARNEL_BUILD_KEY=KEY_HEX.upper())) as process:
        yield process


def test_server_with_key_override_takes_only_that_key(keyed_server, pack):
    payload = chunk_payload(pack, "demo", "a" * 32, 0, b"abc", 3)
    assert keyed_server.post(CHUNK, {"data": token(payload)})[0] != 200
    assert not (keyed_server.work_dir / pack).exists()
    assert keyed_server.post(CHUNK, {"data": token(payload, bytes.fromhex(KEY_HEX))})[0] == 200
    assert (keyed_server.work_dir / pack / "demo" / ("a" * 32 + ".part")).read_bytes() == b"abc"


@pytest.mark.parametrize("value", ["", "abc", KEY_HEX[:-1], KEY_HEX + "00", "zz" + KEY_HEX[2:],
                                   KEY_HEX[:30] + "  " + KEY_HEX[32:]])
def test_malformed_key_stops_the_server_at_start(tmp_path, value):
    cwd = tmp_path / "cwd"
    (cwd / "logs").mkdir(parents=True)
    process = ServerProcess(cwd, env=server_env(TARNEL_BUILD_KEY=value))
    try:
        process.start(wait=False)
        assert process.proc.wait(timeout=60) != 0
    finally:
        process.kill()
    assert "TARNEL_BUILD_KEY must be 64 hexadecimal digits" in process.output()
    assert not (cwd / "fastapi_build_work").exists()
