import json
import threading

import pytest


def served_files(directory, quote_server, answers):
    """The engine's and the client's configuration files of a child whose client quote_server
    serves, the requests named in `answers` answered as it says."""
    script = directory / "script.json"
    script.write_text(json.dumps(answers))
    assert quote_server.send(f"script {script}") == "ok"
    engine = directory / "rpc.ini"
    engine.write_text("[app]\nnetThreadNum=1\ndispatcherThreadNum=1\n")
    client = directory / "quote.ini"
    client.write_text(f"[client]\naddress=127.0.0.1:{quote_server.port}\n")
    return str(engine), str(client)


@pytest.fixture
def own_served_files(tmp_path, more_quote_servers):
    """make(answers): a quote test server of a child's own, answering as served_files says, and
    that child's engine and client files: (server, engine, client)."""
    def make(answers):
        server = more_quote_servers()
        directory = tmp_path / f"served_{server.port}"
        directory.mkdir()
        return (server, *served_files(directory, server, answers))
    return make


@pytest.fixture
def whole_quote_files(tmp_path, quote_server):
    """The engine's and the client's configuration files of a child that subscribes to whole
    quotes of "A" from quote_server, which answers the subscription."""
    return served_files(tmp_path, quote_server, {"subscribeWholeQuote": {"result": {"seq": 71}}})


@pytest.fixture
def every_push_files(tmp_path, quote_server):
    """The engine's and the client's configuration files of a child whose client hears every
    kind of push from quote_server: it answers a whole-quote subscription of "A", a history job
    (jobID 1, for its progress) and a formula (with one chunk)."""
    return served_files(tmp_path, quote_server, {
        "subscribeWholeQuote": {"result": {"seq": 71}},
        "supplyHistoryData2": {"result": {"result": True}},
        "subscribeFormula": {"chunks": [{"result": {"i": 1}}]}})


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
