"""The thread refusal of refused_threads.h for a child interpreter: from refuse_threads() on,
the calling thread and every thread it makes afterwards can make only the threads allowed; every
other clone fails with EAGAIN, as in a process at its thread limit (a container's pids limit).
Threads made before are not held to it. For good: call it in a child process only, which then
starts no subprocess either (a fork is a clone too)."""
import os
import pathlib
import sys

_build = pathlib.Path(os.environ.get("TESORA_BUILD_DIR",
                                     pathlib.Path(__file__).resolve().parents[2] / "build/main"))
sys.path.insert(0, str(_build / "tests" / "support" / "refused_threads_module"))

import _refused_threads  # noqa: E402  (found through the build folder)

# Printed by a child whose kernel cannot hand clone over to a watcher: the test skips.
UNSUPPORTED = "thread refusal unsupported"


def refuse_threads(allowed=0):
    """The refusal (allow(more), refused()), or None where the kernel cannot put it in."""
    return _refused_threads.install(allowed)
