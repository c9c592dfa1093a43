"""Fixtures of the Tesora tests that talk to our own quote server (the quote_server fixture of
tests/conftest.py): the engine, started once per process, and a client connected to the server.

    def test_x(service, client):
        service.script({"getMainContract": {"result": {"result": "IF2403"}}})
        client.get_main_contract("IF")
        service.sent("getMainContract")   # the params of each request, with their BSON types

A test file that needs the server scripted before every test overrides service with a fixture
of the same name that takes this one.
"""

import json

import bson
import pytest

import Tesora


@pytest.fixture(scope="session")
def engine(tmp_path_factory):
    conf = tmp_path_factory.mktemp("engine") / "rpc.ini"
    conf.write_text("[app]\nnetThreadNum=2\ndispatcherThreadNum=2\n")
    assert Tesora.rpc_init(str(conf)) == 0


class Service:
    """A connected client and the server it talks to."""

    app_dir = "/opt/应用/bin"

    def __init__(self, server, tmp_path):
        self.server = server
        self.tmp_path = tmp_path
        self.data_dir = tmp_path / "data"
        self.data_dir.mkdir()
        self.scripts = 0
        self.script({"getDataDir": {"result": {"result": str(self.data_dir)}},
                     "getAppBinDir": {"result": {"result": self.app_dir}}})
        self.config = tmp_path / "quote.ini"
        address = f"address=127.0.0.1:{server.port}\n"
        self.config.write_text(f"[client]\n{address}requestTimeoutSecond=5\n"
                               f"[client_silent]\n{address}requestTimeoutSecond=1\n")

    def script(self, rules):
        self.scripts += 1
        path = self.tmp_path / f"script{self.scripts}.json"
        path.write_text(json.dumps(rules, ensure_ascii=False), encoding="utf-8")
        assert self.server.send(f"script {path}") == "ok"

    def client(self, section="client"):
        client = Tesora.Tesora()
        assert client.init() == 0
        assert client.load_config(str(self.config), section) == 0
        assert client.connect() == (0, "success")
        return client

    def sent(self, func):
        """The params of every request of func, decoded with their exact BSON types."""
        return [bson.decode(bytes.fromhex(r["hex"])) for r in self.server.requests()
                if r["func"] == func]


@pytest.fixture
def service(engine, quote_server, tmp_path):
    return Service(quote_server, tmp_path)


@pytest.fixture
def client(service):
    made = service.client()
    yield made
    made.shutdown()
