"""A script's strategy object that holds its client and binds its own methods to it makes a
cycle through the client. Dropped, such an object is collected as any Python object is: the
client's threads end, its files and sockets are let go, and a client of the same session made
afterwards is served. A collection may run on the client's own callback thread, and a cycle
still alive at exit ends with the process, status 0 and nothing on stderr. So it goes under churn:
made and dropped at any moment of its client's traffic while another thread collects."""
import json
import re
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

from child_lines import ChildLines

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trading"))
from trading_terminal import TerminalProcess  # noqa: E402

ROUNDS = 20
# What the behaviour promises: a collected client's threads end and its files and sockets go
# as its stop and shutdown end them, within their half-second bounds; generous for a busy
# machine, and counting only time in which no thread of the child waits for a CPU (waited_for).
SETTLE_BOUND = 10.0
# The same after a churn, when many clients may be ending at once.
CHURN_SETTLE_BOUND = 30.0

# Shared by both children: the process's threads and open files, and a wait for them to come
# back to what they were.
COUNTING = textwrap.dedent(r"""
    import gc, json, os, queue, sys, threading, time, weakref

    def counts():
        return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

    def settle(baseline, bound):
        from thread_names import waited_for
        waited_for(lambda: counts() == baseline, bound)
        return counts()

    def report(**values):
        print("report", json.dumps(values), flush=True)

    # The modules' process-wide threads start with their first clients (trelvan's) or before
    # them (Tesora's): counted from once the first clients' own threads have ended, and what
    # they held with them.
    from thread_names import ended_since, threads_by_id
    before_warm_up = threads_by_id()

    def make_and_drop(make, rounds, baseline, bound):
        # Per strategy: whether it was in use, gone at the collection, and the counts after.
        seen = []
        for _ in range(rounds):
            strategy = make()
            used = strategy.in_use()
            gone = weakref.ref(strategy)
            del strategy
            gc.collect()
            seen.append([used, gone() is None, settle(baseline, bound)])
        return seen

    def collected_on_its_own_thread(make, ask, baseline, bound):
        # A strategy collected on a thread of its client, by another callable of that client,
        # which `ask` binds and has delivered. The callable drops the last reference to the
        # strategy and collects once this thread holds none of its own (a reply may come while
        # the call that asked for it is still on this thread's stack).
        holder = [make()]
        gone = weakref.ref(holder[0])
        collected, asked = threading.Event(), threading.Event()

        def collect_here(*arguments):
            asked.wait(30)
            holder.clear()
            gc.collect()
            collected.set()
            return True

        ask(holder[0].client, collect_here)
        asked.set()
        return [collected.wait(30), gone() is None, settle(baseline, bound)]
""")

# argv: the terminal's directory and queue name, the rounds, the settle bound.
TRELVAN_CHILD = COUNTING + textwrap.dedent(r"""
    import trelvan
    directory, name, rounds, bound = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    SESSION = 640

    class Strategy:
        def __init__(self):
            self.client = trelvan.VelqoAsyncClient(directory, name, SESSION)
            self.answers = queue.Queue()
            self.client.bindOnOrderStockRespCallback(self.on_order)
            self.client.bindOnDisconnectedCallback(self.on_disconnected)
            self.client.init()
            self.client.start()
            self.connected = self.client.connect() == 0

        def on_order(self, seq, response):
            self.answers.put(seq)

        def on_disconnected(self):
            pass

        def in_use(self):
            if not self.connected:
                return False
            seq = self.client.nextSeq()
            self.client.orderStockWithSeq(seq, trelvan.OrderStockReq())
            return self.answers.get(timeout=30) == seq

    def connected_strategy():
        # The terminal holds the session's file until it finds the earlier client gone, a few
        # tens of milliseconds (README): a strategy made meanwhile says so on stdout, and is
        # made again.
        deadline = time.monotonic() + 30
        strategy = Strategy()
        while not strategy.connected:
            assert time.monotonic() < deadline, "the session is not served again"
            del strategy
            gc.collect()
            strategy = Strategy()
        return strategy

    warm = Strategy()
    assert warm.in_use()
    warm.client.stop()
    warm.client.bindOnOrderStockRespCallback(None)
    warm.client.bindOnDisconnectedCallback(None)
    del warm
    ended_since(before_warm_up, bound)
    baseline = counts()

    report(baseline=baseline, rounds=make_and_drop(connected_strategy, rounds, baseline, bound))

    # Collected on its own callback thread, by another callback of the same client.
    def ask(client, callback):
        client.bindOnQueryStockAssetCallback(callback)
        client.queryStockAssetWithSeq(client.nextSeq(), trelvan.QueryStockAssetReq())

    report(own_thread=collected_on_its_own_thread(connected_strategy, ask, baseline, bound))

    # A cycle still alive at exit.
    kept = connected_strategy()
    report(at_exit=kept.in_use())
""")

# argv: the engine's and the client's configuration files, the rounds, the settle bound.
TESORA_CHILD = COUNTING + textwrap.dedent(r"""
    import Tesora
    engine, config, rounds, bound = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    assert Tesora.rpc_init(engine) == 0

    def open_sockets():
        sockets = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                sockets += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
            except FileNotFoundError:  # closed meanwhile
                pass
        return sockets

    class Strategy:
        def __init__(self):
            self.client = Tesora.Tesora()
            self.client.init()
            assert self.client.load_config(config, "client") == 0
            self.connected = self.client.connect() == (0, "success")
            self.quotes = queue.Queue()
            self.sub = self.client.subscribe_whole_quote(["A"], self.on_quote)
            self.client.supply_history_data2(["A"], "1d", "", "", self.on_progress)
            self.client.register_external_resp_callback(1, self.on_external)
            self.client.subscribeFormula("f", b"\x05\0\0\0\0", self.on_formula)

        def on_quote(self, quotes):
            self.quotes.put(quotes)

        def on_progress(self, progress):
            return False

        def on_external(self, kind, data, error):
            return False

        def on_formula(self, chunk):
            pass

        def in_use(self):
            return self.connected

    warm = Tesora.Tesora()
    warm.init()
    assert warm.load_config(config, "client") == 0
    assert warm.connect() == (0, "success")
    warm.shutdown()
    del warm
    # shutdown leaves the socket's close to the network thread: counted once it is closed.
    deadline = time.monotonic() + bound
    while open_sockets() and time.monotonic() < deadline:
        time.sleep(0.01)
    ended_since(before_warm_up, bound)
    baseline = counts()

    report(baseline=baseline, rounds=make_and_drop(Strategy, rounds, baseline, bound))

    # Collected on its own push thread, by another callable of the same client.
    def ask(client, callback):
        client.supply_history_data2(["B"], "1d", "", "", callback)
        print("push", flush=True)

    report(own_thread=collected_on_its_own_thread(Strategy, ask, baseline, bound))

    # A cycle still alive at exit.
    kept = Strategy()
    report(at_exit=kept.in_use())
""")


# A strategy made while the terminal still holds the session's file of the one before.
HELD_LINE = re.compile(r'\[WARN\] cannot create the down queue ".*": .* is held open by another '
                       r'endpoint\n')


def run_child(child, arguments, env, on_push=None, last="at_exit"):
    """The child's exit status, its reports up to the one of `last`, its other lines on stdout
    and its stderr; `env` from the child_env fixture."""
    process = subprocess.Popen([sys.executable, "-c", child, *arguments], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
    lines = ChildLines(process)
    reports, others = {}, []
    try:
        while last not in reports:
            line = lines.line(120)
            assert line, (reports, others, lines.finish())
            if line == "push\n":
                on_push()
            elif line.startswith("report "):
                reports.update(json.loads(line.partition(" ")[2]))
            else:
                others.append(line)
        out, err = lines.finish(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, reports, others + out.splitlines(keepends=True), err


def check(returncode, reports, others, err, alive_at_exit):
    assert (returncode, err) == (0, "")
    assert [line for line in others if not HELD_LINE.fullmatch(line)] == []
    baseline = reports["baseline"]
    assert reports["rounds"] == [[True, True, baseline]] * ROUNDS
    assert reports["own_thread"] == [True, True, baseline]
    assert reports["at_exit"] is alive_at_exit


def test_trading_strategies_are_collected_and_their_session_served_again(tmp_path, child_env):
    terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
    try:
        result = run_child(TRELVAN_CHILD,
                           [terminal.directory, terminal.name, str(ROUNDS), str(SETTLE_BOUND)],
                           child_env())
    finally:
        terminal.close()
    check(*result, alive_at_exit=True)


def test_market_data_strategies_are_collected(tmp_path, quote_server, whole_quote_files,
                                              child_env):
    script = tmp_path / "jobs.json"
    script.write_text(json.dumps({
        "supplyHistoryData2": {"result": {"result": True}},
        "subscribeFormula": {"noReply": True},
    }))
    assert quote_server.send(f"script {script}") == "ok"

    def push_progress():
        # A client numbers its jobs from 1: the strategy's own, then the collecting one.
        for job in (1, 2):
            assert quote_server.send(
                "push pushJobProgress " + json.dumps({"jobID": job})).startswith("ok")

    result = run_child(TESORA_CHILD, [*whole_quote_files, str(ROUNDS), str(SETTLE_BOUND)],
                       child_env(), on_push=push_progress)
    check(*result, alive_at_exit=True)


# Strategies made and dropped while their peers push at full rate and another thread collects
# all the while: a strategy may go in the middle of a push, an order in flight or timing out, a
# reply queued, or right after a slow connect. argv: the modules, the terminal's directory and
# queue name, the engine's and the client's configuration files, the seconds of churn at least,
# the settle bound.
CHURN_CHILD = COUNTING + textwrap.dedent(r"""
    import random
    modules = sys.argv[1].split(",")
    directory, name, engine, config = sys.argv[2:6]
    churn, bound = float(sys.argv[6]), float(sys.argv[7])
    heard = {"push": 0, "reply": 0}

    def allocated():
        # Enough to start collections on the thread that delivers.
        return [[number] for number in range(300)]

    kinds = []
    if "trelvan" in modules:
        import trelvan
        sessions = iter(range(1000, 1000000))

        class Trading:
            def __init__(self):
                self.client = trelvan.VelqoAsyncClient(directory, name, next(sessions))
                self.kept, self.pushes = [], 0
                self.client.bindOnStockAssetCallback(self.on_asset)
                self.client.bindOnOrderStockRespCallback(self.on_order)
                self.client.bindOnDisconnectedCallback(self.on_disconnected)
                self.client.setTimeout(1000)
                self.client.init()
                self.client.start()
                self.client.connect()

            def on_asset(self, asset):
                heard["push"] += 1
                self.pushes += 1
                self.kept = [allocated()] + self.kept[:9]
                if self.pushes % 10 == 0:
                    self.client.orderStockWithSeq(self.client.nextSeq(), trelvan.OrderStockReq())

            def on_order(self, seq, response):
                heard["reply"] += 1
                self.kept = [allocated()] + self.kept[:9]

            def on_disconnected(self):
                pass

        kinds.append(Trading)
    if "Tesora" in modules:
        import Tesora
        assert Tesora.rpc_init(engine) == 0

        class MarketData:
            def __init__(self):
                self.client = Tesora.Tesora()
                self.client.init()
                assert self.client.load_config(config, "client") == 0
                self.client.connect()
                self.kept = []
                self.client.subscribe_whole_quote(["A"], self.on_quote)

            def on_quote(self, quotes):
                heard["push"] += 1
                self.kept = [allocated()] + self.kept[:9]

        kinds.append(MarketData)

    def sockets_closed():
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                    return False
            except FileNotFoundError:  # closed meanwhile
                pass
        return True

    # A market-data client's socket is closed by the network thread, after it goes.
    for kind in kinds:
        warm = kind()
        del warm
        gc.collect()
    deadline = time.monotonic() + bound
    while not sockets_closed() and time.monotonic() < deadline:
        time.sleep(0.01)
    ended_since(before_warm_up, bound)
    baseline = counts()

    done = threading.Event()
    def collect():
        while not done.is_set():
            gc.collect()
    collector = threading.Thread(target=collect)
    collector.start()
    made, dropped = 0, []
    # For the seconds asked, and on until pushes and replies have been heard: a busy machine
    # connects slowly.
    began = time.monotonic()
    while (time.monotonic() < began + churn or heard["push"] < 20 or
           ("trelvan" in modules and heard["reply"] < 2)):
        strategy = random.choice(kinds)()
        made += 1
        dropped.append(weakref.ref(strategy))
        time.sleep(random.uniform(0, 0.05))
        del strategy
    done.set()
    collector.join()

    def alive():
        return any(ref() is not None for ref in dropped)

    deadline = time.monotonic() + bound
    while (alive() or counts() != baseline) and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.05)
    # What holds each strategy left, by type, and the process's threads and files then.
    left = []
    for ref in dropped:
        if ref() is not None:
            left.append(sorted(type(holder).__name__ for holder in gc.get_referrers(ref())))
    report(churn={"made": made, "heard": heard, "left": left, "counts": counts(),
                  "baseline": baseline})
""")


@pytest.mark.parametrize("modules", [["trelvan"], ["trelvan", "Tesora"]], ids="+".join)
def test_strategies_dropped_under_churn_are_collected(tmp_path, quote_server, whole_quote_files,
                                                      pusher, child_env, modules):
    terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
    try:
        # Every connected session hears an asset push each millisecond.
        assert terminal.command(f"pump 1 30001 2 {'00' * 60}") == "ok"
        if "Tesora" in modules:
            pusher.start([("pushWholeQuote", {"seq": 71, "datas": {"A": {"time": 1}}})])
        returncode, reports, others, err = run_child(
            CHURN_CHILD, [",".join(modules), terminal.directory, terminal.name,
                          *whole_quote_files, "4", str(CHURN_SETTLE_BOUND)], child_env(),
            last="churn")
        assert terminal.command("pump 0") == "ok"
    finally:
        terminal.close()
    churn = reports["churn"]
    assert (returncode, err) == (0, ""), others
    # Each strategy left is named by the types of what holds it.
    assert (churn["left"], churn["counts"]) == ([], churn["baseline"]), (churn, others)


# A strategy dropped while its callable waits for room in the terminal's queue (the terminal has
# stopped reading): the call keeps it in use, and once the terminal takes the request the call
# returns and the strategy is collected, its client's threads and files gone. argv: the
# terminal's directory and queue name, the settle bound.
WAITING_CHILD = COUNTING + textwrap.dedent(r"""
    import trelvan
    directory, name, bound = sys.argv[1], sys.argv[2], float(sys.argv[3])
    ordering = threading.Event()

    def connected(session):
        client = trelvan.VelqoAsyncClient(directory, name, session)
        client.init()
        client.start()
        assert client.connect() == 0
        return client

    class Strategy:
        def __init__(self):
            self.client = connected(660)
            self.client.bindOnStockAssetCallback(self.on_asset)
            self.client.bindOnOrderStockRespCallback(self.on_order)

        def on_asset(self, asset):
            ordering.set()
            self.client.orderStockWithSeq(self.client.nextSeq(), trelvan.OrderStockReq())

        def on_order(self, seq, response):
            pass

    # A client of another session fills the terminal's queue, from a thread that then waits for
    # room; counted from before that thread and the strategy.
    filler = connected(661)
    baseline = settle(counts(), 0)
    strategy = Strategy()
    print("ready", flush=True)
    sys.stdin.readline()  # the terminal has stopped reading

    def fill():
        for _ in range(200):
            filler.orderStockWithSeq(filler.nextSeq(), trelvan.OrderStockReq())

    threading.Thread(target=fill, daemon=True).start()
    assert ordering.wait(60)
    gone = weakref.ref(strategy)
    del strategy
    gc.collect()
    report(in_use=gone() is not None)
    sys.stdin.readline()  # the terminal reads again
    deadline = time.monotonic() + bound
    while gone() is not None and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.01)
    report(baseline=baseline, collected=gone() is None, counts=settle(baseline, bound))
""")


def test_a_strategy_dropped_while_its_callable_waits_for_room_goes_once_the_request_is_taken(
        tmp_path, child_env):
    terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
    try:
        process = subprocess.Popen(
            [sys.executable, "-c", WAITING_CHILD, terminal.directory, terminal.name,
             str(SETTLE_BOUND)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=child_env())
        lines = ChildLines(process)
        reports = {}

        def next_report():
            while True:
                line = lines.line(120)
                assert line, (reports, lines.finish())
                if line.startswith("report "):
                    return json.loads(line.partition(" ")[2])

        try:
            assert lines.line(120) == "ready\n"
            assert terminal.command("behave reading=0") == "ok"
            process.stdin.write("fill\n")
            process.stdin.flush()
            # Full, a writer waiting for room: the strategy's order will wait too.
            deadline = time.monotonic() + 60
            while terminal.command("unread") != "unread 64":
                assert time.monotonic() < deadline, terminal.command("unread")
                time.sleep(0.01)
            assert terminal.command("push asset to=660") == "sent 1"
            reports.update(next_report())
            assert terminal.command("behave reading=1") == "ok"
            process.stdin.write("read\n")
            process.stdin.flush()
            reports.update(next_report())
            out, err = lines.finish(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    finally:
        terminal.close()
    assert (process.returncode, err) == (0, "")
    assert reports == {"in_use": True, "collected": True, "counts": reports["baseline"],
                       "baseline": reports["baseline"]}
