"""The names of this process's threads, as the kernel shows them: for the tests and their child
interpreters (their environment from the child_env fixture)."""
import os
import threading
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


def others_runnable():
    """Whether a thread of this process other than the caller is on a CPU or waits for one."""
    me = str(threading.get_native_id())
    for task in os.listdir("/proc/self/task"):
        if task == me:
            continue
        try:
            with open(f"/proc/self/task/{task}/stat") as stat:
                # The state follows the name, which may hold spaces and parentheses.
                if stat.read().rpartition(")")[2].split()[0] == "R":
                    return True
        except (FileNotFoundError, ProcessLookupError):
            pass
    return False


def waited_for(condition, bound, cap=None):
    """Waits until condition() holds; whether it does. A thread that is to end may be runnable
    yet kept off every CPU for many seconds on a busy machine (one that had never run was seen
    waiting over ten under group scheduling): that wait is the machine's, not a wait of ours.
    So only the time in which no other thread of this process is runnable counts toward `bound`,
    which a thread asleep for good (a wait of ours that never ends) fills; `cap` (three times
    `bound` unless given) bounds the wait in all, against a thread that spins for good."""
    cap = 3 * bound if cap is None else cap
    began = last = time.monotonic()
    counted, pause = 0.0, 0.01
    while not condition():
        now = time.monotonic()
        if not others_runnable():
            counted += now - last
        last = now
        if counted >= bound or now - began >= cap:
            return condition()
        # The longer it takes, the less this thread asks of the machine meanwhile.
        time.sleep(pause)
        pause = min(pause * 1.5, 0.1)
    return True


def ended_since(before, bound):
    """Waits (waited_for) until every thread started since `before` (threads_by_id()) has ended
    but the process-wide ones: a client's end may return before its threads have (its stop waits
    half a second for them, then leaves its client to a thread that finishes it), and the kernel
    lists a joined thread until it has left. Returns the threads then; fails naming those left."""
    def left():
        return {task: name for task, name in threads_by_id().items()
                if task not in before and not name.startswith(PROCESS_WIDE)}

    if not waited_for(lambda: not left(), bound):
        assert not left(), f"threads that never ended: {left()}"
    return threads_by_id()
