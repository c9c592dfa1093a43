"""A small BSON writer over ordered element lists, for replies that tests hand to the quote server.

A document is a list of (name, value) pairs, so names may repeat and keep their order; a name
given as bytes is written as those bytes. Values:
float -> double, str -> UTF-8 string, Text(bytes) -> a string of those exact bytes, bool ->
boolean, int -> 32-bit integer when it fits else 64-bit, I64(int) -> 64-bit integer always,
Doc([...pairs]) -> embedded document, Arr([...values]) -> array named 0, 1, ..., and
Arr.named([...pairs]) -> an array with the names given.
"""

import struct


class I64(int):
    pass


class Text(bytes):
    pass


class Doc(list):
    pass


class Arr(list):
    named_pairs = None

    @classmethod
    def named(cls, pairs):
        array = cls()
        array.named_pairs = list(pairs)
        return array

    def pairs(self):
        if self.named_pairs is not None:
            return self.named_pairs
        return [(str(i), value) for i, value in enumerate(self)]


def _string(raw):
    return struct.pack("<i", len(raw) + 1) + raw + b"\0"


def _element(name, value):
    key = (name if isinstance(name, bytes) else name.encode()) + b"\0"
    if isinstance(value, bool):
        return b"\x08" + key + (b"\x01" if value else b"\x00")
    if isinstance(value, I64):
        return b"\x12" + key + struct.pack("<q", value)
    if isinstance(value, int):
        if -2**31 <= value < 2**31:
            return b"\x10" + key + struct.pack("<i", value)
        return b"\x12" + key + struct.pack("<q", value)
    if isinstance(value, float):
        return b"\x01" + key + struct.pack("<d", value)
    if isinstance(value, Text):
        return b"\x02" + key + _string(bytes(value))
    if isinstance(value, str):
        return b"\x02" + key + _string(value.encode())
    if isinstance(value, Arr):
        return b"\x04" + key + document(value.pairs())
    if isinstance(value, (Doc, list)):
        return b"\x03" + key + document(value)
    raise TypeError(f"no BSON form for {value!r}")


def document(pairs):
    body = b"".join(_element(name, value) for name, value in pairs)
    return struct.pack("<i", len(body) + 5) + body + b"\0"
