"""Queue files cut short under a connected client, its terminal running in its own process."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import trelvan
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


def test_fault_outside_the_queues_still_leaves_the_crash_report(tmp_path):
    # The market-data module's crash report goes in first; the queues' handler goes on top of
    # it with the client's first queue file, and passes on every fault that is not its own.
    script = textwrap.dedent(f"""
        import mmap, os, Tesora, trelvan
        client = trelvan.VelqoAsyncClient({str(tmp_path)!r}, "t1", {SESSION})
        client.init()
        with open("outside", "w+b") as f:
            f.truncate(8192)
            view = mmap.mmap(f.fileno(), 8192)
            f.truncate(0)
            view[4096]
    """)
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                            text=True, timeout=60, check=False)
    assert result.returncode == -signal.SIGBUS, result.stderr
    reports = list(tmp_path.glob("*.dmp"))
    assert len(reports) == 1, reports
    assert "signal: 7 SIGBUS\ncode: 2\n" in reports[0].read_text(errors="replace")
