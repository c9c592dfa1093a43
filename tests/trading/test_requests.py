"""Every request method end to end against the test terminal answering on its own."""
import struct
import threading

import pytest
import trading_probe as probe
import trelvan
from trading_terminal import TerminalProcess, wait_until

SESSION = 9002
PARTS = 3

# method, request class, binder, reply class (None: an integer result), shape, reply bytes
REQUESTS = [
    ("cancelCommandWithSeq", trelvan.ModelCancelCmdReq, "bindOnCancelCommandRespCallback", trelvan.ModelCancelCmdResp, "record",
     133),
    ("cancelOrderStockImmediateWithSeq", trelvan.CancelOrderStockImmediateReq, "bindOnCancelOrderStockRespCallback", trelvan.CancelOrderStockResp, "record",
     200),
    ("cancelOrderStockWithSeq", trelvan.CancelOrderStockReq, "bindOnCancelOrderStockRespCallback", trelvan.CancelOrderStockResp, "record",
     200),
    ("createCommandWithSeq", trelvan.ModelCreateCmdReq, "bindOnCreateCommandRespCallback", trelvan.ModelCreateCmdResp, "record",
     133),
    ("orderStockImmediateWithSeq", trelvan.OrderStockImmediateReq, "bindOnOrderStockRespCallback", trelvan.OrderStockResp, "record",
     216),
    ("orderStockWithSeq", trelvan.OrderStockReq, "bindOnOrderStockRespCallback", trelvan.OrderStockResp, "record",
     216),
    ("queryAccountInfosWithSeq", trelvan.QueryAccountInfosReq, "bindOnQueryAccountInfosCallback", trelvan.QzAccountInfo, "list",
     172),
    ("queryAccountStatusWithSeq", trelvan.QueryAccountStatusReq, "bindOnQueryAccountStatusCallback", trelvan.QzAccountStatus, "list",
     32),
    ("queryCreditAssureWithSeq", trelvan.QueryCreditAssureReq, "bindOnQueryCreditAssureRespCallback", trelvan.CreditAssure, "list",
     60),
    ("queryCreditDetailWithSeq", trelvan.QueryCreditDetailReq, "bindOnQueryCreditDetailRespCallback", trelvan.QzCreditDetail, "list",
     264),
    ("queryCreditSloCodeWithSeq", trelvan.QueryCreditSloCodeReq, "bindOnQueryCreditSloCodeRespCallback", trelvan.CreditSloCode, "list",
     60),
    ("queryCreditSubjectsWithSeq", trelvan.QueryCreditSubjectsReq, "bindOnQueryCreditSubjectsRespCallback", trelvan.CreditSubjects, "list",
     72),
    ("queryCommandWithSeq", trelvan.ModelQueryCmdReq, "bindOnQueryCommandRespCallback", trelvan.ModelStrategyCmd, "list",
     304),
    ("queryIPOLuckyInfoWithSeq", trelvan.QueryIPOLuckyInfoReq, "bindOnQueryIPOLuckyInfoCallback", trelvan.QZCIPOLuckyInfo, "list",
     160),
    ("queryOrdersWithSeq", trelvan.QueryOrdersReq, "bindOnQueryOrdersCallback", trelvan.QzOrderA, "list",
     288),
    ("queryPositionsWithSeq", trelvan.QueryPositionsReq, "bindOnQueryPositionsCallback", trelvan.QzPositionA, "list",
     252),
    ("queryProductNetValuesWithSeq", trelvan.QueryProductNetValueReq, "bindOnQueryProductNetValuesCallback", trelvan.QZProductNetValue, "list",
     120),
    ("queryStkCompactsWithSeq", trelvan.QueryStkCompactsReq, "bindOnQueryStkCompactsRespCallback", trelvan.StkCompacts, "list",
     168),
    ("queryStockAssetWithSeq", trelvan.QueryStockAssetReq, "bindOnQueryStockAssetCallback", trelvan.QzAsset, "one",
     60),
    ("queryStockOrdersWithSeq", trelvan.QueryStockOrdersReq, "bindOnQueryStockOrdersCallback", trelvan.QzOrder, "list",
     188),
    ("queryStockPositionsWithSeq", trelvan.QueryStockPositionsReq, "bindOnQueryStockPositionsCallback", trelvan.QzPosition, "list",
     108),
    ("queryStockTradesWithSeq", trelvan.QueryStockTradesReq, "bindOnQueryStockTradesCallback", trelvan.QzTrade, "list",
     176),
    ("queryTradesWithSeq", trelvan.QueryTradesReq, "bindOnQueryTradesCallback", trelvan.QzTradeA, "list",
     236),
    ("sendCancelCommandOrderReqWithSeq", trelvan.ModelCancelOrderWithCmdReq, "bindOnCancelOrderStockRespCallback", trelvan.CancelOrderStockResp, "record",
     200),
    ("sendCommandOrderReqWithSeq", trelvan.ModelOrderWithCmdReq, "bindOnOrderStockRespCallback", trelvan.OrderStockResp, "record",
     216),
    ("queryNewPurchaseLimitWithSeq", trelvan.QueryNewPurchaseLimitReq, "bindOnQueryNewPurchaseLimitCallback", trelvan.NewPurchaseLimitInfo, "list",
     28),
    ("queryIPODataWithSeq", trelvan.QueryIPODataReq, "bindOnQueryIPODataCallback", trelvan.IPOData, "list",
     96),
    ("subscribeWithSeq", trelvan.SubscribeReq, "bindOnSubscribeRespCallback", None, "int",
     32),
    ("unsubscribeWithSeq", trelvan.UnsubscribeReq, "bindOnUnsubscribeRespCallback", None, "int",
     32),
    ("queryAppointmentInfoWithSeq", trelvan.QueryAppointmentInfoReq, "bindOnQueryAppointmentInfoRespCallback", trelvan.AppointmentInfo, "list",
     321),
    ("smtAppointmentWithSeq", trelvan.SmtAppointmentReq, "bindOnSmtAppointmentRespCallback", trelvan.SmtAppointmentResp, "record",
     164),
    ("querySMTSecuInfoWithSeq", trelvan.QuerySMTSecuInfoReq, "bindOnQuerySMTSecuInfoRespCallback", trelvan.SMTSecuInfo, "list",
     381),
    ("querySMTSecuRateWithSeq", trelvan.QuerySMTSecuRateReq, "bindOnQuerySMTSecuRateRespCallback", trelvan.SMTSecuRate, "list",
     153),
    ("transferWithSeq", trelvan.TransferParam, "bindOnTransferRespCallback", trelvan.TransferResp, "record",
     153),
    ("queryComFundWithSeq", trelvan.QueryComFundReq, "bindOnQueryComFundRespCallback", trelvan.ComFund, "list",
     209),
    ("queryComPositionWithSeq", trelvan.QueryComPositionReq, "bindOnQueryComPositionRespCallback", trelvan.ComPosition, "list",
     298),
    ("querySmartAlgoTaskWithSeq", trelvan.QuerySmartAlgoTaskReq, "bindOnQuerySmartAlgoTaskRespCallback", trelvan.SmartAlgoTask, "list",
     116),
    ("operateSmartAlgoTaskWithSeq", trelvan.OperateSmartAlgoTaskReq, "bindOnOperateSmartAlgoTaskRespCallback", trelvan.OperateSmartAlgoTaskResp, "record",
     265),
    ("subSwitchWithSeq", trelvan.SubSwitchReq, "bindOnSubSwitchRespCallback", None, "int",
     32),
]


def reply_record(size, seq, part):
    """The terminal's automatic reply bytes."""
    return bytes(0x41 + (i * 7 + seq + part) % 26 for i in range(size))


@pytest.fixture
def replying(tmp_path):
    terminal = TerminalProcess(tmp_path, "t1", "--entry-size", "512")
    assert terminal.command(f"behave auto-reply=1 parts={PARTS}") == "ok"
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
    client.init()
    client.start()
    assert client.connect() == 0
    yield terminal, client
    client.stop()
    terminal.close()


class Heard:
    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, *values):
        with self.lock:
            self.calls.append(values)

    def wait(self, count, timeout=5.0):
        assert wait_until(lambda: len(self.calls) >= count, timeout), self.calls
        return self.calls


def expected_value(reply, shape, size, seq):
    if shape == "int":
        return struct.unpack_from("<i", reply_record(size, seq, 0), 28)[0]
    if shape == "record":
        return reply_record(size, seq, 0)
    parts = PARTS if shape == "list" else 1
    return [reply_record(size, seq, part) for part in range(parts)]


def as_compared(value, reply):
    if reply is None:
        assert type(value) is int
        return value
    if isinstance(value, list):
        assert all(type(item) is reply for item in value)
        return [probe.bytes_of(item) for item in value]
    assert type(value) is reply
    return probe.bytes_of(value)


def test_every_method_gets_its_reply(replying):
    terminal, client = replying
    for method, request, binder, reply, shape, size in REQUESTS:
        heard = Heard()
        getattr(client, binder)(heard)
        seq = client.nextSeq()
        assert getattr(client, method)(seq, request()) == seq
        (got_seq, value), = heard.wait(1)
        assert got_seq == seq, method
        if shape in ("list", "one"):
            assert type(value) is list, method
        assert as_compared(value, reply) == expected_value(reply, shape, size, seq), method
        getattr(client, binder)(None)


def test_command_order_parameters_are_answered_after_the_last(replying):
    terminal, client = replying
    heard = Heard()
    client.bindOnSetCommandOrderParamRespCallback(heard)
    param = trelvan.ModelStrategyCmdStockParam()
    seq = client.nextSeq()
    assert client.setCommandOrderParamWithSeq(seq, [param, None, param]) == seq
    (got_seq, value), = heard.wait(1)
    assert got_seq == seq
    assert probe.bytes_of(value) == reply_record(129, seq, 0)
    assert wait_until(lambda: terminal.count(30019) == 2)


def test_failures_give_the_neutral_value_once(replying):
    terminal, client = replying
    assert terminal.command("behave auto-reply=0") == "ok"
    heard = Heard()
    client.bindOnQueryOrdersCallback(heard)
    client.bindOnSubscribeRespCallback(heard)
    # An error reply, then a second one for the same seq that finds nothing.
    seq = client.nextSeq()
    client.queryOrdersWithSeq(seq, trelvan.QueryOrdersReq())
    assert wait_until(lambda: terminal.count(30030) == 1)
    assert terminal.send(20000, 1, seq, bytes(8))
    assert heard.wait(1) == [(seq, [])]
    assert terminal.send(20000, 1, seq, bytes(8))
    # A time-out, then the late reply, which is still delivered.
    client.setTimeout(200)
    late = client.nextSeq()
    client.subscribeWithSeq(late, trelvan.SubscribeReq())
    assert heard.wait(2)[1] == (late, -1)
    assert terminal.send(20010, 1, late, struct.pack("<28si", b"", 7))
    assert heard.wait(3)[2] == (late, 7)
    assert len(heard.calls) == 3


def test_not_connected_and_none(tmp_path):
    terminal = TerminalProcess(tmp_path)
    try:
        client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
        client.init()
        client.start()
        heard = Heard()
        client.bindOnOrderStockRespCallback(heard)
        client.bindOnQueryStockAssetCallback(heard)
        order = trelvan.OrderStockReq()
        order.account_id = "acc-1"
        order.account_type = 2
        assert client.orderStockWithSeq(7, order) == 7
        assert client.queryStockAssetWithSeq(8, trelvan.QueryStockAssetReq()) == 8
        assert client.orderStockWithSeq(9, None) == 0
        assert client.createCommandWithSeq(9, None) == 9
        calls = heard.wait(2)
        assert [c[0] for c in calls] == [7, 8]
        answer = calls[0][1]
        assert (answer.account_id, answer.account_type, answer.order_id, answer.error_id) == (
            "acc-1", 2, -1, 0)
        assert calls[1][1] == []
        with pytest.raises(TypeError):
            client.orderStockWithSeq(1, trelvan.CancelOrderStockReq())
        with pytest.raises(TypeError):
            client.setCommandOrderParamWithSeq(1, [order])
        client.stop()
    finally:
        terminal.close()
