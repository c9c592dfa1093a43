"""A Tesora object's client against our own quote server, in a separate process: a blocking call
keeps the interpreter lock, so a server on a thread of this interpreter could never answer."""

import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

import Tesora
from thread_names import thread_names


def job_progress_threads():
    return thread_names().count("job_progress_0")


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def write_config(path, port, timeout_seconds=5):
    path.write_text(f"[client]\naddress=127.0.0.1:{port}\nrequestTimeoutSecond={timeout_seconds}\n"
                    "reconnectSecond=0\n"
                    "[Client_Backup]\naddress=127.0.0.2:2\n")
    return path


@pytest.fixture(scope="module", autouse=True)
def engine(tmp_path_factory):
    # Once per process: a later call with another file changes nothing.
    config = tmp_path_factory.mktemp("engine") / "rpc.ini"
    config.write_text("[app]\nnetThreadNum=1\ndispatcherThreadNum=1\n")
    assert Tesora.rpc_init(str(config)) == 0


def sessions_reached(server):
    # A push reaches every open session; the answer counts them.
    return int(server.send('push pushJobProgress {"jobID": 99}').split()[1])


def test_set_up_connect_request_and_shut_down(quote_server, tmp_path):
    client = Tesora.Tesora()
    assert (client.is_connected(), client.get_peer_addr(), client.get_data_dir()) == (False, "", "")
    threads = job_progress_threads()
    assert client.init() == 0
    assert job_progress_threads() == threads + 1

    config = write_config(tmp_path / "client.ini", quote_server.port)
    cases = [(str(tmp_path / "missing.ini"), "client", -99),
             (str(config), "Client_Backup", -99),  # section names are read lower-cased
             (str(config), "client_backup", 0),
             (bytes(config), b"client", 0)]
    for path, name, code in cases:
        assert client.load_config(path, name) == code, (path, name)
    assert client.get_config_addr() == f"127.0.0.1:{quote_server.port}"

    assert client.connect() == (0, "success")
    assert client.is_connected() is True
    assert client.get_peer_addr() == f"127.0.0.1:{quote_server.port}"
    assert client.get_data_dir() == "/opt/quote/data"
    auth = [r for r in quote_server.requests() if r["func"] == "authPid"]
    assert [r["params"] for r in auth] == [{"pid": os.getpid()}]

    assert client.get_market_last_trade_date("SH") == 1704988800000
    script = tmp_path / "errors.json"
    script.write_text(json.dumps({"getMarketLastTradeDate": [
        {"when": {"marketCode": "XX"}, "error": {"ErrorID": 404, "ErrorMsg": "no market"}},
        {"when": {"marketCode": "SLOW"}, "delayMs": 300, "result": {"result": 7}},
        {"when": {"marketCode": "NONE"}, "result": {}}]}))
    assert quote_server.send(f"script {script}").startswith("ok")
    with pytest.raises(RuntimeError) as refused:
        client.get_market_last_trade_date("XX")
    assert json.loads(str(refused.value)) == {"error": {"ErrorID": 404, "ErrorMsg": "no market"}}
    assert client.get_market_last_trade_date("NONE") == 2**63 - 1

    # The wait keeps the interpreter lock: no other Python thread runs meanwhile.
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        assert wait_for(lambda: len(ticks) > 0)
        before = len(ticks)
        assert client.get_market_last_trade_date(b"SLOW") == 7
        during = len(ticks) - before
    finally:
        stop.set()
        ticker.join()
    assert during <= 1

    assert client.shutdown() == 0
    assert client.shutdown() == 0
    assert (client.is_connected(), client.get_peer_addr()) == (False, "")
    assert wait_for(lambda: sessions_reached(quote_server) == 0)
    with pytest.raises(RuntimeError) as no_session:
        client.get_market_last_trade_date("SH")
    assert json.loads(str(no_session.value))["ErrorID"] == 200000
    # What connect learnt stays; the thread stays until the object goes.
    assert client.get_data_dir() == "/opt/quote/data"
    assert job_progress_threads() == threads + 1
    del client
    # Joined: a joined thread leaves /proc a moment after its join returns.
    assert wait_for(lambda: job_progress_threads() == threads)


# key, value, the range it is refused with (None: taken). The ends of each range are taken; so
# are the values that switch something off.
SETTING_CASES = [
    ("requestTimeoutSecond", "0", None),
    ("requestTimeoutSecond", "2147483", None),
    ("requestTimeoutSecond", "-1", "0 to 2147483"),
    ("requestTimeoutSecond", "2147484", "0 to 2147483"),
    ("timeoutSecond", "-1", None),
    ("keepAliveCheckSecond", "-1", None),
    ("reconnectSecond", "-5", None),
    ("proxyType", "3", None),
    ("proxyType", "4", "0 to 3"),
    ("proxyType", "-1", "0 to 3"),
    ("proxyPort", "65535", None),
    ("proxyPort", "65536", "0 to 65535"),
    ("proxyPort", "-1", "0 to 65535"),
]


def test_load_config_refuses_a_value_out_of_its_range_and_changes_nothing(tmp_path, capfd):
    before = tmp_path / "before.ini"
    before.write_text("[client]\naddress=127.0.0.1:1\n")
    for key, value, refused in SETTING_CASES:
        client = Tesora.Tesora()
        assert client.load_config(str(before), "client") == 0
        config = tmp_path / "c.ini"
        config.write_text(f"[client]\naddress=127.0.0.2:2\n{key}={value}\n")
        capfd.readouterr()
        code = client.load_config(str(config), "client")
        printed = capfd.readouterr().out
        if refused is None:
            assert (code, printed, client.get_config_addr()) == (0, "", "127.0.0.2:2"), key
        else:
            assert code == -93, (key, value)
            assert printed == f"load_config: section client not taken: {key}={value}, takes " \
                              f"{refused}\n"
            assert client.get_config_addr() == "127.0.0.1:1"


def test_a_refused_negative_request_timeout_leaves_requests_working(service, client, capfd):
    service.script({"getMarketLastTradeDate": {"delayMs": 300, "result": {"result": 7}}})
    config = service.tmp_path / "negative.ini"
    config.write_text(f"[client]\naddress=127.0.0.1:{service.server.port}\n"
                      "requestTimeoutSecond=-1\n")
    assert client.load_config(str(config), "client") == -93
    # The time-out in use (5 s) waits for the reply; -1 would have failed it at once.
    assert client.get_market_last_trade_date("SH") == 7
    assert "requestTimeoutSecond=-1" in capfd.readouterr().out


def test_connect_to_a_silent_peer_waits_out_each_start_up_request(tmp_path):
    request_timeout = 1
    # The kernel takes the connection; nothing ever reads or answers it.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        config = write_config(tmp_path / "c.ini", silent.getsockname()[1], request_timeout)
        client = Tesora.Tesora()
        client.init()
        assert client.load_config(str(config), "client") == 0
        start = time.monotonic()
        assert client.connect() == (0, "success")
        took = time.monotonic() - start
        # authPid, getAppBinDir, getDataDir, one after another, each given the whole time-out.
        assert 3 * request_timeout <= took < 3 * request_timeout + 2
        assert client.is_connected() is True
        assert client.get_data_dir() == ""
        client.shutdown()


def test_a_reconnected_client_announces_itself_and_serves_the_script_again(quote_server,
                                                                         tmp_path):
    reconnect_second = 1
    config = tmp_path / "client.ini"
    config.write_text(f"[client]\naddress=127.0.0.1:{quote_server.port}\n"
                      f"requestTimeoutSecond=5\nreconnectSecond={reconnect_second}\n")
    client = Tesora.Tesora()
    client.init()
    assert client.load_config(str(config), "client") == 0
    assert client.connect() == (0, "success")
    script = tmp_path / "dirs.json"
    script.write_text(json.dumps({"getDataDir": {"result": {"result": "/after/reconnect"}}}))
    assert quote_server.send(f"script {script}") == "ok"

    assert quote_server.send("drop") == "ok"
    dropped = time.monotonic()
    # As a script that retries its query would; the service refuses any session not announced.
    answer, error = None, None
    while answer is None and time.monotonic() - dropped <= reconnect_second + 1:
        try:
            answer = client.get_market_last_trade_date("SH")
        except RuntimeError as e:
            error = e
            time.sleep(0.01)
    assert answer == 1704988800000, f"last error: {error}"
    auth = [(r["session"], r["params"]) for r in quote_server.requests() if r["func"] == "authPid"]
    assert auth == [(1, {"pid": os.getpid()}), (2, {"pid": os.getpid()})]
    assert wait_for(lambda: client.get_data_dir() == "/after/reconnect")
    assert client.shutdown() == 0


def test_connect_to_a_closed_port_names_the_error_and_the_peer(tmp_path):
    client = Tesora.Tesora()
    client.init()
    with socket.socket() as probe:  # a port nothing listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    assert client.load_config(str(write_config(tmp_path / "c.ini", port)), "client") == 0
    client.set_config_addr(f"127.0.0.1:{port}")
    code, message = client.connect()
    assert code == -124
    assert message.startswith("rpc connect failed, error:{")
    assert message.endswith(f", peer:127.0.0.1:{port}")
    assert client.is_connected() is False


@pytest.mark.parametrize("address", [None, "", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0",
                                     "127.0.0.1:x", "127.0.0.1:-1", "127.0.0.1:70000"])
def test_connect_without_an_address_says_what_the_key_takes(tmp_path, address):
    config = tmp_path / "c.ini"
    config.write_text("[client]\n" + ("" if address is None else f"address={address}\n"))
    client = Tesora.Tesora()
    client.init()
    assert client.load_config(str(config), "client") == 0
    needs = "the section given to load_config needs address=host:port"
    reason = (f'address "{address}" has no port from 1 to 65535: {needs}' if address
              else f"no address: {needs}")
    assert client.connect() == (-124, f'rpc connect failed, error:{{ "error id" : 10109, '
                                      f'"error" : {json.dumps(reason)}, "isNetError" : true }}, '
                                      f'peer:{address or ""}')
    assert client.shutdown() == 0


def test_deleting_a_connected_client_closes_it_and_ends_its_thread(quote_server, tmp_path):
    threads = job_progress_threads()
    client = Tesora.Tesora()
    client.init()
    client.load_config(str(write_config(tmp_path / "c.ini", quote_server.port)), "client")
    assert client.connect() == (0, "success")
    assert sessions_reached(quote_server) == 1
    del client
    assert wait_for(lambda: job_progress_threads() == threads)
    assert wait_for(lambda: sessions_reached(quote_server) == 0)


# Exits with its clients alive, connected, one of them unreachable from any variable.
EXIT_CHILD = r"""
import atexit, sys, time
from thread_names import thread_names

def job_threads():
    return thread_names().count("job_progress_0")

def after_the_modules_exit_hook():  # registered first, so it runs last
    # The hook joined them; a joined thread leaves /proc a moment after its join returns.
    deadline = time.monotonic() + 5
    while job_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    print("job threads", job_threads(), "connected", clients[0].is_connected())

atexit.register(after_the_modules_exit_hook)
import Tesora
assert Tesora.rpc_init(sys.argv[1]) == 0
clients = []
for _ in range(2):
    client = Tesora.Tesora()
    client.init()
    assert client.load_config(sys.argv[2], "client") == 0
    assert client.connect() == (0, "success"), client.connect()
    clients.append(client)
cycle = [clients.pop()]
cycle.append(cycle)
del cycle
print("connected", flush=True)
"""


def test_process_exits_cleanly_with_connected_clients(quote_server, tmp_path, child_env):
    engine_config = tmp_path / "rpc.ini"
    engine_config.write_text("[app]\nnetThreadNum=2\ndispatcherThreadNum=2\n")
    config = write_config(tmp_path / "c.ini", quote_server.port)
    result = subprocess.run([sys.executable, "-c", EXIT_CHILD, str(engine_config), str(config)],
                            capture_output=True, text=True, timeout=60, check=False,
                            env=child_env())
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    # The module's exit hook stopped both clients' threads and closed their connections.
    assert result.stdout == "connected\njob threads 0 connected False\n"
    assert wait_for(lambda: sessions_reached(quote_server) == 0)


# A child whose client is connected to the server; then the script's own lines.
CONNECTED_CHILD = r"""
import sys
import Tesora
assert Tesora.rpc_init(sys.argv[1]) == 0
client = Tesora.Tesora()
client.init()
assert client.load_config(sys.argv[2], "client") == 0
assert client.connect() == (0, "success")
"""


def interrupt_connected_child(interrupt_child, tmp_path, server, script, inside):
    """Runs CONNECTED_CHILD and then script through interrupt_child, with a request time-out far
    longer than any interruption should take."""
    engine_config = tmp_path / "rpc.ini"
    engine_config.write_text("[app]\nnetThreadNum=1\ndispatcherThreadNum=1\n")
    config = write_config(tmp_path / "c.ini", server.port, timeout_seconds=30)
    return interrupt_child(CONNECTED_CHILD + script, [engine_config, config], inside)


def asked(server, func):
    """True once the server has had a request of func: the child waits for its answer."""
    return lambda: any(r["func"] == func for r in server.requests())


INTERRUPT_CHILD = r"""
print("calling", flush=True)
try:
    client.get_holidays()  # never answered: the wait would last the whole time-out
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
print(client.get_sector_list())
client.shutdown()
"""


@pytest.mark.quote_script("quote_server_silent_holidays.json")
def test_ctrl_c_ends_a_blocking_call_at_once_and_the_client_goes_on(quote_server, tmp_path,
                                                                    interrupt_child):
    child = interrupt_connected_child(interrupt_child, tmp_path, quote_server, INTERRUPT_CHILD,
                                      asked(quote_server, "getHolidays"))
    assert child.outcome == "KeyboardInterrupt\n", child.err
    assert child.took < 0.5
    assert child.out == "['sector A', 'sector B']\n"
    assert child.returncode == 0, child.err
    # A normal connect, request and shutdown writes nothing on stderr, log4cxx included.
    assert child.err == ""


QUERY_INTERRUPT_CHILD = r"""
def closes(codes):
    result = client.get_market_data3(["close"], codes, "1d", "", "", 0, "none", False, "", False,
                                     True, 0)
    return {code: bars["close"] for code, bars in result.items()}

print("calling", flush=True)
try:
    closes(["600000.SH"] * 16)  # every bar reply held back
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
# Its own held reply comes after every one of the interrupted query's.
print(closes(["600004.SH", "600000.SH"]))
client.shutdown()
"""


# The server holds back the bar replies of 600000.SH; Ctrl-C comes once they are asked for.
@pytest.mark.quote_script("quote_server_held_bars.json")
def test_ctrl_c_ends_a_market_data_query_at_once_and_the_client_goes_on(quote_server, tmp_path,
                                                                        interrupt_child):
    bars_asked_for = asked(quote_server, "requestFromCache")
    child = interrupt_connected_child(interrupt_child, tmp_path, quote_server,
                                      QUERY_INTERRUPT_CHILD, bars_asked_for)
    assert child.outcome == "KeyboardInterrupt\n", child.err
    assert child.took < 0.5
    assert child.out == "{'600004.SH': [6.0], '600000.SH': [7.0]}\n"
    assert child.returncode == 0, child.err
    assert child.err == ""
