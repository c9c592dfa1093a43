"""A strategy dropped (del, or a collection of its cycle) as its client's thread ends: the
dropping thread holds the interpreter lock again once the end returns, and the client's thread
still has its last steps with Python to take (its kept thread state goes under that lock). The
end returns, the thread ends once it may, and nothing waits for good: a thread counts itself
ended only after those steps, so nothing joins it, holding the lock, while it waits for it."""
import json
import pathlib
import random
import subprocess
import sys
import textwrap
import time

import pytest

from child_lines import ChildLines

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_collected_clients import TerminalProcess  # noqa: E402
from test_ended_while_a_callable_waits import STRATEGIES  # noqa: E402

# What the behaviour promises: an end returns within the stop's half-second bound, and the
# thread ends once let go; generous for a busy machine. An end still running at the bound has a
# watchdog let the thread go, so that it fails the test rather than hangs it. The settle bound
# counts only time in which no thread of the child waits for a CPU (waited_for).
ENDING_BOUND = 5.0
SETTLE_BOUND = 10.0
# A child that says nothing for this long waits for good: no trial takes more than a second.
SILENCE_BOUND = 60.0

# The callable holds its thread's end (tests/support/held_thread_end.py) until the dropping
# thread is back from the end, holding the interpreter lock.
HELD_CHILD = STRATEGIES + textwrap.dedent(r"""
    import held_thread_end
    baseline = threads_by_id()

    def thread_waits():
        waits = []
        for task in sorted(os.listdir("/proc/self/task")):
            try:
                comm, wchan, syscall = (open(f"/proc/self/task/{task}/{what}").readline().strip()
                                        for what in ("comm", "wchan", "syscall"))
                waits.append(f"{comm} {wchan} {syscall.split()[0]}")
            except OSError:  # it has ended meanwhile
                pass
        return waits

    pushed = threading.Event()

    def on_push(*values):
        held_thread_end.hold()
        pushed.set()

    held = [Strategy(1, way == "collect", on_push)]
    held[0].push()
    assert pushed.wait(30)

    overdue = []
    def let_go():
        overdue.append(True)
        held_thread_end.let_go()
    watchdog = threading.Timer(float(sys.argv[-1]), let_go)
    watchdog.start()
    began = time.monotonic()
    gone = end(held)
    took = time.monotonic() - began
    watchdog.cancel()
    watchdog.join()
    # The thread got as far as its end: what the end did not wait for.
    held = held_thread_end.wait_holding(1, 30)
    held_thread_end.let_go()
    settled = waited_for(lambda: threads_by_id().keys() == baseline.keys(), float(sys.argv[-2]))
    if not settled:
        # What a thread left over waits in: the Python stacks on stderr, each thread's kernel
        # wait and system call in the report.
        import faulthandler
        faulthandler.dump_traceback(all_threads=True)
    print("report", json.dumps({
        "gone": gone, "took": took, "overdue": bool(overdue), "held": held,
        # The threads, when they did not come back to those before.
        "threads": settled or [sorted(baseline.values()), thread_waits()],
    }), flush=True)
""")

WAYS = ["del", "collect"]
# What a Tesora strategy's quote server answers: its whole-quote subscription, and the history
# job whose progress callable makes the strategy's cycle.
PUSHED_ANSWERS = {"subscribeWholeQuote": {"result": {"seq": 71}},
                  "supplyHistoryData2": {"result": {"result": True}}}


def pusher(server):
    """Has `server` push one whole quote to the strategy's callable."""
    def push():
        assert server.send("push pushWholeQuote " + json.dumps(
            {"seq": 71, "datas": {"A": {"time": 1}}})).startswith("ok")
    return push


def child_arguments(tmp_path, own_served_files, module):
    """The module's own arguments, the push (None for trelvan, whose strategy asks for its
    reply) and what to close afterwards."""
    if module == "Tesora":
        server, engine, config = own_served_files(PUSHED_ANSWERS)
        return [engine, config], pusher(server), None
    terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
    return [terminal.directory, terminal.name], None, terminal


def start_child(child, arguments, child_env):
    return subprocess.Popen([sys.executable, "-c", child, *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_env())


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("module", ["Tesora", "trelvan"])
def test_an_end_that_meets_its_threads_last_steps_returns(tmp_path, child_env, own_served_files,
                                                          module, way):
    arguments, push, terminal = child_arguments(tmp_path, own_served_files, module)
    process = start_child(HELD_CHILD, [module, way, "700", *arguments, str(SETTLE_BOUND),
                                       str(ENDING_BOUND)], child_env)
    lines = ChildLines(process)
    try:
        line = lines.line(60)
        if line == "push\n":
            push()
            line = lines.line(60)
        assert line and line.startswith("report "), (line, lines.finish())
        report = json.loads(line.partition(" ")[2])
        out, err = lines.finish(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if terminal is not None:
            terminal.close()
    took = report.pop("took")
    assert report == {"gone": True, "overdue": False, "held": True, "threads": True}, (
        took, process.returncode, err)
    assert took < ENDING_BOUND
    assert (process.returncode, out, err) == (0, "", "")


# The callable returns at the stop's half-second bound, counted from the moment the end begins,
# give or take: argv after the module's own: the trials, whether a thread of the script spins
# meanwhile, the seed.
SWEEP_CHILD = STRATEGIES + textwrap.dedent(r"""
    trials, spin, seed = int(sys.argv[-3]), sys.argv[-2] == "spin", int(sys.argv[-1])
    offsets = random.Random(seed)
    stop_spinning = threading.Event()
    def spinning():
        while not stop_spinning.is_set():
            pass
    spinner = threading.Thread(target=spinning)
    if spin:
        spinner.start()

    def returning_at_the_bound():
        entered, ending, returns_at = threading.Event(), threading.Event(), []
        def on_push(*values):
            entered.set()
            ending.wait()
            remaining = returns_at[0] - time.monotonic()
            if remaining > 0.002:
                time.sleep(remaining - 0.002)
            while time.monotonic() < returns_at[0]:
                pass
        return on_push, entered, ending, returns_at

    for trial in range(trials):
        on_push, entered, ending, returns_at = returning_at_the_bound()
        held = [Strategy(trial + 1, way == "collect", on_push)]
        held[0].push()
        assert entered.wait(30)
        began = time.monotonic()
        returns_at.append(began + 0.5 + offsets.uniform(-0.0005, 0.002))
        ending.set()
        gone = end(held)
        print("trial", trial, json.dumps({"gone": gone, "took": time.monotonic() - began}),
              flush=True)

    stop_spinning.set()
    if spin:
        spinner.join()
    print("report", json.dumps({"trials": trials}), flush=True)
""")

SWEEP_TRIALS = 25


@pytest.mark.parametrize("module", ["Tesora", "trelvan"])
def test_ends_whose_callable_returns_at_the_stops_bound_all_return(tmp_path, child_env,
                                                                   own_served_files, module):
    """By del and by collection, with and without a thread of the script spinning (so that the
    lock changes hands at the bound), the children at once, each with a quote server of its own;
    a child that stops saying anything waits for good."""
    terminal = None
    if module == "trelvan":
        terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
    seed = random.randrange(1 << 30)
    children = {}
    try:
        for way in WAYS:
            for spin in ("spin", "still"):
                first_session = str(1000 * (len(children) + 1))
                push = None
                if module == "Tesora":
                    server, engine, config = own_served_files(PUSHED_ANSWERS)
                    push = pusher(server)
                    arguments = [engine, config]
                else:
                    arguments = [terminal.directory, terminal.name]
                process = start_child(SWEEP_CHILD, [module, way, first_session, *arguments,
                                                    str(SWEEP_TRIALS), spin, str(seed)],
                                      child_env)
                children[way, spin] = (process, ChildLines(process), push)
        results = {}
        deadline = time.monotonic() + SILENCE_BOUND
        while len(results) < len(children):
            for key, (process, lines, push) in children.items():
                if key in results:
                    continue
                line = lines.line(0.05)
                if line is None:
                    assert time.monotonic() < deadline, f"{key} waits for good (seed {seed})"
                    continue
                deadline = time.monotonic() + SILENCE_BOUND
                if line == "push\n":
                    push()
                elif line.startswith("trial "):
                    trial, report = line.split(" ", 2)[1:]
                    report = json.loads(report)
                    assert report["gone"] and report["took"] < ENDING_BOUND, (key, trial, seed)
                else:
                    assert line.startswith("report "), (key, line, lines.finish(), seed)
                    results[key] = (json.loads(line.partition(" ")[2]), *lines.finish(60),
                                    process.returncode)
    finally:
        for process, _, _ in children.values():
            if process.poll() is None:
                process.kill()
                process.wait()
        if terminal is not None:
            terminal.close()
    for key, result in results.items():
        assert result == ({"trials": SWEEP_TRIALS}, "", "", 0), (key, seed)
