import json
import threading

import pytest


@pytest.fixture
def whole_quote_files(tmp_path, quote_server):
    """The engine's and the client's configuration files of a child that subscribes to whole
    quotes of "A" from quote_server, which answers the subscription."""
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"subscribeWholeQuote": {"result": {"seq": 71}}}))
    assert quote_server.send(f"script {script}") == "ok"
    engine = tmp_path / "rpc.ini"
    engine.write_text("[app]\nnetThreadNum=1\ndispatcherThreadNum=1\n")
    client = tmp_path / "quote.ini"
    client.write_text(f"[client]\naddress=127.0.0.1:{quote_server.port}\n")
    return str(engine), str(client)


@pytest.fixture
def pusher(quote_server):
    """start(pushes) has quote_server send each (name, params) push every 10 ms, from then until
    the test ends."""
    stop = threading.Event()
    threads = []

    def push(commands):
        while not stop.wait(0.01):
            answers = quote_server.send_many(commands)
            assert all(answer.startswith("ok") for answer in answers), answers

    class Pusher:
        def start(self, pushes):
            commands = [f"push {name} {json.dumps(params)}" for name, params in pushes]
            threads.append(threading.Thread(target=push, args=(commands,)))
            threads[-1].start()

    yield Pusher()
    stop.set()
    for thread in threads:
        thread.join()
