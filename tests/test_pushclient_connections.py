"""send_app's connections for chunk and merge requests: kept alive and reused, dropped when the
answer says so or leaves unread bytes, and an answer that is not HTTP fails without a retry.
TARNEL_BUILD_UPLOAD_HTTP=aiohttp sends them through the aiohttp session instead."""
import asyncio
import os
import sys

import aiohttp
import pytest
from aiohttp import web

from tarnel_build import pushclient
from test_pushclient import Receiver, run, upload, write


class ConnectionRecorder(Receiver):
    """A Receiver that notes the client's port of every request (one port: one connection) and
    answers chunks and merges as `answer(payload answer)` makes it."""

    def __init__(self, answer=None, **kwargs):
        super().__init__(**kwargs)
        self.answer = answer
        self.ports = []  # (kind, client port), in arrival order

    async def handle(self, request):
        kind = request.match_info["kind"]
        self.ports.append((kind, request.transport.get_extra_info("peername")[1]))
        response = await super().handle(request)
        if self.answer is None or kind == "build":
            return response
        return self.answer(response)


def connections_of(recorder, kinds=("chunk", "merge")):
    return len({port for kind, port in recorder.ports if kind in kinds})


@pytest.fixture
def small_files(tmp_path):
    root = tmp_path / "small"
    content = {f"m{i}.py": os.urandom(100 + i) for i in range(12)}
    for name, data in content.items():
        write(root / name, data)
    return root, {("small", name): data for name, data in content.items()}


@pytest.mark.parametrize("http", [None, "direct", "aiohttp", " AIOHTTP "])
def test_chunks_and_merges_share_one_kept_alive_connection(small_files, monkeypatch, capsys, http):
    root, expected = small_files
    monkeypatch.setenv("TARNEL_BUILD_UPLOAD_FILES", "1")
    if http is not None:
        monkeypatch.setenv("TARNEL_BUILD_UPLOAD_HTTP", http)
    recorder = ConnectionRecorder()
    assert run(upload, recorder, root, name="small", version="1") is True
    assert recorder.files == expected and recorder.problems == []
    assert connections_of(recorder) == 1
    assert [kind for kind, _ in recorder.ports] == ["chunk", "merge"] * 12 + ["build"]
    assert "retrying" not in capsys.readouterr().out


def close_after(response):
    response.force_close()
    return response


def chunked(response):
    streamed = web.Response(status=200, body=response.body, content_type="application/json")
    streamed.enable_chunked_encoding()
    return streamed


def large_body(response):
    return web.Response(status=200, body=b" " * (200 * 1024), content_type="application/json")


# Answers after which the connection is not used again: the server closes it, or the body is
# unframed or too large to read for the sake of the connection.
@pytest.mark.parametrize("answer", [close_after, chunked, large_body])
def test_a_connection_ends_when_the_answer_says_so_or_leaves_a_body(small_files, monkeypatch, capsys, answer):
    root, expected = small_files
    monkeypatch.setenv("TARNEL_BUILD_UPLOAD_FILES", "2")
    recorder = ConnectionRecorder(answer)
    assert run(upload, recorder, root, name="small", version="1") is True
    assert recorder.files == expected and recorder.problems == []
    assert connections_of(recorder) == 24  # one per chunk and merge request
    assert "retrying" not in capsys.readouterr().out


def answering(text):
    async def handler(reader, writer):
        await reader.read(100)
        writer.write(text)
        await writer.drain()
        writer.close()
    return handler


def upload_to_raw_server(root, answer, accepted):
    """send_app of `root` to a socket server that gives every connection the bytes `answer`;
    each connection the server accepts is appended to `accepted`."""
    handler = answering(answer)

    async def main():
        async def counting(reader, writer):
            accepted.append(writer)
            await handler(reader, writer)

        server = await asyncio.start_server(counting, "127.0.0.1", 0)
        async with server:
            port = server.sockets[0].getsockname()[1]
            sending = pushclient.send_app(str(root), "small", "1", f"http://127.0.0.1:{port}", {"name": "small"})
            return await asyncio.wait_for(sending, timeout=30)

    return run(main)


@pytest.mark.parametrize("answer", [
    b"SSH-2.0-OpenSSH_9.2\r\n\r\n",
    b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
])
def test_an_answer_that_is_not_http_fails_without_a_retry(small_files, monkeypatch, capsys, answer):
    root, _ = small_files
    monkeypatch.setenv("TARNEL_BUILD_UPLOAD_FILES", "1")
    accepted = []
    with pytest.raises(aiohttp.ClientError, match="malformed HTTP answer") as info:
        upload_to_raw_server(root, answer, accepted)
    assert not isinstance(info.value, aiohttp.ClientConnectionError)
    assert len(accepted) == 1
    assert "retrying" not in capsys.readouterr().out


@pytest.mark.parametrize("value", ["", "curl", "1"])
def test_malformed_http_setting_fails_before_any_request(small_files, monkeypatch, value):
    root, _ = small_files
    monkeypatch.setenv("TARNEL_BUILD_UPLOAD_HTTP", value)
    recorder = ConnectionRecorder()
    with pytest.raises(ValueError, match="TARNEL_BUILD_UPLOAD_HTTP must be direct or aiohttp"):
        run(upload, recorder, root, name="small", version="1")
    assert recorder.ports == []


def self_signed_certificate(directory):
    """A certificate for 127.0.0.1 and its key, written as PEM files; returns their paths."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                                  critical=False)
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .sign(key, hashes.SHA256()))
    cert_path, key_path = directory / "cert.pem", directory / "key.pem"
    cert_path.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


class TlsRecorder(ConnectionRecorder):
    """A ConnectionRecorder served over TLS with the given certificate."""

    def __init__(self, cert_path, key_path, **kwargs):
        super().__init__(**kwargs)
        self.cert_path, self.key_path = cert_path, key_path

    async def __aenter__(self):
        import ssl

        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(self.cert_path, self.key_path)
        app = web.Application(client_max_size=8 << 20)
        self.add_routes(app)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        self.url = f"https://127.0.0.1:{self.runner.addresses[0][1]}"
        return self


# https: the certificate is checked against the trusted ones (here, through SSL_CERT_FILE, read
# when a process first makes its default context, so the trusted case runs in a child process),
# as aiohttp checks it; an unknown certificate fails the connection, which is retried, then raised.
SEND_IN_CHILD = ("import asyncio, sys; from tarnel_build import pushclient; "
                 "print(asyncio.run(pushclient.send_app(sys.argv[1], 'small', '1', sys.argv[2], {'name': 'small'})))")


def test_https_server_with_a_trusted_certificate(small_files, tmp_path):
    root, expected = small_files
    cert_path, key_path = self_signed_certificate(tmp_path)
    env = dict(os.environ, SSL_CERT_FILE=str(cert_path), TARNEL_BUILD_UPLOAD_FILES="1")
    recorder = TlsRecorder(cert_path, key_path)

    async def main():
        async with recorder:
            child = await asyncio.create_subprocess_exec(sys.executable, "-c", SEND_IN_CHILD, str(root), recorder.url,
                                                         env=env, stdout=asyncio.subprocess.PIPE,
                                                         stderr=asyncio.subprocess.STDOUT)
            output, _ = await asyncio.wait_for(child.communicate(), timeout=120)
            return child.returncode, output.decode()

    returncode, output = run(main)
    assert returncode == 0 and output.rstrip().endswith("True"), output
    assert recorder.files == expected and recorder.problems == []
    assert connections_of(recorder) == 1


def test_https_server_with_an_unknown_certificate(small_files, tmp_path, monkeypatch, capsys):
    root, _ = small_files
    cert_path, key_path = self_signed_certificate(tmp_path)
    monkeypatch.setenv("TARNEL_BUILD_UPLOAD_FILES", "1")
    recorder = TlsRecorder(cert_path, key_path)
    with pytest.raises(aiohttp.ClientConnectionError, match="certificate verify failed"):
        run(upload, recorder, root, name="small", version="1")
    assert recorder.ports == []
    assert capsys.readouterr().out.count("retrying ") == 3


# A refusal whose body ends early (the connection closes first) is shown as far as it came, and
# the request is not sent again.
@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nshort refusal",
    b"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\nd\r\nshort refusal\r\n4\r\nab",
])
def test_a_refusal_cut_short_is_shown_as_far_as_it_came(small_files, monkeypatch, capsys, answer):
    root, _ = small_files
    monkeypatch.setenv("TARNEL_BUILD_UPLOAD_FILES", "1")
    accepted = []
    assert upload_to_raw_server(root, answer, accepted) is False
    out = capsys.readouterr().out
    assert "short refusal" in out and out.count("远程分片失败: m") == 1
    assert "retrying" not in out
    assert len(accepted) == 1
