import ast
import math
import pickle
import re
import struct

import pytest
import trading_probe as probe
import trelvan

# Class names and sizes in registration order, transcribed apart from the record table.
RECORD_CLASSES = [
    ("ConnectReq", 12), ("ConnectResp", 8), ("WakeUp", 1), ("QuantError", 8), ("SubscribeReq", 32),
    ("SubscribeResp", 32), ("UnsubscribeReq", 28), ("UnsubscribeResp", 32), ("OrderStockReq", 112),
    ("OrderStockResp", 216), ("CancelOrderStockReq", 64), ("CancelOrderStockResp", 200),
    ("QueryStockAssetReq", 28), ("QueryAccountInfosReq", 1), ("QueryAccountStatusReq", 1),
    ("QueryCreditDetailReq", 36), ("QueryStockOrdersReq", 37), ("QueryStockTradesReq", 28),
    ("QueryStockPositionsReq", 44), ("QzAccountInfo", 172), ("QzAsset", 60), ("QzOrder", 188),
    ("QzTrade", 176), ("QzPosition", 108), ("QzCreditDetail", 264), ("QzOrderError", 216),
    ("QzCancelError", 192), ("QueryStkCompactsReq", 28), ("StkCompacts", 168),
    ("QueryCreditSubjectsReq", 28), ("CreditSubjects", 72), ("QueryCreditSloCodeReq", 28),
    ("CreditSloCode", 60), ("QueryCreditAssureReq", 28), ("CreditAssure", 60),
    ("QzAccountStatus", 32), ("ModelOrderWithCmdReq", 116), ("ModelCancelOrderWithCmdReq", 68),
    ("ModelStrategyCmdStockParam", 124), ("ModelStrategyCmdStockParamResp", 129),
    ("ModelCreateCmdReq", 220), ("ModelCreateCmdResp", 133), ("ModelCancelCmdReq", 96),
    ("ModelCancelCmdResp", 133), ("ModelQueryCmdReq", 1), ("ModelStrategyCmd", 304),
    ("OrderStockImmediateReq", 112), ("CancelOrderStockImmediateReq", 64), ("QueryOrdersReq", 36),
    ("QueryTradesReq", 36), ("QueryPositionsReq", 36), ("QzOrderA", 288), ("QzTradeA", 236),
    ("QzPositionA", 252), ("QueryProductNetValueReq", 12), ("QZProductNetValue", 120),
    ("QueryIPOLuckyInfoReq", 36), ("QZCIPOLuckyInfo", 160), ("QueryNewPurchaseLimitReq", 28),
    ("NewPurchaseLimitInfo", 28), ("QueryIPODataReq", 8), ("IPOData", 96),
    ("QueryAppointmentInfoReq", 28), ("AppointmentInfo", 321), ("SmtAppointmentReq", 88),
    ("SmtAppointmentResp", 164), ("QuerySMTSecuInfoReq", 28), ("SMTSecuInfo", 381),
    ("QuerySMTSecuRateReq", 96), ("SMTSecuRate", 153), ("BatchSMTSecuRate", 405),
    ("TransferParam", 64), ("TransferResp", 153), ("QueryComFundReq", 28), ("ComFund", 209),
    ("QueryComPositionReq", 28), ("ComPosition", 298), ("QuerySmartAlgoTaskReq", 28),
    ("SmartAlgoTask", 116), ("OperateSmartAlgoTaskReq", 36), ("OperateSmartAlgoTaskResp", 265),
    ("SubSwitchReq", 29), ("SubSwitchResp", 32),
]

TABLE = probe.records()
TABLE_IDS = [record[0] for record in TABLE]
PACK = {"int32": "<i", "int64": "<q", "double": "<d", "bool": "<B"}
# A double whose 64 bits all matter: a change in any byte changes the value read back.
WIDE_DOUBLE = struct.unpack("<d", bytes.fromhex("0123456789abcd3f"))[0]


def attribute_map(fields):
    """Attribute name -> field, binding member names first and a later name replacing an earlier."""
    names = {}
    for field in fields:
        if field[0]:
            names[field[0]] = field
    for field in fields:
        if field[1]:
            names[field[1]] = field
    return names


def pattern(size):
    return bytes((i * 37 + 11) & 0xFF for i in range(size))


def patched(data, offset, value):
    return data[:offset] + value + data[offset + len(value):]


def test_table_and_module_hold_the_83_classes_with_their_sizes_in_order():
    assert [(name, size) for name, _, size, _ in TABLE] == RECORD_CLASSES
    assert sum(len(fields) for *_, fields in TABLE) == 559
    for name, size in RECORD_CLASSES:
        assert len(probe.bytes_of(getattr(trelvan, name)())) == size, name


@pytest.mark.parametrize("record", TABLE, ids=TABLE_IDS)
def test_attributes_are_the_tables_members_then_python_names(record):
    name, _, _, fields = record
    cls = getattr(trelvan, name)
    public = [n for n in vars(cls) if not n.startswith("_")]
    members = [f[0] for f in fields if f[0]]
    pythons = list(dict.fromkeys(f[1] for f in fields if f[1]))
    assert public == members + pythons
    assert [n for n in dir(cls) if not n.startswith("_")] == sorted(public)


@pytest.mark.parametrize("record", TABLE, ids=TABLE_IDS)
def test_new_record_is_zeros_plus_its_defaults(record):
    name, _, size, fields = record
    expected = bytes(size)
    for _, _, offset, width, kind, _, default in fields:
        if default:
            expected = patched(expected, offset, struct.pack(PACK[kind], default))
    assert probe.bytes_of(getattr(trelvan, name)()) == expected


def numeric_cases(kind):
    """(value written, value read back) pairs and values the field refuses."""
    if kind == "int32":
        return [(-2**31, -2**31), (2**31 - 1, 2**31 - 1)], [-2**31 - 1, 2**31, 1.0, "1", None]
    if kind == "int64":
        return [(-2**63, -2**63), (2**63 - 1, 2**63 - 1)], [-2**63 - 1, 2**63, 1.0, "1", None]
    if kind == "double":
        return [(WIDE_DOUBLE, WIDE_DOUBLE), (-0.0, -0.0), (7, 7.0)], ["1.5", None]
    return [(True, True), (False, False)], ["1"]


# What each kind of field takes, as its TypeError says.
TAKES = {"int32": f"an int from {-2**31} to {2**31 - 1}",
         "int64": f"an int from {-2**63} to {2**63 - 1}",
         "double": "a float", "bool": "a bool", "text": "str or bytes"}


def refusal(cls, attr, kind, value):
    """The exact text of the TypeError a field raises for a value it does not take."""
    if kind == "text":
        given = "a str that UTF-8 cannot encode" if isinstance(value, str) else type(value).__name__
    else:
        given = "an int out of range" if isinstance(value, int) else type(value).__name__
    return "^" + re.escape(f"{cls.__name__}.{attr} takes {TAKES[kind]}, not {given}") + "$"


@pytest.mark.parametrize("record", [r for r in TABLE if r[3]], ids=[r[0] for r in TABLE if r[3]])
def test_every_attribute_writes_and_reads_its_own_bytes(record):
    name, _, size, fields = record
    cls = getattr(trelvan, name)
    for attr, (member, python, offset, width, kind, read_only, _) in attribute_map(fields).items():
        aliases = [n for n, f in attribute_map(fields).items() if f[2] == offset]
        base = pattern(size)
        obj = probe.from_bytes(cls, base)
        if kind == "text":
            cases = [("a" * (width - 1), "a" * (width - 1)), ("\u00e9" * 2, "\u00e9\u00e9"),
                     (b"b" * (width + 5), "b" * (width - 1)), ("c" * (width + 5), "c" * (width - 1)),
                     (b"d", "d")]
            if read_only:
                with pytest.raises(AttributeError):
                    setattr(obj, attr, "x")
                stored = b"ro"
                obj = probe.from_bytes(cls, patched(base, offset, stored + b"\0"))
                assert all(getattr(obj, a) == "ro" for a in aliases), attr
                continue
            # Each write leaves the bytes behind its NUL as the previous value left them.
            expected = base
            for value, read in cases:
                setattr(obj, attr, value)
                expected = patched(expected, offset, read.encode() + b"\0")
                assert probe.bytes_of(obj) == expected, (attr, value)
                assert all(getattr(obj, a) == read for a in aliases), (attr, value)
            # An int of any size is refused for its type (a bool as a bool), never its range.
            for value in (None, 0, 5, 12345, -1, 2**64, True, 100.0, "\ud800"):
                with pytest.raises(TypeError, match=refusal(cls, attr, kind, value)):
                    setattr(obj, attr, value)
            assert probe.bytes_of(obj) == expected
            setattr(obj, attr, b"\xff\xfe")
            assert probe.bytes_of(obj) == patched(expected, offset, b"\xff\xfe\0")
            with pytest.raises(UnicodeDecodeError):
                getattr(obj, attr)
            continue
        good, bad = numeric_cases(kind)
        for value, read in good:
            setattr(obj, attr, value)
            for alias in aliases:
                got = getattr(obj, alias)
                assert type(got) is type(read) and got == read, (attr, alias, value)
                if kind == "double":
                    assert math.copysign(1, got) == math.copysign(1, read)
            assert probe.bytes_of(obj) == patched(base, offset, struct.pack(PACK[kind], read))
        before = probe.bytes_of(obj)
        for value in bad:
            with pytest.raises(TypeError, match=refusal(cls, attr, kind, value)):
                setattr(obj, attr, value)
            assert probe.bytes_of(obj) == before, (attr, value)
        if kind == "bool":
            for byte, read in [(0, False), (1, True), (2, True), (0xFF, True)]:
                loaded = probe.from_bytes(cls, patched(base, offset, bytes([byte])))
                assert getattr(loaded, attr) is read, (attr, byte)


def test_product_net_value_request_bytes():
    req = trelvan.QueryProductNetValueReq()
    assert probe.bytes_of(req) == bytes.fromhex("FFFFFFFF8051010000000000")
    assert (req.product_id, req.period, req.trade_date) == (-1, 86400, 0)


def test_text_write_rule():
    req = trelvan.OrderStockReq()
    req.account_id = "ABCDEF"
    req.account_id = "XY"
    assert req.account_id == "XY" and req.m_strAccountID == "XY"
    assert probe.bytes_of(req)[4:28] == b"XY\0DEF" + bytes(18)
    req.account_id = b"id\0tail"
    assert req.account_id == "id"
    transfer = trelvan.TransferParam()
    transfer.m_strAccountID = "x" * 20
    assert transfer.m_strAccountID == "x" * 20


# A str written to OrderStockReq.strategy_name (24 bytes: 23 and the NUL), and what it keeps.
STR_CUTS = [
    ("s" * 23, "s" * 23),
    ("s" * 30, "s" * 23),
    ("s" * 21 + "\u00e9", "s" * 21 + "\u00e9"),  # fits exactly
    ("s" * 22 + "\u00e9", "s" * 22),
    ("s" * 20 + "\u4e2d", "s" * 20 + "\u4e2d"),
    ("s" * 21 + "\u4e2d", "s" * 21),
    ("s" * 22 + "\u4e2d", "s" * 22),
    ("\u7f51\u683c\u7b56\u7565\u4e00\u53f7\u4e70\u5165\u7ec4\u5408",
     "\u7f51\u683c\u7b56\u7565\u4e00\u53f7\u4e70"),  # 30 bytes: seven characters
    ("s" * 19 + "\U0001f600", "s" * 19 + "\U0001f600"),
    ("s" * 20 + "\U0001f600", "s" * 20),
    ("s" * 21 + "\U0001f600", "s" * 21),
    ("s" * 22 + "\U0001f600", "s" * 22),
]


@pytest.mark.parametrize("value,kept", STR_CUTS, ids=range(len(STR_CUTS)))
def test_a_str_is_cut_at_its_last_whole_character_that_fits(value, kept):
    req = trelvan.OrderStockReq()
    req.strategy_name = value
    assert req.strategy_name == kept and value.startswith(kept)
    assert probe.bytes_of(req)[64:88] == kept.encode() + bytes(24 - len(kept.encode()))
    assert "at most 23 bytes" in trelvan.OrderStockReq.strategy_name.__doc__


def test_bytes_are_cut_byte_for_byte_even_inside_a_character():
    req = trelvan.OrderStockReq()
    req.strategy_name = b"s" * 22 + "\u4e2d".encode()
    assert probe.bytes_of(req)[64:88] == b"s" * 22 + b"\xe4\0"
    with pytest.raises(UnicodeDecodeError):
        req.strategy_name


def test_read_only_text_and_order_id_widths():
    order = trelvan.QzOrder()
    with pytest.raises(AttributeError):
        order.stock_code = "x"
    order.order_id = 7
    assert order.order_id == 7
    with pytest.raises(TypeError):
        order.order_id = 2**31
    with pytest.raises(TypeError):
        trelvan.QzTrade().order_id = 2**31
    resp = trelvan.OrderStockResp()
    resp.order_id = 2**31
    assert resp.m_nOrderID == 2**31


# Fields off the natural alignment of their type: class, attribute, offset, value, packed bytes.
UNALIGNED = [
    ("SMTSecuInfo", "m_dFareRateNew", 373, WIDE_DOUBLE, struct.pack("<d", WIDE_DOUBLE)),
    ("BatchSMTSecuRate", "m_dFineRatio", 397, WIDE_DOUBLE, struct.pack("<d", WIDE_DOUBLE)),
    ("ComPosition", "m_bIsutfInterface", 297, True, b"\x01"),
    ("AppointmentInfo", "m_strError", 1, "err", b"err\0"),
    ("ModelCreateCmdResp", "cmd_id", 129, -2, b"\xfe\xff\xff\xff"),
    ("OperateSmartAlgoTaskResp", "m_nTaskId", 1, 0x01020304, b"\x04\x03\x02\x01"),
]


@pytest.mark.parametrize("name, attr, offset, value, packed", UNALIGNED,
                         ids=[c[0] for c in UNALIGNED])
def test_unaligned_fields(name, attr, offset, value, packed):
    cls = getattr(trelvan, name)
    obj = cls()
    fresh = probe.bytes_of(obj)
    setattr(obj, attr, value)
    data = probe.bytes_of(obj)
    assert data == patched(fresh, offset, packed)
    assert getattr(probe.from_bytes(cls, data), attr) == value


def test_records_with_defaults():
    task = trelvan.SmartAlgoTask()
    ints = [f[0] for f in dict((r[0], r[3]) for r in TABLE)["SmartAlgoTask"] if f[4] == "int32"]
    assert len(ints) == 7 and all(getattr(task, n) == -1 for n in ints)
    op = trelvan.OperateSmartAlgoTaskReq()
    assert (op.m_nTaskId, op.m_nOperateType) == (-1, 0)
    resp = trelvan.OperateSmartAlgoTaskResp()
    assert (resp.m_bSuccess, resp.m_nTaskId, resp.m_eOperator, resp.m_strReason) == (
        False, -1, -1, "")
    info = trelvan.QzAccountInfo()
    assert (info.m_nProductID, info.product_id, info.m_nStatus, info.login_status) == (-1,) * 4
    assert trelvan.QzOrderError().m_nSeq == -1 and trelvan.QzAccountStatus().status == -1
    cmd = trelvan.ModelCreateCmdResp()
    assert (cmd.success, cmd.msg, cmd.cmd_id) == (False, "", 0)


def test_product_net_value_names():
    data = bytearray(120)
    for offset in range(40, 120, 8):
        struct.pack_into("<d", data, offset, float(offset))
    struct.pack_into("<d", data, 12, 12.0)
    struct.pack_into("<d", data, 32, 32.0)
    value = probe.from_bytes(trelvan.QZProductNetValue, bytes(data))
    assert (value.m_dNetValue, value.m_dTotalNetValue) == (12.0, 32.0)
    assert (value.total_other, value.total_net_value, value.net_value, value.option_balance,
            value.balance, value.hgt_balance, value.sgt_balance) == (40, 48, 56, 88, 96, 104, 112)
    assert trelvan.QZProductNetValue().m_nPeriod == 86400
    reached = {getattr(value, n) for n in dir(value) if not n.startswith("_")}
    assert not reached & {64.0, 72.0, 80.0}


def test_record_classes_have_no_extras():
    with pytest.raises(TypeError):
        trelvan.OrderStockReq(1)
    with pytest.raises(TypeError):
        trelvan.WakeUp(b"\0")
    a, b = trelvan.OrderStockReq(), trelvan.OrderStockReq()
    assert a != b and a == a
    with pytest.raises(TypeError):
        pickle.dumps(a)


def test_list_from_bytes_makes_independent_instances():
    size = dict(RECORD_CLASSES)["QzAsset"]
    data = b"".join(struct.pack("<i", i) + bytes(size - 4) for i in range(3))
    assets = probe.list_from_bytes(trelvan.QzAsset, data)
    assert [a.account_type for a in assets] == [0, 1, 2]
    assets[0].account_type = 9
    assert probe.bytes_of(assets[1]) == data[size:2 * size]
    with pytest.raises(ValueError):
        probe.list_from_bytes(trelvan.QzAsset, data[:-1])


def test_module_exposes_the_record_classes_in_registration_order():
    public = [name for name in vars(trelvan) if not name.startswith("_")]
    assert public == [name for name, _ in RECORD_CLASSES] + ["VelqoAsyncClient"]
    assert trelvan.__doc__ is None


def shown_fields(fields):
    """(name, field) in offset order: each field under the attribute that reaches it, a field
    that no attribute reaches left out."""
    names = attribute_map(fields)
    shown = []
    for field in fields:
        reaching = [n for n, f in names.items() if f is field]
        if reaching:
            python = field[1] if field[1] in reaching else None
            shown.append((python or reaching[0], field))
    return shown


def filled(cls, size, fields):
    """An instance whose every field holds a value of its own; every third text is not UTF-8."""
    data = bytearray(size)
    for i, (_, _, offset, width, kind, _, _) in enumerate(fields):
        if kind == "text":
            text = (b"\xff%d" if i % 3 == 0 else "\u00e9%d".encode()) % i
            data[offset:offset + width] = text[:width - 1].ljust(width, b"\0")
        elif kind == "bool":
            data[offset] = 2 * (i % 2)
        else:
            data[offset:offset + width] = struct.pack(PACK[kind], i * 1000 + 7 if kind != "double"
                                                      else -i - 0.25)
    return probe.from_bytes(cls, bytes(data))


def repr_fields(text):
    """The class name and the (name, value) pairs of a text form "Name(a=1, b='x')"."""
    call = ast.parse(text, mode="eval").body
    assert isinstance(call, ast.Call) and not call.args, text
    return call.func.id, [(k.arg, ast.literal_eval(k.value)) for k in call.keywords]


@pytest.mark.parametrize("record", TABLE, ids=TABLE_IDS)
def test_repr_shows_each_field_once_under_the_name_that_reads_it(record):
    name, _, size, fields = record
    obj = filled(getattr(trelvan, name), size, fields)
    shown, pairs = repr_fields(repr(obj))
    assert shown == name
    assert [n for n, _ in pairs] == [n for n, _ in shown_fields(fields)]
    raw = probe.bytes_of(obj)
    for (attr, value), (_, field) in zip(pairs, shown_fields(fields)):
        offset, width, kind = field[2:5]
        if kind == "text":
            stored = raw[offset:offset + width].split(b"\0")[0]
            # Text that is not UTF-8 shows as its bytes: the attribute cannot read it.
            assert value == (stored.decode() if not stored.startswith(b"\xff") else stored), attr
        else:
            read = getattr(obj, attr)
            assert type(value) is type(read) and value == read, attr


def test_repr_text():
    order = trelvan.OrderStockReq()
    order.account_id, order.stock_code, order.price, order.order_volume = "A1", "600000.SH", 10.5, 100
    assert repr(order) == (
        "OrderStockReq(account_type=0, account_id='A1', stock_code='600000.SH', order_type=0, "
        "order_volume=100, price_type=0, price=10.5, strategy_name='', order_remark='')")
    # Three fields no name reaches, and two whose Python names a later field took.
    assert repr(trelvan.QZProductNetValue()) == (
        "QZProductNetValue(product_id=0, period=86400, update_time=0, m_dNetValue=0.0, "
        "accumulate_net_asset_value=0.0, trade_date=0, m_dTotalNetValue=0.0, total_other=0.0, "
        "total_net_value=0.0, net_value=0.0, option_balance=0.0, balance=0.0, hgt_balance=0.0, "
        "sgt_balance=0.0)")
    assert repr(trelvan.WakeUp()) == "WakeUp()"


def test_record_docs_name_the_methods_and_callbacks_that_carry_them():
    client = trelvan.VelqoAsyncClient
    carried = 0
    for method in (m for m in vars(client) if not m.startswith("_")):
        signature = getattr(client, method).__doc__.splitlines()[0]
        for record in re.findall(r"trelvan\.(\w+)", signature):
            if record != "VelqoAsyncClient":
                assert method in getattr(trelvan, record).__doc__, (method, record)
                carried += 1
    # The requests that take records, and the binders whose callbacks receive them.
    assert carried == 40 + 42
    assert all(getattr(trelvan, name).__doc__ for name, _ in RECORD_CLASSES)
