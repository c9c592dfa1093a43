"""Every moment of the exit's bound is safe: whatever a callable does just as the bound runs out
(raises, prints, logs, returns, blocks), on whichever thread of either module calls it, the
script ends with its own status and the process is not aborted. The moment is swept in steps of
a millisecond around the bound, where the interpreter's finalisation begins while the callable's
ending (its exception's report, a write that gives the interpreter lock up) is under way.

One exception is the interpreter's own: every Python aborts at exit when a thread it stopped
holds a buffered sys.stdout's or sys.stderr's buffer lock, its own daemon threads included. There,
and only where a plain daemon thread shows it, a callable caught writing to that stream may end
the process with that one fatal error. An unbuffered stream (PYTHONUNBUFFERED) has no such lock:
the table runs both ways, and unbuffered no row may abort."""
import concurrent.futures
import functools
import pathlib
import re
import signal
import subprocess
import sys
import textwrap

import pytest

# The test terminal's driver lives beside the trading tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trading"))
from trading_terminal import TerminalProcess  # noqa: E402

# The exit's bound, in seconds from the first of the modules' exit hooks.
BOUND = 5.0
# Milliseconds from the bound at which the callables end; the exit's own wait ends within a
# millisecond or two after it.
MOMENTS = range(-3, 4)
ENDINGS = ["raise", "print", "log", "return", "block"]
# Every kind of delivery: trelvan's reply to an order, and one of Tesora's (a whole-quote push,
# a job's progress, an external response, a formula's chunk) by turns from moment to moment.
# Tesora delivers them all on one thread, which a callable that blocks would keep from the
# others.
TESORA_SITES = ["quote", "progress", "external", "formula"]
STATUS = 4
# The stream each ending writes to at the bound.
WRITES = {"raise": "stderr", "print": "stdout", "log": "stderr"}

# What such an interpreter prints as it aborts: the fatal error, its state and the stack of each
# thread it still knows, and perhaps the extension modules loaded.
FATAL = re.compile(
    r"Fatal Python error: _enter_buffered_busy: could not acquire lock for "
    r"<_io\.BufferedWriter name='<(stdout|stderr)>'> at interpreter shutdown, possibly due to "
    r"daemon threads\n"
    r"Python runtime state: finalizing \(tstate=0x[0-9a-f]+\)\n"
    r"(\n(Current thread|Thread) 0x[0-9a-f]+ \(most recent call first\):\n(  .*\n)+)+"
    r"(\nExtension modules: .*\(total: \d+\)\n)?")

# A plain daemon thread writes to the stream named in argv in a loop while the script exits.
CONTROL = textwrap.dedent(r"""
    import sys, threading, time
    stream = getattr(sys, sys.argv[1])
    def write():
        while True:
            stream.write("written by a daemon thread\n")
            stream.flush()
    threading.Thread(target=write, daemon=True).start()
    time.sleep(0.05)
""")
# A buffered stream catches the control's thread inside a write about every other time, on every
# Python from 3.9 to 3.13 (to a pipe or /dev/null); an unbuffered one never did in 80 runs.
CONTROL_RUNS = 30


def fatal_ending(status, err):
    """The stream named by the one fatal error that err ends with, and what came before it; None
    for any other ending."""
    start = err.find("Fatal Python error: ")
    match = FATAL.fullmatch(err, start) if start >= 0 else None
    if status != -signal.SIGABRT or match is None:
        return None
    return match.group(1), err[:start]

# argv: the ending, the moment in milliseconds, Tesora's site, the terminal's directory and queue
# name, the engine's and the quote client's configuration files.
CHILD = textwrap.dedent(r"""
    import atexit, logging, sys, threading, time
    import Tesora, trelvan
    from connected_clients import connected_market_client, connected_trading_client

    ending, moment, site = sys.argv[1], float(sys.argv[2]) / 1000, sys.argv[3]
    directory, queue_name, engine, config = sys.argv[4:]
    SITES = ["reply", site]
    entered = {name: threading.Event() for name in SITES}
    exit_began = threading.Event()
    began = []

    def raising(site, depth):
        # From deep down, by turns in two functions (so the report shows every frame): the
        # report is long, and the moment finds it under way more often.
        if depth == 0:
            raise ValueError(f"{site} raised at the bound")
        raising_too(site, depth - 1)

    def raising_too(site, depth):
        raising(site, depth)

    def ending_at_the_bound(site):
        def callback(*arguments):
            if entered[site].is_set():
                return
            entered[site].set()
            exit_began.wait()
            time.sleep(max(0.0, began[0] + BOUND_HERE + moment - time.monotonic()))
            if ending == "raise":
                raising(site, 60)
            if ending == "print":
                print(f"{site} printed at the bound", flush=True)
            elif ending == "log":
                logging.warning("%s logged at the bound", site)
            elif ending == "block":
                threading.Event().wait()
        return callback

    trade = connected_trading_client(directory, queue_name, 9600)
    trade.bindOnOrderStockRespCallback(ending_at_the_bound("reply"))
    market = connected_market_client(engine, config)
    if site == "quote":
        market.subscribe_whole_quote(["A"], ending_at_the_bound(site))
    elif site == "progress":
        assert market.supply_history_data2(["A"], "1d", "", "", ending_at_the_bound(site))
    elif site == "external":
        assert market.register_external_resp_callback(5, ending_at_the_bound(site))
    else:
        market.subscribeFormula("f", b"\x05\x00\x00\x00\x00", ending_at_the_bound(site))
    trade.orderStockWithSeq(trade.nextSeq(), trelvan.OrderStockReq())
    for name, event in entered.items():
        assert event.wait(60), f"{name} never called"

    def exit_begins():
        # Registered after the modules' hooks, so it runs just before theirs.
        began.append(time.monotonic())
        exit_began.set()

    atexit.register(exit_begins)
    sys.exit(STATUS_HERE)
""").replace("BOUND_HERE", repr(BOUND)).replace("STATUS_HERE", repr(STATUS))


def run_child(ending, moment, site, directory, files, env):
    terminal = TerminalProcess(directory, "t1", "--auto-reply")
    try:
        child = subprocess.run(
            [sys.executable, "-c", CHILD, ending, str(moment), site, terminal.directory,
             terminal.name, *files],
            capture_output=True, text=True, cwd=directory, env=env, timeout=120)
        return child.returncode, child.stderr
    finally:
        terminal.close() if terminal.process.poll() is None else terminal.kill()


def daemon_thread_writes_abort(stream, env, directory):
    """Whether this interpreter aborts a script whose plain daemon thread writes to `stream` as
    it exits, with the fatal error that names that stream."""
    for _ in range(CONTROL_RUNS):
        child = subprocess.run([sys.executable, "-c", CONTROL, stream], capture_output=True,
                               text=True, cwd=directory, env=env, timeout=60)
        ending = fatal_ending(child.returncode, child.stderr)
        if ending is not None and ending[0] == stream:
            return True
    return False


@pytest.mark.parametrize("streams", ["buffered", "unbuffered"])
def test_every_moment_of_the_bound_ends_the_script_with_its_status(tmp_path, every_push_files,
                                                                   pusher, child_env, streams):
    pusher.start([("pushWholeQuote", {"seq": 71, "datas": {"A": {"time": 1}}}),
                  ("pushJobProgress", {"jobID": 1, "data": {"n": 1}}),
                  ("pushExternalResp", {"jobID": 5, "type": "t", "data": {}, "error": {}})])
    rows = [(ending, moment) for moment in MOMENTS for ending in ENDINGS]
    # Buffered is Python's default, whatever the machine running the tests sets.
    env = child_env()
    env.pop("PYTHONUNBUFFERED", None)
    if streams == "unbuffered":
        env["PYTHONUNBUFFERED"] = "1"

    def run(row):
        directory = tmp_path / "{}{:+d}".format(*row)
        directory.mkdir()
        ending, moment = row
        site = TESORA_SITES[moment % len(TESORA_SITES)]
        return run_child(ending, moment, site, directory, every_push_files, env)

    # Each child waits out the bound: they overlap, so the table costs a few bounds in all.
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        ended = dict(zip(rows, pool.map(run, rows)))
    # The control runs only for a stream that a row's ending names: on an interpreter that does
    # not abort so, no row ends that way, and the rule holds without it.
    control = functools.lru_cache(
        lambda stream: daemon_thread_writes_abort(stream, env, tmp_path))
    words, aborted = {}, {}
    for (ending, moment), (status, err) in ended.items():
        fatal = fatal_ending(status, err)
        if (streams == "buffered" and fatal is not None and fatal[0] == WRITES.get(ending)
                and control(fatal[0])):
            # Python's own ending for a thread it stopped inside a write, as for its daemon threads.
            status, err = STATUS, fatal[1]
        if status != STATUS or "terminate" in err or "Fatal" in err:
            aborted[ending, moment] = (status, err[-600:])
        words[ending, moment] = err
    assert aborted == {}
    # Nothing else on stderr than the callables' own words: a warning logged, or a report
    # of what one raised while the exit still waited (reports of threads that raised together
    # may run into each other, as Python's own do).
    for (ending, moment), err in words.items():
        if ending == "log":
            assert all(line.startswith("WARNING:root:") for line in err.splitlines()), (
                ending, moment, err)
        elif ending != "raise":
            assert err == "", (ending, moment)
    assert list(tmp_path.glob("**/*.dmp")) == []
