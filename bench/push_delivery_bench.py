"""Quote pushes from the test quote server to a subscription's callable through Tesora, against a
Python thread handing ready payloads of the same shape through a queue.Queue to a receiver that
calls the same callable, and against the server's own rate (the same pushes written by a second
server process to a socket sink that only reads), measured in one run. End to end counts the
server's push generation too, so the figure is taken against the lower of the two baselines.
Goal: at least 0.8 of it.

Two push forms: pushQuote (metaId 3000, one tick each, converted to {code: [tick dict]}) and
pushQuote2 (metaId 1803, the raw "quoteData" bytes), each against a queue of its own payload.
The main thread waits while the job-progress thread calls the callable, as a script does. A
second figure times delivery alone: pushes already received and queued when the clock starts.

Run against a build:
  PYTHONPATH=build/main/pymodule_data python3 bench/push_delivery_bench.py
"""
import json
import os
import pathlib
import queue
import socket
import struct
import sys
import tempfile
import threading
import time

_root = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(_root / "tests"))

import bson  # noqa: E402

import Tesora  # noqa: E402
from conftest import DEFAULT_SCRIPT, QuoteServer  # noqa: E402

COUNT = 200_000
ROUNDS = 5
SEQ = 1
CODE = "600000.SH"
TICK = {"time": {"$numberLong": "1704072600000"}, "lastPrice": 10.52, "open": 10.4,
        "high": 10.6, "low": 10.38, "lastClose": 10.41, "amount": 152345678.5,
        "volume": {"$numberLong": "14523400"}, "pvolume": {"$numberLong": "1452340000"},
        "stockStatus": 3, "openInt": 13, "transactionNum": 23456,
        "askPrice": [10.53, 10.54, 10.55, 10.56, 10.57],
        "bidPrice": [10.52, 10.51, 10.50, 10.49, 10.48],
        "askVol": [120, 340, 560, 780, 900], "bidVol": [110, 330, 550, 770, 990]}


def push_params(meta_id, quote_data):
    return {"seq": SEQ, "historyArrived": 1, "dataBackType": 0, "period": 0, "metaId": meta_id,
            "quoteData": quote_data}


class Counter:
    def __init__(self):
        self.calls = 0
        self.done = threading.Event()
        self.gate = None  # when set, the first call waits for it and starts the clock
        self.started = 0.0

    def reset(self, gate=None):
        self.calls = 0
        self.done.clear()
        self.gate = gate

    def __call__(self, argument):
        if self.calls == 0 and self.gate is not None:
            self.gate.wait()
            self.started = time.perf_counter()
        self.calls += 1
        if self.calls == COUNT:
            self.done.set()


def through_client(server, counter, name, params):
    counter.reset()
    began = time.perf_counter()
    answer = server.send(f"push {name} {json.dumps(params)} {COUNT}", timeout=600)
    assert answer.startswith("ok 1"), answer
    if not counter.done.wait(600):
        raise RuntimeError(f"only {counter.calls} of {COUNT} pushes arrived")
    return COUNT / (time.perf_counter() - began)


def from_received(server, counter, name, params):
    """Delivery alone: the callable holds the first push until the server has sent every one, so
    the rest are received and queued for the job-progress thread when the clock starts."""
    gate = threading.Event()
    counter.reset(gate)
    answer = server.send(f"push {name} {json.dumps(params)} {COUNT}", timeout=600)
    assert answer.startswith("ok 1"), answer
    time.sleep(0.5)
    gate.set()
    if not counter.done.wait(600):
        raise RuntimeError(f"only {counter.calls} of {COUNT} pushes arrived")
    counter.gate = None
    return (COUNT - 1) / (time.perf_counter() - counter.started)


class Sink:
    """A raw connection to a server that only reads. It first sends one keep-alive frame, so the
    server speaks protocol 2 (CRC trailers) to it, as it does to Tesora."""

    def __init__(self, server):
        self.server = server
        self.socket = socket.create_connection(("127.0.0.1", server.port))
        self.socket.sendall(struct.pack(">IIHHI", 16, 0, 1, 0x0040, 0))
        self.received = 0
        self.arrived = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        while int(server.send("push none {} 0").split()[1]) < 1:  # "ok <sessions>"
            time.sleep(0.01)
        self._wait_for(20)  # the keep-alive answer

    def _read(self):
        chunk = bytearray(1 << 20)
        while True:
            n = self.socket.recv_into(chunk)
            if n == 0:
                return
            with self.arrived:
                self.received += n
                self.arrived.notify_all()

    def _wait_for(self, total):
        with self.arrived:
            if not self.arrived.wait_for(lambda: self.received >= total, 600):
                raise RuntimeError(f"the sink got {self.received} of {total} bytes")

    def frame_size(self, name, params):
        before = self.received
        assert self.server.send(f"push {name} {json.dumps(params)} 1").startswith("ok 1")
        self._wait_for(before + 1)
        time.sleep(0.1)
        return self.received - before

    def rate(self, name, params, frame):
        target = self.received + frame * COUNT
        began = time.perf_counter()
        answer = self.server.send(f"push {name} {json.dumps(params)} {COUNT}", timeout=600)
        assert answer.startswith("ok 1"), answer
        self._wait_for(target)
        return COUNT / (time.perf_counter() - began)

    def close(self):
        self.socket.close()


def through_queue(counter, payload):
    counter.reset()
    handed = queue.Queue()

    def produce():
        for _ in range(COUNT):
            handed.put(payload)

    began = time.perf_counter()
    producer = threading.Thread(target=produce)
    producer.start()
    for _ in range(COUNT):
        counter(handed.get())
    producer.join()
    assert counter.done.is_set()
    return COUNT / (time.perf_counter() - began)


def main():
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        conf = d / "rpc.ini"
        conf.write_text("[app]\nnetThreadNum=2\ndispatcherThreadNum=2\n")
        assert Tesora.rpc_init(str(conf)) == 0
        script = d / "script.json"
        script.write_text(json.dumps({"subscribeQuote": {"result": {"seq": SEQ}}}))
        server = QuoteServer([DEFAULT_SCRIPT, script], d / "server.log")
        sink = Sink(QuoteServer([DEFAULT_SCRIPT, script], d / "sink-server.log"))
        (d / "quote.ini").write_text(f"[client]\naddress=127.0.0.1:{server.port}\n"
                                     "requestTimeoutSecond=30\n")
        client = Tesora.Tesora()
        assert client.init() == 0
        assert client.load_config(str(d / "quote.ini"), "client") == 0
        assert client.connect() == (0, "success")
        counter = Counter()
        assert client.subscribe_quote(b"", b"", counter) == SEQ

        tick_push = push_params(3000, {CODE: [TICK]})
        raw_push = push_params(1803, {CODE: {"0": TICK}})
        # The payloads the callable gets: one converted from a push, and the raw bytes.
        counter.reset()
        seen = []
        client.subscribe_quote(b"", b"", seen.append)
        for name, params in (("pushQuote", tick_push), ("pushQuote2", raw_push)):
            assert server.send(f"push {name} {json.dumps(params)} 1").startswith("ok 1")
        while len(seen) < 2:
            time.sleep(0.01)
        tick_payload, raw_payload = seen
        assert type(raw_payload) is bytes and bson.decode(raw_payload)[CODE]["0"]["time"]
        client.subscribe_quote(b"", b"", counter)
        frames = {"pushQuote": sink.frame_size("pushQuote", tick_push),
                  "pushQuote2": sink.frame_size("pushQuote2", raw_push)}

        results = {"pushQuote": ([], [], [], []), "pushQuote2": ([], [], [], [])}
        # Rounds alternate, so that both sides see the same load of the machine.
        for _ in range(ROUNDS):
            for name, params, payload in (("pushQuote", tick_push, tick_payload),
                                          ("pushQuote2", raw_push, raw_payload)):
                pushed, received, queued, served = results[name]
                pushed.append(through_client(server, counter, name, params))
                received.append(from_received(server, counter, name, params))
                queued.append(through_queue(counter, payload))
                served.append(sink.rate(name, params, frames[name]))
        client.shutdown()
        del client
        server.stop()
        sink.close()
        sink.server.stop()

    print(f"{COUNT:,} pushes per round, best of {ROUNDS} rounds")
    for name, what in (("pushQuote", "metaId 3000, one tick as {code: [dict]}"),
                       ("pushQuote2", "metaId 1803, raw quoteData bytes")):
        rounds = results[name]
        # Each round against the lower of its own two baselines, taken in the same round.
        per_round = sorted(p / min(q, s) for p, _, q, s in zip(rounds[0], rounds[1], rounds[2],
                                                                rounds[3]))
        pushed, received, queued, served = (max(r) for r in rounds)
        print(f"{name} ({what}):")
        print(f"  through Tesora, end to end:          {pushed:,.0f}/s")
        print(f"  through Tesora, already received:    {received:,.0f}/s")
        print(f"  queue.Queue baseline:                {queued:,.0f}/s")
        print(f"  server's own rate, to a sink:        {served:,.0f}/s")
        print(f"  ratio end to end {pushed / min(queued, served):.2f} (goal >= 0.8), "
              f"delivery alone {received / queued:.2f}")
        print(f"  end to end per round: min {per_round[0]:.2f}, "
              f"median {per_round[len(per_round) // 2]:.2f}, max {per_round[-1]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
