"""A script outlives its terminal: the terminal starts again whatever the script does meanwhile,
and the script's connect loop, the habit, is served once it runs."""
import subprocess
import sys
import time

import trelvan
from child_lines import ChildLines
from trading_terminal import TERMINAL_PROGRAM, TerminalFailed, TerminalProcess

ROUNDS = 10

# Connects, then, each time the terminal is lost, connects again in a loop (by connect() alone,
# or by init() and connect()) and places an order; prints the monotonic time its answer came.
SCRIPT = r"""
import queue, sys, threading, time
import trelvan

directory, name, session, way, rounds = sys.argv[1:3] + [int(sys.argv[3]), sys.argv[4],
                                                        int(sys.argv[5])]
# The reader looks at the terminal's queue file at least this often. A connect waits far longer
# than any restart takes: the one waiting as the terminal comes back is the one served.
trelvan._set_client_timings({"readerWait": 100, "connectWait": 20000})
lost = threading.Event()
replies = queue.Queue()
client = trelvan.VelqoAsyncClient(directory, name, session)
client.bindOnDisconnectedCallback(lost.set)
client.bindOnOrderStockRespCallback(lambda seq, resp: replies.put(resp.order_id))
client.init()
client.start()
client.setTimeout(30000)
print("connect", client.connect(), flush=True)
for _ in range(rounds):
    lost.wait()
    lost.clear()
    failed = 0
    while True:
        if way == "init":
            client.init()
        if client.connect() == 0:
            break
        failed += 1
    client.orderStockWithSeq(client.nextSeq(), trelvan.OrderStockReq())
    print("served", replies.get(timeout=60) > 0, time.monotonic(), failed, flush=True)
"""


def test_a_connect_loop_is_served_once_the_terminal_runs_again(tmp_path):
    terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
    scripts = {way: ChildLines(subprocess.Popen(
        [sys.executable, "-c", SCRIPT, str(tmp_path), "t1", str(session), way, str(ROUNDS)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        for way, session in (("alone", 61), ("init", 62))}
    failed_starts = []
    served = {way: [] for way in scripts}
    try:
        for lines in scripts.values():
            assert lines.line(60) == "connect 0\n"
        for _ in range(ROUNDS):
            terminal.kill()
            died = time.monotonic()
            terminal.close()
            # A supervisor: 1.5 s after the terminal died, then 3 s, then every second while the
            # start fails.
            for attempt in range(60):
                time.sleep(max(0.0, died + (1.5 if attempt == 0 else 1.0 + attempt) -
                               time.monotonic()))
                try:
                    terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
                    break
                except TerminalFailed as failure:
                    failed_starts.append(str(failure))
            for way, lines in scripts.items():
                line = lines.line(60)
                while line and line.startswith("[WARN] "):  # a look that found no queue file
                    line = lines.line(60)
                assert line and line.startswith("served True "), (way, line, lines.finish())
                answered, failed = line.split()[2:]
                served[way].append((float(answered) - terminal.ready_at, int(failed)))
        # Served once the terminal runs, by the connect that was waiting for it: one that missed
        # the terminal's return would wait out its twenty seconds and fail. (The seconds from
        # the terminal's ready line, as this process read it, are for the message only.)
        assert failed_starts == []
        assert all(failed == 0 for rounds in served.values() for _, failed in rounds), served
        for lines in scripts.values():
            out, err = lines.finish()
            assert (lines.process.returncode, err) == (0, "")
            assert all(line.startswith("[WARN] no terminal's queue to attach to: ")
                       for line in out.splitlines()), out
    finally:
        for lines in scripts.values():
            if lines.process.poll() is None:
                lines.process.kill()
                lines.process.wait()
        terminal.close()


def test_a_client_made_while_the_terminal_starts_connects_on_its_next_connect(tmp_path):
    outcomes = []
    for attempt in range(30):
        process = subprocess.Popen([str(TERMINAL_PROGRAM), str(tmp_path), "t1", "--auto-reply"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        lines = ChildLines(process)
        try:
            client = trelvan.VelqoAsyncClient(str(tmp_path), "t1", 70)
            client.init()
            client.start()
            first = client.connect()
            outcomes.append((first, client.connect() if first != 0 else 0))
            client.stop()
            del client
            assert lines.line(30).startswith("ready ")
        finally:
            # Ended both ways: the next terminal starts beside the queue file of this one.
            if attempt % 2:
                process.kill()
                lines.finish()
            else:
                assert lines.finish()[1] == ""
                assert process.returncode == 0
    assert all(second == 0 for _, second in outcomes), outcomes
