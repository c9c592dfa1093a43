#include "pyboundary/forked_child.h"

#include <pybind11/pybind11.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "pyboundary/interpreter_lock.h"

namespace pyboundary {

namespace {

// The status SystemExit, the error set, asks for, taken as Python's main takes it; clears it.
int systemExitStatus() {
  std::fflush(stdout);
  pybind11::error_already_set raised;
  pybind11::object code = raised.value();
  if (PyObject* const found = PyObject_GetAttrString(code.ptr(), "code")) {
    code = pybind11::reinterpret_steal<pybind11::object>(found);
  }
  // An exception without a code is printed itself, as Python does.
  PyErr_Clear();
  if (code.is_none()) return 0;
  if (PyLong_Check(code.ptr())) {
    // One too large for a long reads -1, as in Python.
    const int status = static_cast<int>(PyLong_AsLong(code.ptr()));
    PyErr_Clear();
    return status;
  }
  PyObject* const err = PySys_GetObject("stderr");
  if (err != nullptr && err != Py_None) {
    PyFile_WriteObject(code.ptr(), err, Py_PRINT_RAW);
  } else {
    PyObject_Print(code.ptr(), stderr, Py_PRINT_RAW);
    std::fflush(stderr);
  }
  PySys_WriteStderr("\n");
  PyErr_Clear();
  return 1;
}

#if PY_VERSION_HEX < 0x030D0000
// Before 3.13 a thread that threading knew as a foreign one (current_thread() called on it, as
// logging does) stays a _DummyThread in the child it forks, a daemon: every thread the child
// starts inherits that, so the child's exit would not wait for them, and threading._shutdown
// would fail an assertion on it. It becomes the main thread at the fork, as 3.13 makes it there;
// a threading that does so itself leaves nothing to do here.
void adoptAsMainThread() {
  PyObject* const threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");
  if (threading == nullptr) return;
  try {
    const pybind11::handle module(threading);
    pybind11::object main = module.attr("_main_thread");
    if (!pybind11::type::of(main).is(module.attr("_DummyThread"))) return;
    main.attr("__class__") = module.attr("_MainThread");
    main.attr("_name") = "MainThread";
    // Before the lock: a thread that is no daemon has it counted among those the exit joins.
    main.attr("_daemonic") = false;
    main.attr("_set_tstate_lock")();
  } catch (pybind11::error_already_set& error) {
    error.discard_as_unraisable("making the forked thread the main thread");
  }
}
#endif

#if PY_VERSION_HEX >= 0x030D0000
// Calls module.name() when the module is loaded; what it raises is reported as unraisable.
void callIfLoaded(const char* module, const char* name) {
  PyObject* const loaded = PyDict_GetItemString(PyImport_GetModuleDict(), module);
  if (loaded == nullptr) return;
  PyObject* const result = PyObject_CallMethod(loaded, name, nullptr);
  if (result == nullptr) PyErr_WriteUnraisable(loaded);
  Py_XDECREF(result);
}

// Whether the stream flushed, or was not there to flush.
bool flushed(const char* stream) {
  PyObject* const file = PySys_GetObject(stream);
  if (file == nullptr || file == Py_None) return true;
  PyObject* const result = PyObject_CallMethod(file, "flush", nullptr);
  if (result == nullptr) PyErr_WriteUnraisable(file);
  Py_XDECREF(result);
  return result != nullptr;
}

// From 3.13 the interpreter finalises only through the thread state it began with, which a
// child forked on another thread has lost at the fork: Py_FinalizeEx would crash. So the steps of
// Python's exit that a script sees run here, in its order: the join of the child's threads, the
// atexit hooks (both modules' included), the flush of sys.stdout and sys.stderr. False when
// sys.stdout did not flush (Python's exit then gives 120).
bool runExitSteps() {
  callIfLoaded("threading", "_shutdown");
  callIfLoaded("atexit", "_run_exitfuncs");
  const bool out = flushed("stdout");
  flushed("stderr");
  return out;
}
#endif

// Dies of SIGINT, as Python's main does after an uncaught KeyboardInterrupt, so that the shell
// sees the interrupt; 130 if the signal cannot end it.
[[noreturn]] void endBySigint() {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGINT, &fallback, nullptr);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // A thread of ours may have been made with signals blocked.
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  kill(getpid(), SIGINT);
  _exit(128 + SIGINT);
}

}  // namespace

void endChildForkedInCall(PyObject* result) {
  if (!detail::keepsThreadState()) return;
  int status = 0;
  bool interrupted = false;
  if (result != nullptr) {
    Py_DECREF(result);
  } else if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    status = systemExitStatus();
  } else {
    interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Print();
    status = 1;
  }
#if PY_VERSION_HEX >= 0x030D0000
  if (!runExitSteps()) status = 120;
#else
  // This thread is the child's main thread since the fork, as Python sees it
  // (adoptForkingThreadsAsMain), and holds the lock with the state it keeps: what finalising
  // asks of its caller.
  if (Py_FinalizeEx() < 0) status = 120;
#endif
  // Python has flushed its own streams; C stdio's are flushed here. The rest of exit() is left
  // out: C++ static destructors and libraries' exit handlers may wait on locks that threads of
  // the parent held at the fork, or join threads that exist only there.
  std::fflush(nullptr);
  if (interrupted) endBySigint();
  _exit(status);
}

void adoptForkingThreadsAsMain() {
#if PY_VERSION_HEX < 0x030D0000
  // Imported first, threading has its own after-fork hook run before this one: the forking
  // thread's object is threading's main thread by then, whatever it was in the parent.
  pybind11::module_::import("threading");
  const pybind11::cpp_function inChild([] {
    if (detail::keepsThreadState()) adoptAsMainThread();
  });
  const pybind11::object registerAtFork = pybind11::module_::import("os").attr("register_at_fork");
  registerAtFork(pybind11::arg("after_in_child") = inChild);
#endif
}

}  // namespace pyboundary
