"""The names of this process's threads, as the kernel shows them: for the tests and their child
interpreters (their environment from the child_env fixture)."""
import os


def thread_names():
    """One name per thread of this process; a thread that ends meanwhile is left out."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return names
