"""What the trading benchmark scripts import: the module, the test probe and the test terminal
program of the build (TESORA_BUILD_DIR, or build/main), and a directory for the queue files."""
import os
import pathlib
import sys
import tempfile

_root = pathlib.Path(__file__).resolve().parents[1]
_build = pathlib.Path(os.environ.get("TESORA_BUILD_DIR", _root / "build/main"))
sys.path.insert(0, str(_build / "tests" / "support" / "trading_probe"))
sys.path.insert(0, str(_root / "tests" / "trading"))

import trading_probe as probe  # noqa: E402,F401
import trelvan  # noqa: E402,F401
from trading_terminal import TerminalProcess  # noqa: E402,F401


def queue_directory():
    """A temporary directory, in memory where the system has one."""
    return tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
