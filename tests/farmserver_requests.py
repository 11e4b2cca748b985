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


def with_upload_id(payload, upload_id):
    return payload if upload_id is None else {**payload, "upload_id": upload_id}


def chunk_payload(pack_name, dir_path, file_id, offset, data, total, upload_id=None):
    return with_upload_id({"pack_name": pack_name, "dir_path": dir_path, "file_id": file_id, "offset": offset,
                           "chunk": base64.b64encode(data).decode(), "total": total}, upload_id)


def merge_payload(pack_name, dir_path, file_id, file_name, upload_id=None):
    return with_upload_id({"pack_name": pack_name, "dir_path": dir_path, "file_id": file_id,
                           "file_name": file_name}, upload_id)


def tree(root):
    """Every path below root (links not followed), relative, as a set."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            found.add(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def upload(server, pack_name, dir_path, file_name, data, chunk_size=MIB, upload_id=None):
    file_id = uuid.uuid4().hex
    # An empty file still travels as one empty chunk, so its part file exists for the merge.
    for offset in range(0, max(len(data), 1), chunk_size):
        status, body = server.post(CHUNK, {"data": token(chunk_payload(
            pack_name, dir_path, file_id, offset, data[offset:offset + chunk_size], len(data), upload_id))})
        assert status == 200, body
    status, body = server.post(MERGE, {"data": token(merge_payload(pack_name, dir_path, file_id, file_name,
                                                                   upload_id))})
    assert status == 200, body


def upload_files(server, pack_name, files, upload_id=None):
    """Uploads {relative path: bytes}, each path's directory part as its dir_path."""
    for relative, data in files.items():
        dir_path, _, name = relative.rpartition("/")
        upload(server, pack_name, dir_path, name, data, upload_id=upload_id)


def build_request(server, pack_name, name, version, upload_id=None, **setup_config):
    """Asks for the build of the package `name` uploaded under `pack_name`; (status, answer)."""
    config = {"name": name, "setup_config": {"version": version, **setup_config}, "python_config": None,
              "url_config": []}
    payload = with_upload_id({"pack_name": pack_name, "dir_path": name, "config": config}, upload_id)
    return server.post(BUILD, {"data": token(payload)})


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
