"""A script that ends while one of its threads waits inside the modules, with the interpreter
lock given up, exits as any script does."""
import pathlib
import subprocess
import sys

import pytest
from child_lines import ChildLines

# The test terminal's driver lives beside the trading tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trading"))
from trading_terminal import TerminalProcess  # noqa: E402

RUNS = 20

# Its daemon thread calls, again and again, a method that waits: a request once the terminal's
# queue is full (the terminal has stopped reading), or connect while the terminal does not
# answer. Once the thread is inside the wait the script ends. A module torn down slowly keeps
# the finalising interpreter alive long enough for the waiting thread to ask for the interpreter
# lock (it does so every 100 ms to look for Ctrl-C) and be refused it.
WAITING_CHILD = r"""
import sys
import threading
import time
import types
import trelvan
directory, queue_name, session, waits, with_tesora = sys.argv[1:]
if with_tesora == "1":
    import Tesora

client = trelvan.VelqoAsyncClient(directory, queue_name, int(session))
client.init()
client.start()
if waits == "room":
    assert client.connect() == 0
print("ready", flush=True)
sys.stdin.readline()  # the terminal has stopped reading
request = trelvan.OrderStockReq()
returned = []


def send_requests():
    while True:
        seq = client.nextSeq()
        client.orderStockWithSeq(seq, request)
        returned.append(seq)


def connect():
    while True:
        client.connect()
        returned.append(None)


# The function and the line of its call that waits.
caller, offset = {"room": (send_requests, 3), "connect": (connect, 2)}[waits]
call_line = caller.__code__.co_firstlineno + offset
thread = threading.Thread(target=caller, daemon=True)
thread.start()


def at_the_call():
    frame = sys._current_frames().get(thread.ident)
    return frame is not None and frame.f_code is caller.__code__ and frame.f_lineno == call_line


# Seen at the call twice, with the lock given up in between and no call back meanwhile: the
# thread is inside the call, waiting, not just back from one.
while True:
    before = len(returned)
    if at_the_call():
        time.sleep(0.05)
        if at_the_call() and len(returned) == before:
            break
    time.sleep(0.01)


class SlowTeardown:
    def __del__(self, sleep=time.sleep):
        sleep(0.2)


# Modules are torn down once finalisation has begun (this script's globals may never be).
slow = types.ModuleType("slow_teardown")
slow.part = SlowTeardown()
sys.modules[slow.__name__] = slow
print("waiting", flush=True)
"""


def run_until_waiting_then_end(terminal, session, waits, with_tesora, cwd):
    """Runs the child, the terminal reading until the child is ready, then not; returns the
    child's status, its output after "ready" and its stderr."""
    assert terminal.command("behave reading=1") == "ok"  # empties the queue of the last run
    child = subprocess.Popen(
        [sys.executable, "-c", WAITING_CHILD, terminal.directory, terminal.name, str(session),
         waits, "1" if with_tesora else "0"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        cwd=cwd)
    lines = ChildLines(child)
    try:
        assert lines.line(60) == "ready\n", lines.finish()
        assert terminal.command("behave reading=0") == "ok"
        # A child stuck in its wait for ever is killed, failing the test instead of hanging it.
        out, err = lines.finish("go\n", timeout=60)
        return child.returncode, out, err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("waits,with_tesora", [("room", False), ("room", True),
                                               ("connect", False)],
                         ids=["request-waits-for-room", "request-waits-for-room-with-Tesora",
                              "connect-waits-for-an-answer"])
def test_script_ending_while_a_thread_waits_in_a_call_exits_cleanly(tmp_path, waits,
                                                                    with_tesora):
    # Before, the refused thread's unwind met the lock's release guard, a destructor, which took
    # the lock again: std::terminate, SIGABRT, and with Tesora loaded a crash report.
    terminal = TerminalProcess(tmp_path)
    if waits == "connect":
        assert terminal.command("behave answer-connect=0") == "ok"
    failed = []
    try:
        for run in range(RUNS):
            status, out, err = run_until_waiting_then_end(terminal, 9100 + run, waits,
                                                          with_tesora, tmp_path)
            if (status, out, err) != (0, "waiting\n", ""):
                failed.append((run, status, out, err))
                break  # one is enough, and a stuck child costs a minute
    finally:
        terminal.close()
    assert failed == []
    assert list(tmp_path.glob("*.dmp")) == []
