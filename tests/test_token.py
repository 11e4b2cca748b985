"""Tokens formed by pushclient._encrypt, read back with plain pycryptodome code.

The reader below is written from the protocol's description (base64 of nonce,
tag and AES-256-GCM ciphertext of the payload's JSON text), not taken from the
server, so a token that it opens is one any reader of the protocol opens.
"""
import base64
import collections
import json
import math
import re

import pytest
from Crypto.Cipher import AES

from tarnel_build import pushclient

KEY = b"Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u"
BASE64 = re.compile(r"^[A-Za-z0-9+/]*={0,2}$")


def open_token(token, key=KEY):
    """The plaintext bytes a token seals; ValueError when it does not verify."""
    raw = base64.b64decode(token, validate=True)
    cipher = AES.new(key, AES.MODE_GCM, nonce=raw[:16])
    return cipher.decrypt_and_verify(raw[32:], raw[16:32])


def test_docstring_and_default_key():
    assert pushclient._encrypt.__doc__ == "_encrypt(dict data: dict, key=b'Rk3vWq8ZtN5pLx2HcY7mBd4sGf9JaE6u') -> str"
    token = pushclient._encrypt({"a": 1})
    assert json.loads(open_token(token)) == {"a": 1}


@pytest.mark.parametrize(
    "data",
    [
        {},
        {"a": 1},
        {"pack_name": "demo123", "dir_path": "demo", "file_id": "0" * 32, "offset": 0, "chunk": "", "total": 0},
        {"text": "x" * 1000, "nested": {"list": [1, 2.5, None, True]}},
        {"description": "中文描述", "emoji": "\U0001f600", "tuple": (1, 2)},
    ],
)
def test_layout_length_and_plaintext(data):
    token = pushclient._encrypt(data)
    plaintext = json.dumps(data).encode()
    assert isinstance(token, str) and BASE64.match(token)
    assert len(token) == 4 * math.ceil((32 + len(plaintext)) / 3)
    assert len(base64.b64decode(token)) == 32 + len(plaintext)
    # Byte for byte json.dumps with default settings: key order kept, non-ASCII escaped.
    assert open_token(token) == plaintext
    assert open_token(token).isascii()


def test_tokens_of_one_dict_differ_and_both_open():
    data = {"pack_name": "demo123", "config": {"name": "demo"}}
    first, second = pushclient._encrypt(data), pushclient._encrypt(data)
    assert first != second
    assert base64.b64decode(first)[:16] != base64.b64decode(second)[:16]  # fresh nonce each time
    assert json.loads(open_token(first)) == json.loads(open_token(second)) == data


@pytest.mark.parametrize("position", [0, 15, 16, 31, 32, -1])
def test_a_changed_byte_is_refused(position):
    raw = bytearray(base64.b64decode(pushclient._encrypt({"a": "b" * 40})))
    raw[position] ^= 0x01
    with pytest.raises(ValueError):
        open_token(base64.b64encode(bytes(raw)).decode())


def test_another_key():
    other = bytes(range(32))
    token = pushclient._encrypt({"a": 1}, other)
    assert json.loads(open_token(token, other)) == {"a": 1}
    with pytest.raises(ValueError):
        open_token(token)
    with pytest.raises(ValueError):
        open_token(pushclient._encrypt({"a": 1}), other)


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "value, type_name",
    [
        (None, "NoneType"),
        ([("a", 1)], "list"),
        ("{}", "str"),
        (DictSubclass(a=1), "DictSubclass"),
        (collections.OrderedDict(a=1), "collections.OrderedDict"),
    ],
)
def test_only_exact_dicts(value, type_name):
    with pytest.raises(TypeError) as info:
        pushclient._encrypt(value)
    assert str(info.value) == f"Argument 'data' has incorrect type (expected dict, got {type_name})"


def test_unserialisable_value_raises_json_error():
    with pytest.raises(TypeError, match="not JSON serializable"):
        pushclient._encrypt({"set": {1, 2}})


# Every AES key length and a key that is not plain bytes (a bytearray): tokens sealed here open
# with the plain reader above, tokens sealed by the plain writer open in the server's _decrypt,
# and the wrong key is refused with the same ValueError either way.
@pytest.mark.parametrize("key", [bytes(range(16)), bytes(range(24)), bytes(range(32)), bytearray(range(32))])
@pytest.mark.parametrize("data", [{}, {"chunk": "QUJD" * 5000, "offset": 0}])
def test_tokens_cross_between_readers_and_writers(key, data):
    from tarnel_build import farmserver

    token = pushclient._encrypt(data, key)
    assert json.loads(open_token(token, bytes(key))) == data
    cipher = AES.new(bytes(key), AES.MODE_GCM)
    ciphertext, tag = cipher.encrypt_and_digest(json.dumps(data).encode())
    plain_token = base64.b64encode(cipher.nonce + tag + ciphertext).decode()
    assert farmserver._decrypt(plain_token, key) == farmserver._decrypt(token, key) == data
    other = bytes(len(key))
    for sealed in (token, plain_token):
        with pytest.raises(ValueError, match="^MAC check failed$"):
            farmserver._decrypt(sealed, other)
