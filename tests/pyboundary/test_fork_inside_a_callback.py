"""A callable that either module calls from its own thread forks: the child, whose one thread is
that callback's, ends as a Python program ends once its main module has done what the child did
next (returned, sys.exit in its forms, raised, started a thread and returned), with the same
status, stdout and stderr, its threads joined, its exit hooks run and its output flushed, well
within the exit's bound, whether or not threading had seen the callback's thread before the fork;
the parent's clients go on serving it. A callable called on the script's own thread returns into
the script in the child, as in any fork."""
import json
import pathlib
import re
import subprocess
import sys
import textwrap

from child_lines import ChildLines

# The test terminal's driver lives beside the trading tests.
TRADING = pathlib.Path(__file__).resolve().parents[1] / "trading"

# The whole exit, fork and the parent's wake-up included: far below the five seconds of an exit
# hook that waits for its parent's threads. A child not ended by then is killed.
EXIT_BOUND = 2.0

# What the child does once forked; a program run as `python -c` does the same at top level as
# the reference. Each prints on stdout (buffered: only the exit's flush writes it) and registers
# an exit hook.
ACTIONS_MODULE = textwrap.dedent(r"""
    import atexit
    import sys
    import threading


    def throw(error):
        raise error


    def start_thread():
        # Its work comes once the main module has ended: the exit ends the main thread, then
        # waits for the threads that are no daemons, this one among them.
        def work():
            threading.main_thread().join()
            print("thread's work")
        threading.Thread(target=work).start()


    ACTIONS = {
        "return": lambda: None,
        "exit": lambda: sys.exit(),
        "exit-3": lambda: sys.exit(3),
        "exit-text": lambda: sys.exit("ended by its own words"),
        "nested-exit-5": lambda: throw(SystemExit(5)),
        "value-error": lambda: throw(ValueError("boom")),
        "interrupt": lambda: throw(KeyboardInterrupt()),
        "thread": start_thread,
    }


    def act(action):
        atexit.register(print, "exit hook ran")
        print("child", action)
        ACTIONS[action]()
""")
ACTIONS = ["return", "exit", "exit-3", "exit-text", "nested-exit-5", "value-error", "interrupt",
           "thread"]
# Every thread that calls a script's callable: trelvan's callback thread (a reply) and reader
# thread (the terminal found gone); Tesora's push thread (a whole-quote push, a job's progress,
# an external response, a formula's chunk).
SITES = ["reply", "disconnected", "quote", "progress", "external", "formula"]

# argv: the folders of the terminals, of the children's output and of the actions module, the
# engine's and the quote client's configuration files, the bound, the rows (site, action, whether
# the callback makes threading see its thread first). Prints "ready", then one JSON line per row
# with whether threading knew the thread at the fork, then one for the forks made on the
# script's own thread, then what was heard after the rows.
PARENT = textwrap.dedent(r"""
    import json, os, queue, select, signal, sys, threading, time, warnings
    # Python 3.12 and later warn at a fork of a process with threads; forking is the point here.
    warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*fork")
    trade, outputs, actions_dir, engine, config, bound, rows = sys.argv[1:]
    sys.path[:0] = [actions_dir, TRADING]
    import actions
    import Tesora, trelvan
    from connected_clients import connected_market_client, connected_trading_client
    from trading_terminal import TerminalProcess

    bound = float(bound)
    EMPTY = b"\x05\x00\x00\x00\x00"
    armed, forked = {}, queue.Queue()
    heard = {site: 0 for site in ("reply", "quote", "progress", "external", "formula")}

    def forking(site):
        def callback(*arguments):
            armed_row = armed.pop(site, None)
            if armed_row is None:
                if site in heard:
                    heard[site] += 1
                return None
            action, seen = armed_row
            if seen:
                # As logging does: threading then knows this thread as a foreign one.
                threading.current_thread()
            known = threading.get_ident() in {thread.ident for thread in threading.enumerate()}
            started = time.monotonic()
            child = os.fork()
            if child:
                forked.put((child, started, known))
                return None
            for fd, suffix in ((1, "out"), (2, "err")):
                name = f"{site}-{action}-{'seen' if seen else 'unseen'}"
                os.dup2(os.open(os.path.join(outputs, f"{name}.{suffix}"),
                                os.O_WRONLY | os.O_CREAT | os.O_TRUNC), fd)
            actions.act(action)
        return callback

    def reap(child, started):
        # The child's end, awaited as it comes, up to the bound.
        handle = os.pidfd_open(child)
        ended = select.select([handle], [], [], max(0.0, started + bound - time.monotonic()))[0]
        os.close(handle)
        if not ended:
            os.kill(child, signal.SIGKILL)
        status = os.waitpid(child, 0)[1]
        return os.waitstatus_to_exitcode(status) if ended else None

    def folder(name):
        os.mkdir(os.path.join(trade, name))
        return os.path.join(trade, name)

    # A client finds its terminal gone within a few heartbeats.
    trelvan._set_client_timings({"readerWait": 100, "heartbeatInterval": 90})
    terminal = TerminalProcess(folder("main"), "t1", "--auto-reply")
    client = connected_trading_client(terminal.directory, terminal.name, 9400)
    client.bindOnQueryStockAssetCallback(forking("reply"))
    market = connected_market_client(engine, config)
    market.subscribe_whole_quote(["A"], forking("quote"))
    assert market.supply_history_data2(["A"], "1d", "", "", forking("progress")) is True
    assert market.register_external_resp_callback(5, forking("external")) is True
    print("ready", flush=True)

    def trigger(site, index):
        if site == "reply":
            client.queryStockAssetWithSeq(client.nextSeq(), trelvan.QueryStockAssetReq())
        elif site == "formula":
            market.subscribeFormula("f", EMPTY, forking("formula"))
        elif site == "disconnected":
            # A client of its own, whose terminal goes: its reader finds it gone.
            gone = TerminalProcess(folder(f"gone{index}"), "t1")
            lost = connected_trading_client(gone.directory, gone.name, 9500 + index)
            lost.bindOnDisconnectedCallback(forking("disconnected"))
            gone.kill()
            return lost
        # The other sites' pushes come all along.

    for index, row in enumerate(json.loads(rows)):
        site, action, seen = row
        armed[site] = (action, seen)
        lost = trigger(site, index)
        child, started, known = forked.get(timeout=60)
        status = reap(child, started)
        if lost is not None:
            lost.stop()
        print(json.dumps({"row": row, "known": known, "status": status}), flush=True)

    # On the script's own thread (a formula asked of an unconnected client is answered at
    # once) the child goes on with the script as any forked child does.
    def on_own_thread(chunk):
        forked.put((os.fork(), time.monotonic()))

    parent = os.getpid()
    Tesora.Tesora().subscribeFormula("f", EMPTY, on_own_thread)
    if os.getpid() != parent:
        os._exit(7)
    print(json.dumps({"own thread": reap(*forked.get(timeout=60))}), flush=True)

    # The parent's clients go on serving it: each site is heard anew.
    before = dict(heard)
    client.queryStockAssetWithSeq(client.nextSeq(), trelvan.QueryStockAssetReq())
    market.subscribeFormula("f", EMPTY, forking("formula"))
    deadline = time.monotonic() + 60
    while any(heard[site] <= before[site] for site in heard) and time.monotonic() < deadline:
        time.sleep(0.01)
    print(json.dumps({site: heard[site] > before[site] for site in heard}), flush=True)
    client.stop()
    market.shutdown()
    # The terminal ends as its input does; its reader thread then ends by itself.
    terminal.process.stdin.close()
    assert terminal.process.wait(60) == 0
""").replace("TRADING", repr(str(TRADING)))

FRAME = re.compile(r'  File "(?P<file>[^"]*)", line \d+, in .*\n(?:    .*\n)*')


def own_frames(stderr, module):
    """stderr without the traceback frames of the code that called the action: the callback in
    the child, the top level in the reference."""
    return FRAME.sub(lambda frame: frame[0] if frame["file"] == module else "", stderr)


def test_a_child_forked_in_a_callback_ends_as_a_program_would(tmp_path, every_push_files, pusher,
                                                              child_env):
    engine, config = every_push_files
    module = tmp_path / "actions.py"
    module.write_text(ACTIONS_MODULE)
    outputs = tmp_path / "outputs"
    outputs.mkdir()
    (tmp_path / "trade").mkdir()
    # A thread threading has not seen is the child's main thread in any Python: those rows come
    # first, while the callbacks' threads are still unseen (Tesora's sites share one).
    rows = ([(site, "thread", False) for site in SITES]
            + [(site, action, True) for site in SITES for action in ACTIONS])

    references = {}
    for action in ACTIONS:
        reference = subprocess.run(
            [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[2]); import actions; "
             "actions.act(sys.argv[1])", action, str(tmp_path)],
            capture_output=True, text=True, timeout=60)
        references[action] = (reference.returncode, reference.stdout,
                              own_frames(reference.stderr, str(module)))
    # What the reference shows: each form of ending as Python's main gives it.
    assert {action: reference[0] for action, reference in references.items()} == {
        "return": 0, "exit": 0, "exit-3": 3, "exit-text": 1, "nested-exit-5": 5,
        "value-error": 1, "interrupt": -2, "thread": 0}
    assert references["exit-text"][2] == "ended by its own words\n"
    assert references["value-error"][2].startswith("Traceback (most recent call last):\n")
    assert references["thread"][1] == "child thread\nthread's work\nexit hook ran\n"

    parent = subprocess.Popen(
        [sys.executable, "-c", PARENT, str(tmp_path / "trade"), str(outputs), str(tmp_path),
         str(engine), str(config), str(EXIT_BOUND), json.dumps(rows)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path, env=child_env())
    lines = ChildLines(parent)
    try:
        assert lines.line(60) == "ready\n", lines.finish()
        pusher.start([("pushWholeQuote", {"seq": 71, "datas": {"A": {"time": 1}}}),
                      ("pushJobProgress", {"jobID": 1, "data": {"n": 1}}),
                      ("pushExternalResp", {"jobID": 5, "type": "t", "data": {}, "error": {}})])
        results = [json.loads(lines.line(60) or "null") for _ in rows]
        own_thread = json.loads(lines.line(60) or "null")
        heard = json.loads(lines.line(120) or "null")
        out, err = lines.finish(timeout=60)
    finally:
        if parent.poll() is None:
            parent.kill()
            parent.wait()
    assert (parent.returncode, out, err) == (0, "", "")
    assert [result and result["row"] for result in results] == [list(row) for row in rows]
    assert [result["known"] for result in results] == [row[2] for row in rows]
    ended = {}
    for (site, action, seen), result in zip(rows, results):
        name = f"{site}-{action}-{'seen' if seen else 'unseen'}"
        child_out = (outputs / f"{name}.out").read_text()
        child_err = own_frames((outputs / f"{name}.err").read_text(), str(module))
        ended[site, action, seen] = (result["status"], child_out, child_err)
    assert ended == {row: references[row[1]] for row in rows}
    assert own_thread == {"own thread": 7}
    assert heard == {"reply": True, "quote": True, "progress": True, "external": True,
                     "formula": True}
    assert list(tmp_path.glob("**/*.dmp")) == []
