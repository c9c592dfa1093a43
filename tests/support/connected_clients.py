"""Clients of both modules set up and connected as a script sets them up, for the child
interpreters of the tests (their environment from the child_env fixture)."""
import Tesora
import trelvan


def connected_trading_client(directory, queue_name, session):
    """A started trelvan client connected to the terminal that shares its queues in `directory`
    under `queue_name`, with its own `session`."""
    client = trelvan.VelqoAsyncClient(directory, queue_name, session)
    client.init()
    client.start()
    assert client.connect() == 0
    return client


def connected_market_client(engine, config):
    """A Tesora client connected to the service of the "client" section of `config`, once the
    engine runs with `engine`'s settings."""
    Tesora.rpc_init(engine)
    market = Tesora.Tesora()
    market.init()
    assert market.load_config(config, "client") == 0
    assert market.connect() == (0, "success")
    return market
