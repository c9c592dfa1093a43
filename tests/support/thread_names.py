"""The names of this process's threads, as the kernel shows them: for the tests and their child
interpreters (their environment from the child_env fixture)."""
import os
import time

# The modules' threads that live as long as the process once started: the RPC engine's (from
# Tesora.rpc_init) and the queue guard's watch (from trelvan's first mapped queue).
PROCESS_WIDE = ("netThread", "dispatchThread", "queueGuardWatch")


def threads_by_id():
    """{thread id: name} of this process; a thread that ends meanwhile is left out."""
    threads = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                threads[task] = comm.read().strip()
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            pass
    return threads


def thread_names():
    """One name per thread of this process; a thread that ends meanwhile is left out."""
    return list(threads_by_id().values())


def ended_since(before, bound):
    """Waits, up to `bound` seconds, until every thread started since `before` (threads_by_id())
    has ended but the process-wide ones: a client's end may return before its threads have (its
    stop waits half a second for them, then leaves its client to a thread that finishes it), and
    the kernel lists a joined thread until it has left. Returns the threads then; fails naming
    those left."""
    deadline = time.monotonic() + bound
    while True:
        now = threads_by_id()
        left = {task: name for task, name in now.items()
                if task not in before and not name.startswith(PROCESS_WIDE)}
        if not left:
            return now
        assert time.monotonic() < deadline, f"threads that never ended: {left}"
        time.sleep(0.01)
