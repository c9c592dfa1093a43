import os
import pathlib
import sys

# The test-only probe module is built beside the C++ tests and never installed.
_build = pathlib.Path(os.environ.get("TESORA_BUILD_DIR",
                                     pathlib.Path(__file__).resolve().parents[2] / "build/main"))
sys.path.insert(0, str(_build / "tests" / "support" / "trading_probe"))
