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

}  // namespace pyboundary
