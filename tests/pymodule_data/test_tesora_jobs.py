"""Supply jobs and external responses of Tesora against our own quote server: the job ids sent,
and which progress or response callables stay registered after each answer. Pushes are awaited
on a queue, fenced by a push to a sentinel receiver that always stays."""

import json
import queue

import bson
import numpy as np
import pytest
from bson.int64 import Int64

import Tesora


SENTINEL_ID = 999999

ACCEPT = {name: {"result": {"result": True}} for name in (
    "supplyHistoryData", "supplyHistoryData2", "supplyFinanceData",
    "supplyFinanceDataWithRegion", "stopSupplyHistoryData2")}


class Fence:
    """Calls made to callables before the sentinel external response arrives."""

    def __init__(self, service, client):
        self.service = service
        self.calls = queue.Queue()
        assert client.register_external_resp_callback(SENTINEL_ID, self.arrived) is True

    def arrived(self, kind, data, error):
        self.calls.put(None)

    def recorder(self, answer):
        def record(*arguments):
            self.calls.put(arguments)
            if isinstance(answer, BaseException):
                raise answer
            return answer
        return record

    def push(self, name, params):
        reply = self.service.server.send(f"push {name} {json.dumps(params)}")
        assert reply.startswith("ok"), reply

    def progress(self, job, data):
        self.push("pushJobProgress", {"jobID": job, "data": data})

    def settle(self):
        self.push("pushExternalResp", {"jobID": SENTINEL_ID, "type": "t", "data": {}, "error": {}})
        seen = []
        while (call := self.calls.get(timeout=10)) is not None:
            seen.append(call)
        return seen


@pytest.fixture
def fence(service, client):
    service.script(ACCEPT)
    return Fence(service, client)


def test_job_ids_count_up_across_methods_and_failed_requests(service, client, fence):
    assert client.supply_history_data2(["a"], "1d", "s", "e", None) is True
    assert client.supply_finance_data(["a"], ["t"], fence.recorder(None)) is True
    assert client.supply_finance_data_with_region(["a"], ["t"], "s", "e", print) is True
    service.script({"supplyHistoryData2": {"error": {"ErrorID": 7, "ErrorMsg": "x"}}})
    with pytest.raises(RuntimeError):
        client.supply_history_data2(["a"], "1d", "s", "e", fence.recorder(None))
    service.script(ACCEPT)
    assert client.supply_history_data2(["b"], "1m", "s2", "e2", None) is True
    assert client.supply_history_data("c", "1d", "s", "e") is True
    assert client.stop_supply_history_data2() is True
    sent = [(r["func"], bson.decode(bytes.fromhex(r["hex"]))) for r in service.server.requests()
            if r["func"].startswith(("supply", "stop"))]
    assert sent == [
        ("supplyHistoryData2", {"stockList": ["a"], "period": "1d", "startTime": "s",
                                "endTime": "e", "jobID": Int64(1)}),
        ("supplyFinanceData", {"stockCode": ["a"], "tableList": ["t"], "jobID": Int64(2)}),
        ("supplyFinanceDataWithRegion", {"stockCode": ["a"], "tableList": ["t"],
                                         "jobID": Int64(3), "startTime": "s", "endTime": "e"}),
        ("supplyHistoryData2", {"stockList": ["a"], "period": "1d", "startTime": "s",
                                "endTime": "e", "jobID": Int64(4)}),
        ("supplyHistoryData2", {"stockList": ["b"], "period": "1m", "startTime": "s2",
                                "endTime": "e2", "jobID": Int64(5)}),
        ("supplyHistoryData", {"stkCode": "c", "period": "1d", "startTime": "s", "endTime": "e"}),
        ("stopSupplyHistoryData2", {"jobID": Int64(0)}),
    ]
    # The job whose request failed keeps its callable; the refused one does not.
    fence.progress(4, {"n": 1})
    assert fence.settle() == [({"n": 1},)]
    service.script({"supplyFinanceData": {"result": {"result": False}}})
    assert client.supply_finance_data(["a"], ["t"], fence.recorder(None)) is False
    fence.progress(6, {"finished": 1})
    assert fence.settle() == []


class Falsy:
    def __bool__(self):
        return False


class Empty:
    def __len__(self):
        return 0


# (callable's answer, whether a second push still reaches it)
ANSWERS = [(None, True), (False, True), (0, True), (0.0, True), (np.bool_(False), True),
           (Falsy(), True),
           (True, False), (1, False), (2.5, False), ("x", False), ("", False), ([], False),
           ({}, False), (Empty(), False), (object(), False), (ValueError("boom"), False),
           (SystemExit(2), False)]


@pytest.mark.parametrize("answer, stays", ANSWERS, ids=[repr(a) for a, _ in ANSWERS])
def test_answers_decide_whether_the_job_stays(client, fence, answer, stays):
    assert client.supply_history_data2(["a"], "1d", "", "", fence.recorder(answer))
    job = 1
    fence.progress(job, {"i": 1})
    fence.progress(job, {"i": 2})
    expected = [({"i": 1},), ({"i": 2},)] if stays else [({"i": 1},)]
    assert fence.settle() == expected


def test_progress_arguments(client, fence):
    client.supply_history_data2(["a"], "1d", "", "", fence.recorder(None))
    client.supply_finance_data(["a"], ["t"], fence.recorder(None))
    client.supply_finance_data_with_region(["a"], ["t"], "", "", fence.recorder(None))
    fence.progress(1, {"d": 1.5, "s": "文本", "b": True, "i": 3, "l": {"$numberLong": "5"},
                       "o": {"x": 1}, "a": [1], "n": None, "i ": 4, "d": 2.5})
    fence.progress(2, {"finished": 7.9})
    fence.progress(2, {"total": {"$numberLong": str(2**32 + 3)}, "finished": "x",
                       "finished ": 1})
    fence.progress(3, {"k": -1})
    got = fence.settle()
    assert got == [({"d": 2.5, "s": "文本", "b": True, "i": 3, "l": 5, "i ": 4},),
                   ({"finished": 7, "total": 0},), ({"finished": 0, "total": 3},),
                   ({"k": -1},)]
    assert [type(v) for v in got[0][0].values()] == [float, str, bool, int, int, int]


def test_external_responses(client, fence):
    first, second = fence.recorder(None), fence.recorder(None)
    assert client.register_external_resp_callback(5, None) is True
    fence.push("pushExternalResp", {"jobID": 5, "type": "t", "data": {}, "error": {}})
    assert fence.settle() == []
    client.register_external_resp_callback(5, first)
    client.register_external_resp_callback(5, second)
    assert client.register_external_resp_callback(5, None) is True
    fence.push("pushExternalResp", {"jobID": 5, "type": "类型", "data": {"a": [1, 2]},
                                    "error": {}})
    [(kind, data, error)] = fence.settle()
    assert kind == "类型" and bson.decode(data) == {"a": [1, 2]}
    assert error == b"\x05\x00\x00\x00\x00" and type(data) is bytes


def test_supply_methods_without_connection_raise():
    unconnected = Tesora.Tesora()
    for call in (lambda: unconnected.supply_history_data("a", "b", "c", "d"),
                 lambda: unconnected.supply_history_data2([], "b", "c", "d", print),
                 lambda: unconnected.stop_supply_history_data2(),
                 lambda: unconnected.supply_finance_data([], [], print),
                 lambda: unconnected.supply_finance_data_with_region([], [], "", "", print)):
        with pytest.raises(RuntimeError, match="200000"):
            call()
    with pytest.raises(TypeError):
        unconnected.register_external_resp_callback("1", print)
    with pytest.raises(TypeError):
        unconnected.supply_finance_data("ab", [1], print)
