"""Pushes from the test terminal program to a Python callable through the trading client,
against a Python loop that makes the same record from bytes with the test module and calls the
same callable, measured in one run. Goal: at least 0.5 of the loop.

The main thread waits while the client's I/O thread calls the callable, as a script does.

Run against a build: PYTHONPATH=build/main/trading python3 bench/trading_push_bench.py
"""
import threading
import time

from trading_bench_setup import TerminalProcess, probe, queue_directory, trelvan

COUNT = 200_000
ROUNDS = 5


def main():
    data = bytes(range(188))
    done = threading.Event()
    calls = 0

    def callback(record):
        nonlocal calls
        calls += 1
        if calls == COUNT:
            done.set()

    with queue_directory() as d:
        terminal = TerminalProcess(d, "bench", "--entry-size", "512", "--entry-count", "16384")
        client = trelvan.VelqoAsyncClient(d, "bench", 31)
        client.bindOnStockOrderCallback(callback)
        client.init()
        client.start()
        assert client.connect() == 0
        # Rounds of the two alternate, so that both see the same load of the machine.
        pushes, loop = [], []
        for _ in range(ROUNDS):
            calls = 0
            done.clear()
            began = time.perf_counter()
            assert terminal.command(f"flood 30002 2 {COUNT} {data.hex()}") == f"sent {COUNT}"
            done.wait()
            pushes.append(COUNT / (time.perf_counter() - began))

            calls = 0
            began = time.perf_counter()
            for _ in range(COUNT):
                callback(probe.from_bytes(trelvan.QzOrder, data))
            loop.append(COUNT / (time.perf_counter() - began))
        client.stop()
        del client
        terminal.close()

    best_push, best_loop = max(pushes), max(loop)
    print(f"pushes through the client: {best_push:,.0f}/s")
    print(f"Python loop from bytes:    {best_loop:,.0f}/s")
    print(f"ratio {best_push / best_loop:.2f} (goal >= 0.5)")


if __name__ == "__main__":
    main()
