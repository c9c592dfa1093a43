import os
import select
import signal
import subprocess
import sys

import pytest

CRASH = "import Tesora, ctypes; ctypes.string_at(0)"


@pytest.mark.parametrize("faulthandler_first", [False, True])
def test_crash_leaves_one_report_and_keeps_faulthandler(tmp_path, faulthandler_first):
    code = ("import faulthandler; faulthandler.enable(); " + CRASH) if faulthandler_first \
        else (CRASH.replace("ctypes;", "ctypes, faulthandler; faulthandler.enable();"))
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == -signal.SIGSEGV
    assert "Fatal Python error: Segmentation fault" in result.stderr
    reports = list(tmp_path.glob("*.dmp"))
    assert len(reports) == 1, reports
    assert "SIGSEGV" in reports[0].read_text(errors="replace")


# A fatal error the interpreter makes itself while finalising (its own report on stderr, as when
# it finds sys.stdout's lock held by a thread it stopped) gets no second one; an abort the script
# asks for, and a fatal error while the script runs, do.
FATAL_NOW = "ctypes.pythonapi.Py_FatalError(b'fatal error')"
FATAL_WHILE_FINALISING = """
class Fatal:
    def __init__(self):
        self.fatal = ctypes.pythonapi.Py_FatalError  # modules are torn down by then
    def __del__(self):
        self.fatal(b'fatal error')
kept = Fatal()
"""


@pytest.mark.parametrize("ending, reports", [("os.abort()", 1), (FATAL_NOW, 1),
                                             (FATAL_WHILE_FINALISING, 0)],
                         ids=["abort", "fatal", "fatal-while-finalising"])
def test_abort_is_reported_unless_the_finalising_interpreter_reported_it(tmp_path, ending,
                                                                        reports):
    code = "import Tesora, ctypes, os\n" + ending
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == -signal.SIGABRT, result.stderr
    assert ("Fatal Python error: fatal error" in result.stderr) == (ending != "os.abort()")
    assert len(list(tmp_path.glob("*.dmp"))) == reports


# At the interpreter's end, every abort but its own fatal error is reported as it would be while
# the script runs, whichever way faulthandler is set up. Each ending runs in a __del__ that the
# interpreter calls as it finalises, with what it calls held from the start: modules are torn
# down by then.
ENDING = """
import ctypes, functools, os, signal
class Ending:
    def __init__(self, *steps):
        self.steps = steps
    def __del__(self):
        for step in self.steps:
            step()
"""
# Above the highest mmap threshold, the C library maps the block alone and checks its header when
# the interpreter frees it at the end: a size that is no whole number of pages makes it abort.
HEAP_CORRUPTED = """
block = ctypes.create_string_buffer(1 << 26)
size = ctypes.c_size_t.from_address(ctypes.addressof(block) - ctypes.sizeof(ctypes.c_size_t))
size.value += 16
"""
# Says so once it is finalising, then waits for the test's signal.
SIGNALLED = ("kept = Ending(functools.partial(os.write, 1, b'finalising\\n'), "
             "functools.partial(os.read, 0, 1))")
# The interpreter's own fatal error at exit: a daemon thread stopped while it holds sys.stdout's
# lock, which the interpreter waits for a second to flush.
STDOUT_HELD = """
import io, sys, threading
class Stuck(io.RawIOBase):
    def writable(self):
        return True
    def write(self, data):
        holding.set()
        threading.Event().wait()
holding = threading.Event()
sys.stdout = io.TextIOWrapper(io.BufferedWriter(Stuck()))
threading.Thread(target=sys.stdout.buffer.write, args=(b"x" * 100000,), daemon=True).start()
holding.wait()
"""
# Once the interpreter has finalised, with faulthandler shut down: the process's last steps (C++
# static destructors, C atexit handlers).
FINALISED = "libc = ctypes.CDLL(None)\nlibc.__cxa_atexit(libc.abort, None, None)\n"
ENDINGS = [  # the script's end, reports, a line that shows the ending happened as meant
    (HEAP_CORRUPTED, 1, "munmap_chunk(): invalid pointer"),
    ("kept = Ending(os.abort)", 1, None),
    ("kept = Ending(functools.partial(signal.raise_signal, signal.SIGABRT))", 1, None),
    (SIGNALLED, 1, None),
    (FINALISED, 1, None),
    (STDOUT_HELD, 0, "Fatal Python error: _enter_buffered_busy: could not acquire lock"),
]
# Whether faulthandler is on as the ending runs, and how it was set up. Enabled before the import,
# it puts back the default action over the reporter when the script disables it, and goes in
# front of that default when the script enables it again; the reporter takes its place back as
# the script's end begins.
DISABLED = "import faulthandler; faulthandler.disable()\n"
ENABLED_AGAIN = "import faulthandler; faulthandler.disable(); faulthandler.enable()\n"
ENABLED_BY_THE_SCRIPT = "import faulthandler, sys; faulthandler.enable(file=sys.stderr)\n"
FAULTHANDLER = {  # options, environment, what the script does before the import and after it,
    # on at the end, the reporter in front while the script runs
    "off": ([], {}, "", "", False, True),
    "-X faulthandler": (["-X", "faulthandler"], {}, "", "", True, True),
    "enabled-after-import": ([], {}, "", "import faulthandler; faulthandler.enable()\n", True,
                             True),
    "-X faulthandler, disabled": (["-X", "faulthandler"], {}, "", DISABLED, False, False),
    "PYTHONFAULTHANDLER, disabled": ([], {"PYTHONFAULTHANDLER": "1"}, "", DISABLED, False, False),
    "-X faulthandler, enabled again": (["-X", "faulthandler"], {}, "", ENABLED_AGAIN, True, False),
    "PYTHONFAULTHANDLER, enabled again": ([], {"PYTHONFAULTHANDLER": "1"}, "", ENABLED_AGAIN, True,
                                          False),
    "enabled-before-import, enabled again": ([], {}, ENABLED_BY_THE_SCRIPT, ENABLED_AGAIN, True,
                                             False),
}


def _environment(**more):
    env = {name: value for name, value in os.environ.items()
           if name not in ("PYTHONFAULTHANDLER", "PYTEST_ADDOPTS")}
    env.update(more)
    return env


# While the script runs, a crash is reported until faulthandler, enabled before the import, is
# disabled: from then on it has faulthandler's traceback alone if the script enables it again, and
# nothing if not. The reporter takes its place back only once the script has ended, so as not to
# undo what the script still acts on.
@pytest.mark.parametrize("faulthandler", FAULTHANDLER)
def test_abort_while_the_script_runs_is_reported_unless_faulthandler_was_disabled(tmp_path,
                                                                                   faulthandler):
    options, env, before_import, after_import, on, in_front = FAULTHANDLER[faulthandler]
    code = before_import + "import Tesora\n" + after_import + "import os\nos.abort()\n"
    result = subprocess.run([sys.executable, *options, "-c", code], cwd=tmp_path,
                            env=_environment(**env), capture_output=True, text=True, timeout=60,
                            check=False)
    assert result.returncode == -signal.SIGABRT, result.stderr
    found = list(tmp_path.glob("*.dmp"))
    assert len(found) == (1 if in_front else 0), result.stderr
    if found:
        assert "\nsignal: 6 SIGABRT\n" in found[0].read_text(errors="replace")
    assert result.stderr.count("Fatal Python error: Aborted") == (1 if on else 0), result.stderr


@pytest.mark.parametrize("faulthandler", FAULTHANDLER)
@pytest.mark.parametrize("ending, reports, shown", ENDINGS,
                         ids=["heap-corrupted", "os.abort", "raise_signal", "sent-from-outside",
                              "finalised", "own-fatal-error"])
def test_abort_at_the_end_is_reported_unless_it_is_the_interpreters_own_fatal_error(
        tmp_path, faulthandler, ending, reports, shown):
    options, env, before_import, after_import, on, _ = FAULTHANDLER[faulthandler]
    code = before_import + "import Tesora\n" + after_import + ENDING + ending
    child = subprocess.Popen([sys.executable, *options, "-c", code], cwd=tmp_path,
                             env=_environment(**env), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if ending is SIGNALLED:
            # Bounded only so that a child that never gets there fails rather than hangs.
            assert select.select([child.stdout], [], [], 60)[0], "the child never finalised"
            assert child.stdout.readline() == "finalising\n"
            child.send_signal(signal.SIGABRT)
        _, stderr = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == -signal.SIGABRT, stderr
    found = list(tmp_path.glob("*.dmp"))
    assert len(found) == reports, stderr
    if reports:
        assert "\nsignal: 6 SIGABRT\n" in found[0].read_text(errors="replace")
        # faulthandler, in front of the report or behind it, reports the abort once while it is
        # still on.
        assert stderr.count("Fatal Python error") == (1 if on and ending is not FINALISED
                                                      else 0), stderr
    else:
        # The interpreter's own report stands alone: it keeps faulthandler out of it.
        assert stderr.count("Fatal Python error") == 1, stderr
    if shown is not None:
        assert shown in stderr, stderr
    assert "crash report" not in stderr


# A test module that imports Tesora, run by pytest with its default plugins: its faulthandler
# plugin enables faulthandler before the import and disables it as the run ends, before the
# interpreter's. Run with faulthandler already on (-X faulthandler), the plugin enables it again
# then, in front of the default action it put back. A crash in the rest of the exit gets its
# report all the same, and faulthandler's traceback while it is on; so does a thread the module
# left running (not a daemon) that crashes as Python waits for it, once the main thread is done
# and before the atexit hooks.
WAITED_FOR = """
import threading
def crash_once_waited_for():
    threading.main_thread().join()
    {}
threading.Thread(target=crash_once_waited_for).start()
"""
AT_THE_END = {  # the module's end, its signal
    "os.abort": ("kept = Ending(os.abort)", signal.SIGABRT),
    "SIGSEGV": ("kept = Ending(functools.partial(ctypes.string_at, 0))", signal.SIGSEGV),
    "heap-corrupted": (HEAP_CORRUPTED, signal.SIGABRT),
    "thread os.abort": (WAITED_FOR.format("os.abort()"), signal.SIGABRT),
    "thread SIGSEGV": (WAITED_FOR.format("ctypes.string_at(0)"), signal.SIGSEGV),
}
PYTEST_RUNS = {  # the interpreter's options, pytest's, faulthandler on at the end
    "pytest": ([], [], False),
    "pytest -X faulthandler": (["-X", "faulthandler"], [], True),
    "pytest -p no:faulthandler": ([], ["-p", "no:faulthandler"], False),
}


@pytest.mark.parametrize("run", PYTEST_RUNS)
@pytest.mark.parametrize("ending", AT_THE_END)
def test_crash_at_the_end_of_a_pytest_run_is_reported(tmp_path, ending, run):
    code, sig = AT_THE_END[ending]
    options, pytest_options, on = PYTEST_RUNS[run]
    (tmp_path / "test_ends.py").write_text(
        "import Tesora\n" + ENDING + code + "\ndef test_passes():\n    pass\n")
    result = subprocess.run([sys.executable, *options, "-m", "pytest", "-q", *pytest_options,
                             "test_ends.py"],
                            cwd=tmp_path, env=_environment(), capture_output=True, text=True,
                            timeout=120, check=False)
    assert result.returncode == -sig, result.stdout + result.stderr
    assert "1 passed" in result.stdout, result.stdout
    found = list(tmp_path.glob("*.dmp"))
    assert len(found) == 1, result.stderr
    assert f"\nsignal: {sig} " in found[0].read_text(errors="replace")
    assert result.stderr.count("Fatal Python error") == (1 if on else 0), result.stderr


def _private_tmpfs_works():
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs -o size=64k tmpfs /mnt"],
                              capture_output=True, timeout=30, check=False).returncode == 0
    except (FileNotFoundError, subprocess.TimeoutExpired):
        return False


def test_crash_on_a_full_disk_leaves_no_report_and_says_so(tmp_path):
    if not _private_tmpfs_works():
        pytest.skip("cannot mount a tmpfs in a private mount namespace (needs root or "
                    "CAP_SYS_ADMIN and unshare)")
    # The tmpfs lives only in the child's mount namespace: the child lists it itself.
    disk = tmp_path / "disk"
    disk.mkdir()
    script = (f'mount -t tmpfs -o size=64k tmpfs "{disk}" && cd "{disk}" && '
              '(dd if=/dev/zero of=filler bs=4096 2>/dev/null; true) && '
              f'"{sys.executable}" -c "{CRASH}"; echo "status=$?"; ls -A')
    result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                            capture_output=True, text=True, timeout=60, check=False)
    assert f"status={128 + signal.SIGSEGV}" in result.stdout, result.stdout + result.stderr
    assert result.stdout.split("\n")[1:] == ["filler", ""], result.stdout
    lost = [line for line in result.stderr.splitlines() if line.startswith("crash report ")]
    assert len(lost) == 1, result.stderr
    assert lost[0].endswith(".dmp could not be written whole and was removed: "
                            "No space left on device"), lost[0]
