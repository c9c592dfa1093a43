import os
import pathlib
import sys

# The test-only probe module is built beside the C++ tests and never installed.
_build = pathlib.Path(os.environ.get("TESORA_BUILD_DIR",
                                     pathlib.Path(__file__).resolve().parents[2] / "build/main"))
sys.path.insert(0, str(_build / "tests" / "support" / "trading_probe"))
# Helpers beside the tests, importable by them.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import pytest  # noqa: E402
from trading_terminal import TerminalProcess  # noqa: E402


@pytest.fixture
def terminal(tmp_path):
    t = TerminalProcess(tmp_path)
    yield t
    t.close()


@pytest.fixture
def client_timings():
    """Shortens the waits of clients made during the test: call it with {name: milliseconds}.
    Every wait comes back to its default afterwards."""
    import trelvan
    saved = []

    def shorten(changes):
        previous = trelvan._set_client_timings(changes)
        if not saved:
            saved.append(previous)
        return previous

    yield shorten
    if saved:
        trelvan._set_client_timings(saved[0])
