"""orderStockWithSeq calls per second from one Python thread into a connected client, the test
terminal program draining the up queue, against a no-op of the test module that takes the same
arguments (and copies the record) in the same loop, measured in one run. Goal: at least 0.25 of
the no-op (the no-op plus about one queue write).

The terminal never answers, so two figures are given:
- steady: sequence numbers cycle through a window of OPEN, as when replies arrive and the
  client keeps about that many requests open;
- never answered: every call takes a new number, so the client's registry grows by one entry
  per call over the whole run.

Run against a build: PYTHONPATH=build/main/trading python3 bench/trading_request_bench.py
"""
import statistics
import time

from trading_bench_setup import TerminalProcess, probe, queue_directory, trelvan

COUNT = 200_000
ROUNDS = 5
OPEN = 1_000


def rate(call, order, seqs):
    began = time.perf_counter()
    for seq in seqs:
        call(seq, order)
    return len(seqs) / (time.perf_counter() - began)


def summary(label, ratios):
    return (f"{label}: min {min(ratios):.2f} median {statistics.median(ratios):.2f} "
            f"max {max(ratios):.2f} (goal >= 0.25)")


def main():
    order = trelvan.OrderStockReq()
    order.account_id = "bench"
    order.account_type = 2
    steady_seqs = [1 + i % OPEN for i in range(COUNT)]
    with queue_directory() as d:
        terminal = TerminalProcess(d, "bench", "--entry-size", "512", "--entry-count", "16384")
        client = trelvan.VelqoAsyncClient(d, "bench", 32)
        client.init()
        client.start()
        assert client.connect() == 0
        # The terminal only reads: no entry is kept or printed, no reply is sent.
        assert terminal.command("behave entries=0") == "ok"
        # Each round measures the client and the no-op back to back, so that a ratio compares
        # two loops that saw the same load of the machine.
        steady, fresh, noop_rates, steady_rates = [], [], [], []
        for r in range(ROUNDS):
            noop = rate(probe.order_noop, order, steady_seqs)
            steady_rates.append(rate(client.orderStockWithSeq, order, steady_seqs))
            steady.append(steady_rates[-1] / noop)
            noop_rates.append(noop)
        # Fresh numbers above the steady window, so the registry only grows from here on.
        first = 10 * OPEN
        for r in range(ROUNDS):
            seqs = range(first + r * COUNT, first + (r + 1) * COUNT)
            noop = rate(probe.order_noop, order, seqs)
            fresh.append(rate(client.orderStockWithSeq, order, seqs) / noop)
            noop_rates.append(noop)
        client.stop()
        del client
        terminal.close()

    print(f"no-op, same arguments:          {1e9 / statistics.median(noop_rates):,.0f} ns per call")
    print(f"orderStockWithSeq, {OPEN} open:  "
          f"{1e9 / statistics.median(steady_rates):,.0f} ns per call")
    print(summary(f"ratio, {OPEN} open", steady))
    print(summary("ratio, never answered", fresh))
    print(f"ratio {statistics.median(steady):.2f} (goal >= 0.25)")


if __name__ == "__main__":
    main()
