"""Quote subscriptions of Tesora against our own quote server: what the subscribe methods send and
return, and what each push hands the stored callable. A blocking call keeps the interpreter lock,
so pushes are awaited on a queue, whose wait gives the lock to the job-progress thread."""

import gc
import json
import queue
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import bson
import pytest
from bson.int64 import Int64
from child_lines import ChildLines

import Tesora


SENTINEL = "SENTINEL.SH"
MAX_ID = 9223372036854775807


class Receiver:
    """A callable that queues what each push hands it."""

    def __init__(self):
        self.got = queue.Queue()

    def __call__(self, argument):
        self.got.put(argument)

    def until_sentinel(self, timeout=10.0):
        """Every argument received before the sentinel push's."""
        seen = []
        while True:
            argument = self.got.get(timeout=timeout)
            if isinstance(argument, dict) and SENTINEL in argument:
                return seen
            seen.append(argument)


def subscribe(service, client, seq, callback):
    service.script({"subscribeWholeQuote": {"result": {"seq": Int64(seq)}},
                    "unsubscribeQuote": {"result": {}}})
    return client.subscribe_whole_quote(["600000.SH"], callback)


def push(service, name, params, count=1):
    assert service.server.send(f"push {name} {json.dumps(params)} {count}").startswith("ok")


def push_sentinel(service, seq):
    push(service, "pushWholeQuote", {"seq": seq, "datas": {SENTINEL: {"time": 1}}})


def quote(seq, meta_id, data, history=1):
    return {"seq": seq, "historyArrived": history, "dataBackType": 0, "period": 0,
            "metaId": meta_id, "quoteData": data}


@pytest.mark.parametrize("meta, region, count", [
    (b"", b"", 0),
    ("", bson.encode({"count": 2.9}), 2),
    (b"", bson.encode({"count": "3"}), 0),
    (b"", bson.encode({"x": 1, "count": Int64(2**32 + 5), "count ": 9}), 5),
    (bson.encode({"stock": "600000.SH"}), bson.encode({"count": -4}), -4),
])
def test_subscribe_quote_sends_documents_and_count(service, client, meta, region, count):
    service.script({"subscribeQuote": {"result": {"seq": Int64(41)}}})
    assert client.subscribe_quote(meta, region, None) == 41
    [sent] = service.sent("subscribeQuote")
    assert sent == {"meta": bson.decode(meta) if meta else {},
                    "region": bson.decode(region) if region else {}, "count": count}
    assert type(sent["count"]) is int


def test_subscription_replies_and_other_requests(service, client):
    service.script({"subscribeQuote": {"result": {}},
                    "getAllSubscribeQuote": {"result": {"result": []}}})
    assert client.subscribe_quote(b"", b"", None) == MAX_ID
    assert client.get_all_subscribe_quote() == []
    service.script({"subscribeQuote": {"result": {"seq": Int64(3), "error": {
        "ErrorID": 12, "ErrorMsg": "无此行情"}}},
        "getAllSubscribeQuote": {"result": {"result": [3, -1]}},
        "unsubscribeQuote": {"result": {}}})
    with pytest.raises(RuntimeError, match="^无此行情$"):
        client.subscribe_quote(b"", b"", None)
    assert client.get_all_subscribe_quote() == [3, -1]
    assert client.unsubscribe_quote(-(2**63)) is None
    assert service.sent("unsubscribeQuote") == [{"seq": Int64(-(2**63))}]
    assert service.sent("subscribeWholeQuote") == []
    service.script({"subscribeWholeQuote": {"result": {"seq": Int64(5)}}})
    assert client.subscribe_whole_quote(["a.SH", "b.SZ"], None) == 5
    assert service.sent("subscribeWholeQuote") == [{"codes": ["a.SH", "b.SZ"]}]


def test_subscribe_refuses_bad_arguments_before_sending(service, client):
    whole = bson.encode({"a": 1})
    bad = [b"\x05\x00\x00", whole[:-1], b"\x01\x00\x00\x00", b"\x04\x00\x00\x00",
           b"\xff\x00\x00\x00\x00", b"\x02\x00\x00\x00", b"\x03\x00\x00\x00"]
    for text in bad:
        for meta, region in ((text, b""), (b"", text)):
            with pytest.raises(RuntimeError):
                client.subscribe_quote(meta, region, None)
    for call in (lambda: client.subscribe_quote(1, b"", None),
                 lambda: client.subscribe_whole_quote(5, None),
                 lambda: client.unsubscribe_quote("1"),
                 lambda: client.on_push_quote(1, 1, 0, 0, 3000, b"\x05\x00\x00\x00\x00")):
        with pytest.raises(TypeError):
            call()
    assert service.sent("subscribeQuote") == []


def test_methods_without_connection_raise_200000():
    unconnected = Tesora.Tesora()
    for call in (lambda: unconnected.subscribe_quote(b"", b"", print),
                 lambda: unconnected.subscribe_whole_quote([], print),
                 lambda: unconnected.unsubscribe_quote(1),
                 lambda: unconnected.get_all_subscribe_quote()):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert json.loads(str(raised.value))["ErrorID"] == 200000


# (push, params, what the callable receives before the sentinel)
DELIVERY = [
    ("pushQuote", quote(9, 3000, {"A.SH": [{"time": 1}, {"time": 2}], "B.SH": []}),
     lambda got: [{c: [r["time"] for r in rs] for c, rs in g.items()} for g in got]
     == [{"A.SH": [1, 2]}]),
    ("pushQuote", quote(9, 3000, {"A.SH": [{"time": 1}]}, history=0), lambda got: got == []),
    ("pushQuote", quote(9, 1803, {"A.SH": [{"time": 1}]}), lambda got: got == []),
    ("pushQuote", quote(9, 1806, {"A.SH": [{"time": 1}]}), lambda got: got == []),
    ("pushQuote2", quote(9, 3000, {"A.SH": [{"time": 1}]}), lambda got: got == []),
    ("pushQuote2", quote(9, 1803, {"A.SH": [{"time": 1}]}, history=0), lambda got: got == []),
    ("pushQuote2", quote(9, 1803, {"A.SH": {"0": {"time": 7}}}),
     lambda got: got == [bson.encode({"A.SH": {"0": {"time": 7}}})] and type(got[0]) is bytes),
    ("pushWholeQuote", {"seq": 9, "datas": {"A.SH": {"time": 5}, "B.SH": {}}},
     lambda got: [list(g) for g in got] == [["A.SH"]] and got[0]["A.SH"]["time"] == 5
     and "lastPrice" in got[0]["A.SH"]),
    ("pushQuote", quote(9, 3000, {"A.SH": 5}), lambda got: got == []),
    ("pushWholeQuote", {"seq": 9, "datas": {"A.SH": "x"}}, lambda got: got == []),
    ("pushQuote", quote(10, 3000, {"A.SH": [{"time": 1}]}), lambda got: got == []),
] + [
    ("pushQuote", quote(9, meta, {"C.SZ": [{"time": 3}]}),
     lambda got, key=key: len(got) == 1 and list(got[0]) == ["C.SZ"]
     and list(got[0]["C.SZ"][0])[1] == key and got[0]["C.SZ"][0]["time"] == 3)
    for meta, key in [(1010, "lastPrice"), (1011, "avgBidPrice"), (1801, "price"),
                      (1802, "price"), (1804, "bidLevelPrice"), (1808, "bidNumber"),
                      (3000, "lastPrice"), (3001, "open")]
]


def test_pushes_reach_the_callable_as_converted(service, client):
    receiver = Receiver()
    assert subscribe(service, client, 9, receiver) == 9
    for name, params, check in DELIVERY:
        push(service, name, params)
        push_sentinel(service, 9)
        got = receiver.until_sentinel()
        assert check(got), (name, params, got)
    # Ticks of one code keep push order; depth records are not ticks.
    push(service, "pushQuote", quote(9, 1010, {"A": [{"time": 1}]}))
    push(service, "pushQuote", quote(9, 3000, {"A": [{"time": 1}]}))
    push_sentinel(service, 9)
    depth, tick = receiver.until_sentinel()
    assert len(depth["A"][0]) != len(tick["A"][0])


def test_push_right_after_the_reply_finds_its_callable(service, client):
    receiver = Receiver()
    # The first push's only entry is empty: the callable gets an empty dict.
    then = [{"method": "pushWholeQuote", "params": {"seq": Int64(12), "datas": {SENTINEL: {}}}},
            {"method": "pushWholeQuote",
             "params": {"seq": Int64(12), "datas": {SENTINEL: {"time": 2}}}}]
    for _ in range(20):
        service.script({"subscribeWholeQuote": {"result": {"seq": Int64(12)}, "then": then}})
        client.subscribe_whole_quote(["x"], receiver)
        assert receiver.until_sentinel() == [{}]


def test_subscriptions_are_made_again_after_a_reconnect_and_keep_their_ids(service, tmp_path):
    config = tmp_path / "reconnect.ini"
    config.write_text(f"[client]\naddress=127.0.0.1:{service.server.port}\n"
                      "requestTimeoutSecond=5\nreconnectSecond=1\n")
    client = Tesora.Tesora()
    client.init()
    assert client.load_config(str(config), "client") == 0
    assert client.connect() == (0, "success")
    quotes, wholes = Receiver(), Receiver()
    meta, region = bson.encode({"stock": "600000.SH"}), bson.encode({"count": 2})
    service.script({"subscribeQuote": {"result": {"seq": Int64(7)}},
                    "subscribeWholeQuote": {"result": {"seq": Int64(8)}},
                    "unsubscribeQuote": {"result": {}}})
    assert client.subscribe_quote(meta, region, quotes) == 7
    assert client.subscribe_whole_quote(["600000.SH"], wholes) == 8
    # The session after the reconnect gives each the other's id.
    service.script({"subscribeQuote": {"result": {"seq": Int64(8)}},
                    "subscribeWholeQuote": {"result": {"seq": Int64(7)}},
                    "getAllSubscribeQuote": {"result": {"result": [7, 8]}}})
    assert service.server.send("drop") == "ok"
    deadline = time.monotonic() + 10
    while True:  # as a script that retries would
        try:
            listed = client.get_all_subscribe_quote()
            break
        except RuntimeError:
            assert time.monotonic() < deadline, "never served again"
            time.sleep(0.01)
    assert listed == [8, 7]
    assert [r["func"] for r in service.server.requests() if r["session"] == 2] == [
        "authPid", "getAppBinDir", "getDataDir", "subscribeQuote", "subscribeWholeQuote",
        "getAllSubscribeQuote"]
    assert service.sent("subscribeQuote") == [{"meta": {"stock": "600000.SH"},
                                               "region": {"count": 2}, "count": 2}] * 2
    assert service.sent("subscribeWholeQuote") == [{"codes": ["600000.SH"]}] * 2
    push(service, "pushQuote", quote(8, 3000, {"A.SH": [{"time": 5}]}))
    push_sentinel(service, 7)
    assert wholes.until_sentinel() == []
    assert quotes.got.get(timeout=10)["A.SH"][0]["time"] == 5
    client.unsubscribe_quote(7)
    assert service.sent("unsubscribeQuote") == [{"seq": Int64(8)}]
    assert client.shutdown() == 0


def error_of(call):
    """The text of the RuntimeError call raises; empty when it returns."""
    try:
        call()
    except RuntimeError as error:
        return str(error)
    return ""


def test_an_id_the_service_gives_twice_stays_with_the_subscription_that_holds_it(service,
                                                                               client):
    holder, other = Receiver(), Receiver()
    service.script({"subscribeQuote": {"result": {"seq": Int64(7)}},
                    "subscribeWholeQuote": {"result": {"seq": Int64(7)}}})
    assert client.subscribe_quote(b"", bson.encode({"count": 1}), holder) == 7
    with pytest.raises(RuntimeError) as raised:
        client.subscribe_whole_quote(["600000.SH"], other)
    assert str(raised.value) == "the service gave subscription id 7 again, given to 7 already"
    push(service, "pushQuote", quote(7, 3000, {"A": [{"time": 4}]}))
    push_sentinel(service, 7)
    [got] = holder.until_sentinel()
    assert got["A"][0]["time"] == 4
    assert other.got.empty()


@pytest.mark.quote_script("quote_server_demo.json")
def test_the_demo_service_gives_each_subscription_its_own_id(service, client):
    # The same code asked again is another subscription, as a service has it.
    asked = [["600000.SH"], ["000001.SZ"], ["600000.SH", "000001.SZ"], ["600000.SH"]]
    receivers = [Receiver() for _ in asked]
    assert [client.subscribe_whole_quote(codes, receiver)
            for codes, receiver in zip(asked, receivers)] == [1, 2, 3, 4]
    for codes, receiver in zip(asked, receivers):
        assert sorted(receiver.got.get(timeout=10)) == sorted(codes)
    for subscription in (1, 2):
        assert client.unsubscribe_quote(subscription) is None
    assert service.sent("unsubscribeQuote") == [{"seq": 1}, {"seq": 2}]


@pytest.mark.quote_script("quote_server_demo.json")
def test_the_demo_service_lists_the_subscriptions_of_the_clients_own_session(service, client):
    other = service.client()
    try:
        assert client.get_all_subscribe_quote() == []
        first = client.subscribe_whole_quote(["600000.SH"], Receiver())
        assert client.get_all_subscribe_quote() == [first]
        theirs = other.subscribe_whole_quote(["600000.SH"], Receiver())
        second = client.subscribe_whole_quote(["000001.SZ"], Receiver())
        assert client.get_all_subscribe_quote() == [first, second]
        assert other.get_all_subscribe_quote() == [theirs]
        client.unsubscribe_quote(first)
        assert client.get_all_subscribe_quote() == [second]
        assert other.get_all_subscribe_quote() == [theirs]
    finally:
        other.shutdown()


def test_unsubscribe_while_the_connection_is_down_ends_the_subscription(service, client):
    subscribe(service, client, 21, Receiver())
    assert service.server.send("drop") == "ok"
    deadline = time.monotonic() + 10
    while "200000" not in error_of(client.get_all_subscribe_quote):  # the connection is gone
        assert time.monotonic() < deadline, "the drop was never heard"
        time.sleep(0.01)
    assert client.unsubscribe_quote(21) is None
    with pytest.raises(RuntimeError) as raised:
        client.unsubscribe_quote(21)  # ended: no longer the client's
    assert json.loads(str(raised.value))["ErrorID"] == 200000
    assert service.sent("unsubscribeQuote") == []


def test_replaced_callable_is_released_and_late_pushes_arrive(service, client):
    first, second = Receiver(), Receiver()
    subscribe(service, client, 21, first)
    before = sys.getrefcount(first)
    subscribe(service, client, 21, second)
    gc.collect()
    assert sys.getrefcount(first) == before - 1
    client.unsubscribe_quote(21)
    push(service, "pushQuote", quote(21, 3000, {"A": [{"time": 4}]}))
    push_sentinel(service, 21)
    [late] = second.until_sentinel()
    assert late["A"][0]["time"] == 4
    assert first.got.empty()


def test_callable_replaced_from_inside_its_call_gets_no_more_of_the_burst(service, client):
    second = Receiver()
    calls = []

    def first(argument):
        calls.append(argument)
        if len(calls) == 1:
            # The server answers with the same id again; its control channel is the main
            # thread's.
            assert client.subscribe_whole_quote(["600000.SH"], second) == 23

    subscribe(service, client, 23, first)
    # Many to a write: the job-progress thread takes them in one batch.
    push(service, "pushQuote", quote(23, 3000, {"A": [{"time": 1}]}), 64)
    push_sentinel(service, 23)
    got = second.until_sentinel()
    assert (len(calls), len(got)) == (1, 63)


def test_raising_callables_do_not_stop_delivery(service, client, capfd, monkeypatch):
    receiver = Receiver()
    calls = []
    reports = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda u: reports.append((type(u.exc_value), u.object)))

    def raising(argument):
        calls.append(argument)
        raise (SystemExit(3) if len(calls) % 2 else ValueError("boom"))

    subscribe(service, client, 31, raising)
    subscribe(service, client, 32, None)
    subscribe(service, client, 33, receiver)
    push(service, "pushQuote", quote(31, 3000, {"A": [{"time": 1}]}), 4)
    push(service, "pushQuote", quote(32, 3000, {"A": [{"time": 1}]}), 2)
    push_sentinel(service, 33)
    assert receiver.until_sentinel() == []
    assert len(calls) == 4
    out, err = capfd.readouterr()
    assert "boom" not in out + err and "SystemExit" not in out + err
    # Each raise reaches the script's hook, naming the callable.
    assert reports == [(SystemExit, raising), (ValueError, raising)] * 2


def kind_and_time(argument):
    """Which of the three pushes of code "A" handed the callable this, and its time."""
    if isinstance(argument, bytes):
        return "raw", bson.decode(argument)["A"]["0"]["time"]
    if isinstance(argument["A"], list):
        return "quote", argument["A"][0]["time"]
    return "whole", argument["A"]["time"]


def test_pushes_arrive_in_send_order(service, client):
    receiver = Receiver()
    subscribe(service, client, 41, receiver)
    for i in range(300):
        push(service, "pushQuote", quote(41, 3000, {"A": [{"time": i}]}))
        push(service, "pushWholeQuote", {"seq": 41, "datas": {"A": {"time": i}}})
        push(service, "pushQuote2", quote(41, 1803, {"A": {"0": {"time": i}}}))
    push_sentinel(service, 41)
    got = receiver.until_sentinel()
    times = [kind_and_time(argument) for argument in got]
    assert times == [(kind, i) for i in range(300) for kind in ("quote", "whole", "raw")]


def test_mixed_quote_pushes_and_job_progress_each_arrive_in_send_order(service, client):
    arrived = queue.Queue()
    service.script({"supplyHistoryData2": {"result": {"result": True}}})
    assert client.supply_history_data2(["A"], "1d", "", "",
                                       lambda data: arrived.put(("job", data["i"]))) is True
    kinds = {"pushQuote": ("quote", lambda i: quote(42, 3000, {"A": [{"time": i}]})),
             "pushWholeQuote": ("whole", lambda i: {"seq": 42, "datas": {"A": {"time": i}}}),
             "pushQuote2": ("raw", lambda i: quote(42, 1803, {"A": {"0": {"time": i}}})),
             "pushJobProgress": ("job", lambda i: {"jobID": 1, "data": {"i": i}})}
    subscribe(service, client, 42, lambda argument: arrived.put(kind_and_time(argument)))
    # 10,002 quote pushes of three kinds, a job-progress push after every third.
    sent = [(name, i) for i in range(3334) for name in kinds]
    answers = service.server.send_many(
        [f"push {name} {json.dumps(kinds[name][1](i))}" for name, i in sent])
    assert all(a.startswith("ok 1") for a in answers)
    got = [arrived.get(timeout=30) for _ in sent]
    expected = [(kinds[name][0], i) for name, i in sent]
    # Quote pushes keep one order across their kinds, job progress its own: the two reach the
    # job-progress thread by separate queues.
    for stream in (lambda kind: kind != "job", lambda kind: kind == "job"):
        assert [g for g in got if stream(g[0])] == [e for e in expected if stream(e[0])]


def test_shutdown_mid_burst_returns_at_once_and_del_releases_every_callable(service):
    class Counter:
        def __init__(self):
            self.calls = 0
            self.first = threading.Event()

        def __call__(self, *arguments):
            self.calls += 1
            self.first.set()

    made = service.client()
    service.script({"subscribeWholeQuote": {"result": {"seq": Int64(81)}},
                    "supplyHistoryData2": {"result": {"result": True}}})
    stored = [Counter() for _ in range(3)]
    refs = [weakref.ref(c) for c in stored]
    assert made.subscribe_whole_quote(["A"], stored[0]) == 81
    assert made.supply_history_data2(["A"], "1d", "", "", stored[1]) is True
    assert made.register_external_resp_callback(4, stored[2]) is True
    answers = []
    burst = threading.Thread(target=lambda: answers.append(service.server.send(
        "push pushWholeQuote " + json.dumps({"seq": 81, "datas": {"A": {"time": 1}}})
        + " 100000", timeout=60)))
    burst.start()
    assert stored[0].first.wait(10)
    started = time.monotonic()
    assert made.shutdown() == 0
    assert time.monotonic() - started < 0.5
    burst.join()
    assert answers[0].startswith("ok")
    counter = stored[0]
    del stored
    del made
    gc.collect()
    calls = counter.calls
    assert 0 < calls < 100000
    time.sleep(0.2)
    assert counter.calls == calls
    del counter
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


# A child's start: the engine from argv[1], a client connected by the configuration in argv[2].
CONNECTED_CHILD = textwrap.dedent("""
    import queue, sys, Tesora
    Tesora.rpc_init(sys.argv[1])
    client = Tesora.Tesora()
    client.init()
    client.load_config(sys.argv[2], "client")
    assert client.connect() == (0, "success")
""")

EXIT_CHILD = CONNECTED_CHILD + textwrap.dedent("""
    seen, chunks = [], []
    client.subscribe_whole_quote(["A"], seen.append)
    print("READY", flush=True)
    sys.stdin.readline()
    client.subscribeFormula("f", b"\\x05\\x00\\x00\\x00\\x00", chunks.append)
    while len(seen) < 50 or not chunks:
        pass
    if sys.argv[3] == "exit":
        sys.exit(0)
    if sys.argv[3] == "dropped":
        client.shutdown()
        del client
""")


@pytest.mark.parametrize("ending", ["exit", "fall_off", "dropped"])
def test_child_exits_cleanly_while_pushes_stream(service, tmp_path, ending):
    service.script({"subscribeWholeQuote": {"result": {"seq": Int64(51)}},
                    "subscribeFormula": {"chunks": [{"result": {"i": i}} for i in range(3000)]}})
    conf = tmp_path / "rpc.ini"
    conf.write_text("[app]\nnetThreadNum=2\ndispatcherThreadNum=2\n")
    # 20 runs, five children at a time; every push reaches each of them.
    for _ in range(4):
        children = [subprocess.Popen([sys.executable, "-c", EXIT_CHILD, str(conf),
                                      str(service.config), ending],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    for _ in range(5)]
        outputs = [ChildLines(child) for child in children]
        for output in outputs:
            assert output.line(30) == "READY\n"
        push(service, "pushWholeQuote", {"seq": 51, "datas": {"A": {"time": 1}}}, 20000)
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        assert [child.wait(timeout=60) for child in children] == [0] * 5


def test_stored_callables_die_with_their_client(service):
    class Callable:
        def __call__(self, *arguments):
            return None

    made = service.client()
    stored = [Callable() for _ in range(3)]
    refs = [weakref.ref(c) for c in stored]
    service.script({"subscribeWholeQuote": {"result": {"seq": Int64(61)}},
                    "supplyFinanceData": {"result": {"result": True}}})
    made.subscribe_whole_quote(["A"], stored[0])
    assert made.supply_finance_data(["a"], ["t"], stored[1]) is True
    assert made.register_external_resp_callback(3, stored[2]) is True
    del stored
    gc.collect()
    assert all(r() is not None for r in refs)
    made.shutdown()
    del made
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


REENTRANT_CHILD = textwrap.dedent("""
    import queue, sys, time, Tesora
    Tesora.rpc_init(sys.argv[1])
    done = queue.Queue()
    holder = {"client": Tesora.Tesora()}
    client = holder["client"]
    client.init()
    client.load_config(sys.argv[2], "client")
    assert client.connect() == (0, "success")
    action = sys.argv[3]

    def callback(argument):
        mine = holder["client"] if holder else None
        if action == "shutdown":
            done.put(mine.shutdown())
        elif action == "drop":
            holder.clear()
            done.put(0)
        elif action == "subscribe":
            done.put(mine.subscribe_quote(b"", b"", lambda argument: None))
        elif action == "unsubscribe":
            done.put(mine.unsubscribe_quote(71))
        elif action == "job":
            done.put(mine.supply_history_data2(["A"], "1d", "", "", print))
        else:
            done.put(mine.get_all_subscribe_quote())

    client.subscribe_whole_quote(["A"], callback)
    del client
    print("READY", flush=True)
    calls = 0
    # The main thread's own blocking calls, made while the callback's are.
    while action == "busy" and (calls < 20 or done.empty()):
        started = time.monotonic()
        assert holder["client"].get_all_subscribe_quote() == [7]
        assert time.monotonic() - started < 1
        calls += 1
    print("GOT", done.get(timeout=10), flush=True)
""")


REENTRANT = [("shutdown", "0"), ("drop", "0"), ("call", "[7]"), ("subscribe", "72"),
             ("unsubscribe", "None"), ("job", "True"), ("busy", "[7]")]


@pytest.mark.parametrize("action, answer", REENTRANT, ids=[a for a, _ in REENTRANT])
def test_callbacks_may_call_shut_down_or_drop_their_client(service, tmp_path, action, answer):
    service.script({"subscribeWholeQuote": {"result": {"seq": Int64(71)}},
                    "subscribeQuote": {"result": {"seq": Int64(72)}},
                    "getAllSubscribeQuote": {"result": {"result": [7]}},
                    "unsubscribeQuote": {"result": {}},
                    "supplyHistoryData2": {"result": {"result": True}}})
    conf = tmp_path / "rpc.ini"
    conf.write_text("[app]\nnetThreadNum=2\ndispatcherThreadNum=2\n")
    # Repeated: a client dropped by its own callback dies on its job-progress thread, racing
    # the interpreter's exit.
    for _ in range(8):
        child = subprocess.Popen([sys.executable, "-c", REENTRANT_CHILD, str(conf),
                                  str(service.config), action], stdout=subprocess.PIPE, text=True,
                                 cwd=tmp_path)
        output = ChildLines(child)
        assert output.line(30) == "READY\n"
        push(service, "pushWholeQuote", {"seq": 71, "datas": {"A": {"time": 1}}}, 3)
        assert output.line(30) == f"GOT {answer}\n"
        output.finish(timeout=30)
        assert child.returncode == 0


LOG_PROPERTIES = """log4j.rootLogger=ALL, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File={log}
log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=%p %m%n
"""

WARN_CHILD = CONNECTED_CHILD + textwrap.dedent("""
    got = queue.Queue()
    client.subscribe_whole_quote(["A"], got.put)
    print("READY", flush=True)
    print("GOT", sorted(got.get(timeout=10)), flush=True)
""")


def test_a_quote_element_that_is_not_a_document_is_logged_and_delivery_goes_on(service,
                                                                              tmp_path):
    log = tmp_path / "engine.log"
    (tmp_path / "log.properties").write_text(LOG_PROPERTIES.format(log=log))
    conf = tmp_path / "rpc.ini"
    conf.write_text("[app]\nnetThreadNum=2\ndispatcherThreadNum=2\nlogPath=log.properties\n"
                    "logWatch=0\n")
    service.script({"subscribeWholeQuote": {"result": {"seq": Int64(91)}}})
    child = subprocess.Popen([sys.executable, "-c", WARN_CHILD, str(conf), str(service.config)],
                             stdout=subprocess.PIPE, text=True, cwd=tmp_path)
    output = ChildLines(child)
    assert output.line(30) == "READY\n"
    push(service, "pushQuote", quote(91, 3000, {"A.SH": 5}))
    push_sentinel(service, 91)
    assert output.line(30) == f"GOT {[SENTINEL]}\n"
    output.finish(timeout=30)
    assert child.returncode == 0
    dropped = [line for line in log.read_text().splitlines() if "push dropped" in line]
    assert dropped == ["WARN [0] [Tesora::onPushQuote] push dropped: error: "
                       "invalid parameter: expected an object (A.SH)"]
