"""Trading record classes against ctypes and struct, measured in one run.

1. Reading a double attribute of QzOrderA against the same field of a ctypes mirror
   (LittleEndianStructure, _pack_ = 1). Goal: within 3x of ctypes.
2. 1000 QzOrderA instances made from packed bytes by the test module's conversion (the path
   replies take to the callbacks) against a Python loop of ctypes from_buffer_copy and against
   struct.iter_unpack over the same bytes. Goal: at least as fast as the ctypes loop.

Run against a build: PYTHONPATH=build/main/trading python3 bench/trading_records_bench.py
(the test module is taken from build/main/tests/support/trading_probe, or from
$TESORA_BUILD_DIR/tests/support/trading_probe).
"""
import ctypes
import os
import pathlib
import struct
import sys
import timeit

_build = pathlib.Path(os.environ.get("TESORA_BUILD_DIR",
                                     pathlib.Path(__file__).resolve().parents[1] / "build/main"))
sys.path.insert(0, str(_build / "tests" / "support" / "trading_probe"))

import trading_probe as probe  # noqa: E402
import trelvan  # noqa: E402

CTYPES = {"int32": ctypes.c_int32, "int64": ctypes.c_int64, "double": ctypes.c_double,
          "bool": ctypes.c_uint8}
STRUCT = {"int32": "i", "int64": "q", "double": "d", "bool": "B"}


def mirror(class_name):
    """A ctypes structure and a struct format with the record's layout, from the table."""
    _, _, size, fields = next(r for r in probe.records() if r[0] == class_name)
    layout, fmt = [], "<"
    for member, python, _, width, kind, _, _ in fields:
        ctype = ctypes.c_char * width if kind == "text" else CTYPES[kind]
        layout.append((member or python, ctype))
        fmt += f"{width}s" if kind == "text" else STRUCT[kind]
    cls = type(class_name + "Mirror", (ctypes.LittleEndianStructure,),
               {"_pack_": 1, "_fields_": layout})
    assert ctypes.sizeof(cls) == size == struct.calcsize(fmt)
    return cls, fmt, size


def best(stmt, number, repeat=7, **names):
    return min(timeit.repeat(stmt, globals=names, number=number, repeat=repeat)) / number


def main():
    Mirror, fmt, size = mirror("QzOrderA")
    record = trelvan.QzOrderA()
    record.limit_price = 12.5
    data = probe.bytes_of(record)
    twin = Mirror.from_buffer_copy(data)
    assert twin.m_dLimitPrice == record.limit_price == 12.5

    ours = best("r.limit_price", 200_000, r=record)
    theirs = best("r.m_dLimitPrice", 200_000, r=twin)
    print(f"read double attribute   trelvan {ours * 1e9:7.1f} ns   ctypes {theirs * 1e9:7.1f} ns"
          f"   ratio {ours / theirs:.2f}x (goal <= 3x)")

    count = 1000
    packed = data * count
    cls = trelvan.QzOrderA
    made = probe.list_from_bytes(cls, packed)
    assert len(made) == count and made[-1].limit_price == 12.5
    ours = best("f(c, p)", 200, f=probe.list_from_bytes, c=cls, p=packed)
    loop = best("[m.from_buffer_copy(p, i * s) for i in range(n)]", 200, m=Mirror, p=packed,
                s=size, n=count)
    unpack = best("list(u(f, p))", 200, u=struct.iter_unpack, f=fmt, p=packed)
    print(f"{count} records from bytes  trelvan {ours * 1e6:7.1f} us   ctypes loop {loop * 1e6:7.1f} us"
          f"   struct.iter_unpack {unpack * 1e6:7.1f} us")
    print(f"   ratio to ctypes loop {ours / loop:.2f}x (goal <= 1x), to iter_unpack "
          f"{ours / unpack:.2f}x")


if __name__ == "__main__":
    main()
