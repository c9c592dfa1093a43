"""get_market_data3 against our own quote server: the query's arguments, its None results and
the default structured-array result of ticks and the "v4" columns."""

import gc
import subprocess
import json
import pathlib
import struct
import sys
import time

import numpy as np
import pytest

import Tesora
from numpy_reference import create_nparray

DEFAULT = json.loads((pathlib.Path(__file__).resolve().parents[1] / "data" /
                      "quote_server_default.json").read_text())
# 2024-01-02 09:30:00 in Asia/Shanghai.
OPEN_0102 = 1704159000000
HOUR = 3600000
SESSIONS = [9 * HOUR + HOUR // 2, 11 * HOUR + HOUR // 2, 13 * HOUR, 15 * HOUR]
DAY_0102 = 1704124800000
DAY = 86400000
# period: [(time, open, high, low, close, volume, amount)]
BARS = {
    DAY: [(DAY_0102, 10.0, 10.5, 9.5, 10.25, 100, 1025.0),
          (DAY_0102 + DAY, 10.25, 10.75, 10.0, 10.5, 200, 2100.0)],
    60000: [(OPEN_0102 + 60000, 10.0, 10.5, 9.5, 10.25, 3, 30.75)],
}
KLINE_KEYS = ["time", "stime", "open", "high", "low", "close", "volume", "amount",
              "settelementPrice", "openInterest", "preClose", "suspendFlag"]
TICKS = {
    "600000.SH": [(OPEN_0102 + 3000, 10.01, 5), (OPEN_0102 + 6000, 10.02, 6),
                  (OPEN_0102 + 9500, 10.03, 7)],
    "000001.SZ": [(OPEN_0102 + 3000, 8.01, 50)],
    "600004.SH": [(OPEN_0102 + 5, 9.5, 1)],
}


def tick_rule(code, rows):
    return {"when": {"stockCode": code, "period": 0}, "window": True,
            "ticks": [{"time": t, "lastPrice": p, "volume": v} for t, p, v in rows]}


def bar_rule(code, period, rows):
    return {"when": {"stockCode": code, "period": period}, "window": True,
            "bars": [dict(zip(("time", "open", "high", "low", "close", "volume", "amount"), r))
                     for r in rows]}


def same_market_as_sh(method, key):
    """The default script's SH rule of method, repeated for SZ."""
    rules = DEFAULT[method]
    sz = [dict(r, when={key: "SZ"}) for r in rules if r["when"][key] == "SH"]
    return rules + sz


@pytest.fixture
def service(service):
    service.script({
        "getTradingDatesByMarket": same_market_as_sh("getTradingDatesByMarket", "marketCode"),
        "getOpenCloseTime": same_market_as_sh("getOpenCloseTime", "market"),
        "getMarketLastTradeDate": same_market_as_sh("getMarketLastTradeDate", "marketCode"),
        "getOpenTimeList": [{"when": {"market": m}, "result": {"result": SESSIONS}}
                            for m in ("SH", "SZ")],
        "requestFromCache": [tick_rule(c, r) for c, r in TICKS.items()] +
                            [bar_rule("600000.SH", p, r) for p, r in BARS.items()] +
                            [{"window": True, "ticks": []}],
    })
    return service


@pytest.fixture
def client(service):
    client = service.client()
    Tesora.register_create_nparray(create_nparray)
    yield client
    Tesora.register_create_nparray(None)
    client.shutdown()


@pytest.fixture
def shanghai(monkeypatch):
    """Bar time texts are local: the data's own zone."""
    monkeypatch.setenv("TZ", "Asia/Shanghai")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def query(client, fields, stocks, period="tick", start="", end="", count=0, adjust="none",
          fill=False, fmt="", debug=0):
    return client.get_market_data3(fields, stocks, period, start, end, count, adjust, fill, fmt,
                                   False, True, debug)


def test_ticks_pack_into_one_structured_array_per_instrument(client):
    result = query(client, ["time", "LASTPRICE", "volume", "nope", "Time"],
                   ["600000.SH", "000001.SZ", "9.SH"])
    assert sorted(result) == ["000001.SZ", "600000.SH", "9.SH"]
    for code, rows in [(c, TICKS[c]) for c in ("600000.SH", "000001.SZ")]:
        array = result[code]
        assert array.dtype == np.dtype([("time", "<i8"), ("lastPrice", "<f8"), ("volume", "<i8")])
        assert array.shape == (len(rows),)
        assert array.tolist() == rows
    assert result["9.SH"].shape == (0,)


def test_every_instrument_gets_the_one_field_list(client):
    seen = []

    def iterating(shape, descr, capsule, item_size):
        # As the list form allows: pairs of str, taken apart one by one.
        pairs = [(name, kind) for name, kind in descr]
        seen.append((descr, pairs))
        return create_nparray(shape, pairs, capsule, item_size)

    Tesora.register_create_nparray(iterating)
    result = query(client, ["time", "lastPrice"], ["600000.SH", "000001.SZ", "600004.SH"])
    assert len(seen) == 3
    first = seen[0][0]
    assert type(first) is list
    for descr, pairs in seen:
        assert descr is first
        assert pairs == [("time", "<i8"), ("lastPrice", "<f8")]
    for code in ("600000.SH", "000001.SZ", "600004.SH"):
        assert result[code].tolist() == [row[:2] for row in TICKS[code]]


@pytest.mark.parametrize("fields,names,itemsize", [
    ([], None, None),
    (["lastprice"], ["lastPrice"], 8),
    ([b"volume", "Volume"], ["volume"], 8),
    (["nope"], [], 0),
])
def test_field_selection(client, fields, names, itemsize):
    array = query(client, fields, ["600000.SH"])["600000.SH"]
    if names is None:  # every field of the table, in table order
        names = list(query(client, [], ["600000.SH"])["600000.SH"].dtype.names)
        assert names[:2] == ["time", "lastPrice"] and len(names) > 10
        assert array.tolist()[0][:2] == TICKS["600000.SH"][0][:2]
    else:
        assert list(array.dtype.names) == names
        assert array.dtype.itemsize == itemsize
    assert array.shape == (3,)


def test_values_outlive_the_query_and_every_buffer_is_released(client):
    before = None
    for _ in range(30):
        result = query(client, [], ["600000.SH"])
        array = result["600000.SH"]
        del result
        gc.collect()
        assert array["lastPrice"].tolist() == [10.01, 10.02, 10.03]
        assert all(isinstance(v, list) and len(v) == 5 for v in array["askPrice"])
        del array
        if before is None:
            import tracemalloc
            tracemalloc.start()
            before = tracemalloc.get_traced_memory()[0]
    import tracemalloc
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 64 * 1024


def test_empty_stock_list_gives_an_empty_dict(client):
    assert query(client, [], []) == {}


@pytest.mark.parametrize("args,printed", [
    (dict(stocks=["600000"]), "代码错误，代码:600000\n"),
    (dict(period="2m"), "周期错误\n"),
    (dict(stocks=["bad"], period="2m"), "代码错误，代码:bad\n周期错误\n"),
    (dict(start="2024"), "起始时间错误\n"),
    (dict(end="x"), "结束时间错误\n"),
    (dict(adjust="sideways"), "除权方式错误\n"),
    (dict(period="1w"), ""),
])
def test_rejected_arguments_print_their_line(client, capfd, args, printed):
    stocks = args.pop("stocks", ["600000.SH"])
    result = query(client, [], stocks, **args)
    out = capfd.readouterr().out
    assert out == printed
    if stocks == ["600000"] and "period" not in args:
        assert result["600000"].shape == (0,)
    else:
        assert result is None


def test_debug_level_two_prints_nothing(client, capfd):
    query(client, [], ["600000.SH"], debug=2)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("fmt", ["V4", "v4 ", "", "v2"])
def test_other_formats_of_ticks_give_the_default_arrays(client, fmt):
    assert query(client, ["time"], ["600000.SH"], fmt=fmt)["600000.SH"]["time"].tolist() == \
        [t for t, _, _ in TICKS["600000.SH"]]


@pytest.mark.parametrize("period,stimes", [("1d", ["20240102", "20240103"]),
                                            ("1m", ["20240102093100"])])
def test_bars_give_one_dict_of_twelve_lists_per_instrument(client, shanghai, period, stimes):
    result = query(client, ["ignored"], ["600000.SH", "000001.SZ"], period=period)
    assert list(result) == ["600000.SH", "000001.SZ"]
    bars = result["600000.SH"]
    assert list(bars) == KLINE_KEYS
    rows = BARS[DAY if period == "1d" else 60000]
    assert bars["stime"] == stimes
    for i, key in enumerate(["time", "open", "high", "low", "close", "volume", "amount"]):
        assert bars[key] == [r[i] for r in rows], key
    assert [type(bars[k][0]) for k in KLINE_KEYS] == [int, str] + [float] * 4 + [
        int, float, float, int, float, int]
    # The other instrument has no bars: without filling, its lists stay empty.
    assert result["000001.SZ"] == {k: [] for k in KLINE_KEYS}


def test_v2_bars_are_instrument_by_time_arrays_behind_their_header(client, shanghai):
    result = query(client, ["CLOSE", "volume", "close", "volume", "openinterest", "nope"],
                   ["600000.SH", "000001.SZ"], period="1d", fmt="v2")
    assert result[0] == [["600000.SH", "000001.SZ"], ["20240102", "20240103"]]
    arrays = result[1]
    # Keyed by the text as requested: one key per distinct text.
    assert list(arrays) == ["CLOSE", "volume", "close", "openinterest"]
    assert arrays["close"].tolist()[0] == arrays["CLOSE"].tolist()[0]
    assert arrays["CLOSE"].dtype == np.dtype("<f8") and arrays["CLOSE"].shape == (2, 2)
    assert arrays["CLOSE"][0].tolist() == [10.25, 10.5]
    assert np.isnan(arrays["CLOSE"][1]).all()
    assert arrays["volume"].tolist() == [[100, 200], [0, 0]]
    assert arrays["openinterest"][1].tolist() == [1, 1]


@pytest.mark.parametrize("fields,expected", [([], None), (["nope"], {})])
def test_v2_without_instruments_gives_empty_arrays(client, fields, expected):
    header, arrays = query(client, fields, [], period="1d", fmt="v2")
    assert header == [[], []]
    if expected is None:
        assert list(arrays) == KLINE_KEYS[:1] + KLINE_KEYS[2:]
        assert all(a.shape == (0, 0) for a in arrays.values())
    else:
        assert arrays == expected


def columns_of(entry):
    """A "v4" entry as (key, times, {name: (dtype, values)})."""
    key, times, fields = entry
    return key, times, {name: (dtype, np.frombuffer(data, dtype).tolist())
                        for name, dtype, data in fields}


def test_v4_ticks_are_columns_per_instrument(client, shanghai):
    result = query(client, ["volume", "LASTPRICE", "lastprice", "nope"],
                   ["600000.SH", "600004.sh", "9.SH"], fmt="v4")
    assert [type(e) for e in result] == [tuple] * 3
    key, times, fields = columns_of(result[0])
    assert key == "600000.SH"
    assert times == ["20240102093003.0", "20240102093006.0", "20240102093009.500"]
    # Table order, one column per row, "time" left out yet its texts built.
    assert list(fields) == ["lastPrice", "volume"]
    assert fields["lastPrice"] == ("<f8", [p for _, p, _ in TICKS["600000.SH"]])
    assert fields["volume"] == ("<i8", [v for _, _, v in TICKS["600000.SH"]])
    # Five milliseconds past the second: the text ends ".5".
    assert columns_of(result[1])[:2] == ("600004.SH", ["20240102093000.5"])
    assert result[2] == ("9.SH", [], [("lastPrice", "<f8", b""), ("volume", "<i8", b"")])


def test_v4_list_columns_hold_list_addresses_and_every_field_comes_in_table_order(client):
    key, times, fields = query(client, [], ["600000.SH"], fmt="v4")[0]
    arrays = query(client, [], ["600000.SH"])["600000.SH"]
    assert [(name, dtype) for name, dtype, _ in fields] == \
        [(name, arrays.dtype[name].str if arrays.dtype[name].kind != "O" else "O")
         for name in arrays.dtype.names]
    name, dtype, data = next(f for f in fields if f[0] == "askPrice")
    assert dtype == "O" and isinstance(data, bytes) and len(data) == 8 * 3
    # "<i4" columns are four bytes an entry.
    for name, dtype, data in fields:
        assert len(data) == (4 if dtype == "<i4" else 8) * len(times), name


@pytest.mark.parametrize("fill", [False, True])
def test_v4_bars_are_as_loaded_without_fill_and_on_the_axis_with_it(client, shanghai, fill):
    result = query(client, ["CLOSE", "time"], ["600000.SH", "000001.SZ"], period="1d",
                   fill=fill, fmt="v4")
    key, times, fields = columns_of(result[0])
    if not fill:
        assert times == ["20240102", "20240103"]
        assert fields == {"time": ("<i8", [DAY_0102, DAY_0102 + DAY]),
                          "close": ("<f8", [10.25, 10.5])}
        assert columns_of(result[1]) == ("000001.SZ", [], {"time": ("<i8", []),
                                                          "close": ("<f8", [])})
    else:
        header, arrays = query(client, ["close"], ["600000.SH", "000001.SZ"], period="1d",
                               fill=True, fmt="v2")
        # Every instrument has one entry per time of the common axis.
        assert times == header[1] and columns_of(result[1])[1] == header[1]
        assert fields["close"][1] == arrays["close"][0].tolist()


def test_repeated_v4_queries_keep_memory_flat(client):
    import tracemalloc
    before = None
    for i in range(30):
        result = query(client, [], ["600000.SH", "000001.SZ"], fmt="v4")
        assert len(result) == 2
        del result
        gc.collect()
        if i == 4:
            tracemalloc.start()
            before = tracemalloc.get_traced_memory()[0]
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 64 * 1024


def failing_at_second(calls):
    def create(shape, dtype, capsule, item_size):
        calls.append(shape)
        if len(calls) == 2:
            raise ValueError("refused")
        return create_nparray(shape, dtype, capsule, item_size)
    return create


@pytest.mark.parametrize("period,fmt", [("tick", ""), ("1d", "v2")])
@pytest.mark.parametrize("callable_,error,match", [
    (None, RuntimeError, "register_create_nparray"),
    (lambda *args: None, RuntimeError, "returned None"),
    ("second", ValueError, "refused"),
    (lambda shape, dtype, capsule, item_size: create_nparray(shape, "<U3", capsule, item_size),
     ValueError, "item size"),
])
def test_array_failures_raise_once_after_the_pools_end(client, callable_, error, match, period,
                                                       fmt):
    calls = []
    Tesora.register_create_nparray(failing_at_second(calls) if callable_ == "second"
                                   else callable_)
    with pytest.raises(error, match=match):
        query(client, [], ["600000.SH", "000001.SZ", "9.SH"], period=period, fmt=fmt)
    if callable_ == "second":
        assert len(calls) == 2
    # The next query works again.
    Tesora.register_create_nparray(create_nparray)
    if fmt == "v2":
        assert query(client, [], ["600000.SH"], period=period, fmt=fmt)[1]["close"].shape == (1, 2)
    else:
        assert query(client, [], ["600000.SH"])["600000.SH"].shape == (3,)


@pytest.mark.parametrize("period,fmt,expected", [
    ("tick", "", {}), ("tick", "v4", []), ("1d", "", {}), ("1d", "v4", []),
])
def test_empty_stock_lists_give_empty_results(client, period, fmt, expected):
    assert query(client, [], [], period=period, fmt=fmt) == expected


@pytest.mark.parametrize("fields,stocks,name", [
    ("time", ["600000.SH"], "field_list"),
    ([1], ["600000.SH"], "field_list"),
    ([], "600000.SH", "stock_list"),
    ([], {"600000.SH"}, "stock_list"),
    ([], [None], "stock_list"),
])
def test_wrong_list_types_raise_type_error_naming_the_argument(client, fields, stocks, name):
    with pytest.raises(TypeError, match=name):
        query(client, fields, stocks)


def test_tuples_are_taken_as_lists(client):
    assert query(client, ("time",), ("600000.SH",))["600000.SH"].shape == (3,)


def test_time_texts_follow_the_zone_of_the_process(service, child_env):
    """Under UTC the same instants read eight hours earlier: ticks, "v4" bars and dict bars."""
    code = f"""
import json
import Tesora
from numpy_reference import create_nparray
Tesora.rpc_init({str(service.tmp_path / 'none.ini')!r})
Tesora.register_create_nparray(create_nparray)
client = Tesora.Tesora()
client.init()
assert client.load_config({str(service.config)!r}, "client") == 0
assert client.connect() == (0, "success")
ticks = client.get_market_data3([], ["600000.SH"], "tick", "", "", 0, "none", False, "v4",
                                False, True, 0)
bars = client.get_market_data3([], ["600000.SH"], "1d", "", "", 0, "none", False, "v4",
                               False, True, 0)
kline = client.get_market_data3([], ["600000.SH"], "1d", "", "", 0, "none", False, "",
                                False, True, 0)
print(json.dumps([ticks[0][1], bars[0][1], kline["600000.SH"]["stime"]]))
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, check=False, env=child_env(TZ="UTC"))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [
        ["20240102013003.0", "20240102013006.0", "20240102013009.500"],
        ["20240101", "20240102"], ["20240101", "20240102"]]


def write_bar_file(path, rows):
    """A K-line file with its header: 64-byte records, prices in thousandths."""
    bars = bytearray(struct.pack("<Q", 0x7FFFFFFFFFFFFFFE))
    for seconds, close, volume in rows:
        record = bytearray(64)
        struct.pack_into("<iiiiiii", record, 0, seconds, close - 100, close + 200, close - 200,
                         close, 0, volume)
        struct.pack_into("<ff", record, 44, 1.0, 1.0)
        bars += record
    path.parent.mkdir(parents=True)
    path.write_bytes(bars)


def write_local_files(data_dir):
    """The terminal's own files, laid out field by field: a daily K-line file and one day of
    144-byte tick records."""
    first = DAY_0102 // 1000
    write_bar_file(data_dir / "SH" / "86400" / "600009.DAT",
                   [(first, 11250, 40), (first + 86400, 11500, 41)])
    ticks = bytearray()
    for ms, price, volume in [(OPEN_0102 + 3005, 12500, 8), (OPEN_0102 + 6000, 12750, 9)]:
        record = bytearray(144)
        struct.pack_into("<qi", record, 0, ms, price)
        struct.pack_into("<i", record, 24, volume)
        ticks += record
    path = data_dir / "SH" / "0" / "600009" / "20240102.DAT"
    path.parent.mkdir(parents=True)
    path.write_bytes(ticks)


def test_local_bars_resample_over_the_default_server_sessions(service, client, shanghai):
    # The default script's SH sessions are 17:30-19:30 and 21:00-23:00 (UTC+8): the evening one
    # after the other, on the same trading day.
    evening = (DAY_0102 + 17 * HOUR + HOUR // 2) // 1000
    write_bar_file(service.data_dir / "SH" / "300" / "600009.DAT",
                   [(evening + 300, 11250, 40), (evening + 600, 11500, 41)])
    result = client.get_market_data3(["time", "close", "volume"], ["600009.SH"], "15m", "", "",
                                     0, "none", False, "", True, False, 0)
    bars = result["600009.SH"]
    assert (bars["time"], bars["close"], bars["volume"], bars["stime"]) == (
        [(evening + 900) * 1000], [11.5], [81], ["20240102174500"])


@pytest.mark.parametrize("period,fmt", [("1d", ""), ("1d", "v4"), ("tick", ""), ("tick", "v4")])
def test_local_files_alone_reach_every_result(service, client, shanghai, period, fmt):
    write_local_files(service.data_dir)
    result = client.get_market_data3(["time", "close", "lastPrice", "volume"], ["600009.SH"],
                                     period, "", "", 0, "none", False, fmt, True, False, 0)
    if period == "1d":
        expected = ([DAY_0102, DAY_0102 + DAY], [11.25, 11.5], [40, 41], ["20240102", "20240103"])
    else:
        expected = ([OPEN_0102 + 3005, OPEN_0102 + 6000], [12.5, 12.75], [8, 9],
                    ["20240102093003.5", "20240102093006.0"])
    times, prices, volumes, texts = expected
    if fmt == "v4":
        key, stimes, fields = columns_of(result[0])
        price = "close" if period == "1d" else "lastPrice"
        assert (key, stimes) == ("600009.SH", texts)
        assert fields == {"time": ("<i8", times), price: ("<f8", prices),
                          "volume": ("<i8", volumes)}
    elif period == "1d":
        bars = result["600009.SH"]
        assert (bars["time"], bars["close"], bars["volume"], bars["stime"]) == expected
    else:
        assert result["600009.SH"].tolist() == list(zip(times, prices, volumes))
