"""A client that the protected-mode tests run inside their network namespace. It makes one
request and prints its status and body as JSON on one line:

    netns_client.py request METHOD URL [JSON_BODY]   an HTTP request (error statuses included)
    netns_client.py head-only HOST PORT PATH         a POST that declares a 4 MiB body and sends none
"""
import json
import socket
import sys

from farmserver_process import http


def head_only(host, port, path):
    with socket.create_connection((host, int(port)), timeout=30) as sock:
        sock.sendall((f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
                      f"Content-Length: {4 * 1048576}\r\n\r\n").encode())
        status_line = sock.makefile("rb").readline()
    return int(status_line.split()[1]), None


def main(mode, *args):
    if mode == "request":
        method, url, *body = args
        result = http(method, url, json.loads(body[0]) if body else None, timeout=30)
    else:
        result = head_only(*args)
    print(json.dumps(result))


if __name__ == "__main__":
    main(*sys.argv[1:])
