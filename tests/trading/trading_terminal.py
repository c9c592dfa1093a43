"""The test terminal program, driven from Python."""
import os
import pathlib

import queue
import subprocess
import threading
import time


_build = pathlib.Path(os.environ.get("TESORA_BUILD_DIR",
                                     pathlib.Path(__file__).resolve().parents[2] / "build/main"))
TERMINAL_PROGRAM = _build / "tests" / "test_terminal"


class TerminalFailed(AssertionError):
    """The test terminal did not start; the text is what it said on stderr."""


class TerminalProcess:
    """The test terminal program serving one directory; its lines are collected as they come."""

    def __init__(self, directory, name="t1", *extra):
        self.directory = str(directory)
        self.name = name
        self.process = subprocess.Popen(
            [str(TERMINAL_PROGRAM), self.directory, name, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            bufsize=1)
        self.entries = []
        self.documents = []  # (seq, bytes) of the client's fragmented documents
        self._replies = queue.Queue()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        first = self._replies.get(timeout=10)
        if not first.startswith("ready "):  # it has ended: its one line is on stderr
            self.process.wait(10)
            self._reader.join(10)
            error = self.process.stderr.read()
            for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
                pipe.close()
            raise TerminalFailed(error)
        self.ready_at = time.monotonic()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.startswith("entry "):
                fields = dict(item.split("=", 1) for item in line.split()[1:])
                with self._lock:
                    self.entries.append(fields)
            elif line.startswith("document "):
                fields = dict(item.split("=", 1) for item in line.split()[1:])
                with self._lock:
                    self.documents.append((int(fields["seq"]), bytes.fromhex(fields["bytes"])))
            else:
                self._replies.put(line)
        self._replies.put("")  # the end of its output

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self._replies.get(timeout=10)

    def send(self, message_type, kind, seq, payload, last=1):
        return self.command(f"send {message_type} {kind} {seq} {payload.hex()} {last}") == "sent 1"

    def sessions(self):
        """The sessions whose down queues the terminal holds."""
        return [int(word) for word in self.command("sessions").split()[1:]]

    def count(self, message_type):
        with self._lock:
            return sum(1 for e in self.entries if e["type"] == str(message_type))

    def kill(self):
        self.process.kill()
        self.process.wait()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            assert self.process.wait(timeout=10) == 0
        self.process.stdout.close()
        self.process.stderr.close()




def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True
