"""orderStockWithSeq calls per second from one Python thread into a connected client, the test
terminal program draining the up queue, against a no-op of the test module that takes the same
arguments (and copies the record) in the same loop, measured in one run. Goal: at least 0.5 of
the no-op.

Run against a build: PYTHONPATH=build/main/trading python3 bench/trading_request_bench.py
"""
import time

from trading_bench_setup import TerminalProcess, probe, queue_directory, trelvan

COUNT = 200_000
ROUNDS = 5


def rate(call, order, first):
    began = time.perf_counter()
    for seq in range(first, first + COUNT):
        call(seq, order)
    return COUNT / (time.perf_counter() - began)


def main():
    order = trelvan.OrderStockReq()
    order.account_id = "bench"
    order.account_type = 2
    with queue_directory() as d:
        terminal = TerminalProcess(d, "bench", "--entry-size", "512", "--entry-count", "16384")
        client = trelvan.VelqoAsyncClient(d, "bench", 32)
        client.init()
        client.start()
        assert client.connect() == 0
        # The terminal only reads: no entry is kept or printed, no reply is sent.
        assert terminal.command("behave entries=0") == "ok"
        # Rounds of the two alternate, so that both see the same load of the machine.
        calls, noop = [], []
        for r in range(ROUNDS):
            calls.append(rate(client.orderStockWithSeq, order, 1 + r * COUNT))
            noop.append(rate(probe.order_noop, order, 1 + r * COUNT))
        client.stop()
        del client
        terminal.close()

    best_calls, best_noop = max(calls), max(noop)
    print(f"orderStockWithSeq:      {best_calls:,.0f} calls/s")
    print(f"no-op, same arguments:  {best_noop:,.0f} calls/s")
    print(f"ratio {best_calls / best_noop:.2f} (goal >= 0.5)")


if __name__ == "__main__":
    main()
