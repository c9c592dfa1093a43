"""A script whose callback never returns (or is stuck in a wait for room) still ends: the exit
waits five seconds in all, with either module or both loaded, and a stop returns within a
second. A callback still running at that bound, whatever it does there, is left as Python leaves
a daemon thread: the script ends with its own status, nothing on stderr, no crash report."""
import concurrent.futures
import json
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

from child_lines import ChildLines

# The test terminal's driver lives beside the trading tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trading"))
from trading_terminal import TerminalProcess  # noqa: E402

# argv: case, the other module loaded (0/1), then the terminal's directory, queue name and
# session, or the engine's and the client's configuration files, and the seconds the outliving
# cases' finalisation takes.
CHILD = textwrap.dedent(r"""
    import sys, threading, time
    case, other = sys.argv[1], sys.argv[2] == "1"
    quotes = case.startswith("quote-")
    # What a callback does once the exit has begun: "polls", "computes", "returns-S" or
    # "raises-S", S seconds after the exit began; any other case blocks for good.
    late = case.split("-", 1)[1]
    SLOW_TEARDOWN = float(sys.argv[-1])
    if quotes or other:
        import Tesora
    if not quotes or other:
        import trelvan
    entered, never, exit_began = threading.Event(), threading.Event(), threading.Event()
    began = []
    # Released once finalisation has begun: a "raises" callback raises no earlier. One that
    # raised between the exit's hooks and finalisation (a machine too busy to end the hooks
    # within S) would be reported, as a plain daemon thread's raise would be.
    finalising = threading.Lock()
    finalising.acquire()

    def blocking(*arguments):
        entered.set()
        never.wait()

    def outliving(*arguments):
        if entered.is_set():
            return
        entered.set()
        exit_began.wait()
        if late == "polls":
            while True:
                time.sleep(0.01)
        if late == "computes":
            # Pure Python: the thread gives the interpreter lock up only when switched out. Far
            # past the bound, so that an exit that waited for it could not pass for a slow one.
            end, count = began[0] + 30.0, 0
            while time.monotonic() < end:
                count += 1
            return
        action, seconds = late.split("-")
        time.sleep(max(0.0, began[0] + float(seconds) - time.monotonic()))
        if action == "raises":
            finalising.acquire()
            raise RuntimeError("raised after the exit's bound")

    outlives = late.startswith(("polls", "computes", "returns", "raises"))
    callback = outliving if outlives else blocking

    def ordering(record):
        # The terminal reads nothing: its queue fills, and an order waits for room for good.
        entered.set()
        for _ in range(1000):
            client.orderStockWithSeq(client.nextSeq(), trelvan.OrderStockReq())

    if quotes:
        Tesora.rpc_init(sys.argv[3])
        client = Tesora.Tesora()
        client.init()
        client.load_config(sys.argv[4], "client")
        assert client.connect() == (0, "success")
        client.subscribe_whole_quote(["A"], callback)
    else:
        trelvan._set_client_timings({"readerWait": 100, "heartbeatInterval": 90})
        client = trelvan.VelqoAsyncClient(sys.argv[3], sys.argv[4], int(sys.argv[5]))
        if case == "disconnected-blocks":
            client.bindOnDisconnectedCallback(blocking)
        else:
            client.bindOnStockAssetCallback(ordering if case.startswith("orders") else callback)
        client.init()
        client.start()
        assert client.connect() == 0
    print("ready", flush=True)
    assert entered.wait(30)
    if not case.endswith("interrupted"):
        import atexit, os, types

        def exit_begins():
            # Registered after the modules' hooks, so it runs just before theirs.
            began.append(time.monotonic())
            exit_began.set()

        class Teardown:
            # Bound now: the modules they come from may be torn down first.
            def __del__(self, sleep=time.sleep, now=time.monotonic, write=os.write,
                        finalised=finalising.release):
                # The modules' exit hooks have ended: how long they took.
                write(1, f"hooks took {now() - began[0]:.2f} s\n".encode())
                if callback is outliving:
                    finalised()
                    sleep(SLOW_TEARDOWN)

        atexit.register(exit_begins)
        # Modules are torn down once finalisation has begun: for an outliving callback it lasts
        # long enough for one that returns a moment after the bound to meet it, the interpreter
        # lock given up meanwhile.
        teardown = types.ModuleType("teardown")
        teardown.part = Teardown()
        sys.modules[teardown.__name__] = teardown
    if case.endswith("then-stop"):
        stop_began = time.monotonic()
        client.stop()
        print(f"stopped in {time.monotonic() - stop_began:.2f} s", flush=True)
    if case.endswith("interrupted"):
        import atexit, signal

        def exiting():
            print("exiting", flush=True)

        def interrupt(signum, frame):
            # Inside the script's own exit hook, which runs before the modules' hooks, the
            # signal is let pass: the next one comes during theirs.
            if frame is None or frame.f_code is not exiting.__code__:
                raise KeyboardInterrupt

        signal.signal(signal.SIGINT, interrupt)
        atexit.register(exiting)
    print("returning", flush=True)
""")

CASES = ["push-blocks", "push-blocks-then-stop", "orders-wait-for-room",
         "orders-wait-for-room-then-stop", "disconnected-blocks", "quote-push"]
# Callbacks still running at the bound, in both modules: polling, computing past it, returning
# or raising just before, at and just after it.
OUTLIVING = ["polls", "computes", "returns-5.0", "returns-5.1", "returns-5.2", "returns-5.3",
             "raises-5.2"]
OUTLIVING_CASES = [f"{source}-{late}" for late in OUTLIVING for source in ("push", "quote")]
# Each outliving row runs this many times, beside the others.
OUTLIVING_RUNS = 3
# Seconds the interpreter's finalisation takes in the outliving rows.
SLOW_TEARDOWN = 0.4


def run_child(case, other, arguments, trigger, cwd, exiting=None):
    """The child's status, the seconds from its main thread's return to its end, its output
    after "ready" and its stderr. `exiting`, when given, is called with the child once its main
    thread has returned."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, case, "1" if other else "0",
                              *arguments, str(SLOW_TEARDOWN)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
    lines = ChildLines(child)
    try:
        assert lines.line(60) == "ready\n", lines.finish()
        trigger()
        out = []
        while (line := lines.line(60)) not in ("returning\n", None):
            out.append(line)
        returned = time.monotonic()
        if exiting is not None:
            assert lines.line(60) == "exiting\n"
            exiting(child)
        rest, err = lines.finish(timeout=60)
        return child.returncode, time.monotonic() - returned, "".join(out) + rest, err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def trading_row(case, other, directory, exiting=None):
    terminal = TerminalProcess(directory)
    try:
        def trigger():
            if case == "disconnected-blocks":
                terminal.kill()
                return
            if case.startswith("orders"):
                assert terminal.command("behave reading=0") == "ok"
            assert terminal.send(30001, 2, 0, bytes(60))
        return run_child(case, other, [terminal.directory, terminal.name, "9300"], trigger,
                         directory, exiting)
    finally:
        terminal.close() if terminal.process.poll() is None else terminal.kill()


def quote_row(case, other, directory, quote_server, config):
    def trigger():
        assert quote_server.send("push pushWholeQuote " + json.dumps(
            {"seq": 71, "datas": {"A": {"time": 1}}})).startswith("ok")
    return run_child(case, other, config, trigger, directory)


def test_exit_and_stop_are_bounded_whatever_a_callback_does(tmp_path, quote_server,
                                                            whole_quote_files):
    rows = [(case, other, 0) for case in CASES for other in (False, True)]
    rows += [(case, other, run) for run in range(OUTLIVING_RUNS) for case in OUTLIVING_CASES
             for other in (False, True)]

    def directory_of(row):
        case, other, run = row
        return tmp_path / f"{case}-{int(other)}-{run}"

    def run(row):
        case, other, _ = row
        directory = directory_of(row)
        directory.mkdir()
        if case.startswith("quote-"):
            return quote_row(case, other, directory, quote_server, list(whole_quote_files))
        return trading_row(case, other, directory)

    # Three at a time: the exits' waits overlap, as scripts on one machine would.
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = dict(zip(rows, pool.map(run, rows)))
    for (case, other, run), (status, _, out, err) in results.items():
        row = f"{case}, other module {'loaded' if other else 'not loaded'}, run {run}"
        assert (status, err) == (0, ""), row
        # The exit's five seconds in all, measured in the child: the finalisation that follows
        # (the outliving rows make it slow) is Python's, whose time a busy machine stretches.
        # The hooks end only once the main thread has the interpreter lock and a CPU again,
        # which a busy machine delays by seconds: the bound is kept below the ten that each
        # module's five in turn would take, and the thirty of a wait for the computing callback.
        hooks = [line for line in out.splitlines() if line.startswith("hooks took ")]
        assert len(hooks) == 1, row
        assert float(hooks[0].split()[2]) < 9.0, row
        if case.endswith("then-stop"):
            assert out.startswith("stopped in "), row
            assert float(out.split()[2]) < 1.0, row
        assert list(directory_of((case, other, run)).glob("*.dmp")) == [], row


def test_ctrl_c_ends_the_exits_wait_at_once(tmp_path):
    def interrupt(child):
        # Again until it ends: one that comes during the script's own exit hook is let pass.
        while True:
            child.send_signal(signal.SIGINT)
            try:
                child.wait(timeout=0.1)
                return
            except subprocess.TimeoutExpired:
                pass

    status, took, out, err = trading_row("push-blocks-interrupted", True, tmp_path, interrupt)
    assert (status, out, err) == (0, "", "")
    assert took < 3.0  # not the five seconds it waits otherwise
