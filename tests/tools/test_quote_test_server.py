"""The test quote server program as the Python tests start it: through the quote_server fixture,
served with hand-made request frames over a plain socket."""

import socket
import struct
import zlib

import pytest


def bson_string(name, text):
    data = text.encode() + b"\0"
    return b"\x02" + name.encode() + b"\0" + struct.pack("<i", len(data)) + data


def bson_document(*elements):
    body = b"".join(elements) + b"\0"
    return struct.pack("<i", len(body) + 4) + body


def request_frame(func, params, seq):
    body = bson_document(bson_string("func", func), b"\x03params\0" + params)
    return struct.pack(">IIHH", 12 + len(body), seq, 3, 0) + body


def read_reply(sock):
    head = b""
    while len(head) < 12:
        head += sock.recv(12 - len(head))
    length, seq, kind, flags = struct.unpack(">IIHH", head)
    body = b""
    while len(body) < length - 12:
        body += sock.recv(length - 12 - len(body))
    if flags & (1 << 13):
        body = body[:-4]
    if flags & 7 in (1, 2):
        body = zlib.decompress(body)
    return seq, kind, body


def test_serves_logs_and_exits_cleanly(quote_server):
    assert quote_server.send("push pushJobProgress {\"jobID\": 1} 3") == "ok 0"
    assert quote_server.send("nonsense").startswith("error: unknown command")
    with socket.create_connection(("127.0.0.1", quote_server.port), timeout=10) as sock:
        pid = bson_document(b"\x10pid\0" + struct.pack("<i", 3))
        sock.sendall(request_frame("authPid", pid, 5))
        seq, kind, body = read_reply(sock)
        assert (seq, kind) == (5, 3)
        assert b"success\0\x01" in body
    [entry] = quote_server.requests()
    assert entry["func"] == "authPid"
    assert entry["seq"] == 5
    assert entry["params"] == {"pid": 3}
    assert bytes.fromhex(entry["hex"]) == pid
    assert entry["session"] == 1


@pytest.mark.quote_script("quote_server_python.json")
def test_serves_the_tests_script_over_the_default(quote_server):
    with socket.create_connection(("127.0.0.1", quote_server.port), timeout=10) as sock:
        sock.sendall(request_frame("getDataDir", bson_document(), 1))
        _, _, refused = read_reply(sock)
        assert b"not logined" in refused
        sock.sendall(request_frame("authPid", bson_document(b"\x10pid\0" + struct.pack("<i", 1)), 2))
        read_reply(sock)
        sock.sendall(request_frame("getDataDir", bson_document(), 3))
        seq, _, body = read_reply(sock)
        assert seq == 3 and b"/py/data\0" in body
    assert [r["func"] for r in quote_server.requests()] == ["getDataDir", "authPid", "getDataDir"]
