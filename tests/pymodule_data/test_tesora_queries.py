"""The reference-data methods of Tesora against our own quote server, run as a separate process:
the client keeps the interpreter lock while it waits, so a server in this process could never
answer."""

import json
import math
import subprocess
import sys
import time

import bson
import pytest
from bson.int64 import Int64

import Tesora
from bson_writer import Arr, Doc, I64, Text, document

OPEN_START = Int64(-2524550400000)
OPEN_END = Int64(2147483646000)


def same(actual, expected, where="value"):
    """Equal, with exactly the same Python types all the way down and dicts in the same order."""
    assert type(actual) is type(expected), f"{where}: {actual!r} is not like {expected!r}"
    if isinstance(expected, dict):
        assert list(actual) == list(expected), where
        for key in expected:
            same(actual[key], expected[key], f"{where}[{key!r}]")
    elif isinstance(expected, list):
        assert len(actual) == len(expected), where
        for i, (a, e) in enumerate(zip(actual, expected)):
            same(a, e, f"{where}[{i}]")
    elif isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(actual), where
    else:
        assert actual == expected, where


def object_reply(pairs):
    """A rule answering with the document, sent byte for byte."""
    return {"rawHex": document([("result", Doc(pairs))]).hex()}


def layout(keys, **values):
    """A dict of the keys in order, each at its zero unless given."""
    zero = {"i": 0, "f": 0.0, "s": "", "d": "0"}
    out = {}
    for key in keys.split():
        name, kind = key.split(":")
        out[name] = values.get(name, zero[kind])
    return out


DIVID = "time:i interest:f stockBonus:f stockGift:f allotNum:f allotPrice:f gugai:i dr:f"
ETF = ("etfCode:s etfExchID:s prCode:s cashBalance:f maxCashRatio:f reportUnit:i name:s "
       "navPerCU:f nav:f ecc:f needPublish:i enableCreation:i enableRedemption:i "
       "creationLimit:i redemptionLimit:i type:i tradingDay:s preTradingDay:s")
COMPONENT = ("exchangeID:s etfCode:s etfName:s componentExchID:s componentCode:s "
             "componentName:s componentVolume:i ReplaceFlag:i ReplaceRatio:f ReplaceBalance:f")
CB = ("bondCode:s bondName:s stockCode:s stockName:s bondMaturity:f bondParvalue:f "
      "bondIssuePrice:f bondIssueSize:f bondValueDate:d bondMaturityDate:d bondCouponRate:f "
      "bondAddRate:f bondListDate:d delistDate:d convStartDate:d convEndDate:d "
      "firstConvPrice:f bondConvPrice:f forceRedeemTradeDate:d forceRedeemConvDate:d "
      "forceRedeemPrice:f triggerForceRedeemPrice:f triggerRepurchasePrice:f "
      "expireRedeemPrice:f termYear:f interestType:f")
IPO = ("securityCode:s codeName:s market:s actIssueQty:i onlineIssueQty:i onlineSubCode:s "
       "onlineSubMaxQty:i publishPrice:f productType:i startDate:i onlineSubMinQty:i "
       "beforePE:f afterPE:f isProfit:i listedDate:i declareDate:i paymentDate:i "
       "industryPe:f lwr:f close:f opUplimit:i opDownlimit:i")

FACTOR = Doc([("time", I64(1704038400000)), ("interest", 0.5), ("stockBonus", 1),
              ("allotNum", "1.5"), ("gugai", True), ("dr", 1.25)])
FACTOR_DICT = layout(DIVID, time=1704038400000, interest=0.5, stockBonus=1.0, dr=1.25)
OTHER_FACTOR = Doc([("time", 5.9), ("gugai", 3)])
OTHER_DICT = layout(DIVID, time=5, gugai=3)

COMPONENT_DOC = Doc([("componentCode", "600000"), ("componentVolume", 100),
                     ("eReplaceFlag", 1), ("dReplaceRatio", 0.1), ("dReplaceBalance", 2),
                     ("ReplaceFlag", 9)])
ETF_REPLY = [("etfCode", "510050"), ("name", Text("上证50\0ETF".encode())),
             ("etfExchID", 1), ("reportUnit", 900000), ("creationLimit", I64(2**40)),
             ("cashBalance", "12.5"), ("nav", 2.5),
             ("stocks", Doc([("600000.SH", COMPONENT_DOC), ("empty", Doc())]))]
ETF_DICT = layout(ETF, etfCode="510050", name="上证50", reportUnit=900000,
                  creationLimit=2**40, nav=2.5)
ETF_DICT["stocks"] = {
    "600000.SH": layout(COMPONENT, componentCode="600000", componentVolume=100, ReplaceFlag=1,
                        ReplaceRatio=0.1, ReplaceBalance=2.0),
    "empty": layout(COMPONENT)}

IPO_RECORD = Doc([("securityCode", "301001"), ("codeName", Text("新\0股".encode())),
                  ("actIssueQty", I64(2**40)), ("productType", "3"), ("startDate", 3.9),
                  ("listedDate", I64(2**32 + 20240105)), ("publishPrice", 12),
                  ("opUplimit", -1.5)])
IPO_DICT = layout(IPO, securityCode="301001", codeName="新\0股", actIssueQty=2**40,
                  startDate=3, listedDate=20240105, publishPrice=12.0, opUplimit=-1)

FINANCIAL_REPLY = [("600000.SH", Doc([
    ("Balance", Doc([("0", Doc([("i", 5), ("l", I64(6)), ("s", "x"),
                                ("max", 1.7976931348623157e308), ("inf", float("inf")),
                                ("low", -1.7976931348623157e308)])),
                     ("1", Arr([1.5]))])),
    ("Income", Doc())]))]
FINANCIAL_DICT = {"600000.SH": {
    "Balance": [{"i": 5.0, "l": 6.0, "s": math.nan, "max": math.nan, "inf": math.inf,
                 "low": -1.7976931348623157e308}, {"0": 1.5}],
    "Income": []}}


def trading_dates(start, end, count):
    return {"marketCode": "SH", "startTime": Int64(start), "endTime": Int64(end), "count": count}


# (id, method, arguments, service method, its rule, expected result, params sent or None)
CASES = [
    ("industry", "get_industry", ("银行",), "getIndustry",
     {"result": {"result": ["a", "银行股"]}}, ["a", "银行股"], {"industryName": "银行"}),
    ("sector stocks", "get_stock_list_in_sector", ("沪深A股", 1), "getStockListInSector",
     {"result": {"result": ["600000.SH"]}}, ["600000.SH"], {"sectorName": "沪深A股", "realtime": 1}),
    ("weights sorted", "get_weight_in_index", ("000300.SH",), "getWeightInIndex",
     {"result": {"result": ["b", 0.25, "a", 1]}}, {"a": 1.0, "b": 0.25},
     {"indexCode": "000300.SH"}),
    ("dividends", "get_divid_factors", ("600000.SH", "20240101", "x"), "getDividFactors",
     object_reply([("d1", FACTOR), ("empty", Doc()), ("d2", OTHER_FACTOR), ("d1", OTHER_FACTOR)]),
     {"d1": OTHER_DICT, "d2": OTHER_DICT},
     {"stockCode": "600000.SH", "startTime": "20240101", "endTime": "x"}),
    ("dividend as array", "get_divid_factors", ("a", "", ""), "getDividFactors",
     object_reply([("d", Arr([1.0]))]), {"d": layout(DIVID)}, {"stockCode": "a", "startTime": "",
                                                               "endTime": ""}),
    ("dividend values", "get_divid_factors", ("a", "", ""), "getDividFactors",
     object_reply([("20240101", FACTOR)]), {"20240101": FACTOR_DICT}, None),
    ("main contract", "get_main_contract", ("IF00.IF",), "getMainContract",
     {"result": {"result": "IF2401.IF"}}, "IF2401.IF", {"codeMarket": "IF00.IF"}),
    ("full tick", "get_full_tick", (["600000.SH", "000001.SZ"],), "getFullTick",
     object_reply([("600000.SH", Doc([("lastPrice", 10.5), ("volume", I64(7))]))]),
     lambda text: json.loads(text) == {"600000.SH": {"lastPrice": 10.5, "volume": 7}},
     {"stockMarkets": ["600000.SH", "000001.SZ"]}),
    ("full tick empty", "get_full_tick", ([],), "getFullTick", object_reply([]),
     lambda text: type(text) is str and json.loads(text) == {}, {"stockMarkets": []}),
    ("sector list", "get_sector_list", (), "getSectorList",
     {"result": {"result": ["沪深A股", "上证50"]}}, ["沪深A股", "上证50"], {}),
    ("add sector", "add_sector", ("mine", ["600000.SH", "000001.SZ"], -3), "addSector",
     {"result": {}}, None, {"sectorName": "mine", "stockList": ["600000.SH", "000001.SZ"],
                            "opType": -3}),
    ("dates open", "get_trading_dates_by_market", ("SH", "", "", -1), "getTradingDatesByMarket",
     {"result": {"result": [1704124800000, 1704211200000]}}, [1704124800000, 1704211200000],
     trading_dates(OPEN_START, OPEN_END, 2147483647)),
    ("dates start day", "get_trading_dates_by_market", ("SH", "20240101", "", 0),
     "getTradingDatesByMarket", {"result": {"result": []}}, [],
     trading_dates(1704038400000, OPEN_END, 0)),
    ("dates end day", "get_trading_dates_by_market", ("SH", "", "20240101", 5),
     "getTradingDatesByMarket", {"result": {"result": []}}, [],
     trading_dates(OPEN_START, 1704124799999, 5)),
    ("dates end second", "get_trading_dates_by_market", ("SH", "", "20240101235959", 5),
     "getTradingDatesByMarket", {"result": {"result": []}}, [],
     trading_dates(OPEN_START, 1704124799000, 5)),
    ("dates bad digit", "get_trading_dates_by_market", ("SH", "2024010a", "", 1),
     "getTradingDatesByMarket", {"result": {"result": [1]}}, [], None),
    ("dates seven digits", "get_trading_dates_by_market", ("SH", "2024010", "", 1),
     "getTradingDatesByMarket", {"result": {"result": [1]}}, [], None),
    ("dates bad end", "get_trading_dates_by_market", ("SH", "", "2024", 1),
     "getTradingDatesByMarket", {"result": {"result": [1]}}, [], None),
    ("instrument", "get_instrument_detail", ("600000.SH",), "getInstrumentDetail",
     object_reply([("InstrumentName", "浦发银行"), ("PriceTick", 0.01)]),
     document([("InstrumentName", "浦发银行"), ("PriceTick", 0.01)]), {"stockCode": "600000.SH"}),
    ("index weight", "down_index_weight", (), "downIndexWeight", {"result": {}}, None, {}),
    ("history contracts", "down_history_contracts", (), "downHistoryContracts", {"result": {}},
     None, {}),
    ("all sectors", "down_all_sector_data", (), "downAllSectorData", {"result": {}}, None, {}),
    ("bond data", "down_cb_data", (), "downChangeBondData", {"result": {}}, None, {}),
    ("etf", "get_etf_info", ("510050.SH",), "getEtfInfo", object_reply(ETF_REPLY), ETF_DICT,
     {"stockCode": "510050.SH"}),
    ("etf stocks array", "get_etf_info", ("x",), "getEtfInfo",
     object_reply([("stocks", Arr([Doc()]))]), dict(layout(ETF), stocks={}), None),
    ("etf empty", "get_etf_info", ("x",), "getEtfInfo", object_reply([]),
     dict(layout(ETF), stocks={}), None),
    ("stock type", "get_stock_type", ("600000.SH",), "getStockType",
     object_reply([("z", True), ("a", False), ("m", 1), ("d", True), ("d", False), ("e", False),
                   ("e", True)]),
     {"a": False, "d": False, "e": True, "m": False, "z": True}, {"marketCode": "600000.SH"}),
    ("stock type empty", "get_stock_type", ("x",), "getStockType", object_reply([]), {}, None),
    ("tag", "get_server_tag", (), "getTag", object_reply([("version", "1.2"), ("tag", "t")]),
     "1.2_t", {}),
    ("tag only", "get_server_tag", (), "getTag", object_reply([("tag", "beta")]), "_beta", None),
    ("tag empty", "get_server_tag", (), "getTag", object_reply([]), "_", None),
    ("tag not text", "get_server_tag", (), "getTag",
     object_reply([("version", 3), ("tag", Text(b"a\0b"))]), "_a\0b", None),
    ("holidays", "get_holidays", (), "getHolidays", {"result": {"result": [20240101, 20240210]}},
     [20240101, 20240210], {}),
    ("is stock type", "is_stock_type", ("600000.SH", 3), "isStockType",
     {"result": {"result": True}}, True, {"marketCode": "600000.SH", "tag": 3}),
    ("is stock type absent", "is_stock_type", ("600000.SH", 0), "isStockType",
     {"result": {}}, False, None),
    ("custom data", "custom_data_control", ("cmd", document([("a", 1)])), "customDataControl",
     object_reply([("ok", True)]), document([("ok", True)]), {"cmd": "cmd", "data": {"a": 1}}),
    ("custom data str", "custom_data_control", ("cmd", document([("a", 1)]).decode()),
     "customDataControl", object_reply([]), document([]), {"cmd": "cmd", "data": {"a": 1}}),
    ("cb", "get_cb_info", ("110001.SH",), "getChangeBondInfo",
     object_reply([("bondCode", Text(b"11\x0001")), ("bondMaturity", "5"),
                   ("bondValueDate", 20240101.7), ("bondMaturityDate", I64(-20300101)),
                   ("interestType", 2), ("termYear", True)]),
     layout(CB, bondCode="11\x0001", bondValueDate="20240101", bondMaturityDate="-20300101",
            interestType=2.0), {"stockCode": "110001.SH"}),
    ("cb empty", "get_cb_info", ("x",), "getChangeBondInfo", object_reply([]), layout(CB), None),
    ("ipo", "get_ipo_info", ("", ""), "getIpoInfo",
     object_reply([("0", IPO_RECORD), ("0", Arr([])), ("x", Doc([("lwr", "1")]))]),
     [IPO_DICT, layout(IPO), layout(IPO)], {"startTime": OPEN_START, "endTime": OPEN_END}),
    ("ipo range", "get_ipo_info", ("20240101", "20240101120000"), "getIpoInfo", object_reply([]),
     [], {"startTime": Int64(1704038400000), "endTime": Int64(1704081600000)}),
    ("ipo six digits", "get_ipo_info", ("202401", ""), "getIpoInfo", object_reply([]), [], None),
    ("financial", "get_financial_data",
     (["600000.SH"], ["Balance", "Income"], "20240101", "20241231", "report_time"),
     "getFinancialData", object_reply(FINANCIAL_REPLY), FINANCIAL_DICT,
     {"stockList": ["600000.SH"], "tableList": ["Balance", "Income"], "startDate": "20240101",
      "endDate": "20241231", "reportType": "report_time"}),
    ("financial repeated names", "get_financial_data", ([], [], "", "", ""), "getFinancialData",
     object_reply([("a", Doc([("t", Doc())])), ("b", Doc()), ("a", Doc([("u", Doc())]))]),
     {"a": {"u": []}, "b": {}}, None),
    ("financial empty", "get_financial_data", ([], [], "", "", ""), "getFinancialData",
     object_reply([]), {}, None),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_method_sends_its_request_and_converts_the_reply(service, client, case):
    _, method, args, func, rule, expected, sent = case
    service.script({func: rule})
    result = getattr(client, method)(*args)
    if callable(expected):
        assert expected(result), result
    else:
        same(result, expected)
    if sent is None and method in ("get_trading_dates_by_market", "get_ipo_info"):
        assert service.sent(func) == []
    elif sent is not None:
        [params] = service.sent(func)
        same(dict(params), sent, "params")


# (id, method, arguments, service method, a reply holding a document where one is needed)
STRUCTURE_ERRORS = [
    ("dividends", "get_divid_factors", ("a", "", ""), "getDividFactors"),
    ("ipo", "get_ipo_info", ("", ""), "getIpoInfo"),
    ("financial", "get_financial_data", ([], [], "", "", ""), "getFinancialData"),
]


@pytest.mark.parametrize("method, args, func", [c[1:] for c in STRUCTURE_ERRORS],
                         ids=[c[0] for c in STRUCTURE_ERRORS])
def test_element_without_a_document_raises_naming_it(service, client, method, args, func):
    service.script({func: object_reply([("ok", Doc()), ("bad", 1.5)])})
    with pytest.raises(RuntimeError, match=r"^invalid parameter: expected an object \(bad\)$"):
        getattr(client, method)(*args)


def test_etf_component_without_a_document_raises_naming_it(service, client):
    service.script({"getEtfInfo": object_reply([("stocks", Doc([("600000.SH", 5)]))])})
    with pytest.raises(RuntimeError, match=r"expected an object \(600000\.SH\)$"):
        client.get_etf_info("510050.SH")


@pytest.mark.parametrize("method, args, func, reply", [
    ("get_main_contract", ("x",), "getMainContract", document([("result", Text(b"a\xff"))])),
    ("get_industry", ("x",), "getIndustry", document([("result", Arr(["a", Text(b"\xff")]))])),
    ("get_cb_info", ("x",), "getChangeBondInfo",
     document([("result", Doc([("bondName", Text(b"\xff"))]))])),
    ("get_ipo_info", ("", ""), "getIpoInfo",
     document([("result", Doc([("0", Doc([("market", Text(b"\xff"))]))]))])),
    ("get_etf_info", ("x",), "getEtfInfo",
     document([("result", Doc([("stocks", Doc([("a", Doc([("etfName", Text(b"\xfe"))]))]))]))])),
], ids=["text", "list", "cb", "ipo", "etf component"])
def test_result_text_that_is_not_utf8_raises(service, client, method, args, func, reply):
    service.script({func: {"rawHex": reply.hex()}})
    with pytest.raises(UnicodeDecodeError):
        getattr(client, method)(*args)


LEGACY = b"\xb9\xc9\xc6\xb1"  # a name in a legacy encoding, not UTF-8
KEY_ERROR = (RuntimeError, r"^Could not allocate string object!$")
# (id, method, arguments, service method, reply params whose names are not UTF-8, what it raises)
LEGACY_NAMES = [
    ("dividends", "get_divid_factors", ("a", "", ""), "getDividFactors",
     Doc([(LEGACY, Doc([("time", I64(1))]))]), KEY_ERROR),
    ("financial instrument", "get_financial_data", ([], [], "", "", ""), "getFinancialData",
     Doc([(LEGACY, Doc())]), KEY_ERROR),
    ("financial field", "get_financial_data", ([], [], "", "", ""), "getFinancialData",
     Doc([("600000.SH", Doc([("t", Doc([("0", Doc([(LEGACY, 1.5)]))]))]))]), KEY_ERROR),
    ("stock type", "get_stock_type", ("a",), "getStockType", Doc([(LEGACY, True)]),
     (UnicodeDecodeError, None)),
    ("etf component", "get_etf_info", ("a",), "getEtfInfo",
     Doc([("stocks", Doc([(LEGACY, Doc())]))]), KEY_ERROR),
]


def reply_hex(params):
    return {"replyHex": document([("status", 0), ("params", Doc([("result", params)]))]).hex()}


@pytest.mark.parametrize("method, args, func, params, raised", [c[1:] for c in LEGACY_NAMES],
                         ids=[c[0] for c in LEGACY_NAMES])
def test_reply_with_names_that_are_not_utf8_reaches_the_converter(service, client, method, args,
                                                                  func, params, raised):
    service.script({func: reply_hex(params)})
    started = time.monotonic()
    with pytest.raises(raised[0], match=raised[1]):
        getattr(client, method)(*args)
    assert time.monotonic() - started < 2.5  # the time-out is 5 s


ONE_PER_METHOD = [LEGACY_NAMES[i] for i in (0, 1, 3, 4)]


@pytest.mark.parametrize("method, args, func", [c[1:4] for c in ONE_PER_METHOD],
                         ids=[c[1] for c in ONE_PER_METHOD])
def test_reply_that_is_no_document_fails_at_once(service, client, method, args, func):
    broken = bytearray(document([("status", 0), ("params", Doc([("result", Doc())]))]))
    broken[-1] = 1  # no terminating zero
    service.script({func: {"replyHex": bytes(broken).hex()}})
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        getattr(client, method)(*args)
    assert time.monotonic() - started < 2.5
    error = json.loads(str(raised.value))["error"]
    assert error["ErrorID"] == 22
    assert error["ErrorMsg"].startswith("Invalid BSON: document does not end with a zero byte")


def test_get_app_dir_is_what_connect_learnt(service):
    fresh = Tesora.Tesora()
    assert fresh.get_app_dir() == ""
    connected = service.client()
    same(connected.get_app_dir(), service.app_dir)
    connected.shutdown()


def test_get_bson_data_reads_the_file_of_key_and_period(service, client):
    data = service.data_dir
    (data / "SH" / "86400").mkdir(parents=True)
    (data / "SH" / "86400" / "600000_3001.bo").write_bytes(b"day\0bytes")
    (data / "Z" / "0").mkdir(parents=True)
    (data / "Z" / "0" / "x.y_3000.bo").write_bytes(b"tick")
    (data / "SZ" / "60").mkdir(parents=True)
    (data / "SZ" / "60" / "000001_3001.bo").write_bytes(b"")
    (data / "SH" / "86400" / "x_3001.bo").write_bytes(b"outside")
    same(client.get_bson_data("600000.sh", "1d"), b"day\0bytes")
    same(client.get_bson_data("x.y.z", "tick"), b"tick")
    same(client.get_bson_data("000001.SZ", "1m"), b"")
    same(client.get_bson_data("600000", "1d"), b"")
    same(client.get_bson_data("600000.SH", "2d"), b"")
    for key, shown in [("600001.SH", "SH/86400/600001_3001.bo"),
                       ("../x.SH", "SH/86400/../x_3001.bo"), ("a.b/c", "B/C/86400/a_3001.bo")]:
        with pytest.raises(RuntimeError) as raised:
            client.get_bson_data(key, "1d")
        assert str(raised.value) == f"Failed to open BSON file: {data}/{shown}"


# Every method that asks the service, with arguments it accepts.
RPC_CALLS = [
    ("get_industry", ("x",)), ("get_stock_list_in_sector", ("x", 0)),
    ("get_weight_in_index", ("x",)), ("get_divid_factors", ("x", "", "")),
    ("get_main_contract", ("x",)), ("get_full_tick", (["x"],)), ("get_sector_list", ()),
    ("add_sector", ("x", ["y"], 0)), ("get_trading_dates_by_market", ("SH", "", "", 0)),
    ("get_instrument_detail", ("x",)), ("down_index_weight", ()), ("down_history_contracts", ()),
    ("down_all_sector_data", ()), ("down_cb_data", ()), ("get_etf_info", ("x",)),
    ("get_stock_type", ("x",)), ("get_server_tag", ()), ("get_holidays", ()),
    ("is_stock_type", ("x", 0)), ("custom_data_control", ("x", document([]))),
    ("get_cb_info", ("x",)), ("get_ipo_info", ("", "")),
    ("get_financial_data", (["x"], ["y"], "", "", "")),
]


def error_of(raised):
    return json.loads(str(raised.value))


@pytest.mark.parametrize("method, args", RPC_CALLS, ids=[c[0] for c in RPC_CALLS])
def test_not_connected_raises_at_once(service, method, args):
    client = Tesora.Tesora()
    stages = [lambda: None, client.init, client.shutdown]
    for stage in stages:
        stage()
        started = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            getattr(client, method)(*args)
        assert error_of(raised) == {"ErrorID": 200000, "ErrorMsg": "未建立连接"}
        assert time.monotonic() - started < 1


@pytest.mark.parametrize("method, args", RPC_CALLS, ids=[c[0] for c in RPC_CALLS])
def test_error_reply_raises_with_the_services_error(service, client, method, args):
    rules = {"error": {"ErrorID": 300001, "ErrorMsg": "代码错误"}}
    service.script({func: rules for func in (
        "getIndustry", "getStockListInSector", "getWeightInIndex", "getDividFactors",
        "getMainContract", "getFullTick", "getSectorList", "addSector", "getTradingDatesByMarket",
        "getInstrumentDetail", "downIndexWeight", "downHistoryContracts", "downAllSectorData",
        "downChangeBondData", "getEtfInfo", "getStockType", "getTag", "getHolidays",
        "isStockType", "customDataControl", "getChangeBondInfo", "getIpoInfo",
        "getFinancialData")})
    with pytest.raises(RuntimeError) as raised:
        getattr(client, method)(*args)
    assert error_of(raised) == {"error": {"ErrorID": 300001, "ErrorMsg": "代码错误"}}


def test_silence_raises_timeout_after_the_configured_second(service):
    service.script({"getHolidays": {"noReply": True}})
    client = service.client("client_silent")
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        client.get_holidays()
    elapsed = time.monotonic() - started
    # Which of the two timers fires first decides the text.
    assert error_of(raised)["ErrorID"] == 200003
    assert 0.8 < elapsed < 5
    client.shutdown()


@pytest.mark.parametrize("data", [
    b"abc", b"\x01\0\0\0\0", b"\x04\0\0\0\0", b"\x40\0\0\0\0", b"\x0c\0\0\0\x7fa\0\x01\0\0\0\0",
    b"\x05\0\0\0\x01",
], ids=["three bytes", "prefix 1", "prefix 4", "prefix beyond", "corrupt element",
        "no terminator"])
def test_custom_data_control_sends_only_one_whole_document(service, client, data):
    with pytest.raises(RuntimeError, match="^Invalid BSON"):
        client.custom_data_control("cmd", data)
    assert service.sent("customDataControl") == []


@pytest.mark.parametrize("method, args", [
    ("get_industry", (1,)),
    ("get_full_tick", ("600000.SH",)),
    ("get_full_tick", (b"600000.SH",)),
    ("get_stock_list_in_sector", ("x", 1.0)),
    ("get_stock_list_in_sector", ("x", 2**31)),
    ("is_stock_type", ("x", -2**31 - 1)),
    ("get_trading_dates_by_market", ("SH", "", "", 2**31)),
    ("add_sector", ("x", "y", 0)),
    ("get_financial_data", (["x"], "y", "", "", "")),
    ("get_divid_factors", ("x", "")),
    ("get_sector_list", (1,)),
    ("custom_data_control", ("x", 5)),
], ids=lambda value: repr(value) if not isinstance(value, str) else value)
def test_wrong_arguments_raise_type_error_and_send_nothing(service, client, method, args):
    before = len(service.server.requests())
    with pytest.raises(TypeError):
        getattr(client, method)(*args)
    assert len(service.server.requests()) == before


def test_keyword_arguments_raise_type_error(client):
    with pytest.raises(TypeError):
        client.get_industry(arg0="x")


def test_writer_matches_pymongo():
    pairs = [("d", 1.5), ("s", "文本"), ("b", True), ("i", -7), ("l", I64(5)), ("big", 2**40),
             ("o", Doc([("x", 1)])), ("a", Arr([1, "y"]))]
    expected = bson.encode(bson.SON([("d", 1.5), ("s", "文本"), ("b", True), ("i", -7),
                                     ("l", Int64(5)), ("big", 2**40), ("o", {"x": 1}),
                                     ("a", [1, "y"])]))
    assert document(pairs) == expected


def test_process_with_a_connected_client_exits_cleanly(service):
    code = f"""
import sys, Tesora
Tesora.rpc_init({str(service.tmp_path / 'none.ini')!r})
client = Tesora.Tesora()
client.init()
assert client.load_config({str(service.config)!r}, "client") == 0
assert client.connect() == (0, "success")
print(client.get_server_tag())
"""
    service.script({"getTag": object_reply([("version", "9")])})
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "9_\n"
