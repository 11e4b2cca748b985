"""Opening the token of a chunk request, as the server does once the body is read: the compiled
protocol unit (farmserver._decrypt: its own base64 decoder, then AES-GCM and JSON) against the
same steps over binascii.a2b_base64, side by side in one run. The decoder that opens the token
also decodes the chunk inside it (text of the same kind, about 3/4 of the token's length), so
the gap below is what the server saves per request at least once more. The two run alternately
(ABAB...); each figure is the median and spread of the rounds, the ratio that of each round's.

    .venv/bin/python bench/bench_protocol.py [--chunk-kib 1024] [--requests 20] [--rounds 7]
"""
import argparse
import base64
import binascii
import json
import os
import time

from Crypto.Cipher import AES

from side_by_side import MIN_ROUNDS, alternate, print_ratio, print_sides
from tarnel_build import farmserver, pushclient

KEY = b"Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u"


def chunk_token(size):
    """The token of a chunk request carrying `size` random bytes, as the client seals it."""
    payload = {"pack_name": "bench10", "dir_path": "bench", "file_id": "c" * 32, "offset": 0,
               "chunk": base64.b64encode(os.urandom(size)).decode(), "total": size}
    return pushclient._encrypt(payload)


def open_with_binascii(token):
    raw = binascii.a2b_base64(token)
    cipher = AES.new(KEY, AES.MODE_GCM, nonce=raw[:16])
    return json.loads(cipher.decrypt_and_verify(raw[32:], raw[16:32]).decode())


def ms_per_request(call, requests):
    """One round: milliseconds per call over `requests` calls."""
    def run():
        start = time.perf_counter()
        for _ in range(requests):
            call()
        return (time.perf_counter() - start) / requests * 1e3
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunk-kib", type=int, default=1024)
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=7, help=f"alternating rounds (at least {MIN_ROUNDS})")
    args = parser.parse_args()

    token = chunk_token(args.chunk_kib * 1024)
    assert farmserver._decrypt(token) == open_with_binascii(token)
    times = alternate({
        "over_binascii": ms_per_request(lambda: open_with_binascii(token), args.requests),
        "compiled": ms_per_request(lambda: farmserver._decrypt(token), args.requests),
        "binascii_alone": ms_per_request(lambda: binascii.a2b_base64(token), args.requests),
    }, args.rounds)
    print(f"chunk {args.chunk_kib} KiB, token {len(token) / 1024:.0f} KiB of text; "
          f"{len(times['compiled'])} rounds ABAB x {args.requests} requests (ms per request)")
    print_sides(times, {"compiled": "open the token, compiled (native base64)",
                        "over_binascii": "open the token over binascii.a2b_base64",
                        "binascii_alone": "  of which binascii.a2b_base64 alone"}, unit="ms", digits=2)
    print_ratio("ratio binascii / compiled", times["over_binascii"], times["compiled"], digits=2)


if __name__ == "__main__":
    main()
