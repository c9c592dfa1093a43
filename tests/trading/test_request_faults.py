"""Automatic replies that go wrong on command: lost, failed, late, interleaved, fragmented."""
import time

import pytest
import trading_probe as probe
import trelvan
# The auto-replying terminal and connected client of the request tests.
from test_requests import (PARTS, REQUESTS, Heard, as_compared, expected_value,  # noqa: F401
                           replying, reply_record)
from test_requests import test_every_method_gets_its_reply as every_method_gets_its_reply


def test_every_reply_arrives_whole_through_fragments(replying):
    terminal, client = replying
    # 100 content bytes a fragment: every record but the 32- to 96-byte ones in several.
    assert terminal.command("behave fragments=100") == "ok"
    every_method_gets_its_reply(replying)
    # They did travel as fragments: with one missing, the list never arrives, while the
    # subscribe answer behind it, one fragment alone, does.
    assert terminal.command("behave break=gap") == "ok"
    heard = Heard()
    client.bindOnQueryOrdersCallback(heard)
    client.bindOnSubscribeRespCallback(heard)
    lost, mark = client.nextSeq(), client.nextSeq()
    client.queryOrdersWithSeq(lost, trelvan.QueryOrdersReq())
    client.subscribeWithSeq(mark, trelvan.SubscribeReq())
    assert [seq for seq, _ in heard.wait(1)] == [mark]


# method, request, binder, neutral value as compared
FAILING = [
    ("queryOrdersWithSeq", trelvan.QueryOrdersReq, "bindOnQueryOrdersCallback", []),
    ("orderStockWithSeq", trelvan.OrderStockReq, "bindOnOrderStockRespCallback", bytes(216)),
    ("subscribeWithSeq", trelvan.SubscribeReq, "bindOnSubscribeRespCallback", -1),
]


@pytest.mark.parametrize("method,request_class,binder,neutral", FAILING,
                         ids=[row[0] for row in FAILING])
def test_error_silence_and_lateness_give_the_neutral_value(replying, method, request_class, binder,
                                                           neutral):
    terminal, client = replying
    reply, shape, size = next((r[3], r[4], r[5]) for r in REQUESTS if r[0] == method)
    heard = Heard()
    getattr(client, binder)(heard)
    client.setTimeout(200)

    def send(fault, delay=0):
        seq = client.nextSeq()
        assert terminal.command(f"fault {seq} {fault} {delay}") == "ok"
        started = time.monotonic()
        assert getattr(client, method)(seq, request_class()) == seq
        return seq, started

    # An error reply: the neutral value at once; a second error for the seq finds nothing.
    seq, _ = send("error")
    (got_seq, value), = heard.wait(1)
    assert (got_seq, as_compared(value, reply)) == (seq, neutral)
    assert terminal.send(20000, 1, seq, bytes(8))
    # No answer: the neutral value after the time-out; a later error calls nothing.
    seq, started = send("silent")
    got_seq, value = heard.wait(2)[1]
    assert time.monotonic() - started >= 0.18
    assert (got_seq, as_compared(value, reply)) == (seq, neutral)
    assert terminal.send(20000, 1, seq, bytes(8))
    # A late answer: the neutral value at the time-out, the answer itself when it comes.
    seq, _ = send("late", 500)
    calls = heard.wait(4)
    assert [(s, as_compared(v, reply)) for s, v in calls[2:]] == [
        (seq, neutral), (seq, expected_value(reply, shape, size, seq))]
    time.sleep(0.3)
    assert len(heard.calls) == 4


def test_interleaved_lists_of_one_type_are_kept_apart(replying):
    terminal, client = replying
    assert terminal.command("behave interleave=1") == "ok"
    heard = Heard()
    client.bindOnQueryOrdersCallback(heard)
    first, second = client.nextSeq(), client.nextSeq()
    client.queryOrdersWithSeq(first, trelvan.QueryOrdersReq())
    client.queryOrdersWithSeq(second, trelvan.QueryOrdersReq())
    calls = heard.wait(2)
    assert [(seq, [probe.bytes_of(r) for r in records]) for seq, records in calls] == [
        (seq, [reply_record(288, seq, part) for part in range(PARTS)]) for seq in (first, second)]
