#pragma once

// A script that forks inside a callable our thread called (a reply, a push, a job's progress):
// the child's one thread is that thread, with nothing of the script's below the call, and a
// return would take it back into its copy of the client's loop, which serves nobody there. So
// the child ends as Python ends a program whose main module did what the callable did.

#include <Python.h>

namespace pyboundary {

// Called by callInPython, under the interpreter lock, when the process changed during the call:
// `result` is the call's new reference, or null with the callable's error set. On a thread of
// ours it never returns: Python's exit runs (atexit hooks, the modules' included, and the flush
// of sys.stdout), then the process ends as Python's main ends it: status 0 after a return,
// SystemExit's code (None 0, an int itself, anything else printed on stderr and 1), any other
// exception through sys.excepthook and status 1, KeyboardInterrupt by SIGINT, 120 when
// finalising fails. On a thread that Python runs code on (a call completed on the script's own
// thread) the call returns to that code as in any child, so this returns, changing nothing.
void endChildForkedInCall(PyObject* result);

// Registers, once per module body, what happens at the fork itself in a child forked on a thread
// of ours: that thread is the child's main thread, not a daemon, from the fork on, as Python
// 3.13 makes any forking thread; so the threads the callable starts are not daemons either, and
// the exit above waits for them as a program's does. Before 3.13 a thread that threading had
// seen (a logging call on it) stayed a daemon _DummyThread in the child. Threads not ours are
// left as Python has them: a child forked there goes back to code that is not ours, and the
// module's import should not change what threading tells it.
void adoptForkingThreadsAsMain();

}  // namespace pyboundary
