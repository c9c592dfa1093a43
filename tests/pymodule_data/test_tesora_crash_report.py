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
