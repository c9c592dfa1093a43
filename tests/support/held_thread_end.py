"""Holds the end of a client's thread for a child interpreter (held_thread_end_module): hold(),
called in a callable, makes the thread that runs it wait, as it ends, before its last steps with
Python; wait_holding(count, timeout) waits for that; let_go() lets every held thread end."""
import os
import pathlib
import sys

_build = pathlib.Path(os.environ.get("TESORA_BUILD_DIR",
                                     pathlib.Path(__file__).resolve().parents[2] / "build/main"))
sys.path.insert(0, str(_build / "tests" / "support" / "held_thread_end_module"))

from _held_thread_end import hold, let_go, wait_holding  # noqa: E402,F401  (from the build)
