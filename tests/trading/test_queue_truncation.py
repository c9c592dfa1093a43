"""Queue files cut short under a connected client, its terminal running in its own process."""
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import refused_syscall
import trading_probe
import trelvan
from child_lines import ChildLines
from test_requests import Heard
from trading_terminal import TerminalProcess, wait_until

SESSION = 9001
SUBSCRIBE = 20009

# the queue cut short, and what the client is doing then
CASES = [
    ("down", "idle"),       # the reader waiting
    ("down", "in flight"),  # a request waiting for its reply
    ("up", "idle"),         # the next heartbeat meets the cut
    ("up", "in flight"),
    ("up", "writing"),      # a request written into the cut file
]


@pytest.mark.parametrize("queue,doing", CASES, ids=[f"{q}-{d.replace(' ', '-')}" for q, d in CASES])
def test_queue_cut_short_disconnects_once_and_the_process_lives(tmp_path, queue, doing):
    terminal = TerminalProcess(tmp_path, "t1", "--entry-size", "512")
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
    try:
        assert terminal.command("behave auto-reply=1") == "ok"
        lost = []
        client.bindOnDisconnectedCallback(lambda: lost.append(1))
        heard = Heard()
        client.bindOnSubscribeRespCallback(heard)
        client.init()
        client.start()
        assert client.connect() == 0
        if doing == "in flight":
            seq = client.nextSeq()
            assert terminal.command(f"fault {seq} silent 0") == "ok"
            assert client.subscribeWithSeq(seq, trelvan.SubscribeReq()) == seq
            assert wait_until(lambda: terminal.count(SUBSCRIBE) == 1)
        name = terminal.name if queue == "up" else str(SESSION)
        os.truncate(f"{terminal.directory}/{queue}_queue_{name}", 4096)
        if doing == "writing":
            seq = client.nextSeq()
            assert client.subscribeWithSeq(seq, trelvan.SubscribeReq()) == seq
            # It never reached the terminal: it fails at once.
            assert heard.wait(1) == [(seq, -1)]
        # The terminal still holds its lock file, so the heartbeats alone would never find it
        # gone: only the cut file can.
        assert wait_until(lambda: lost, timeout=10)
        later, before = client.nextSeq(), len(heard.calls)
        assert client.subscribeWithSeq(later, trelvan.SubscribeReq()) == later
        assert heard.wait(before + 1)[before:] == [(later, -1)]  # as when not connected
        assert client.connect() == -1  # no up queue until the next init
        assert lost == [1]
        assert terminal.process.poll() is None
    finally:
        client.stop()
        terminal.close()


HEARTBEAT = 10005

# Put first in a script where the kernel is to refuse process_vm_readv, as some sandboxes and
# container profiles do: the guard must tell a handler's cure without it.
REFUSE_PROCESS_VM_READV = f"""
import sys
sys.path.insert(0, {str(pathlib.Path(refused_syscall.__file__).parent)!r})
import refused_syscall
refused_syscall.refuse_process_vm_readv()
"""


@pytest.fixture(params=[False, True], ids=["allowed", "refused"])
def refused(request):
    """Whether the test's script runs with process_vm_readv refused."""
    return request.param


def script_beside_terminal(tmp_path, source, *args, refused=False,
                           queues=("--entry-size", "512")):
    """A terminal serving tmp_path/shared, its queues made as `queues` say, and a script run in
    tmp_path (where crash reports go) with the shared directory and queue name as its first
    arguments, then `args`; with `refused`, the script runs where process_vm_readv is refused."""
    (tmp_path / "shared").mkdir()
    terminal = TerminalProcess(tmp_path / "shared", "t1", *queues)
    source = source.format(session=SESSION)
    if refused:
        source = REFUSE_PROCESS_VM_READV + source
    script = subprocess.Popen(
        [sys.executable, "-c", source, terminal.directory, terminal.name, *args],
        cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    return terminal, script


@contextlib.contextmanager
def ended(script, terminal):
    try:
        yield
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        terminal.close()


def pushed_to_its_end(script, terminal, first):
    """Once the script has written the line `first`, the terminal pushes to it every 2 ms until
    it ends; returns what it wrote after that line: (out, err)."""
    lines = ChildLines(script)
    with ended(script, terminal):
        assert lines.line(60) == first, lines.finish()
        assert terminal.command(f"pump 2 {STOCK_ORDER_PUSH} 2 00") == "ok"
        return lines.finish(timeout=60)


def cut(terminal, queue, size):
    name = terminal.name if queue == "up" else str(SESSION)
    os.truncate(f"{terminal.directory}/{queue}_queue_{name}", size)

# What the script loads and enables, in order, around the client's connect.
ORDERS = {
    "trelvan-connect-Tesora": ("import trelvan", "CONNECT", "import Tesora"),
    "Tesora-trelvan-connect": ("import Tesora", "import trelvan", "CONNECT"),
    "Tesora-trelvan-connect-faulthandler": ("import Tesora", "import trelvan", "CONNECT",
                                            "faulthandler.enable()"),
}
# What happens once the script is set up: a queue cut short, or a fault of its own.
FAULTS = ["down cut while idle", "up cut before a request", "fault elsewhere"]

# How a script ends: it waits for the terminal's loss to be reported (with a bound, so that a
# script whose client never reports it ends too), leaves room for a second report, and says how
# many came.
REPORT_LOSS = """
deadline = time.monotonic() + 20
while not lost and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.3)  # room for a second notification
print("lost", len(lost), flush=True)
client.stop()
"""

SCRIPT = """
import faulthandler, mmap, os, sys, time
lost = []
for step in sys.argv[4:]:
    if step == "CONNECT":
        client = trelvan.VelqoAsyncClient(sys.argv[1], sys.argv[2], {session})
        client.bindOnDisconnectedCallback(lambda: lost.append(1))
        client.init()
        client.start()
        assert client.connect() == 0
    else:
        exec(step)
print("ready", flush=True)
sys.stdin.readline()
if sys.argv[3] == "fault elsewhere":
    with open("outside", "w+b") as f:
        f.truncate(8192)
        view = mmap.mmap(f.fileno(), 8192)
        f.truncate(0)
        view[4096]
if sys.argv[3].startswith("up "):
    client.subscribeWithSeq(client.nextSeq(), trelvan.SubscribeReq())
""" + REPORT_LOSS


@pytest.mark.parametrize("fault", FAULTS, ids=[f.split()[0] for f in FAULTS])
@pytest.mark.parametrize("order", ORDERS)
def test_fault_whatever_was_loaded_after_the_queues(tmp_path, order, fault, refused):
    # The queues' SIGBUS handler goes in with the client's first queue file; a crash reporter
    # or faulthandler installed after it must neither end the process on a queue's fault nor
    # miss a fault of the script's own.
    terminal, script = script_beside_terminal(tmp_path, SCRIPT, fault, *ORDERS[order],
                                              refused=refused)
    lines = ChildLines(script)
    with ended(script, terminal):
        assert lines.line(30) == "ready\n", lines.finish()
        if "faulthandler.enable()" in ORDERS[order]:
            # The guard's own watch puts the queues' handler back in front every 200 ms; two
            # heartbeats after faulthandler went in, it has.
            seen = terminal.count(HEARTBEAT)
            assert wait_until(lambda: terminal.count(HEARTBEAT) >= seen + 2, timeout=10)
        if fault != "fault elsewhere":
            cut(terminal, fault.split()[0], 4096)
        out, err = lines.finish("go\n", timeout=60)
    reports = list(tmp_path.glob("*.dmp"))
    if fault == "fault elsewhere":
        assert script.returncode == -signal.SIGBUS, err
        assert len(reports) == 1, reports
        # The kernel's report of the fault, not a signal raised again on the way down.
        assert "signal: 7 SIGBUS\ncode: 2\n" in reports[0].read_text(errors="replace")
        assert ("Fatal Python error: Bus error" in err) == ("faulthandler.enable()" in
                                                            ORDERS[order]), err
    else:
        assert (script.returncode, out, reports) == (0, "lost 1\n", []), err
        assert "Fatal Python error" not in err


STOCK_ORDER_PUSH = 30002
# What goes in front of the queues' guard after connect, while the terminal pushes.
HANDLERS = {
    "faulthandler": "faulthandler.enable()",
    "ignore": "signal.signal(signal.SIGBUS, signal.SIG_IGN)",
    "returning": "probe.install_returning_sigbus_handler()",
}
# The queue cut short, to how many bytes.
CUTS = {"up": 4096, "down": 0}

# A client that counts the terminal's pushes and its own losses.
CONNECTED_COUNTING = """
lost, pushes = [], []
client = trelvan.VelqoAsyncClient(sys.argv[1], sys.argv[2], {session})
client.bindOnDisconnectedCallback(lambda: lost.append(1))
client.bindOnStockOrderCallback(lambda order: pushes.append(1))
client.init()
client.start()
assert client.connect() == 0
"""

BUSY_SCRIPT = """
import faulthandler, signal, sys, time
sys.path.insert(0, sys.argv[5])
import Tesora, trelvan
import trading_probe as probe


def wait(predicate):
    deadline = time.monotonic() + 10
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)
    return predicate()

""" + CONNECTED_COUNTING + """
print("connected", flush=True)
sys.stdin.readline()
assert wait(lambda: len(pushes) >= 10)
guard = probe.sigbus_handler()
exec(sys.argv[4])
seen = len(pushes)
print("guard first" if wait(lambda: probe.sigbus_handler() == guard) else "handler first",
      flush=True)
print("pushes flowing" if wait(lambda: len(pushes) > seen) else "no pushes", flush=True)
sys.stdin.readline()
if sys.argv[3] == "up":
    client.subscribeWithSeq(client.nextSeq(), trelvan.SubscribeReq())
wait(lambda: lost)
time.sleep(0.3)  # room for a second notification
print("lost", len(lost), flush=True)
client.stop()
"""


def run_busy_script(tmp_path, queue, put_in_front, cut_size=None, refused=False):
    """Runs BUSY_SCRIPT with pushes every 2 ms: `put_in_front` goes in after connect, then, once
    the guard is back in front, the test cuts `queue` to `cut_size` (None: no cut). Returns the
    line on the pushes, the child's status, what it wrote after, and the crash reports."""
    terminal, script = script_beside_terminal(tmp_path, BUSY_SCRIPT, queue, put_in_front,
                                              os.path.dirname(trading_probe.__file__),
                                              refused=refused)
    lines = ChildLines(script)
    with ended(script, terminal):
        assert lines.line(30) == "connected\n", lines.finish()
        assert terminal.command(f"pump 2 {STOCK_ORDER_PUSH} 2 00") == "ok"
        script.stdin.write("go\n")
        script.stdin.flush()
        assert lines.line(30) == "guard first\n"
        pushes = lines.line(30)
        if cut_size is not None:
            cut(terminal, queue, cut_size)
        out, err = lines.finish("go\n", timeout=60)
    return pushes, script.returncode, out, err, list(tmp_path.glob("*.dmp"))


@pytest.mark.parametrize("queue", CUTS)
@pytest.mark.parametrize("handler", HANDLERS)
def test_a_handler_put_in_front_under_traffic_gives_way_before_a_cut(tmp_path, handler, queue,
                                                                    refused):
    # A handler installed after connect goes in front of the queues' guard. With a push every
    # 2 ms the reader never waits in vain, yet the guard must take first place back, or a cut
    # queue ends (or hangs) the process in that handler.
    pushes, status, out, err, reports = run_busy_script(tmp_path, queue, HANDLERS[handler],
                                                        CUTS[queue], refused)
    assert (pushes, status, out, reports) == ("pushes flowing\n", 0, "lost 1\n", []), err
    assert "Fatal Python error" not in err


def test_a_reader_held_in_a_returning_handler_is_freed_by_the_guards_watch(tmp_path, refused):
    # The handler goes in front and the down queue is cut at once: the reader meets the cut at
    # its next push and, held in the faulting access, never takes another turn. The guard's own
    # watch puts it back in front. Pushes queued before the cut may still come after it, or not.
    in_front_and_cut = ("import os; probe.install_returning_sigbus_handler(); "
                        f"os.truncate(sys.argv[1] + '/down_queue_{SESSION}', 0)")
    _, status, out, err, reports = run_busy_script(tmp_path, "down", in_front_and_cut,
                                                   refused=refused)
    assert (status, out, reports) == (0, "lost 1\n", []), err


def test_a_request_held_in_a_returning_handler_is_freed_while_it_holds_the_interpreter_lock(
        tmp_path, refused):
    # The script puts the handler in front, cuts the up queue and orders at once: its thread
    # spins in the faulting write holding the interpreter lock, which the client's callback
    # thread, delivering pushes, waits for. The watch needs no lock of Python's.
    in_front_cut_and_order = (
        "import os; probe.install_returning_sigbus_handler(); "
        f"os.truncate(sys.argv[1] + '/up_queue_' + sys.argv[2], 0); "
        "client.subscribeWithSeq(client.nextSeq(), trelvan.SubscribeReq())")
    _, status, out, err, reports = run_busy_script(tmp_path, "up", in_front_cut_and_order,
                                                   refused=refused)
    assert (status, out, reports) == (0, "lost 1\n", []), err


# A cut met at once after faulthandler went in front, before the guard's watch looks: the
# script's own request into the cut up queue, or the reader at the next push.
CUT_AT_ONCE = {
    "up": ("os.truncate(sys.argv[1] + '/up_queue_' + sys.argv[2], 0); "
           "client.subscribeWithSeq(client.nextSeq(), trelvan.SubscribeReq())"),
    "down": f"os.truncate(sys.argv[1] + '/down_queue_{SESSION}', 0)",
}


@pytest.mark.parametrize("queue", CUT_AT_ONCE)
def test_faulthandler_in_front_at_a_cut_hands_the_fault_back_to_the_guard(tmp_path, queue,
                                                                          refused):
    # faulthandler meets the queue's fault, prints its traceback, puts the guard back and raises
    # the signal again: the guard finds the cut queue and cures it, and the access runs on zeros.
    _, status, out, err, reports = run_busy_script(
        tmp_path, queue, "import os; faulthandler.enable(); " + CUT_AT_ONCE[queue],
        refused=refused)
    assert (status, out, reports) == (0, "lost 1\n", []), err


# A down queue of 256 MiB, every page of it mapped in the script: the truncate that cuts it
# takes milliseconds to drop those pages, first to last, and meanwhile the reader faults on the
# header while the mapping's last page still reads. faulthandler, in front, raises the fault
# back to the guard, which must see the cut by the file's size.
LARGE_QUEUES = ("--entry-size", "4096", "--entry-count", "65536")
LARGE_CUT_SCRIPT = """
import ctypes, faulthandler, mmap, os, sys, time
import Tesora, trelvan
""" + CONNECTED_COUNTING + """
path = sys.argv[1] + "/down_queue_{session}"
mapped = [line.split()[0] for line in open("/proc/self/maps")
          if line.rstrip().endswith(os.path.realpath(path))]
begin, end = (int(at, 16) for at in mapped[0].split("-"))
for at in range(begin, end, mmap.PAGESIZE):
    ctypes.string_at(at, 1)
print("every page mapped" if end - begin > 256 << 20 else "a small queue", flush=True)
deadline = time.monotonic() + 10
while len(pushes) < 10 and time.monotonic() < deadline:
    time.sleep(0.005)
faulthandler.enable()
os.truncate(path, 0)
""" + REPORT_LOSS


def test_faulthandler_in_front_at_the_cut_of_a_large_queue_whose_pages_are_all_mapped(
        tmp_path, refused):
    terminal, script = script_beside_terminal(tmp_path, LARGE_CUT_SCRIPT, refused=refused,
                                              queues=LARGE_QUEUES)
    out, err = pushed_to_its_end(script, terminal, "every page mapped\n")
    assert (script.returncode, out, list(tmp_path.glob("*.dmp"))) == (0, "lost 1\n", []), err


SLOW_CALLBACK_SCRIPT = """
import os, sys, threading, time
sys.path.insert(0, sys.argv[3])
import trelvan
import trading_probe as probe

lost, busy, done = [], threading.Event(), threading.Event()


def on_push(order):
    if not busy.is_set():
        busy.set()
        time.sleep(5)
        done.set()


client = trelvan.VelqoAsyncClient(sys.argv[1], sys.argv[2], {session})
client.bindOnDisconnectedCallback(lambda: lost.append(1))
client.bindOnStockOrderCallback(on_push)
client.init()
client.start()
assert client.connect() == 0
print("connected", flush=True)
assert busy.wait(10)
probe.install_returning_sigbus_handler()
installed = probe.sigbus_handler()
os.truncate(sys.argv[1] + "/down_queue_{session}", 0)
deadline = time.monotonic() + 10
while probe.sigbus_handler() == installed and time.monotonic() < deadline:
    time.sleep(0.005)
print("guard first while the callback runs" if not done.is_set() else "guard first after it",
      flush=True)
""" + REPORT_LOSS


def test_a_callback_that_runs_long_does_not_widen_the_window(tmp_path, refused):
    # A push callback holds the client's callback thread for 5 s; meanwhile a handler goes in
    # front and the down queue is cut, so the reader spins in the faulting access. The guard is
    # back in front, and the reader freed, long before the callback ends.
    terminal, script = script_beside_terminal(tmp_path, SLOW_CALLBACK_SCRIPT,
                                              os.path.dirname(trading_probe.__file__),
                                              refused=refused)
    out, err = pushed_to_its_end(script, terminal, "connected\n")
    assert (script.returncode, out) == (
        0, "guard first while the callback runs\nlost 1\n"), err
    assert list(tmp_path.glob("*.dmp")) == []


RAISE_SCRIPT = """
import os, signal, sys, time
import Tesora, trelvan
lost = []
client = trelvan.VelqoAsyncClient(sys.argv[1], sys.argv[2], {session})
client.bindOnDisconnectedCallback(lambda: lost.append(1))
client.init()
client.start()
assert client.connect() == 0
print("connected", flush=True)
deadline = time.monotonic() + 10
while not lost and time.monotonic() < deadline:
    time.sleep(0.01)
print("lost", len(lost), flush=True)
time.sleep(float(sys.argv[4]))
exec(sys.argv[3])
print("still alive", flush=True)
"""
# The script's own SIGBUS, and how long after the cut was reported.
RAISES = [("signal.raise_signal(signal.SIGBUS)", 0.5), ("os.kill(os.getpid(), signal.SIGBUS)", 2)]


@pytest.mark.parametrize("raise_it,delay", RAISES, ids=["raise_signal", "kill"])
def test_the_scripts_own_sigbus_after_a_cut_was_reported_ends_it(tmp_path, raise_it, delay,
                                                                  refused):
    # The up queue loses its last page, which the client never touches: its look at the file's
    # size finds the cut. From then on no raise of SIGBUS is taken for a handler's re-raise of a
    # queue's fault: a script that raises it means to die.
    terminal, script = script_beside_terminal(tmp_path, RAISE_SCRIPT, raise_it, str(delay),
                                              refused=refused)
    lines = ChildLines(script)
    with ended(script, terminal):
        assert lines.line(30) == "connected\n", lines.finish()
        path = f"{terminal.directory}/up_queue_{terminal.name}"
        os.truncate(path, os.path.getsize(path) - 4096)
        out, err = lines.finish(timeout=60)
    assert (script.returncode, out) == (-signal.SIGBUS, "lost 1\n"), err
    reports = list(tmp_path.glob("*.dmp"))
    assert len(reports) == 1, reports
    assert "signal: 7 SIGBUS\n" in reports[0].read_text(errors="replace")


@pytest.mark.parametrize("waiting", [False, True], ids=["no-request", "request-waiting"])
def test_up_cut_the_client_never_touches_is_found_while_the_terminal_pushes(tmp_path, waiting):
    # The up queue loses its last page while the terminal goes on pushing: the client's reader
    # is never idle, nothing of the client touches the part that went, and the terminal holds
    # its lock. With a request waiting for room, the terminal has stopped reading and then meets
    # the cut first. Only the file's size tells, asked at the reader's turns and in a wait for
    # room.
    terminal = TerminalProcess(tmp_path, "t1", "--entry-size", "512")
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
    path = f"{terminal.directory}/up_queue_{terminal.name}"
    writer = None
    try:
        lost, pushes = [], []
        client.bindOnDisconnectedCallback(lambda: lost.append(time.monotonic()))
        client.bindOnStockOrderCallback(lambda order: pushes.append(1))
        heard = Heard()
        client.bindOnSubscribeRespCallback(heard)
        client.init()
        client.start()
        assert client.connect() == 0
        assert terminal.command(f"pump 2 {STOCK_ORDER_PUSH} 2 00") == "ok"
        assert wait_until(lambda: len(pushes) >= 10)
        sent = []
        if waiting:
            assert terminal.command("behave reading=0") == "ok"

            def write_until_lost():
                while not lost:
                    sent.append(client.subscribeWithSeq(client.nextSeq(), trelvan.SubscribeReq()))

            writer = threading.Thread(target=write_until_lost)
            writer.start()
            # Full: the writer now waits for room, looking at nothing but the cursors.
            assert wait_until(lambda: terminal.command("up") == "up unread=64 of=64 lost=0")
        os.truncate(path, os.path.getsize(path) - 4096)
        cut_at = time.monotonic()
        if waiting:
            assert terminal.command("behave reading=1") == "ok"
            assert wait_until(lambda: terminal.command("up").endswith("lost=1"))
        assert wait_until(lambda: lost, timeout=10)
        assert lost[0] - cut_at < 2
        if waiting:
            writer.join(timeout=2)
            assert not writer.is_alive()
            # The last request, the one that waited or one made after the loss, failed as such.
            assert wait_until(lambda: (sent[-1], -1) in heard.calls)
        assert client.connect() == -1  # no up queue until the next init
        assert len(lost) == 1
        assert terminal.process.poll() is None
    finally:
        if writer is not None and writer.is_alive():
            # The cut was never found: one through the cursors, which the waiting writer reads,
            # frees it, so that the failure does not hang the run.
            os.truncate(path, 0)
            writer.join()
        client.stop()
        terminal.close()
