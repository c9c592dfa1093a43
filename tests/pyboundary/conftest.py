import json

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
