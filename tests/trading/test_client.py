import gc
import queue
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest
import trading_probe as probe
import trelvan
from child_lines import ChildLines
from trading_terminal import TerminalProcess, wait_until

SESSION = 9001


def connected_client(terminal, session=SESSION):
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, session)
    client.init()
    client.start()
    assert client.connect() == 0
    return client


def started(client):
    """start(), or False for the one refusal it may give: a thread that a stop left inside a
    callback has not ended yet (it ends a moment after the callback returns)."""
    try:
        client.start()
    except RuntimeError as error:
        assert str(error).startswith("start: a callback of this client has not returned")
        return False
    return True


def patterned(cls, salt):
    size = len(probe.bytes_of(cls()))
    # Printable bytes keep every text field decodable.
    return bytes(0x41 + (i * 7 + salt) % 26 for i in range(size))


def test_lifecycle(terminal):
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
    client.stop()
    client.init()
    client.start()
    client.start()
    assert client.connect() == 0
    assert client.connect() == 0
    assert client.nextSeq() == 2  # the connect took 1
    client.setTimeout(500)
    client.setTimeout(0)
    client.stop()
    client.stop()
    client.start()
    client.stop()
    # The terminal reports what it read on its own output, which may trail the reply.
    assert wait_until(lambda: terminal.count(10001) >= 1)
    assert terminal.count(10001) == 1



def lifelike_client(terminal, connected):
    """A client of the terminal, which answers as a terminal would (order ids from 1), and
    {seq: [order_id, ...]} of the order replies it hears; started and connected when asked."""
    assert terminal.command("behave auto-reply=1 lifelike=1") == "ok"
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
    replies = {}
    client.bindOnOrderStockRespCallback(
        lambda seq, reply: replies.setdefault(seq, []).append(reply.order_id))
    if connected:
        client.init()
        client.start()
        assert client.connect() == 0
    return client, replies


def order(client):
    seq = client.nextSeq()
    assert client.orderStockWithSeq(seq, trelvan.OrderStockReq()) == seq
    return seq


def test_a_stopped_client_initialised_again_is_served_round_after_round(terminal, capfd):
    client, replies = lifelike_client(terminal, connected=True)
    client.setTimeout(60000)
    for _ in range(15):
        client.stop()
        client.init()
        client.start()
        assert client.connect() == 0
        seq = order(client)
        assert wait_until(lambda: seq in replies)
        assert replies[seq][0] > 0
    client.stop()
    # The link was kept: asked once, and nothing to say.
    assert terminal.count(10001) == 1
    assert "[WARN]" not in capfd.readouterr().out


NOT_RUNNING = "[WARN] connect: the client is not running: start() it, then connect()\n"
NO_DOWN_QUEUE = ('[WARN] connect: no down queue "{}" to hear the answer in: init() makes it (its '
                 "[WARN] line says why when it cannot), then connect()\n")


# the calls a script makes, what the last connect returns and what it says
CALL_ORDERS = [
    ("connect", -1, NOT_RUNNING),
    ("start connect", -1, NO_DOWN_QUEUE),
    ("init start stop connect", -1, NOT_RUNNING),
    ("start init connect", 0, ""),
    ("init start connect stop init start connect", 0, ""),
    # A connected client whose terminal's process is killed: its lock goes, its queue file stays.
    ("init start connect kill connect", -1, ""),
]


@pytest.mark.parametrize("calls,result,said", CALL_ORDERS,
                         ids=[calls.replace(" ", "-") for calls, _, _ in CALL_ORDERS])
def test_connect_says_0_only_through_a_down_queue_the_client_reads(terminal, capfd, calls, result,
                                                                   said):
    client, replies = lifelike_client(terminal, connected=False)
    for call in calls.split():
        capfd.readouterr()
        if call == "kill":
            terminal.kill()
        else:
            returned = getattr(client, call)()
    assert returned == result
    assert capfd.readouterr().out == said.format(f"{terminal.directory}/down_queue_{SESSION}")
    client.start()
    seq = order(client)
    assert wait_until(lambda: seq in replies)
    # Answered when connected; the neutral value of a request made while not connected after -1.
    assert replies[seq] == ([1] if result == 0 else [-1])
    client.stop()


def test_every_request_of_a_started_client_is_heard_across_reinits(terminal):
    client, replies = lifelike_client(terminal, connected=True)
    client.setTimeout(200)
    answered, unanswered = [], []
    for _ in range(5):
        seq = client.nextSeq()
        assert terminal.command(f"fault {seq} silent 0") == "ok"
        assert client.orderStockWithSeq(seq, trelvan.OrderStockReq()) == seq
        unanswered.append(seq)
        answered.append(order(client))
        client.stop()
        client.init()
        client.start()
        assert client.connect() == 0
    assert wait_until(lambda: all(seq in replies for seq in answered + unanswered))
    assert all(replies[seq][0] > 0 for seq in answered)
    assert all(replies[seq] == [0] for seq in unanswered)  # their time-outs
    client.stop()

def test_an_order_reply_echoes_a_long_str_name_as_its_prefix(terminal):
    client, _ = lifelike_client(terminal, connected=True)
    echoed = queue.Queue()

    def heard(seq, reply):
        try:
            echoed.put((reply.strategy_name, reply.order_remark))
        except UnicodeDecodeError as error:
            echoed.put(error)

    client.bindOnOrderStockRespCallback(heard)
    req = trelvan.OrderStockReq()
    # 30 bytes into 24, and 6 + 6 * 4 bytes: the edge falls inside a character in both.
    req.strategy_name = "\u7f51\u683c\u7b56\u7565\u4e00\u53f7\u4e70\u5165\u7ec4\u5408"
    req.order_remark = "\u5907\u6ce8" + "\U0001f600" * 6
    assert client.orderStockWithSeq(client.nextSeq(), req) > 0
    # The terminal echoes both fields into its reply.
    assert echoed.get(timeout=60) == (
        "\u7f51\u683c\u7b56\u7565\u4e00\u53f7\u4e70", "\u5907\u6ce8" + "\U0001f600" * 4)
    client.stop()


PUSHES = [
    (3005, "bindOnOrderErrorCallback", trelvan.QzOrderError),
    (3006, "bindOnCancelErrorCallback", trelvan.QzCancelError),
    (10007, "bindOnUpdateAccountStatusCallback", trelvan.QzAccountStatus),
    (30001, "bindOnStockAssetCallback", trelvan.QzAsset),
    (30002, "bindOnStockOrderCallback", trelvan.QzOrder),
    (30003, "bindOnStockTradeCallback", trelvan.QzTrade),
    (30004, "bindOnStockPositionCallback", trelvan.QzPosition),
    (30037, "bindOnProductNetValueCallback", trelvan.QZProductNetValue),
]


def test_pushes_reach_their_callbacks(terminal):
    client = connected_client(terminal)
    got = []
    for message_type, binder, cls in PUSHES:
        getattr(client, binder)(lambda record: got.append(record))
        data = patterned(cls, message_type)
        assert terminal.send(message_type, 2, 0, data)
        assert wait_until(lambda: len(got) == 1), binder
        record = got.pop()
        assert type(record) is cls
        assert probe.bytes_of(record) == data
        getattr(client, binder)(None)
    client.stop()


def test_raising_callback_is_reported_and_delivery_goes_on(terminal, monkeypatch):
    client = connected_client(terminal)
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    calls = []

    def callback(record):
        calls.append(record)
        if len(calls) == 1:
            raise KeyError("first push")

    client.bindOnStockAssetCallback(callback)
    asset = bytes(60)
    assert terminal.send(30001, 2, 0, asset)
    assert terminal.send(30001, 2, 0, asset)
    assert wait_until(lambda: len(calls) == 2)
    client.stop()
    assert len(seen) == 1 and isinstance(seen[0], KeyError)


class Callable:
    def __call__(self, *args):
        pass


def test_rebinding_and_none_release_the_old_callable():
    client = trelvan.VelqoAsyncClient("/nonexistent", "t1", SESSION)
    for replacement in (Callable(), None):
        first = Callable()
        ref = weakref.ref(first)
        client.bindOnQueryOrdersCallback(first)
        del first
        gc.collect()
        assert ref() is not None
        client.bindOnQueryOrdersCallback(replacement)
        gc.collect()
        assert ref() is None


def test_arguments_are_checked():
    client = trelvan.VelqoAsyncClient("/nonexistent", "t1", SESSION)
    with pytest.raises(TypeError):
        client.bindOnStockOrderCallback(42)
    with pytest.raises(TypeError):
        trelvan.VelqoAsyncClient("/tmp", "t1", -1)
    with pytest.raises(TypeError):
        client.setTimeout("1")
    for name in ["../up", "a/b", ""]:
        with pytest.raises(ValueError):
            trelvan.VelqoAsyncClient("/tmp", name, SESSION)
    for directory in ["", b""]:
        with pytest.raises(ValueError, match='^empty directory "": '):
            trelvan.VelqoAsyncClient(directory, "t1", SESSION)


def test_stop_and_del_while_a_callback_sleeps(terminal):
    # However long the callback takes, stop and del return (a stop within half a second); the
    # callback finishes, and the client can be started again or goes.
    for session, end in enumerate(("stop", "del"), SESSION):
        client = connected_client(terminal, session)
        entered = threading.Event()
        done = []

        def slow(record):
            entered.set()
            time.sleep(0.3)
            done.append(record)

        client.bindOnStockOrderCallback(slow)
        assert terminal.send(30002, 2, 0, bytes(188))
        assert entered.wait(5)
        if end == "stop":
            client.stop()
            assert wait_until(lambda: len(done) == 1)
            assert wait_until(lambda: started(client))
            assert terminal.send(30002, 2, 0, bytes(188))
            assert wait_until(lambda: len(done) == 2)
            client.stop()
        else:
            del client
            gc.collect()
            assert wait_until(lambda: len(done) == 1)


def test_stop_returns_while_a_callback_blocks_and_start_waits_for_it(terminal):
    client = connected_client(terminal)
    entered, release = threading.Event(), threading.Event()
    calls = []

    def blocking(record):
        entered.set()
        release.wait()
        calls.append(record)

    client.bindOnStockOrderCallback(blocking)
    assert terminal.send(30002, 2, 0, bytes(188))
    assert entered.wait(5)
    began = time.monotonic()
    client.stop()
    assert time.monotonic() - began < 1.0
    with pytest.raises(RuntimeError, match="^start: a callback of this client has not returned"):
        client.start()
    release.set()
    assert wait_until(lambda: len(calls) == 1)
    assert wait_until(lambda: started(client))  # the thread left by the stop is joined now
    assert terminal.send(30002, 2, 0, bytes(188))
    assert wait_until(lambda: len(calls) == 2)
    client.stop()


# (request method, its record, the callback binder, the neutral reply's test)
REQUESTS_WHILE_STOPPED = [
    ("orderStockWithSeq", trelvan.OrderStockReq, "bindOnOrderStockRespCallback",
     lambda reply: reply.m_nOrderID == -1),
    ("queryStockOrdersWithSeq", trelvan.QueryStockOrdersReq, "bindOnQueryStockOrdersCallback",
     lambda reply: reply == []),
    ("smartOrderStockWithSeq", None, "bindOnOrderStockRespCallback",
     lambda reply: reply.m_nOrderID == -1),
]


def test_a_request_between_stop_and_start_writes_nothing_and_hears_its_neutral_reply(terminal):
    client = connected_client(terminal)
    replies = {}
    for method, record, binder, _ in REQUESTS_WHILE_STOPPED:
        getattr(client, binder)(lambda seq, reply: replies.setdefault(seq, reply))
    client.stop()
    sent = []
    for method, record, binder, neutral in REQUESTS_WHILE_STOPPED:
        seq = client.nextSeq()
        arguments = (b"\x05\0\0\0\0", b"") if record is None else (record(),)
        assert getattr(client, method)(seq, *arguments) == seq
        sent.append((seq, method, neutral))
    client.start()
    # A request written after the start shows the up queue in order: none of those before it.
    marker = client.nextSeq()
    assert client.queryStockOrdersWithSeq(marker, trelvan.QueryStockOrdersReq()) == marker
    assert wait_until(lambda: any(e["seq"] == str(marker) for e in terminal.entries))
    assert [e for e in terminal.entries if int(e["seq"]) in {seq for seq, _, _ in sent}] == []
    assert terminal.documents == []
    assert wait_until(lambda: all(seq in replies for seq, _, _ in sent))
    for seq, method, neutral in sent:
        assert neutral(replies[seq]), method
    client.stop()


def test_stop_and_start_on_two_threads_end_running_or_stopped(terminal):
    # Each round: stop() in a loop on one thread and start() in a loop on another for a second;
    # then a start and an order must be heard, by its reply or its time-out.
    client = connected_client(terminal)
    assert terminal.command("behave auto-reply=1") == "ok"
    heard = set()
    client.bindOnOrderStockRespCallback(lambda seq, reply: heard.add(seq))
    client.setTimeout(1000)

    def repeat(call, end):
        while time.monotonic() < end:
            call()

    for _ in range(20):
        end = time.monotonic() + 1.0
        threads = [threading.Thread(target=repeat, args=(call, end))
                   for call in (client.stop, lambda: started(client))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert wait_until(lambda: started(client))
        seq = client.nextSeq()
        assert client.orderStockWithSeq(seq, trelvan.OrderStockReq()) == seq
        assert wait_until(lambda: seq in heard, 10)
    client.stop()


def test_stop_inside_a_callback(terminal):
    client = connected_client(terminal)
    calls = []

    def stopping(record):
        client.stop()
        calls.append(record)

    client.bindOnStockTradeCallback(stopping)
    assert terminal.send(30003, 2, 0, bytes(176))
    assert wait_until(lambda: len(calls) == 1)
    assert wait_until(lambda: started(client))
    assert terminal.send(30003, 2, 0, bytes(176))
    assert wait_until(lambda: len(calls) == 2)
    client.stop()


def test_last_reference_dropped_inside_a_callback(terminal):
    holder = [connected_client(terminal)]
    dropped = threading.Event()
    released = []

    def drop(record):
        holder.clear()  # the client goes on its own I/O thread
        dropped.set()

    released_ref = weakref.ref(drop, lambda _: released.append(1))
    holder[0].bindOnStockAssetCallback(drop)
    del drop
    assert terminal.send(30001, 2, 0, bytes(60))
    assert dropped.wait(5)
    # The callable goes with the client, once its threads have ended.
    assert wait_until(lambda: released_ref() is None)
    # The terminal goes on serving.
    client = connected_client(terminal, SESSION + 1)
    client.stop()


def test_other_threads_run_during_connect(terminal):
    # Waits the full 3 seconds for an answer that never comes.
    terminal.command("behave answer-connect=0")
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
    client.init()
    client.start()
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    began = time.monotonic()
    assert client.connect() == -1
    took = time.monotonic() - began
    stop.set()
    thread.join()
    client.stop()
    assert 2.9 < took < 4.5
    assert len(ticks) > 100


def test_exit_with_a_connected_client_is_clean(terminal):
    script = textwrap.dedent(f"""
        import trelvan
        c = trelvan.VelqoAsyncClient({terminal.directory!r}, {terminal.name!r}, {SESSION})
        c.bindOnStockAssetCallback(lambda r: None)
        c.bindOnDisconnectedCallback(lambda: None)
        c.init()
        c.start()
        assert c.connect() == 0
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0
    assert result.stderr == ""


def test_exit_while_a_callback_sleeps_is_clean(terminal):
    script = textwrap.dedent(f"""
        import threading, time, trelvan
        entered = threading.Event()
        def slow(record):
            entered.set()
            time.sleep(0.3)
        c = trelvan.VelqoAsyncClient({terminal.directory!r}, {terminal.name!r}, {SESSION})
        c.bindOnStockAssetCallback(slow)
        c.init()
        c.start()
        assert c.connect() == 0
        print("connected", flush=True)
        assert entered.wait(10)
    """)
    process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    lines = ChildLines(process)
    assert lines.line(30) == "connected\n", lines.finish()
    assert terminal.send(30001, 2, 0, bytes(60))
    out, err = lines.finish(timeout=30)
    assert process.returncode == 0
    assert err == ""


def test_client_timings_refuse_unknown_names_and_negative_waits(client_timings):
    before = client_timings({})
    for changes in ({"noSuchWait": 5}, {"readerWait": 5, "lockWait": -1}):
        with pytest.raises(ValueError, match="noSuchWait|lockWait"):
            trelvan._set_client_timings(changes)
        assert trelvan._set_client_timings({}) == before


def test_killed_terminal_disconnects_once(tmp_path, client_timings):
    # Heartbeats go out once a step; the fifth idle step without an answer finds the terminal
    # gone: about five steps. A step is the reader's wait, a second by default.
    step = 0.2
    defaults = client_timings({"readerWait": int(step * 1000),
                               "heartbeatInterval": int(step * 900)})
    assert (defaults["readerWait"], defaults["heartbeatInterval"]) == (1000, 900)
    terminal = TerminalProcess(tmp_path)
    client = connected_client(terminal)
    lost = []
    client.bindOnDisconnectedCallback(lambda: lost.append(time.monotonic()))
    killed = time.monotonic()
    terminal.kill()
    assert wait_until(lambda: lost, timeout=10)
    assert 3.5 * step < lost[0] - killed < 7.5 * step
    time.sleep(7.5 * step)
    assert len(lost) == 1
    client.stop()
    terminal.close()


ON_READER = ("[WARN] connect: called on the client's reader thread (in onDisconnected), which "
             "cannot hear the answer while it waits: connect() from another thread and return "
             "from onDisconnected\n")
READER_INSIDE = ("[WARN] connect: the client's reader thread was inside onDisconnected for the "
                 "whole wait, so it could not have heard an answer: connect() from another "
                 "thread and return from onDisconnected\n")


class LosingLink:
    """A client connected to a terminal that answers every request. The terminal can be killed
    and started anew in its place; the reader finds it gone within a few of its waits."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
        self.client = connected_client(self.terminal)

    def start_anew(self):
        self.terminal.kill()  # nothing when it has been killed already
        self.terminal.close()
        self.terminal = TerminalProcess(self.tmp_path, "t1", "--auto-reply")

    def close(self):
        self.client.stop()
        self.client.bindOnDisconnectedCallback(None)
        self.client.bindOnOrderStockRespCallback(None)
        self.terminal.close()


@pytest.fixture
def losing_link(tmp_path, client_timings):
    """Makes the LosingLink of a client whose connect waits up to `connect_wait` ms."""
    made = []

    def make(connect_wait):
        client_timings({"readerWait": 100, "heartbeatInterval": 90, "connectWait": connect_wait})
        made.append(LosingLink(tmp_path))
        return made[-1]

    yield make
    for link in made:
        link.close()


def test_connect_inside_on_disconnected_says_at_once_to_connect_from_another_thread(
        losing_link, capfd):
    # A connect that waited for an answer would take its full 10 s.
    link = losing_link(10000)
    client = link.client
    heard = queue.Queue()

    def lost():
        begun = time.monotonic()
        returned = client.connect()
        heard.put((threading.get_native_id(), returned, time.monotonic() - begun))

    def replied(seq, reply):
        heard.put((threading.get_native_id(), reply.order_id, client.connect()))

    client.bindOnDisconnectedCallback(lost)
    client.bindOnOrderStockRespCallback(replied)
    capfd.readouterr()
    link.terminal.kill()
    reader, returned, took = heard.get(timeout=30)
    assert (returned, took < 5) == (-1, True)
    assert capfd.readouterr().out == ON_READER
    link.start_anew()
    # Made while not connected: its neutral reply, on the callback thread, where a connect is
    # answered by the terminal started anew.
    order(client)
    callbacks, order_id, connected = heard.get(timeout=30)
    assert (order_id, connected) == (-1, 0)
    order(client)
    _, order_id, connected = heard.get(timeout=30)
    assert (order_id > 0, connected) == (True, 0)
    assert len({reader, callbacks, threading.get_native_id()}) == 3
    assert capfd.readouterr().out == ""


def test_connects_in_a_loop_inside_on_disconnected_say_the_line_once_per_call(
        losing_link, capfd):
    # The README's reconnect loop moved into the callback: every connect there returns -1 at
    # once (one that waited for an answer would take its full 10 s), and only the first says so.
    link = losing_link(10000)
    client = link.client
    tries = 1000
    heard = queue.Queue()

    def lost():
        begun = time.monotonic()
        returned = [client.connect() for _ in range(tries)]
        heard.put((returned, time.monotonic() - begun))

    client.bindOnDisconnectedCallback(lost)
    for call in range(2):  # each call of onDisconnected may say it once
        capfd.readouterr()
        link.start_anew()
        returned, took = heard.get(timeout=30)
        assert (returned, took < 5) == ([-1] * tries, True), call
        assert capfd.readouterr().out == ON_READER, call
        # From the script's thread the terminal started anew answers.
        assert client.connect() == 0


def test_a_connect_that_on_disconnected_waits_for_says_the_reader_could_not_hear(
        losing_link, capfd):
    link = losing_link(1000)
    client = link.client
    heard = queue.Queue()
    waits = [True, False]  # whether each call of onDisconnected waits for its thread

    def lost():
        def connecting():
            begun = time.monotonic()
            heard.put((client.connect(), time.monotonic() - begun))

        thread = threading.Thread(target=connecting)
        thread.start()
        if waits.pop(0):
            thread.join()

    client.bindOnDisconnectedCallback(lost)
    capfd.readouterr()
    link.start_anew()
    # The reader, inside onDisconnected for the whole wait, hears no answer.
    returned, took = heard.get(timeout=30)
    assert (returned, took > 0.95) == (-1, True)
    assert capfd.readouterr().out == READER_INSIDE
    # Once onDisconnected has returned, the terminal's answer is heard.
    assert client.connect() == 0
    # The README's way: the thread is left to connect while onDisconnected returns.
    link.start_anew()
    returned, _ = heard.get(timeout=30)
    assert returned == 0
    assert capfd.readouterr().out == ""


CONNECT_CHILD = r"""
import sys
import trelvan
client = trelvan.VelqoAsyncClient(sys.argv[1], sys.argv[2], 9002)
client.init()
client.start()
print("calling", flush=True)
try:
    print("returned", client.connect(), flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
sys.stdin.readline()  # the terminal answers again
print(client.connect(), flush=True)
client.stop()
"""


def test_ctrl_c_ends_connect_at_once_and_the_client_goes_on(terminal, interrupt_child):
    assert terminal.command("behave answer-connect=0") == "ok"
    child = interrupt_child(CONNECT_CHILD, [terminal.directory, terminal.name],
                            inside=lambda: terminal.count(10001) > 0,  # a connect
                            after=lambda: terminal.command("behave answer-connect=1"),
                            stdin_text="go\n")
    assert child.outcome == "KeyboardInterrupt\n", child.err
    assert child.took < 0.5
    assert (child.out, child.err, child.returncode) == ("0\n", "", 0)


FULL_QUEUE_CHILD = r"""
import os
import signal
import sys
import time
import trelvan
client = trelvan.VelqoAsyncClient(sys.argv[1], sys.argv[2], 9003)
client.init()
client.start()
assert client.connect() == 0
client.setTimeout(1000)  # longer than the wait for room
heard = set()
client.bindOnOrderStockRespCallback(lambda seq, record: heard.add(seq))
client.bindOnSetCommandOrderParamRespCallback(lambda seq, record: heard.add(seq))
client.bindOnQueryBatchSMTSecuRateRespCallback(lambda seq, records: heard.add(seq))
request = trelvan.OrderStockReq()
params = [trelvan.ModelStrategyCmdStockParam()]  # a batch of one: none begun when Ctrl-C comes
# Each called through its own function, whose calls every Python's profiler reports (3.9's
# reports no call of an extension class's method made through its instance).
order, set_params, query_rates = (
    vars(trelvan.VelqoAsyncClient)[name].__func__
    for name in ("orderStockWithSeq", "setCommandOrderParamWithSeq",
                 "queryBatchSMTSecuRateWithSeq"))
send = {"order": lambda seq: order(client, seq, request),
        "params": lambda seq: set_params(client, seq, params),
        # a document of one fragment
        "rates": lambda seq: query_rates(client, seq, "a1", ["600000.SH"])}[sys.argv[3]]
# The queue fills between two requests: a Ctrl-C heard there, after a request went out, is
# answered "early" and sent again, so that it is always heard inside a request's wait.
inside = False


def watch(frame, event, function):
    global inside
    if event in ("c_call", "c_return", "c_exception") and function.__name__.endswith("WithSeq"):
        inside = event == "c_call"


def ctrl_c(signum, frame):
    # Not while the profiler or this handler runs: `inside` may be stale there.
    if inside and frame.f_code is send.__code__:
        raise KeyboardInterrupt
    os.write(1, b"early\n")  # a handler may run inside a print of its own


signal.signal(signal.SIGINT, ctrl_c)
sys.setprofile(watch)
print("calling", flush=True)
try:
    while True:  # the terminal stops reading: the up queue fills
        seq = client.nextSeq()
        send(seq)
except KeyboardInterrupt:
    sys.setprofile(None)
    interrupted_at = time.monotonic()
    print("KeyboardInterrupt", seq, flush=True)
sys.stdin.readline()  # the terminal reads and answers again
later = client.nextSeq()
assert client.orderStockWithSeq(later, request) == later
deadline = time.monotonic() + 10
while later not in heard and time.monotonic() < deadline:
    time.sleep(0.01)
# Past the time-out of the interrupted request, had it stayed registered.
time.sleep(max(0.0, interrupted_at + 1.3 - time.monotonic()))
print(later, later in heard, seq in heard, flush=True)
client.stop()
"""


@pytest.mark.parametrize("method,sent_type",
                         [("order", "20001"), ("params", "30019"), ("rates", "10009")])
def test_ctrl_c_ends_a_wait_for_room_with_nothing_claimed(terminal, interrupt_child, method,
                                                          sent_type):
    # The terminal stops reading once the child is connected; a request then waits for room.
    child = interrupt_child(FULL_QUEUE_CHILD, [terminal.directory, terminal.name, method],
                            calling=lambda: terminal.command("behave reading=0"),
                            inside=lambda: terminal.command("unread") == "unread 64",
                            after=lambda: terminal.command("behave reading=1 auto-reply=1"),
                            stdin_text="go\n")
    word, _, interrupted = child.outcome.partition(" ")
    assert word == "KeyboardInterrupt", child.err
    assert child.took < 0.5
    # Had the interrupted request claimed an entry and left it unpublished, the terminal would
    # never read past it, and the later request would go unanswered.
    later, later_heard, interrupted_heard = child.out.split()
    assert (later_heard, interrupted_heard, child.err, child.returncode) == (
        "True", "False", "", 0)
    assert int(later) in [int(e["seq"]) for e in terminal.entries if e["type"] == "20001"]
    assert int(interrupted) not in [int(e["seq"]) for e in terminal.entries]
    sent = [e["seq"] for e in terminal.entries if e["type"] == sent_type]
    assert sent and len(sent) == len(set(sent))  # one entry a request: none was left half sent
