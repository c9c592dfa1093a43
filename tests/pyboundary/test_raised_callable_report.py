"""The report of what a callable raised is Python's own, and the script's streams stay the
script's: whatever hook the script set and whatever its sys.stderr is, a callable that raises on
a thread of the modules' meets them as a plain thread's exception reported by Python does, and
another thread's lines are never doubled, cut, lost or held back by a report. A report that
Python's hook writes only in part, or whose making the script has meddled with, is still Python's
own.

The children run without PYTHONUNBUFFERED: with it sys.stderr has no buffer, and a report could
not change how the stream buffers."""
import concurrent.futures
import json
import re
import subprocess
import sys
import threading

import pytest

# The control's report: Python's own, of a function raising first in a finaliser, then in a
# plain thread.
PLAIN_THREAD = r'''
import threading


def raise_in_a_plain_thread(function):
    class Raising:
        __del__ = function

    def plain():
        Raising()
        function()

    threading.Thread(target=plain).start()
'''

# argv: whose report ("ours": a trelvan callback's; "control": a plain thread's, reported by
# Python itself), the hook, the stream, the client's directory. Both reports are of the same
# function, raising from the same line, so Python's own text is the same for both.
CHILD = PLAIN_THREAD + r'''
import fcntl, json, os, sys, threading, time, traceback
import trelvan

who, hook_name, stream_name, directory = sys.argv[1:]
# Where a line reaches the parent as it is written.
PROMPT = ("line-buffered pipe", "write-through")
notes = {}
original = sys.stderr
first_done, second_done = threading.Event(), threading.Event()
hook_entered, line_written = threading.Event(), threading.Event()


def boom(*arguments):
    if not first_done.is_set():
        first_done.set()
        raise ValueError("boom")
    second_done.set()


def settings(stream):
    return [stream.line_buffering, stream.write_through]


def note(name, value):
    notes[name] = value
    with open(os.path.join(directory, "notes.json"), "w") as file:
        json.dump(notes, file)


def printing_then_exiting(report):
    note("hook saw", settings(sys.stderr))
    traceback.print_exception(report.exc_type, report.exc_value, report.exc_traceback)
    os._exit(3)


def slow(report):
    note("hook saw", settings(sys.stderr))
    hook_entered.set()
    assert line_written.wait(60)
    # The main thread's line, written meanwhile, reaches a parent that reads while this hook
    # runs.
    seen = os.path.join(directory, "seen")
    deadline = time.monotonic() + 30
    while stream_name in PROMPT and not os.path.exists(seen) and time.monotonic() < deadline:
        time.sleep(0.01)
    note("line seen while the hook ran", os.path.exists(seen))
    sys.__unraisablehook__(report)


def reading(report):
    note("hook saw", settings(sys.stderr))
    sys.__unraisablehook__(report)


def replacing(report):
    note("hook saw", settings(sys.stderr))
    sys.stderr = open(os.path.join(directory, "replaced.txt"), "w")
    sys.__unraisablehook__(report)
    sys.stderr.flush()


hooks = {"python": None, "print then exit": printing_then_exiting, "slow": slow,
         "reading": reading, "replacing": replacing}
if hooks[hook_name] is not None:
    sys.unraisablehook = hooks[hook_name]

if stream_name == "not line-buffered":
    sys.stderr.reconfigure(line_buffering=False)
elif stream_name == "write-through":
    sys.stderr.reconfigure(write_through=True)
elif stream_name == "reader gone":
    # A pipe of its own, its one reader closed here: a reader the parent closed could live on a
    # while in a sibling child forked meanwhile, which holds a copy until it execs.
    reader, writer = os.pipe()
    os.dup2(writer, 2)
    os.close(writer)
    os.close(reader)
elif stream_name == "full non-blocking pipe":
    fcntl.fcntl(2, fcntl.F_SETFL, fcntl.fcntl(2, fcntl.F_GETFL) | os.O_NONBLOCK)
    try:
        while True:
            os.write(2, b"f" * 4096)
    except BlockingIOError:
        pass
note("before", settings(sys.stderr))

if who == "ours":
    client = trelvan.VelqoAsyncClient(directory, "q", 1)
    client.init()
    client.start()
    client.bindOnOrderStockRespCallback(boom)
    for _ in range(2):  # not connected: each hears its neutral reply, in order
        client.orderStockWithSeq(client.nextSeq(), trelvan.OrderStockReq())
else:
    raise_in_a_plain_thread(boom)

if hook_name == "slow":
    assert hook_entered.wait(60)
    try:
        print("written while the hook runs", file=original)
    except OSError:
        pass
    line_written.set()
assert second_done.wait(60)  # the report has ended
note("after", settings(original))
if stream_name == "full non-blocking pipe":
    print("filled", flush=True)
    sys.stdin.readline()  # the parent reads the pipe from now on
    fcntl.fcntl(2, fcntl.F_SETFL, fcntl.fcntl(2, fcntl.F_GETFL) & ~os.O_NONBLOCK)
try:
    print("written after the report", file=original, flush=True)
except OSError as e:
    note("writing after the report", type(e).__name__)
'''

# Streams the parent reads, and those of them where a line reaches it as it is written.
READ = ["line-buffered pipe", "not line-buffered", "write-through"]
PROMPT = ["line-buffered pipe", "write-through"]
HOOKS = ["python", "print then exit", "slow", "reading", "replacing"]
STREAMS = ["line-buffered pipe", "reader gone", "full non-blocking pipe", "not line-buffered",
           "write-through"]
# Python's own report of that exception, as a line-buffered pipe gets it.
REPORT = re.compile(rb'Exception ignored in: <function boom at 0x[0-9a-f]+>\n'
                    rb'Traceback \(most recent call last\):\n'
                    rb'  File "[^"]+", line \d+, in boom\n'
                    rb'    raise ValueError\("boom"\)\n'
                    rb'ValueError: boom\n')


def unbuffered_env(child_env):
    env = child_env()
    env.pop("PYTHONUNBUFFERED", None)
    return env


def run_child(script, who, hook, stream, directory, env):
    """The child's status, what reached its stderr, and its notes."""
    directory.mkdir()
    child = subprocess.Popen([sys.executable, str(script), who, hook, stream, str(directory)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=directory, env=env)
    err = bytearray()

    def read_stderr():
        for line in child.stderr:
            err.extend(line)
            if line == b"written while the hook runs\n":
                (directory / "seen").touch()
    try:
        if stream == "full non-blocking pipe":
            # Nothing is read until the report has met the full pipe.
            line = None
            while line not in (b"filled\n", b""):
                line = child.stdout.readline()
            assert line == b"filled\n" or hook == "print then exit", line
        reader = None
        if not child.stderr.closed:
            reader = threading.Thread(target=read_stderr)
            reader.start()
        if stream == "full non-blocking pipe" and not child.stdin.closed:
            child.stdin.write(b"go\n")
            child.stdin.flush()
        child.stdin.close()
        status = child.wait(timeout=120)
        if reader is not None:
            reader.join()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    notes = json.loads((directory / "notes.json").read_text())
    replaced = directory / "replaced.txt"
    if replaced.exists():
        notes["replacement got"] = re.sub("0x[0-9a-f]+", "0x?", replaced.read_text())
    return status, bytes(err), notes


def comparable(err, stream):
    """What of stderr both children must show alike: all of it but the addresses, which differ
    from process to process. A pipe that was full holds, besides, what got through of writes
    refused in part, which depends on how each was cut: there only the line written after the
    report is alike."""
    err = re.sub(rb"0x[0-9a-f]+", b"0x?", err)
    if stream == "full non-blocking pipe":
        return [line for line in err.split(b"\n") if line == b"written after the report"]
    return err


@pytest.mark.parametrize("hook", HOOKS)
def test_a_report_meets_the_scripts_hook_and_stream_as_a_plain_threads_does(tmp_path, hook,
                                                                            child_env):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = unbuffered_env(child_env)
    rows = [(who, stream) for stream in STREAMS for who in ("ours", "control")]
    with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
        ended = dict(zip(rows, pool.map(
            lambda row: run_child(script, row[0], hook, row[1],
                                  tmp_path / f"{row[0]}-{row[1]}".replace(" ", "-"), env),
            rows)))
    for stream in STREAMS:
        status, err, notes = ended["ours", stream]
        control_status, control_err, control_notes = ended["control", stream]
        context = (stream, err, control_err, notes, control_notes)
        assert (status, notes) == (control_status, control_notes), context
        assert comparable(err, stream) == comparable(control_err, stream), context
        # The stream as the script left it, before, in the hook and after.
        for name in ("hook saw", "after"):
            if name in notes:
                assert notes[name] == notes["before"], context
        if hook == "python" and stream in READ:
            assert REPORT.fullmatch(err.replace(b"written after the report\n", b"")), context
        if hook == "print then exit" and stream in PROMPT:
            assert status == 3 and b'raise ValueError("boom")' in err, context
        if hook == "slow":
            assert notes["line seen while the hook ran"] == (stream in PROMPT), context


# argv: the module, the lines to write, the terminal's directory and queue name or the engine's
# and the quote client's files. Every callable raises; the main thread writes numbered lines to
# stderr meanwhile.
LINES_CHILD = r'''
import sys, threading
module, lines = sys.argv[1], int(sys.argv[2])
REPORTS = 50
reports = []
done = threading.Event()


def boom(*arguments):
    reports.append(None)
    if len(reports) == REPORTS:
        done.set()
    if len(reports) <= REPORTS:
        raise ValueError("boom")


if module == "trelvan":
    import trelvan
    client = trelvan.VelqoAsyncClient(sys.argv[3], "q", 1)
    client.init()
    client.start()
    client.bindOnOrderStockRespCallback(boom)
    for _ in range(REPORTS):
        client.orderStockWithSeq(client.nextSeq(), trelvan.OrderStockReq())
else:
    from connected_clients import connected_market_client
    market = connected_market_client(sys.argv[3], sys.argv[4])
    market.subscribe_whole_quote(["A"], boom)
    print("subscribed", flush=True)
number = 0
while number < lines or not done.is_set():
    sys.stderr.write(f"line {number}\n")
    number += 1
print("reported", number, flush=True)
'''


@pytest.mark.parametrize("module", ["trelvan", "Tesora"])
def test_lines_written_while_callables_raise_come_out_once_and_whole(tmp_path, module,
                                                                    whole_quote_files, pusher,
                                                                    child_env):
    lines = 20000
    arguments = [str(tmp_path)] if module == "trelvan" else list(whole_quote_files)
    script = tmp_path / "child.py"
    script.write_text(LINES_CHILD)
    child = subprocess.Popen([sys.executable, str(script), module, str(lines), *arguments],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
                             env=unbuffered_env(child_env))
    if module == "Tesora":
        assert child.stdout.readline() == b"subscribed\n"
        pusher.start([("pushWholeQuote", {"seq": 71, "datas": {"A": {"time": 1}}})])
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err[-2000:]
    reported = re.search(rb"^reported (\d+)\n\Z", out, re.M)
    assert reported, out
    numbered = re.compile(rb"line (\d+)\n")
    written = [int(m.group(1)) for m in numbered.finditer(err)]
    assert written == list(range(int(reported.group(1))))
    # What is left is the reports, each whole and apart.
    rest = numbered.sub(b"", err)
    assert len(REPORT.findall(rest)) == 50, rest[:2000]
    assert REPORT.sub(b"", rest) == b""


# argv: whose report ("ours" or "control", as in CHILD), the module ours comes from, the case,
# the client's directory or the engine's and the quote client's files. Every case leaves Python's
# own hook in place and takes from the report something Python's hook writes only in part (a
# piece the script's sys.stderr cannot encode, a name whose str() raises), or something a report
# could be made with (the io module's names).
HOSTILE_CHILD = PLAIN_THREAD + r'''
import builtins, sys, threading
from unittest import mock

who, module, case = sys.argv[1:4]
if who == "ours" and module == "trelvan":
    import trelvan
elif who == "ours":
    from connected_clients import connected_market_client
done = threading.Event()
calls = []


class Unprintable(str):
    def __str__(self):
        raise RuntimeError("no str")


class Raised(Exception):
    pass


MESSAGES = {"message, ascii stream": "b" + chr(0xf6) + "om",
            "message, strict errors": "b" + chr(0xdcff) + "om"}


def boom(*arguments):
    calls.append(None)
    if len(calls) > 1:
        done.set()
    elif case == "source line, ascii stream":
        raise Raised("boom")  # ö
    else:
        raise Raised(MESSAGES.get(case, "boom"))


if case == "repr, ascii stream":
    boom.__qualname__ = "b" + chr(0xf6) + "om"
elif case == "repr, strict errors":
    boom.__qualname__ = "b" + chr(0xdcff) + "om"
elif case == "module's str raises":
    Raised.__module__ = Unprintable("strategies")
elif case == "qualname's str raises":
    Raised.__qualname__ = Unprintable("Raised")
elif case == "io.StringIO patched":
    mock.patch("io.StringIO").start()
elif case == "io refused":
    importing = builtins.__import__

    def refusing(name, *arguments, **keywords):
        if name.lstrip("_") == "io":
            raise ImportError(f"{name} refused")
        return importing(name, *arguments, **keywords)
    builtins.__import__ = refusing
if case.endswith("ascii stream"):
    sys.stderr.reconfigure(encoding="ascii")
elif case.endswith("strict errors"):
    sys.stderr.reconfigure(errors="strict")

if who == "ours" and module == "trelvan":
    client = trelvan.VelqoAsyncClient(sys.argv[4], "q", 1)
    client.init()
    client.start()
    client.bindOnOrderStockRespCallback(boom)
    for _ in range(2):  # not connected: each hears its neutral reply, in order
        client.orderStockWithSeq(client.nextSeq(), trelvan.OrderStockReq())
elif who == "ours":
    market = connected_market_client(sys.argv[4], sys.argv[5])
    market.subscribe_whole_quote(["A"], boom)
    print("subscribed", flush=True)
else:
    raise_in_a_plain_thread(boom)
assert done.wait(60)  # the report has ended
'''

# Each case, and what Python's own report shows of it.
# How Python's hook names the child's exception class: before 3.11 with its module, __main__ too.
RAISED = b"Raised" if sys.version_info >= (3, 11) else b"__main__.Raised"
HOSTILE = {
    "message, ascii stream": b"\n" + RAISED + b": <exception str() failed>\n",
    "message, strict errors": b"\n" + RAISED + b": <exception str() failed>\n",
    "repr, ascii stream": b"Exception ignored in: <object repr() failed>\nTraceback",
    "repr, strict errors": b"Exception ignored in: <object repr() failed>\nTraceback",
    "source line, ascii stream": b", in boom\n    " + RAISED + b": boom\n",
    "module's str raises": b'    raise Raised(MESSAGES.get(case, "boom"))\n'
                           b"Exception ignored in sys.unraisablehook: ",
    # Before 3.11 Python's hook reports the error of the name's str() in place of the callable's.
    "qualname's str raises": b'    raise Raised(MESSAGES.get(case, "boom"))\n'
                             b"Exception ignored in sys.unraisablehook: "
                             if sys.version_info >= (3, 11) else
                             b'    raise RuntimeError("no str")\nRuntimeError: no str\n',
    "io.StringIO patched": b'    raise Raised(MESSAGES.get(case, "boom"))\n' + RAISED + b": boom\n",
    "io refused": b", in boom\n" + RAISED + b": boom\n",
}


@pytest.mark.parametrize("module", ["trelvan", "Tesora"])
def test_a_report_python_writes_only_in_part_is_pythons_own(tmp_path, module, whole_quote_files,
                                                            pusher, child_env):
    script = tmp_path / "child.py"
    script.write_text(HOSTILE_CHILD)
    env = unbuffered_env(child_env)
    children = {}
    for who in ("ours", "control"):
        for number, case in enumerate(HOSTILE):
            directory = tmp_path / f"{who}-{number}"
            directory.mkdir()
            arguments = list(whole_quote_files) if module == "Tesora" else [str(directory)]
            children[who, case] = subprocess.Popen(
                [sys.executable, str(script), who, module, case, *arguments],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=directory, env=env)
    try:
        if module == "Tesora":
            for case in HOSTILE:
                assert children["ours", case].stdout.readline() == b"subscribed\n", case
            pusher.start([("pushWholeQuote", {"seq": 71, "datas": {"A": {"time": 1}}})])
        with concurrent.futures.ThreadPoolExecutor(len(children)) as pool:
            ended = dict(zip(children, pool.map(
                lambda child: (child.communicate(timeout=120)[1], child.returncode),
                children.values())))
    finally:
        for child in children.values():
            if child.poll() is None:
                child.kill()
                child.wait()
    for case, shown in HOSTILE.items():
        err, status = ended["ours", case]
        control_err, control_status = ended["control", case]
        context = (case, err, control_err)
        assert status == control_status == 0, context
        assert re.sub(rb"0x[0-9a-f]+", b"0x?", err) == re.sub(rb"0x[0-9a-f]+", b"0x?",
                                                              control_err), context
        assert shown in control_err, context
