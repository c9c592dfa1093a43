"""A strategy whose callable waits for a lock the script's thread holds is ended by that thread:
by gc.collect(), by a collection that an allocation starts, or by a plain del of a strategy in
no cycle. The ending thread goes on at once (within the stop's half-second bound), whatever the
callable does; once the lock is let go, the callable returns, its client's threads end and the
process exits with status 0 and nothing on stderr."""
import json
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

from child_lines import ChildLines

# Children are run as the collection tests run theirs; TerminalProcess comes with them.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_collected_clients import TerminalProcess, run_child  # noqa: E402

# What the behaviour promises: the ending returns within the stop's half-second bound, and the
# threads end once the callable returns; generous for a busy machine, and counting only time in
# which no thread of the child waits for a CPU (waited_for). An ending still running at the bound
# has a watchdog let go of the lock for it, so that it fails the test, not hangs it.
ENDING_BOUND = 5.0
SETTLE_BOUND = 10.0

# The children's common start, here and in test_ended_as_its_thread_ends.py. argv: the module,
# the way the strategy is ended, the first trading session, then the module's own; the rest of
# the child comes after, with `Strategy(number, cycle, on_push)` and `end` made here.
STRATEGIES = textwrap.dedent(r"""
    import gc, json, os, random, sys, threading, time, weakref
    module, way, first_session = sys.argv[1], sys.argv[2], int(sys.argv[3])
    arguments = sys.argv[4:]

    def threads():
        return len(os.listdir("/proc/self/task"))

    # Drops the one strategy `held` holds; whether it has gone.
    def end(held):
        gone = weakref.ref(held[0])
        held.clear()
        if way == "collect":
            gc.collect()
        return gone() is None

    if module == "Tesora":
        import Tesora
        engine, config = arguments[:2]
        assert Tesora.rpc_init(engine) == 0

        def connected(number):
            client = Tesora.Tesora()
            client.init()
            assert client.load_config(config, "client") == 0
            assert client.connect() == (0, "success")
            return client

        class Strategy:
            def __init__(self, number, cycle, on_push):
                self.client = connected(number)
                self.client.subscribe_whole_quote(["A"], on_push)
                if cycle:
                    self.client.supply_history_data2(["A"], "1d", "", "", self.on_progress)

            def on_progress(self, progress):
                return False

            def push(self):
                print("push", flush=True)
    else:
        import trelvan
        directory, name = arguments[:2]

        def connected(number):
            client = trelvan.VelqoAsyncClient(directory, name, first_session + number)
            client.init()
            client.start()
            assert client.connect() == 0
            return client

        class Strategy:
            def __init__(self, number, cycle, on_push):
                self.client = connected(number)
                self.client.bindOnOrderStockRespCallback(on_push)
                if cycle:
                    self.client.bindOnDisconnectedCallback(self.on_disconnected)

            def on_disconnected(self):
                pass

            def push(self):
                self.client.orderStockWithSeq(self.client.nextSeq(), trelvan.OrderStockReq())

    # The module's process-wide threads start with its first client (trelvan's) or before it
    # (Tesora's): the children count from once the first client's own threads have ended.
    from thread_names import ended_since, threads_by_id, waited_for
    before = threads_by_id()
    warm = connected(0)
    del warm
""") + f"ended_since(before, {SETTLE_BOUND})\n"

# The strategy's callable waits for a lock the main thread holds as it ends the strategy; argv
# after the module's own: the two bounds.
CHILD = STRATEGIES + textwrap.dedent(r"""
    ending_bound, settle_bound = float(sys.argv[-2]), float(sys.argv[-1])
    table, lock, entered = [], threading.Lock(), threading.Event()

    def on_push(*values):
        entered.set()
        with lock:
            table.append(len(values))

    baseline = threads()

    strategy = Strategy(1, way != "del", on_push)
    gone = weakref.ref(strategy)
    lock.acquire()
    strategy.push()
    assert entered.wait(30)

    overdue = []
    def let_go():
        overdue.append(True)
        lock.release()
    watchdog = threading.Timer(ending_bound, let_go)
    watchdog.start()
    began = time.monotonic()
    del strategy
    if way == "collect":
        gc.collect()
    elif way == "allocate":
        # Survivors, so that the collector's oldest generation comes due too.
        kept = []
        while gone() is not None and len(kept) < 2_000_000:
            kept.append([])
        del kept
    took = time.monotonic() - began
    watchdog.cancel()
    watchdog.join()
    if not overdue:
        lock.release()
    print("report", json.dumps({
        "gone": gone() is None, "took": took, "overdue": bool(overdue),
        "returned": waited_for(lambda: len(table) == 1, settle_bound),
        "threads": waited_for(lambda: threads() == baseline, settle_bound),
    }), flush=True)
""")

WAYS = ["collect", "allocate", "del"]


def tesora_arguments(request, tmp_path):
    quote_server = request.getfixturevalue("quote_server")
    engine, config = request.getfixturevalue("whole_quote_files")
    script = tmp_path / "jobs.json"
    script.write_text(json.dumps({"supplyHistoryData2": {"result": {"result": True}}}))
    assert quote_server.send(f"script {script}") == "ok"

    def push():
        assert quote_server.send("push pushWholeQuote " + json.dumps(
            {"seq": 71, "datas": {"A": {"time": 1}}})).startswith("ok")
    return [engine, config], push


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("module", ["Tesora", "trelvan"])
def test_the_ending_thread_goes_on_while_a_callable_waits_for_its_lock(request, tmp_path, child_env,
                                                                      module, way):
    if way == "allocate" and sys.version_info >= (3, 12):
        # From 3.12 the collector that allocations start reaches a cycle that has grown old (as
        # a connected strategy has) only rarely: here, not within 40 million allocations.
        pytest.skip("allocations start no collection of the old generation within the bound")
    terminal = None
    if module == "Tesora":
        arguments, push = tesora_arguments(request, tmp_path)
    else:
        terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
        arguments, push = [terminal.directory, terminal.name], None
    try:
        returncode, reports, others, err = run_child(
            CHILD, [module, way, "650", *arguments, str(ENDING_BOUND), str(SETTLE_BOUND)],
            child_env(), push, last="threads")
    finally:
        if terminal is not None:
            terminal.close()
    took = reports.pop("took")
    assert (reports, others) == (
        {"gone": True, "overdue": False, "returned": True, "threads": True}, []), took
    assert took < ENDING_BOUND
    assert (returncode, err) == (0, "")


# argv: the engine's and the client's configuration files, the strategies.
AT_EXIT_CHILD = textwrap.dedent(r"""
    import gc, sys, threading, Tesora
    engine, config, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    assert Tesora.rpc_init(engine) == 0
    never, entered = threading.Event(), threading.Semaphore(0)

    def on_push(*values):
        entered.release()
        never.wait()

    class Strategy:
        def __init__(self):
            self.client = Tesora.Tesora()
            self.client.init()
            assert self.client.load_config(config, "client") == 0
            assert self.client.connect() == (0, "success")
            self.client.subscribe_whole_quote(["A"], on_push)
            self.client.supply_history_data2(["A"], "1d", "", "", self.on_progress)

        def on_progress(self, progress):
            return False

    strategies = [Strategy() for _ in range(count)]
    print("push", flush=True)
    for _ in strategies:
        assert entered.acquire(timeout=30)
    # Unreachable from here on, they are collected as the interpreter finalises, after the
    # exit's wait.
    gc.disable()
    del strategies
    print("returning", flush=True)
""")


def test_strategies_collected_after_the_exits_wait_add_nothing_to_it(request, tmp_path):
    """Each strategy's stop waited its half second at the exit already: collected once the
    interpreter finalises, its callable still inside, it is not waited for again."""
    arguments, push = tesora_arguments(request, tmp_path)
    process = subprocess.Popen([sys.executable, "-c", AT_EXIT_CHILD, *arguments, "6"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = ChildLines(process)
    try:
        assert lines.line(60) == "push\n", lines.finish()
        push()
        assert lines.line(60) == "returning\n", lines.finish()
        returned = time.monotonic()
        out, err = lines.finish(timeout=60)
        took = time.monotonic() - returned
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, out, err) == (0, "", "")
    # The exit's five seconds, with room for a busy machine; not six more half seconds (8 s).
    assert took < 7.5
