"""Fixtures shared by the Python tests.

quote_server starts our own test quote server (tests/tools/quote_test_server_main.cpp) on
127.0.0.1 with the default script, laid under the test's own script when the test names one:

    @pytest.mark.quote_script("my_script.json")   # a file in tests/data, or an absolute path
    def test_x(quote_server):
        quote_server.port            # where clients connect
        quote_server.send("push pushJobProgress {\"jobID\": 1}")
        quote_server.requests()      # the requests served so far, one dict each

At teardown the server's input is closed and it must exit with status 0. A missing program
fails the test: it is built with the C++ tests (target quote_test_server).
"""

import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
DEFAULT_SCRIPT = DATA / "quote_server_default.json"
# The Python helpers of tests/support (numpy_reference, bson_writer) import by their names.
SUPPORT = ROOT / "tests" / "support"
sys.path.insert(0, str(SUPPORT))
from child_lines import ChildLines  # noqa: E402  (found through SUPPORT)


def quote_server_program():
    return pathlib.Path(os.environ.get("QUOTE_TEST_SERVER",
                                       ROOT / "build" / "main" / "tests" / "quote_test_server"))


def pytest_configure(config):
    config.addinivalue_line("markers",
                            "quote_script(path): the script the quote_server fixture serves")


class QuoteServer:
    def __init__(self, scripts, log_path):
        program = quote_server_program()
        if not program.exists():
            pytest.fail(f"quote test server not built: {program}")
        args = [str(program), "--log", str(log_path)]
        for script in scripts:
            args += ["--script", str(script)]
        self.log_path = log_path
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        # One reader thread, so a server that stops answering fails the test instead of
        # hanging it.
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        line = self._next_line(10.0)
        if line is None or not line.strip().isdigit():
            self.process.kill()
            self.process.wait()
            pytest.fail(f"quote test server did not report a port: {line!r}")
        self.port = int(line)

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _next_line(self, timeout):
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def send(self, command, timeout=10.0):
        """Runs one stdin command and returns the server's answer line ("ok ..." or "error ...")."""
        self.process.stdin.write(command.rstrip("\n") + "\n")
        self.process.stdin.flush()
        line = self._next_line(timeout)
        if line is None:
            pytest.fail(f"quote test server gave no answer to {command!r}")
        return line

    def send_many(self, commands, timeout=30.0):
        """Runs the commands back to back, without waiting for each answer; returns the answers."""
        self.process.stdin.write("".join(c.rstrip("\n") + "\n" for c in commands))
        self.process.stdin.flush()
        answers = []
        for command in commands:
            line = self._next_line(timeout)
            if line is None:
                pytest.fail(f"quote test server gave no answer to {command!r}")
            answers.append(line)
        return answers

    def requests(self):
        """The requests served so far: dicts with seq, func, params, hex and session."""
        if not self.log_path.exists():
            return []
        # The server may be writing a line as it is read: only whole lines count.
        lines = self.log_path.read_bytes().split(b"\n")[:-1]
        return [entry for entry in map(json.loads, lines) if "func" in entry]

    def stop(self, timeout=10.0):
        self.process.stdin.close()
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


@pytest.fixture
def quote_server(request, tmp_path):
    scripts = [DEFAULT_SCRIPT]
    marker = request.node.get_closest_marker("quote_script")
    if marker is not None:
        script = pathlib.Path(marker.args[0])
        scripts.append(script if script.is_absolute() else DATA / script)
    server = QuoteServer(scripts, tmp_path / "quote_server.log")
    yield server
    status = server.stop()
    assert status == 0, f"quote test server ended with {status}"


@pytest.fixture
def more_quote_servers(tmp_path):
    """make() starts one more quote test server, as quote_server does: for a test whose children
    each need a server of their own (a push goes to every session of its server)."""
    servers = []

    def make():
        servers.append(QuoteServer([DEFAULT_SCRIPT], tmp_path / f"quote_server_{len(servers)}.log"))
        return servers[-1]
    yield make
    assert [server.stop() for server in servers] == [0] * len(servers)


@dataclass
class Interrupted:
    outcome: str  # the child's first line after the signal
    took: float  # seconds from the signal to that line
    out: str  # the rest of its output
    err: str
    returncode: int


def _interrupt_child(script, args, inside, after=lambda: None, stdin_text=None,
                     calling=lambda: None):
    """Runs `script` in a child interpreter, waits for its line "calling", calls `calling`,
    waits until `inside()` is true (the child is inside its call: a peer has its request, or
    its queue is full), sends it SIGINT from outside, as a terminal's Ctrl-C would (no thread of
    the child can run Python while a blocking call keeps the interpreter lock), and again each
    time the child answers "early", calls `after` once the child has answered (a child deaf to
    the signal is killed after 10 s), then hands it `stdin_text` and collects the rest."""
    # A shell without job control starts background commands with SIGINT ignored, and children
    # inherit that; Python then leaves it ignored. The child hears it as from a terminal however
    # the tests were started.
    script = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n" + script
    child = subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                             stdin=subprocess.PIPE if stdin_text is not None else None,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = ChildLines(child)
    try:
        assert lines.line(30) == "calling\n", lines.finish()
        calling()
        deadline = time.monotonic() + 10
        while not inside():
            assert time.monotonic() < deadline, "the child never made its call"
            time.sleep(0.005)
        outcome = "early\n"
        deadline = time.monotonic() + 10
        while outcome == "early\n":  # a child may tell that the signal came before its call
            assert time.monotonic() < deadline, "the child never took the signal inside its call"
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            outcome = lines.line(10)
        took = time.monotonic() - sent
        if outcome is None:  # deaf to the signal
            child.kill()
            outcome = ""
        after()
        out, err = lines.finish(stdin_text, timeout=30)
    finally:
        child.kill()
        child.wait()
    return Interrupted(outcome, took, out, err, child.returncode)


@pytest.fixture
def interrupt_child():
    return _interrupt_child


@pytest.fixture
def child_env():
    """Makes the environment of a child interpreter that imports the helpers of tests/support as
    the tests do; keyword arguments set more variables."""
    def make(**variables):
        path = os.pathsep.join(filter(None, [str(SUPPORT), os.environ.get("PYTHONPATH")]))
        return dict(os.environ, PYTHONPATH=path, **variables)
    return make
