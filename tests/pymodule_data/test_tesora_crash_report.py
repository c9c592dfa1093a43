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
