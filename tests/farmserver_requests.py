"""Protocol requests to a build server process: tokens, payloads, uploads, raw HTTP over sockets."""
import base64
import os
import socket
import uuid

from tarnel_build.pushclient import _encrypt

CHUNK = "/tarnel_build/fastapi/chunk"
MERGE = "/tarnel_build/fastapi/merge"
BUILD = "/tarnel_build/fastapi/build"
MIB = 1048576


def token(payload, key=None):
    return _encrypt(payload) if key is None else _encrypt(payload, key)


def chunk_payload(pack_name, dir_path, file_id, offset, data, total):
    return {"pack_name": pack_name, "dir_path": dir_path, "file_id": file_id, "offset": offset,
            "chunk": base64.b64encode(data).decode(), "total": total}


def merge_payload(pack_name, dir_path, file_id, file_name):
    return {"pack_name": pack_name, "dir_path": dir_path, "file_id": file_id, "file_name": file_name}


def tree(root):
    """Every path below root (links not followed), relative, as a set."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            found.add(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def upload(server, pack_name, dir_path, file_name, data, chunk_size=MIB):
    file_id = uuid.uuid4().hex
    # An empty file still travels as one empty chunk, so its part file exists for the merge.
    for offset in range(0, max(len(data), 1), chunk_size):
        status, body = server.post(CHUNK, {"data": token(chunk_payload(
            pack_name, dir_path, file_id, offset, data[offset:offset + chunk_size], len(data)))})
        assert status == 200, body
    status, body = server.post(MERGE, {"data": token(merge_payload(pack_name, dir_path, file_id, file_name))})
    assert status == 200, body


def request_head(server, path, framing):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
            f"Content-Type: application/json\r\n{framing}\r\n\r\n").encode()


def read_status(sock):
    """The status code of the answer on `sock`, or None when the server closed without one."""
    status_line = sock.makefile("rb").readline()
    return int(status_line.split()[1]) if status_line else None


def post_raw(server, path, body, transfer, declared=None, complete=True):
    """Status of one POST of the bytes `body`, sent with a Content-Length (`declared`, or the
    body's length) or in chunked transfer encoding, over a plain socket so that the framing is
    exactly the one named. Unless `complete`, the body never ends: the last declared byte, or
    the closing chunk, is not sent and the connection stays open while the answer is awaited."""
    if transfer == "chunked":
        framing = "Transfer-Encoding: chunked"
        pieces = [body[start:start + 65536] for start in range(0, len(body), 65536)]
        wire = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces)
        wire += b"0\r\n\r\n" if complete else b""
    else:
        declared = len(body) + (0 if complete else 1) if declared is None else declared
        framing = f"Content-Length: {declared}"
        wire = body
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as sock:
        sock.sendall(request_head(server, path, framing) + wire)
        return read_status(sock)
