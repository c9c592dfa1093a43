"""Formula and view methods of Tesora against our own quote server: the documents pass through as
BSON bytes both ways; formula chunks reach the callback in order, awaited on a queue."""

import queue
import time
import weakref

import bson
import pytest

import Tesora


EMPTY = b"\x05\x00\x00\x00\x00"
DOC = bson.encode({"p": 1, "q": "参数"})

# (method, its arguments, request sent, params sent)
BLOCKING = [
    ("bindViewFormula", ("v1", "f1"), "bindViewFormula", {"viewID": "v1", "formulaID": "f1"}),
    ("callFormula", ("f1", "t", DOC), "callFormula",
     {"formulaID": "f1", "type": "t", "datas": bson.decode(DOC)}),
    ("commonControl", ("cmd", DOC), "commonControl", {"cmd": "cmd", "data": bson.decode(DOC)}),
    ("createView", ("v2", DOC), "createView", {"viewID": "v2", "param": bson.decode(DOC)}),
    ("subscribeFormulaSync", ("v2", DOC), "createView",
     {"viewID": "v2", "param": bson.decode(DOC)}),
    ("destoryView", ("unknown",), "destoryView", {"viewID": "unknown"}),
]


@pytest.mark.parametrize("method, arguments, request_name, params", BLOCKING,
                         ids=[row[0] for row in BLOCKING])
def test_blocking_methods_pass_documents_through(service, client, method, arguments,
                                                 request_name, params):
    reply = {"r": [1, 2], "s": "结果"}
    service.script({request_name: {"result": {"result": reply}}})
    got = getattr(client, method)(*arguments)
    assert type(got) is bytes and bson.decode(got) == reply
    service.script({request_name: {"result": {}}})
    assert getattr(client, method)(*arguments) == EMPTY
    assert service.sent(request_name) == [params, params]


def test_bad_documents_are_refused_before_sending(service, client):
    whole = bson.encode({"a": 1})
    bad = [b"", b"\x05\x00\x00", whole[:-1], b"\x01\x00\x00\x00", b"\x04\x00\x00\x00",
           b"\xff\x00\x00\x00\x00"]
    for text in bad:
        for call in (lambda: client.callFormula("f", "t", text),
                     lambda: client.commonControl("c", text),
                     lambda: client.createView("v", text),
                     lambda: client.subscribeFormulaSync("v", text),
                     lambda: client.subscribeFormula("f", text, print)):
            with pytest.raises(RuntimeError):
                call()
    with pytest.raises(TypeError):
        client.destoryView(3)
    with pytest.raises(TypeError):
        client.subscribeFormula("f", None, print)
    sent = {r["func"] for r in service.server.requests()}
    assert sent.isdisjoint({"callFormula", "commonControl", "createView", "subscribeFormula"})


def test_formula_chunks_arrive_in_order_and_raising_does_not_stop_them(service, client):
    got = queue.Queue()
    calls = []

    def callback(chunk):
        calls.append(chunk)
        got.put(chunk)
        if len(calls) == 1:
            raise ValueError("boom")

    chunks = [{"result": {"i": i}} for i in range(3)]
    service.script({"subscribeFormula": {"chunks": chunks}})
    assert client.subscribeFormula("f9", DOC, callback) is None
    assert [bson.decode(got.get(timeout=10)) for _ in range(3)] == [{"i": 0}, {"i": 1}, {"i": 2}]
    assert service.sent("subscribeFormula") == [{"formulaID": "f9", "datas": bson.decode(DOC)}]
    # An error reply reaches the callback as the empty document, once.
    service.script({"subscribeFormula": {"error": {"ErrorID": 5, "ErrorMsg": "bad formula"}}})
    client.subscribeFormula("f9", DOC, got.put)
    assert got.get(timeout=10) == EMPTY


def test_subscribe_formula_without_connection_calls_back_at_once():
    unconnected = Tesora.Tesora()
    seen = []
    assert unconnected.subscribeFormula("f", EMPTY, seen.append) is None
    assert seen == [EMPTY]
    assert unconnected.subscribeFormula("f", EMPTY, None) is None
    with pytest.raises(RuntimeError, match="200000"):
        unconnected.createView("v", EMPTY)


def test_callback_is_released_after_the_final_chunk(service, client):
    class Callback:
        def __init__(self):
            self.got = queue.Queue()

        def __call__(self, chunk):
            self.got.put(chunk)

    callback = Callback()
    got = callback.got
    released = weakref.ref(callback)
    service.script({"subscribeFormula": {"chunks": [{"result": {"i": 1}}, {"result": {}}]}})
    client.subscribeFormula("f", EMPTY, callback)
    del callback
    assert [got.get(timeout=10), got.get(timeout=10)] == [bson.encode({"i": 1}), EMPTY]
    deadline = time.monotonic() + 10
    while released() is not None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert released() is None


def test_blocking_calls_are_not_held_up_by_streaming_chunks(service, client):
    got = queue.Queue()
    service.script({"subscribeFormula": {"chunks": [{"result": {"i": i}} for i in range(200)]},
                    "createView": {"result": {"result": {"ok": True}}}})
    client.subscribeFormula("f", EMPTY, got.put)
    started = time.monotonic()
    for _ in range(20):
        assert bson.decode(client.createView("v", EMPTY)) == {"ok": True}
    assert time.monotonic() - started < 3
    assert [bson.decode(got.get(timeout=10))["i"] for _ in range(200)] == list(range(200))
