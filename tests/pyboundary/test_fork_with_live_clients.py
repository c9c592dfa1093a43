"""A script with connected clients of both modules, busy with traffic, forks: each child that
ends by sys.exit ends at once, neither stopping its parent's clients nor waiting for their
threads, whether it drops its copies or not; a call on a copy raises RuntimeError, stop() and
shutdown() are no-ops there; the parent's clients go on serving it."""
import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

from child_lines import ChildLines
from cpu_wait import could_run, cpu_wait

# The test terminal's driver lives beside the trading tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trading"))
from trading_terminal import TerminalProcess  # noqa: E402

FORKS = 50
# What the behaviour promises: the modules' exit hooks in a child wait for nothing, where hooks
# that stopped its parent's copies or waited for their threads would wait half a second (a
# client's stop, for its threads) or five (the exit's bound); the bound sits well below the
# shorter. Timed inside the child, from just before the hooks to just after them, counting only
# time in which the child could run (cpu_wait): what a busy machine keeps it off every CPU for is
# the machine's.
HOOKS_BOUND = 0.2
# The whole exit, fork's teardown and the parent's wake-up included, counting only time in which
# the child, and once it has ended the parent that waits for it, could run: far below the five
# seconds of a hook that waits for its parent's threads.
EXIT_BOUND = 2.0

# argv: the terminal's directory, queue name and session, the engine's and the quote client's
# configuration files, the number of forks. Prints one JSON line per child, then the replies
# each client heard before and after the forks.
PARENT = textwrap.dedent(r"""
    import atexit, json, os, sys, threading, time, types, warnings
    import trelvan
    from connected_clients import connected_market_client, connected_trading_client
    from cpu_wait import end_stamp, start_stamp
    # Python 3.12 and later warn at a fork of a process with threads; forking is the point here.
    warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*fork")
    directory, queue_name, session, engine, config, forks = sys.argv[1:]
    orders, quotes = [], []

    client = connected_trading_client(directory, queue_name, int(session))
    client.bindOnQueryOrdersCallback(lambda seq, records: orders.append(seq))
    market = connected_market_client(engine, config)
    market.subscribe_whole_quote(["A"], quotes.append)

    def traffic():
        while True:
            client.queryOrdersWithSeq(client.nextSeq(), trelvan.QueryOrdersReq())
            time.sleep(0.002)

    threading.Thread(target=traffic, daemon=True).start()
    print("ready", flush=True)
    while len(orders) < 20 or len(quotes) < 5:
        time.sleep(0.01)
    before = (len(orders), len(quotes))

    def inherited_calls():
        calls = [client.nextSeq, lambda: client.queryOrdersWithSeq(1, trelvan.QueryOrdersReq()),
                 lambda: client.bindOnQueryOrdersCallback(None), client.connect, client.start,
                 market.is_connected, lambda: market.subscribe_whole_quote(["A"], None)]
        texts = []
        for call in calls:
            try:
                call()
                texts.append(None)
            except RuntimeError as error:
                texts.append(str(error))
        return texts

    for index in range(int(forks)):
        reading, writing = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(reading)
            texts = inherited_calls()
            quiet = (client.stop(), market.shutdown())
            if index % 2:
                del client, market
            # This process's one thread, and the parent's main thread, which waits for it.
            exiting = start_stamp(os.getpid(), os.getppid())
            os.write(writing, json.dumps({"texts": texts, "quiet": quiet,
                                          "exiting": exiting}).encode())
            began = []
            # Registered after the modules' hooks, so it runs just before theirs.
            atexit.register(lambda: began.append(start_stamp()))

            class HooksEnded:
                # Modules are torn down after every exit hook has run.
                def __del__(self, stamp=end_stamp, dumps=json.dumps, write=os.write):
                    write(writing, f"\n{dumps([began[0], stamp()])}".encode())

            hooks_ended = types.ModuleType("hooks_ended")
            hooks_ended.part = HooksEnded()
            sys.modules[hooks_ended.__name__] = hooks_ended
            sys.exit(0)
        os.close(writing)
        # Left unreaped, so that its count of waits for a CPU can still be read.
        os.waitid(os.P_PID, child, os.WEXITED | os.WNOWAIT)
        ended = end_stamp(child, "thread-self")
        _, status = os.waitpid(child, 0)
        with os.fdopen(reading) as pipe:
            written, _, hooks = pipe.read().partition("\n")
        report = json.loads(written)
        report.update(status=status, exit=[report.pop("exiting"), ended],
                      hooks=json.loads(hooks) if hooks else None)
        print(json.dumps(report), flush=True)
    after = (len(orders), len(quotes))
    # The parent's clients are untouched: both go on hearing.
    while len(orders) < after[0] + 20 or len(quotes) < after[1] + 5:
        time.sleep(0.01)
    print(json.dumps({"before": before, "after": after}), flush=True)
""")

TRELVAN_TEXT = ("VelqoAsyncClient was made in another process, of which this one is a fork: make "
                "a client with its own session in this process")
TESORA_TEXT = TRELVAN_TEXT.replace("VelqoAsyncClient", "Tesora")


def test_forked_children_end_at_once_and_leave_their_parents_clients_alone(
        tmp_path, whole_quote_files, pusher, child_env):
    terminal = TerminalProcess(tmp_path, "t1", "--entry-size", "512")
    assert terminal.command("behave auto-reply=1") == "ok"
    parent = subprocess.Popen(
        [sys.executable, "-c", PARENT, terminal.directory, terminal.name, "9400",
         *whole_quote_files, str(FORKS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        cwd=tmp_path, env=child_env())
    lines = ChildLines(parent)
    try:
        assert lines.line(60) == "ready\n", lines.finish()
        pusher.start([("pushWholeQuote", {"seq": 71, "datas": {"A": {"time": 1}}})])
        children = [json.loads(lines.line(60) or "null") for _ in range(FORKS)]
        heard = json.loads(lines.line(60) or "null")
        out, err = lines.finish(timeout=60)
    finally:
        if parent.poll() is None:
            parent.kill()
            parent.wait()
        terminal.close()
    assert (parent.returncode, out, err) == (0, "", "")
    assert heard is not None
    texts = [TRELVAN_TEXT] * 5 + [TESORA_TEXT] * 2
    # Where the kernel keeps no count of waits for a CPU, wall time alone would bet on the
    # machine's speed.
    timed = cpu_wait() is not None
    for index, child in enumerate(children):
        assert child is not None, index
        assert (child["status"], child["texts"], child["quiet"]) == (0, texts, [None, 0]), index
        assert child["hooks"] is not None, (index, child)
        if timed:
            hooks, took = could_run(*child["hooks"]), could_run(*child["exit"])
            assert hooks is not None and hooks < HOOKS_BOUND, (index, hooks, child)
            assert took is not None and took < EXIT_BOUND, (index, took, child)
    assert list(tmp_path.glob("*.dmp")) == []
    if not timed:
        pytest.skip("the kernel keeps no count of a thread's waits for a CPU (schedstat): the "
                    "children's exits were not timed")
