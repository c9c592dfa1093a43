"""The two model requests end to end: documents in fragments out, BSON replies back."""
import pathlib
import re
import struct

import bson
import pytest
import trelvan
from test_requests import Heard
from trading_terminal import TerminalProcess, wait_until

SESSION = 9003
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
CODES = ["600000.SH", "000001.SZ"]


def bson_doc(*elements):
    """A document spelled out by hand: elements are (type byte, key, value bytes)."""
    body = b"".join(bytes([t]) + key.encode() + b"\0" + value for t, key, value in elements)
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def string(key, text):
    data = text.encode() + b"\0"
    return (0x02, key, struct.pack("<i", len(data)) + data)


def sub(key, document, array=False):
    return (0x04 if array else 0x03, key, document)


@pytest.fixture
def started(tmp_path):
    """A terminal and a started client, not yet connected."""
    terminal = TerminalProcess(tmp_path, "t1", "--entry-size", "512")
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
    client.init()
    client.start()
    yield terminal, client
    client.stop()
    terminal.close()


@pytest.fixture
def link(started):
    assert started[1].connect() == 0
    return started


def document_of(terminal, seq):
    assert wait_until(lambda: any(s == seq for s, _ in terminal.documents))
    return next(d for s, d in terminal.documents if s == seq)


def test_batch_rates_travel_as_a_document_and_come_back_as_records(link):
    terminal, client = link
    heard = Heard()
    client.bindOnQueryBatchSMTSecuRateRespCallback(heard)
    seq = client.nextSeq()
    assert client.queryBatchSMTSecuRateWithSeq(seq, "acct0001", CODES) == seq
    expected = bson_doc(string("func", "queryBatchSMTSecuRate"), sub("params", bson_doc(
        string("accountId", "acct0001"),
        sub("stockList", bson_doc(string("0", CODES[0]), string("1", CODES[1])), array=True))))
    assert document_of(terminal, seq) == expected
    assert len(expected) == 124
    assert terminal.command(f"model-reply {seq} 0") == "sent 1"
    (got_seq, rates), = heard.wait(1)
    assert got_seq == seq and type(rates) is list
    assert [type(r) for r in rates] == [trelvan.BatchSMTSecuRate] * 2
    assert [r.m_strStockCode for r in rates] == CODES
    first = rates[0]
    assert (first.m_bAllSuccess, first.m_strStockName, first.m_nCompactTerm, first.m_nLendAmount,
            first.m_dFareRatio, first.m_strRemark, first.m_nMaxTerm) == (
        True, "name-0" + "\u4e2d" * 5, 7, 100, 2.0, "a" * 127, 0)
    # A status of 1.9 counts as 1: the request fails, and its callback hears [] once.
    failing = client.nextSeq()
    assert client.queryBatchSMTSecuRateWithSeq(failing, b"acct0001", [b"600000.SH"]) == failing
    document_of(terminal, failing)
    assert terminal.command(f"model-reply {failing} 1.9") == "sent 1"
    assert terminal.command(f"model-reply {failing} 0") == "sent 1"
    assert heard.wait(2)[1] == (failing, [])
    assert not wait_until(lambda: len(heard.calls) > 2, 0.2)


def test_batch_arguments(link):
    terminal, client = link
    assert client.queryBatchSMTSecuRateWithSeq(5, "", CODES) == 0
    assert client.queryBatchSMTSecuRateWithSeq(5, "acct0001", []) == 0
    with pytest.raises(TypeError):
        client.queryBatchSMTSecuRateWithSeq(seq=5, accountId="acct0001", codes=CODES)
    with pytest.raises(TypeError):
        client.queryBatchSMTSecuRateWithSeq(5, "acct0001", [1])
    with pytest.raises(TypeError):
        client.queryBatchSMTSecuRateWithSeq(-1, "acct0001", CODES)
    assert terminal.count(10009) == 0


def test_smart_order_travels_as_a_document_and_hears_its_order_reply(link):
    terminal, client = link
    heard = Heard()
    client.bindOnOrderStockRespCallback(heard)
    order = bson_doc(string("code", "600000.SH"))
    algo = bson_doc(string("algo", "twap"))
    cases = [(order, b"", b"\x05\0\0\0\0"), (order.decode("ascii"), algo.decode("ascii"), algo)]
    for index, (order_given, algo_given, algo_sent) in enumerate(cases):
        seq = client.nextSeq()
        assert client.smartOrderStockWithSeq(seq, order_given, algo_given) == seq
        assert document_of(terminal, seq) == bson_doc(
            string("func", "smartAlgoOrder"),
            sub("params", bson_doc(sub("orderParam", order), sub("algoParam", algo_sent))))
        # A status document is no answer for an order; its order reply is.
        assert terminal.command(f"model-reply {seq} 0 A") == "sent 1"
        reply = struct.pack("<i24sq", 2, b"acct0001", 77).ljust(216, b"\0")
        assert terminal.send(20002, 1, seq, reply)
        got_seq, answer = heard.wait(index + 1)[index]
        assert got_seq == seq and type(answer) is trelvan.OrderStockResp
        assert (answer.account_type, answer.account_id) == (2, "acct0001")
    assert client.smartOrderStockWithSeq(9, "", algo) == 0
    for bad in (b"\x01\x02\x03", order + b"\0", b"\xff" + order[1:]):
        with pytest.raises(RuntimeError, match="invalid parameter"):
            client.smartOrderStockWithSeq(9, bad, b"")
        with pytest.raises(RuntimeError, match="algoParam"):
            client.smartOrderStockWithSeq(9, order, bad)
    assert not wait_until(lambda: any(s == 9 for s, _ in terminal.documents), 0.2)
    assert len(heard.calls) == 2


@pytest.mark.parametrize("order,algo,error", [
    (None, b"", "order_params takes bytes of one BSON document, not NoneType"),
    (5, b"", "order_params takes bytes of one BSON document, not int"),
    (memoryview(b""), b"", "order_params takes bytes of one BSON document, not memoryview"),
    ("\ud800", b"", "order_params takes bytes of one BSON document, not a str that UTF-8 cannot "
                    "encode"),
    (b"", ["a"], "algo_params takes bytes of one BSON document, not list"),
])
def test_smart_order_names_the_parameter_that_is_not_bytes(started, order, algo, error):
    terminal, client = started
    expected = re.escape(f"smartOrderStockWithSeq(): {error}")
    with pytest.raises(TypeError, match=f"^{expected}$"):
        client.smartOrderStockWithSeq(9, order, algo)
    assert terminal.count(10009) == 0


def test_readme_smart_order_made_with_bson_encode(link):
    terminal, client = link
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    example, = [block for block in blocks if "smartOrderStockWithSeq" in block]
    namespace = {"client": client}
    exec(example, namespace)
    sent = bson.decode(document_of(terminal, namespace["seq"]))
    assert sent == {"func": "smartAlgoOrder",
                    "params": {"orderParam": namespace["order"], "algoParam": namespace["algo"]}}


def test_auto_reply_answers_both_model_requests(tmp_path):
    """The README's example, run as written beside `test_terminal --auto-reply`, hears its order
    reply; the rates request hears a rate for each code asked."""
    terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
    try:
        orders, rates = Heard(), Heard()
        client.bindOnOrderStockRespCallback(orders)
        client.bindOnQueryBatchSMTSecuRateRespCallback(rates)
        client.init()
        client.start()
        assert client.connect() == 0
        blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
        example, = [block for block in blocks if "smartOrderStockWithSeq" in block]
        namespace = {"client": client}
        exec(example, namespace)
        (seq, answer), = orders.wait(1)
        assert seq == namespace["seq"]
        assert (answer.order_id, answer.error_id, answer.error_msg) == (1, 0, "")
        seq = client.nextSeq()
        assert client.queryBatchSMTSecuRateWithSeq(seq, "acct0001", CODES) == seq
        (got, records), = rates.wait(1)
        assert got == seq and [record.m_strStockCode for record in records] == CODES
    finally:
        client.stop()
        terminal.close()


def test_not_connected_answers_with_neutral_values(started):
    terminal, client = started
    heard = Heard()
    client.bindOnQueryBatchSMTSecuRateRespCallback(heard)
    client.bindOnOrderStockRespCallback(heard)
    assert client.queryBatchSMTSecuRateWithSeq(7, "acct0001", CODES) == 7
    assert client.smartOrderStockWithSeq(8, bson_doc(), "") == 8
    calls = heard.wait(2)
    assert calls[0] == (7, [])
    assert calls[1][0] == 8 and calls[1][1].order_id == -1
    assert terminal.count(10009) == 0
