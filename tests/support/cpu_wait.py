"""How long a thread has waited for a CPU, as the kernel counts it: for the tests and their child
interpreters (their environment from the child_env fixture). A busy machine keeps a runnable
thread off every CPU for as long as it likes; a bound on a wait of ours counts the rest."""
import os
import time


def cpu_wait(task="thread-self"):
    """Seconds thread `task` (a thread id, a process id for its main thread; the caller by
    default) has been runnable yet off every CPU, from its start on (schedstat's second field, in
    nanoseconds); None where the kernel keeps no such count. A process that has exited, not yet
    reaped, still shows its main thread's."""
    # Not open(): the interpreter drops it from the builtins as it tears its modules down, when a
    # test may still take a stamp.
    try:
        schedstat = os.open(f"/proc/{task}/schedstat", os.O_RDONLY)
    except FileNotFoundError:  # a kernel without scheduler statistics
        return None
    try:
        _, waited, arrivals = os.read(schedstat, 256).split()[:3]
    finally:
        os.close(schedstat)
    # Kernels that count only with delay accounting switched on show zeros without it, where a
    # thread that has run has come onto a CPU at least once.
    return int(waited) / 1e9 if int(arrivals) else None


def start_stamp(*tasks):
    """The tasks' cpu_wait() (the calling thread's if none is named), then now: where a timing
    begins, as (now, wait, ...)."""
    waits = tuple(map(cpu_wait, tasks or ("thread-self",)))
    return (time.monotonic(), *waits)


def end_stamp(*tasks):
    """Now, then the tasks' cpu_wait(): where a timing ends, as (now, wait, ...)."""
    now = time.monotonic()
    return (now, *map(cpu_wait, tasks or ("thread-self",)))


def could_run(began, ended):
    """The seconds from start_stamp `began` to end_stamp `ended` (of the same tasks) less the
    tasks' waits for a CPU meanwhile: the time in which the work could run, where the tasks take
    turns at it (a child, then the parent that waits for its end). A wait between a stamp's reads
    counts as the machine's, so a busy machine shortens the count, never lengthens it. None
    where the kernel keeps no count."""
    if None in began or None in ended:
        return None
    return ended[0] - began[0] - sum(e - b for b, e in zip(began[1:], ended[1:]))
