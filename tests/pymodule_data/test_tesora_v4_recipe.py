"""The README's recipe for "v4" columns, run as the README writes it, on the all-field "v4"
result of every record type the query packs: each column, numbers or lists, reads as the
structured array of the same query holds it, and the lists outlive the result."""

import gc
import pathlib
import re

import numpy as np
import pytest

import Tesora
from numpy_reference import create_nparray

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
CODE = "600000.SH"
# 2024-01-02 09:30:00 in Asia/Shanghai, in seconds.
OPEN = 1704159000
SECONDS = [OPEN, OPEN + 3, OPEN + 7]
# Every value column of the payloads that map columns onto fields one to one, in field order.
VALUE_KEYS = [*"0123456789abcdefghijklmnopqrstuvwxyz", *(f"0{d}" for d in range(10))]


def counting(n, start):
    return [start + i for i in range(n)]


def counted(keys, rows=3, **lists):
    """A "SIZE" payload: "G" the seconds, each key a column of distinct values, then lists."""
    columns = {"SIZE": rows, "G": SECONDS[:rows]}
    columns.update({key: counting(rows, 10 * k + 1) for k, key in enumerate(keys)})
    columns.update(lists)
    return {"columns": columns}


def depth_quote():
    """Level-2 quotes: ten levels a side, each level one step further from the last price."""
    columns = {"L": 3, "0": SECONDS, "2": [1000, 1001, 1002], "3": [5, 6, 7]}
    columns.update({str(k): counting(3, 10 * k) for k in range(15, 35)})
    columns.update({"35": [1] * 60, "36": [2, 2, 2]})
    return {"columns": columns, "codec": "zlib"}


# Entries of the rows' lists: bid entries per row 2, 0 and 1; offer entries 1, 3 and 0.
BOOK = {"BL": [2, 0, 1], "OL": [1, 3, 0]}

# (period, data type id, the cache rule's payload, records): one row per record type.
RECORD_TYPES = {
    "QuoterAllData": ("tick", 3000, {"ticks": [
        {"time": s * 1000 + 500, "lastPrice": 10.0 + i / 100, "volume": 5 + i,
         "bidPrice": [9.99 - j / 100 for j in range(5)], "askPrice": [10.02 + j / 100 for j in range(5)],
         "bidVol": counting(5, 100 * i + 1), "askVol": counting(5, 100 * i + 50)}
        for i, s in enumerate(SECONDS)]}, 3),
    "KLineData": ("1d", 3001, {"bars": [
        {"time": (OPEN + 86400 * i) * 1000, "open": 10.0, "high": 10.5, "low": 9.5,
         "close": 10.25 + i / 100, "volume": 100 + i, "amount": 1025.0}
        for i in range(2)]}, 2),
    "QuoterDepthData": ("l2quote", 1010, depth_quote(), 3),
    "QuoteAux": ("l2quoteaux", 1011, counted(VALUE_KEYS[:8]), 3),
    "TransactionData": ("l2transaction", 1801,
                        counted(["0", "1", "3", "4", "5", "6", "7", "MS", "Q"]), 3),
    "OrderData": ("l2order", 1802, counted(["0", "1", "2", "3", "4", "MS", "Q"]), 3),
    "LevelThousandData": ("l2thousand", 1803, counted(
        [], **BOOK, **{"0": [990, 980, 970], "1": [7, 8, 9], "2": [1010, 1020, 1030, 1040],
                       "3": [4, 5, 6, 7]}), 3),
    "LevelOrderData": ("l2orderqueue", 1804, counted(
        ["0", "2", "4", "5"], **BOOK, **{"1": [11, 12, 13], "3": [21, 22, 23, 24]}), 3),
    "TransactionCount": ("l2transactioncount", 1806, counted(VALUE_KEYS), 3),
    # No decoder makes these records: the query always packs none.
    "PriceVolumeData": ("orderflow1m", 4003, None, 0),
}


def readme_recipe():
    """The README's Python block that reads "v4" columns, as it stands there."""
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    recipe, = [block for block in blocks if "def v4_column" in block]
    return recipe


@pytest.fixture
def client(service):
    rules = [{"when": {"metaID": type_id}, **payload}
             for _, type_id, payload, _ in RECORD_TYPES.values() if payload is not None]
    hour = 3600000
    service.script({
        "getOpenTimeList": {"result": {"result": [9.5 * hour, 11.5 * hour, 13 * hour, 15 * hour]}},
        "requestFromCache": rules + [{"ticks": []}]})
    client = service.client()
    Tesora.register_create_nparray(create_nparray)
    yield client
    Tesora.register_create_nparray(None)
    client.shutdown()


def same(left, right):
    """Equal values, NaN equal to NaN, lists compared element by element."""
    return len(left) == len(right) and all(
        a == b or (a != a and b != b) for a, b in zip(left, right))


@pytest.mark.parametrize("record_type", RECORD_TYPES)
def test_readme_recipe_reads_every_column_of_every_record_type(client, record_type):
    period, _, _, records = RECORD_TYPES[record_type]

    def query(data_format):
        return client.get_market_data3([], [CODE], period, "", "", 0, "none", False, data_format,
                                       False, True, 0)

    result = query("v4")
    (code, times, fields), = result
    assert (code, len(times)) == (CODE, records)
    dtypes = {name: dtype for name, dtype, _ in fields}
    # The same query in its other form, made by another packer: structured arrays, or for bars
    # lists by field (with the time texts as "stime").
    other = query("")[CODE]
    if isinstance(other, dict):
        expected = {name: values for name, values in other.items() if name != "stime"}
    else:
        expected = {name: other[name].tolist() for name in other.dtype.names}
    assert list(dtypes) == list(expected)

    namespace = {"result": result}
    exec(readme_recipe(), namespace)
    columns = namespace["columns"]
    del namespace, result, fields
    gc.collect()  # the result's bytes, and the lists they owned, are gone
    assert list(columns) == [CODE]
    lists = []
    for name, column in columns[CODE].items():
        values = column.tolist()
        assert same(values, expected[name]), name
        if dtypes[name] == "O":
            assert all(type(value) is list for value in values), name
            lists += values
    # The lists hold values where the records have any.
    assert any(lists) == ("O" in dtypes.values() and records > 0)
