"""A child process's output, each pipe read by one thread of its own into a queue of lines.

A pipe must be read in one way only: a text stream's readline() reads ahead, and what it has
buffered is lost to a later communicate() or read of the raw descriptor. A reader thread also
lets a test wait for a line with a time-out, so a child that stops writing fails the test
instead of hanging it.
"""
import queue
import subprocess
import threading


class ChildLines:
    """Reads the stdout and stderr pipes (those that are pipes) of a text-mode Popen."""

    def __init__(self, process):
        self.process = process
        self._lines = {}
        self._readers = []
        for name in ("stdout", "stderr"):
            pipe = getattr(process, name)
            if pipe is None:
                continue
            lines = queue.Queue()
            reader = threading.Thread(target=self._read, args=(pipe, lines), daemon=True)
            reader.start()
            self._lines[name] = lines
            self._readers.append(reader)

    @staticmethod
    def _read(pipe, lines):
        for line in pipe:
            lines.put(line)
        lines.put("")  # the end of the pipe

    def line(self, timeout, pipe="stdout"):
        """The next line with its newline, "" at the end of the pipe, None if none came in time."""
        try:
            return self._lines[pipe].get(timeout=timeout)
        except queue.Empty:
            return None

    def finish(self, stdin_text=None, timeout=30):
        """Hands the child `stdin_text` (if it has a stdin pipe, which is then closed), waits for
        it to exit and for both pipes to end, and returns what it wrote after the lines taken
        with line(): (out, err). A child still running after `timeout` is killed and
        TimeoutExpired raised."""
        if self.process.stdin is not None:
            try:
                if stdin_text:
                    self.process.stdin.write(stdin_text)
                self.process.stdin.close()
            except BrokenPipeError:  # the child had exited: as communicate() does
                pass
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        for reader in self._readers:
            reader.join(timeout)
            # A grandchild that holds a pipe open keeps it from ending.
            assert not reader.is_alive(), "a child's pipe stayed open after it exited"
        return tuple(self._rest(name) for name in ("stdout", "stderr"))

    def _rest(self, name):
        lines = self._lines.get(name)
        if lines is None:
            return None
        rest = []
        while True:
            try:
                rest.append(lines.get_nowait())
            except queue.Empty:
                return "".join(rest)
