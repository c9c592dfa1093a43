"""Several scripts on one terminal, each its own session, and a session's client that comes back:
what scripts see, with the test terminal as the program they would run beside."""
import fcntl
import stat
import struct
import subprocess
import sys
import threading
import time

import pytest
import trelvan
from child_lines import ChildLines
from trading_terminal import TERMINAL_PROGRAM, TerminalFailed, TerminalProcess, wait_until

# A script of one session: connects, then by its mode places orders under its own account once
# a line on stdin says so, and reports what came back ("orders N"); or makes a second client of
# its session, then lets the first go and, once a line on stdin says the terminal has let go too,
# connects a new one ("anew"); or binds its name to a new client, and connects that one once told
# the terminal has let go ("rebound"); or, once the terminal is gone and a line on stdin says it
# runs again, connects again by init() and connect() ("recover").
SCRIPT = r"""
import queue, sys, threading
import trelvan

directory, name, session, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
trelvan._set_client_timings({"connectWait": 1000, "readerWait": 50, "heartbeatInterval": 50})
replies = queue.Queue()
lost = threading.Event()
account = f"acct-{session}"

def made():
    client = trelvan.VelqoAsyncClient(directory, name, session)
    client.bindOnOrderStockRespCallback(
        lambda seq, resp: replies.put((seq, resp.account_id, resp.order_id)))
    client.bindOnDisconnectedCallback(lost.set)
    client.init()
    client.start()
    client.setTimeout(20000)
    return client

def orders(count):
    order = trelvan.OrderStockReq()
    order.account_type = 2
    order.account_id = account
    sent = {client.orderStockWithSeq(client.nextSeq(), order) for _ in range(count)}
    heard = {"own": 0, "foreign": 0, "neutral": 0}
    for _ in range(count):
        seq, account_id, order_id = replies.get(timeout=60)
        kind = ("neutral" if order_id <= 0 else
                "own" if account_id == account and seq in sent else "foreign")
        heard[kind] += 1
    print(" ".join(f"{k}={v}" for k, v in heard.items()), flush=True)

client = made()
result = client.connect()
print("connect", result, flush=True)
if result != 0:
    sys.exit()
if mode == "orders":
    sys.stdin.readline()
    orders(int(sys.argv[5]))
elif mode == "anew":
    print("connect", made().connect(), flush=True)
    del client
    print("deleted", flush=True)
    sys.stdin.readline()
    client = made()
    print("connect", client.connect(), flush=True)
    orders(1)
elif mode == "rebound":
    # The name bound anew: the old client goes at the assignment, before the new one's init().
    client = trelvan.VelqoAsyncClient(directory, name, session)
    print("rebound", flush=True)
    sys.stdin.readline()
    client = made()
    print("connect", client.connect(), flush=True)
    orders(1)
elif mode == "recover":
    lost.wait()
    print("lost", flush=True)
    sys.stdin.readline()
    client.init()
    print("connect", client.connect(), flush=True)
    orders(1)
"""

SESSION = 9041


def script(terminal, session, *mode):
    process = subprocess.Popen(
        [sys.executable, "-c", SCRIPT, terminal.directory, terminal.name, str(session), *mode],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return ChildLines(process)


def finished(lines, stdin_text=None):
    """What the script wrote after the lines taken, once it has ended well."""
    out, err = lines.finish(stdin_text, timeout=60)
    assert (lines.process.returncode, err) == (0, ""), (out, err)
    return out


def asset(account):
    """A stock asset push (type 30001) that names `account`."""
    return struct.pack("<i24s", 2, account.encode()) + bytes(32)


def test_two_scripts_hear_only_their_own_replies(terminal):
    assert terminal.command("behave auto-reply=1 lifelike=1") == "ok"
    scripts = [script(terminal, session, "orders", "50") for session in (41, 42)]
    for lines in scripts:  # both connected before either orders
        assert lines.line(30) == "connect 0\n"
    for lines in scripts:
        lines.process.stdin.write("\n")
        lines.process.stdin.flush()
    for lines in scripts:
        assert finished(lines) == "own=50 foreign=0 neutral=0\n"


def test_pushes_and_heartbeats_reach_every_session_or_the_one_named(terminal):
    heard = {41: [], 42: []}
    clients = []
    for session, got in heard.items():
        client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, session)
        client.bindOnStockAssetCallback(lambda record, got=got: got.append(record.account_id))
        client.init()
        client.start()
        assert client.connect() == 0
        clients.append(client)
    # A client hears its down queue in order: once the message to all has reached both, one
    # meant for a single session would have come before it.
    for session in heard:
        command = f"send 30001 2 0 {asset(f'only-{session}').hex()} to={session}"
        assert terminal.command(command) == "sent 1"
    assert terminal.command(f"send 30001 2 0 {asset('all').hex()}") == "sent 1"
    assert wait_until(lambda: all(got[-1:] == ["all"] for got in heard.values()))
    assert heard == {41: ["only-41", "all"], 42: ["only-42", "all"]}
    assert terminal.command("heartbeat 8 to=41") == "sent 1"
    assert terminal.command("heartbeat 9") == "sent 1"

    def answers():
        with terminal._lock:
            return sorted((e["seq"], e["session"]) for e in terminal.entries
                          if e["type"] == "10006")

    assert wait_until(lambda: {("9", "41"), ("9", "42")} <= set(answers()))
    assert answers() == [("8", "41"), ("9", "41"), ("9", "42")]
    assert terminal.command("send 30001 2 0 00 to=43") == "sent 0"  # no such session
    for client in clients:
        client.stop()


def test_a_session_comes_back(tmp_path):
    terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
    let_go = lambda: SESSION not in terminal.sessions()  # noqa: E731
    one_order = "connect 0\nown=1 foreign=0 neutral=0\n"
    try:
        # Runs in a row: each finds the session free once the one before has gone.
        for _ in range(3):
            assert finished(script(terminal, SESSION, "orders", "1"), "\n") == one_order
            assert wait_until(let_go, 30)
        # A second live client of the session: the queue file it would make is the first's.
        # Once the first is let go, and the terminal has let go of it too, a new one connects.
        anew = script(terminal, SESSION, "anew")
        path = f"{terminal.directory}/down_queue_{SESSION}"
        for line in ["connect 0\n",
                     f'[WARN] cannot create the down queue "{path}": "{path}" is held open by '
                     "another endpoint\n",
                     f'[WARN] connect: no down queue "{path}" to hear the answer in: init() makes '
                     "it (its [WARN] line says why when it cannot), then connect()\n",
                     "connect -1\n", "deleted\n"]:
            assert anew.line(30) == line
        assert wait_until(let_go, 30)
        assert finished(anew, "go\n") == one_order
        # The name bound anew lets the old client go: the terminal lets go of the session
        # before the new client makes its file.
        rebound = script(terminal, SESSION, "rebound")
        assert [rebound.line(30), rebound.line(30)] == ["connect 0\n", "rebound\n"]
        assert wait_until(let_go, 30)
        assert finished(rebound, "go\n") == one_order
        # The terminal restarts under a connected script, which connects again by init() and
        # connect() once told the terminal runs; then a new script of the session.
        recovering = script(terminal, SESSION, "recover")
        assert recovering.line(30) == "connect 0\n"
        terminal.kill()
        assert recovering.line(30) == "lost\n"
        terminal.close()
        terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
        assert finished(recovering, "go\n") == one_order
        assert wait_until(let_go, 30)
        assert finished(script(terminal, SESSION, "orders", "1"), "\n") == one_order
    finally:
        terminal.close()


def test_the_terminal_makes_its_missing_directory_as_the_client_does(tmp_path):
    directory = tmp_path / "made" / "too"
    terminal = TerminalProcess(directory)
    try:
        client = trelvan.VelqoAsyncClient(str(directory), terminal.name, SESSION)
        client.init()
        client.start()
        assert client.connect() == 0
        client.stop()
    finally:
        terminal.close()
    assert [stat.S_IMODE(d.stat().st_mode) for d in (directory.parent, directory)] == [0o700] * 2


@pytest.mark.parametrize("setup,error", [
    ("file", '"{root}/file/": not a directory (or a link)'),
    ("link", '"{root}/link/": not a directory (or a link)'),
    ("shared", 'directory "{root}/shared/" is writable by group or others'),
])
def test_the_terminal_refuses_a_directory_the_client_refuses(tmp_path, setup, error):
    (tmp_path / "file").write_text("")
    (tmp_path / "shared").mkdir(mode=0o700)
    (tmp_path / "shared").chmod(0o770)
    (tmp_path / "link").symlink_to(tmp_path / "shared")
    directory = tmp_path / setup / "queues" if setup != "shared" else tmp_path / "shared"
    with pytest.raises(TerminalFailed) as failed:
        TerminalProcess(directory)
    assert str(failed.value) == "cannot start: " + error.format(root=tmp_path) + "\n"
    # Nothing is made in or below a directory it refuses.
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["file", "link", "shared"]


def test_terminal_serves_on_while_its_output_is_not_read(tmp_path):
    process = subprocess.Popen([str(TERMINAL_PROGRAM), str(tmp_path), "t1", "--auto-reply"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().startswith("ready ")
        client = trelvan.VelqoAsyncClient(str(tmp_path), "t1", SESSION)
        answered = []
        done = threading.Event()
        client.bindOnOrderStockRespCallback(
            lambda seq, resp: (answered.append(resp.order_id), done.set()))
        client.init()
        client.start()
        client.setTimeout(20000)
        assert client.connect() == 0
        # Far more lines than a pipe holds, each request waiting for its reply.
        order = trelvan.OrderStockReq()
        sent = []
        for _ in range(2000):
            done.clear()
            sent.append(client.orderStockWithSeq(client.nextSeq(), order))
            assert done.wait(30) and answered[-1] > 0, f"request {len(sent)} not answered"
        client.stop()
        # Nothing was lost meanwhile: every request has its line, in order.
        process.stdin.close()
        lines = process.stdout.read().splitlines()
        assert process.wait(30) == 0
        orders = [int(line.split()[3][4:]) for line in lines
                  if line.startswith("entry type=20001 ")]
        assert orders == sent
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


# Each push the test terminal makes by name: the record class that carries it, and its binder.
PUSHES = [("asset", "QzAsset", "bindOnStockAssetCallback"),
          ("order", "QzOrder", "bindOnStockOrderCallback"),
          ("trade", "QzTrade", "bindOnStockTradeCallback"),
          ("position", "QzPosition", "bindOnStockPositionCallback"),
          ("order-error", "QzOrderError", "bindOnOrderErrorCallback"),
          ("cancel-error", "QzCancelError", "bindOnCancelErrorCallback"),
          ("account-status", "QzAccountStatus", "bindOnUpdateAccountStatusCallback"),
          ("net-value", "QZProductNetValue", "bindOnProductNetValueCallback")]


def test_each_push_named_reaches_its_callback(terminal):
    client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
    heard = {}
    for kind, _, binder in PUSHES:
        getattr(client, binder)(lambda record, kind=kind: heard.setdefault(kind, []).append(record))
    client.init()
    client.start()
    assert client.connect() == 0
    for kind, _, _ in PUSHES:
        assert terminal.command(f"push {kind} acct-7 to={SESSION}") == "sent 1"
    assert wait_until(lambda: len(heard) == len(PUSHES))
    for kind, record, _ in PUSHES:
        got, = heard[kind]
        assert type(got).__name__ == record
        if kind == "net-value":
            assert (got.product_id, got.m_dNetValue) == (1, 1.0)
        else:
            assert got.account_id == "acct-7"
    assert [heard[kind][0].order_id for kind in ("order", "trade", "order-error")] == [1, 2, 3]
    assert heard["asset"][0].total_asset > 0 and heard["order-error"][0].error_id == 1
    client.stop()


KINDS = ", ".join(kind for kind, _, _ in PUSHES)


@pytest.mark.parametrize("command,answer", [
    ("push nothing acct-7", f'error: unknown kind "nothing": push takes {KINDS}'),
    ("push Asset", f'error: unknown kind "Asset": push takes {KINDS}'),
    ("push", f"error: push needs a kind: {KINDS}"),
    ("push asset acct-7", "sent 0"),  # a kind it has, and no session to take it
])
def test_a_push_of_a_kind_the_terminal_lacks_names_the_kinds_it_takes(terminal, command, answer):
    assert terminal.command(command) == answer


def test_a_to_that_is_no_session_number_is_an_error_naming_what_to_takes(terminal):
    takes = f"to= takes a whole number from 0 to {2**64 - 1}"
    for command in ("push asset acct-7", "send 30001 2 0 00", "heartbeat 8", "flood 30001 2 1 00",
                    "model-reply 1 ok -", "pump 10 30001 2 00"):
        for to in ("abc", "", "-1", "+1", "1x", "0x10", "1.0", str(2**64)):
            assert terminal.command(f"{command} to={to}") == \
                f'error: "{to}" is no session number: {takes}', (command, to)
    # A session number that no client holds is a session number all the same.
    for to in ("0", "1", "007", str(2**64 - 1)):
        assert terminal.command(f"push asset acct-7 to={to}") == "sent 0", to


def test_a_killed_clients_session_is_let_go_though_another_program_holds_its_lock(
        terminal, client_timings):
    lock_path = f"{terminal.directory}/lock_down_queue_{SESSION}"
    with open(lock_path, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        killed = script(terminal, SESSION, "orders", "1")
        assert killed.line(30) == "[WARN] connected but lock failed:-57!\n"
        assert killed.line(30) == "connect 0\n"
        assert terminal.sessions() == [SESSION]
        killed.process.kill()
        killed.finish()
        gone = time.monotonic()
        # A new client of the session, made at once: its down queue file is free as soon as the
        # terminal lets go. The lock is still held elsewhere, so its connect warns after its wait.
        client_timings({"lockWait": 100})
        client = trelvan.VelqoAsyncClient(terminal.directory, terminal.name, SESSION)
        client.init()
        client.start()
        assert client.connect() == 0
        assert time.monotonic() - gone < 1.0
        client.stop()
