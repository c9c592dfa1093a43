"""At the process's thread limit (a container's pids limit) nothing of ours aborts, waits for
itself or reports a failure as success: a client whose end needs a thread that cannot be made is
left stopping and finished at the next chance, with a WARN line; the exit hooks stop the clients
without a thread of their own, quietly; a refused rpc_init (or a client's init) starts nothing,
and the next one, once threads can be made, starts the engine (or the client's thread). Each
child refuses threads from a chosen moment on (tests/support/refused_threads.py)."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

from child_lines import ChildLines
from refused_threads import UNSUPPORTED

# The test terminal's driver lives beside the trading tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trading"))
from trading_terminal import TerminalProcess  # noqa: E402

SESSION = 9400

# argv: case, then the terminal's directory, queue name and session, then the engine's and the
# client's configuration files, then the threads the refusal allows.
CHILD = textwrap.dedent(r"""
    import atexit, os, sys, threading
    from refused_threads import refuse_threads, UNSUPPORTED
    from thread_names import thread_names
    case, directory, queue_name, session, engine, config, allowed = sys.argv[1:8]
    session, allowed = int(session), int(allowed)

    def refusing(allowed):
        refusal = refuse_threads(allowed)
        if refusal is None:
            print(UNSUPPORTED, flush=True)
            os._exit(0)
        return refusal

    def holds_session(session):
        # The client's queue and lock files are open or mapped in this process until it goes.
        names = [os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
                 if os.path.islink(f"/proc/self/fd/{fd}")]
        with open("/proc/self/maps") as maps:
            names += [line.split()[-1] for line in maps]
        return any(name.endswith(f"queue_{session}") for name in names)

    if case == "exit-hooks":
        def after_hooks():
            # Registered before the modules are imported: it runs after their exit hooks.
            left = [tid for tid in trading_threads if os.path.exists(f"/proc/self/task/{tid}")]
            print(f"after the hooks: {len(left)} trading threads, "
                  f"job thread {'job_progress_0' in thread_names()}", flush=True)
        atexit.register(after_hooks)

    import Tesora, trelvan
    trelvan._set_client_timings({"readerWait": 100, "heartbeatInterval": 90})
    entered, release, returned = threading.Event(), threading.Event(), threading.Event()

    if case == "dropped-from-main":
        def blocking(record):
            entered.set()
            release.wait()
        client = trelvan.VelqoAsyncClient(directory, queue_name, session)
        client.bindOnStockAssetCallback(blocking)
        client.init()
        client.start()
        assert client.connect() == 0
        print("ready", flush=True)
        assert entered.wait(60)
        refusal = refusing(0)
        # Its stop waits half a second for the callback; then no thread can finish it.
        del client
        print(f"dropped, {refusal.refused()} refused", flush=True)
        release.set()

    elif case == "dropped-on-its-thread":
        holder = []

        def dropping(record):
            holder.clear()  # the client's last reference: it ends on this thread
            returned.set()
        client = trelvan.VelqoAsyncClient(directory, queue_name, session)
        client.bindOnStockAssetCallback(dropping)
        client.init()
        refusal = refusing(2)  # its reader and callback threads, then none
        client.start()
        assert client.connect() == 0
        holder.append(client)
        del client
        print("ready", flush=True)
        assert returned.wait(60)
        print(f"returned, {refusal.refused()} refused", flush=True)
        refusal.allow(1000)
        # The next chance: another client goes.
        trelvan.VelqoAsyncClient(directory, queue_name, session + 1)
        pause = threading.Event()
        while holds_session(session):
            pause.wait(0.01)  # waits for the client's end, which the test bounds
        print("finished", flush=True)

    elif case == "exit-hooks":
        market = Tesora.Tesora()
        assert Tesora.rpc_init(engine) == 0
        market.init()
        assert market.load_config(config, "client") == 0
        assert market.connect() == (0, "success")
        client = trelvan.VelqoAsyncClient(directory, queue_name, session)
        client.init()
        before = set(os.listdir("/proc/self/task"))
        client.start()
        trading_threads = set(os.listdir("/proc/self/task")) - before
        assert client.connect() == 0
        refusing(0)
        print("ready", flush=True)

    elif case == "rpc-init":
        refusal = refusing(allowed)
        try:
            print("rpc_init", Tesora.rpc_init(engine), flush=True)
        except RuntimeError as e:
            print(f"refused: {e}", flush=True)
        engine_threads = [name for name in thread_names()
                          if name.startswith(("netThread", "dispatchThread", "ThreadPool"))]
        print("engine threads left:", sorted(engine_threads), flush=True)
        market = Tesora.Tesora()
        try:
            market.init()
        except RuntimeError as e:
            print(f"refused: {e}", flush=True)
        refusal.allow(1000)
        print("again", Tesora.rpc_init(engine), flush=True)
        assert market.init() == 0
        assert market.load_config(config, "client") == 0
        print(market.connect(), market.get_holidays(), flush=True)
        market.shutdown()
""")

ENGINE = "[app]\nnetThreadNum=1\ndispatcherThreadNum=1\n"
ENGINE_WITH_POOL = ENGINE + "[threadPools]\nworkers=2\n"
REFUSED = ("refused: rpc_init: cannot make the engine's threads (Resource temporarily "
           "unavailable): nothing was started; call rpc_init again once the process can make "
           "threads\n")
INIT_REFUSED = ("refused: init: cannot make the client's job-progress thread (Resource temporarily "
                "unavailable): nothing was started; call init again once the process can make "
                "threads\n")
# The lines after "ready", and how the child ends, by case.
TRADING_CASES = {
    # Without the fix: SIGABRT, std::terminate in the client object's destructor.
    "dropped-from-main": (
        "[WARN] no thread can be made to finish a client whose object went (Resource "
        "temporarily unavailable): it stops, and is let go when another client goes\n"
        "dropped, 1 refused\n"),
    # Without the fix: the callback waits for its own thread for ever.
    "dropped-on-its-thread": (
        "[WARN] no thread can be made to finish a client whose object went (Resource "
        "temporarily unavailable): it stops, and is let go when another client goes\n"
        "returned, 1 refused\nfinished\n"),
    # Without the fix: "Exception ignored in atexit callback" twice, the clients left running.
    "exit-hooks": "after the hooks: 0 trading threads, job thread False\n",
}
# The threads rpc_init's refusal allows, and its engine: the first thread refused, one after
# a network thread, one after the network and dispatcher threads and one of a pool's.
RPC_INIT_CASES = [(0, ENGINE), (1, ENGINE), (3, ENGINE_WITH_POOL)]


def run_child(arguments, directory, child_env, trigger=lambda: None):
    """The child's status and its output after "ready" (all of it when it prints no "ready"),
    and its stderr; skips where the kernel cannot refuse threads."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, *map(str, arguments)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             cwd=directory, env=child_env())
    lines = ChildLines(child)
    try:
        first = lines.line(60)
        if first == UNSUPPORTED + "\n":
            lines.finish(timeout=60)
            pytest.skip("the kernel hands no clone over to a watcher")
        if first == "ready\n":
            trigger()
            first = ""
        out, err = lines.finish(timeout=60)
        return child.returncode, (first or "") + out, err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.fixture
def configs(tmp_path, quote_server):
    client = tmp_path / "quote.ini"
    client.write_text(f"[client]\naddress=127.0.0.1:{quote_server.port}\n")

    def engine(text):
        path = tmp_path / "rpc.ini"
        path.write_text(text)
        return path
    return engine, client


@pytest.mark.parametrize("case", TRADING_CASES)
def test_a_clients_end_and_the_exit_at_the_thread_limit(case, tmp_path, configs, child_env):
    engine, client = configs
    terminal = TerminalProcess(tmp_path, "t1", "--auto-reply")
    try:
        def push():
            if case != "exit-hooks":
                assert terminal.command("push asset") == "sent 1"
        status, out, err = run_child([case, terminal.directory, terminal.name, SESSION,
                                      engine(ENGINE), client, 0], tmp_path, child_env, push)
    finally:
        terminal.close()
    assert (status, err) == (0, ""), out
    assert out == TRADING_CASES[case]
    assert list(tmp_path.glob("*.dmp")) == []


@pytest.mark.parametrize("allowed, engine_text", RPC_INIT_CASES)
def test_a_refused_rpc_init_or_init_starts_nothing_and_the_next_one_works(allowed, engine_text,
                                                                          tmp_path, configs,
                                                                          child_env):
    engine, client = configs
    status, out, err = run_child(["rpc-init", tmp_path, "t1", SESSION, engine(engine_text),
                                  client, allowed], tmp_path, child_env)
    assert (status, err) == (0, ""), out
    assert out == (REFUSED + "engine threads left: []\n" + INIT_REFUSED + "again 0\n"
                   "(0, 'success') [20240101, 20240210]\n")
