"""Queue files cut short under a connected client, its terminal running in its own process."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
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

# What the script loads and enables, in order, around the client's connect.
ORDERS = {
    "trelvan-connect-Tesora": ("import trelvan", "CONNECT", "import Tesora"),
    "Tesora-trelvan-connect": ("import Tesora", "import trelvan", "CONNECT"),
    "Tesora-trelvan-connect-faulthandler": ("import Tesora", "import trelvan", "CONNECT",
                                            "faulthandler.enable()"),
}
# What happens once the script is set up: a queue cut short, or a fault of its own.
FAULTS = ["down cut while idle", "up cut before a request", "fault elsewhere"]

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
deadline = time.monotonic() + 10
while not lost and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.3)  # room for a second notification
print("lost", len(lost), flush=True)
client.stop()
"""


@pytest.mark.parametrize("fault", FAULTS, ids=[f.split()[0] for f in FAULTS])
@pytest.mark.parametrize("order", ORDERS)
def test_fault_whatever_was_loaded_after_the_queues(tmp_path, order, fault):
    # The queues' SIGBUS handler goes in with the client's first queue file; a crash reporter
    # or faulthandler installed after it must neither end the process on a queue's fault nor
    # miss a fault of the script's own.
    (tmp_path / "shared").mkdir()
    terminal = TerminalProcess(tmp_path / "shared", "t1", "--entry-size", "512")
    script = subprocess.Popen(
        [sys.executable, "-c", SCRIPT.format(session=SESSION), terminal.directory, terminal.name,
         fault, *ORDERS[order]],
        cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    lines = ChildLines(script)
    try:
        assert lines.line(30) == "ready\n", lines.finish()
        if "faulthandler.enable()" in ORDERS[order]:
            # The client's reader puts the queues' handler back in front when it finds nothing
            # to read; two heartbeats after faulthandler went in, it has.
            seen = terminal.count(HEARTBEAT)
            assert wait_until(lambda: terminal.count(HEARTBEAT) >= seen + 2, timeout=10)
        if fault != "fault elsewhere":
            queue = fault.split()[0]
            name = terminal.name if queue == "up" else str(SESSION)
            os.truncate(f"{terminal.directory}/{queue}_queue_{name}", 4096)
        out, err = lines.finish("go\n", timeout=60)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        terminal.close()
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
