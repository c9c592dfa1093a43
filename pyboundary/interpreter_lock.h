#pragma once

// How threads of either module call into Python: the one way to take the interpreter lock on a
// thread that may or may not hold it, and the gate that stops such calls once the interpreter
// is finalising.
//
// A thread that asks for the lock while the interpreter finalises is ended by a forced unwind
// (abi::__forced_unwind) from inside PyGILState_Ensure, up to Python 3.13; from 3.14 on it hangs
// there instead. A `catch (...)` that swallows the unwind makes the runtime abort the process,
// so handlers on these threads let it go on (utils::rethrowForcedUnwind). The atexit hook closes
// the gate before finalisation starts, so threads normally never get that far. A thread that
// had the lock and gave it up inside Python (a callable still running at the exit's bound) is
// ended as it asks for it back; that thread never unwinds past us, since its state is no
// longer its own to release: it stays where it was, as a thread of Python's own would hang.
// The same holds wherever else a delivery runs the script's code after its call: the report of
// what the callable raised (which writes to sys.stderr) and the drop of a last reference (a
// __del__). Unwound instead, the thread would meet destructors that take the lock again (a
// pybind11 error's), and the process would abort.
//
// Why no thread of ours is inside Python once finalisation starts: the hook sets the flag while
// it holds the lock, so a thread that takes the lock afterwards sees it at its last check; a
// thread that took the lock before is counted from before its second check, so either it saw
// the flag or the hook, which waits with the lock released, sees it inside and lets it leave.
// The exit waits five seconds in all, counted from the first module's hook, for the clients'
// stops and for threads still inside Python (exitDeadline): a callable that never returns, and a
// thread that cannot be joined because of it, are left to the dying process, as Python leaves
// its daemon threads.
// Why no thread waits for the lock while holding one of ours: every take here is the first
// thing a delivery does, the registry of live clients never waits for the lock, and whatever
// joins a thread of ours (a client's stop, the exit hook) gives the lock up first.
// Why no thread joins a thread of ours while holding the lock, wherever a client ends (its
// object's end, the next chance of a client kept at the thread limit, the hand-over thread, the
// exit hook, a destructor on any path): a thread of ours counts itself ended only once it is
// done with Python. The count is the last thing it does (utils::atThreadEnd, set up first
// thing on the thread), after its thread-local objects, the one that gives its kept thread
// state back under the lock among them (keepThreadState). Every wait for a thread that has not
// counted itself ended (a client's stop or join) gives the lock up first, and a client goes
// with the lock held, its destructor joining what is left, only once its threads count
// themselves ended and are joined (OwnedClients, LiveClients); until then it is handed to a
// thread of its own, kept for the next chance, or left to the dying process. So a join under
// the lock waits only for a thread's last moments, none of which needs it. A forked child
// joins nothing of its parent's.
//
// The other way round, a call that gives the lock up to wait (withoutInterpreterLock) takes it
// back in plain code, never in a destructor: the forced unwind that ends a thread asking for it
// once finalisation has begun is std::terminate when it leaves a destructor.

#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

#include "pyboundary/forked_child.h"
#include "pyboundary/this_process.h"

namespace pyboundary {

// True once the atexit hook ran, or when the interpreter is finalising or not running at all.
bool interpreterFinalising();
// Set by the atexit hook; tests set and clear it themselves.
void markInterpreterFinalising(bool finalising);
// Registers the module's atexit hook, the one exit order of both modules: the gate closes (no
// thread enters Python from then on), stopClients, when given, runs with the interpreter lock
// held and stops every live client (see LiveClients), and then the hook waits, with the lock
// released, for threads still inside Python. Called once by each module body.
void installFinalisationGate(void (*stopClients)() = nullptr);

// The end of the exit's waits: five seconds after the first atexit hook of either module began
// (the hooks run one after the other, so the bound holds for both together); five seconds from
// now outside the exit. Needs the lock.
std::chrono::steady_clock::time_point exitDeadline();
// Waits, with the lock released, until done() or exitDeadline(). A signal handler that raises
// (Ctrl-C) ends the wait at once, and with it the rest of the exit's waits; the exception is
// dropped, so the script ends as it would have. Needs the lock; returns done().
bool waitWithinExitBound(const std::function<bool()>& done);

namespace detail {
// Threads between their gate check and giving the lock back; the exit hook waits for them.
extern std::atomic<int> threadsInside;
// Keeps the calling thread's Python thread state, just made by PyGILState_Ensure, until the
// thread ends, when it is given back under the lock: a thread that keeps its state counts
// itself ended only after that (utils::atThreadEnd, set up before its first delivery). Needs
// the lock.
void keepThreadState();
// True on a thread whose state keepThreadState keeps: one of ours, which Python knows only
// through its deliveries, so no code of the script's lies below a call it makes.
bool keepsThreadState();

// Threads that the finalising interpreter refused the lock, each staying in
// waitForProcessEnd; tests wait on it.
extern std::atomic<int> threadsRefused;
// Never returns: a thread the interpreter refused the lock to stays here until the process
// ends, the forced unwind that ended it still caught, so it unwinds through no caller.
[[noreturn]] void waitForProcessEnd();
// Takes the lock back after PyEval_SaveThread; refused it, the thread waits for the process
// to end.
void takeBack(PyThreadState* state);
// Drops a reference where the script's code may run (a last reference's __del__), which may
// give the lock up: refused it back, the thread waits for the process to end rather than unwind
// out of its caller, a destructor. On a thread that holds no lock (one unwinding because it was
// refused it) the reference is left to the dying process.
void dropReference(PyObject* object) noexcept;

template <bool KeepState, typename F>
bool runWithInterpreterLock(F&& f) {
  if (interpreterFinalising()) return false;
  // Counted before the second check: either this thread sees the gate closed or the exit hook
  // sees it inside and waits, with the lock released, until it has left.
  struct Inside {
    Inside() { threadsInside.fetch_add(1); }
    ~Inside() { threadsInside.fetch_sub(1); }
  } inside;
  if (interpreterFinalising()) return false;
  // Only a thread Python knows nothing of gets a state made for it.
  const bool made = KeepState && PyGILState_GetThisThreadState() == nullptr;
  // Refused here, the thread unwinds holding nothing of Python's, as its handlers expect.
  const PyGILState_STATE state = PyGILState_Ensure();
  try {
    // The hook runs under the lock, so a thread that got the lock after it sees the gate closed.
    const bool open = !interpreterFinalising();
    if (open) {
      if (made) keepThreadState();
      std::forward<F>(f)();
    }
    PyGILState_Release(state);
    return open;
  } catch (const abi::__forced_unwind&) {
    // f gave the lock up (a callable that sleeps, or that ran long enough to be switched out)
    // and was refused it back: the state is no longer this thread's to release, and the frames
    // in between may still hold Python references.
    waitForProcessEnd();
  } catch (...) {
    PyGILState_Release(state);
    throw;
  }
}

}  // namespace detail

// Runs f with the interpreter lock held, taken through PyGILState_Ensure (so it works on any
// thread, with the lock already held or not) and given back on every way out, exceptions
// included. Returns false, without running f, once the interpreter is finalising.
// Callers take this lock before any lock of their own, never while holding one.
template <typename F>
bool withInterpreterLock(F&& f) {
  return detail::runWithInterpreterLock<false>(std::forward<F>(f));
}

// As withInterpreterLock, for a destructor, which a forced unwind must not leave: a thread the
// finalising interpreter refuses the lock (it passed the gate just as the exit's bound ran out,
// or just before the second module's exit hook closed that module's gate) waits for the process
// to end instead.
template <typename F>
bool withInterpreterLockInDestructor(F&& f) noexcept {
  try {
    return withInterpreterLock(std::forward<F>(f));
  } catch (const abi::__forced_unwind&) {
    detail::waitForProcessEnd();
  }
}

// As withInterpreterLock, for a long-lived thread of ours that takes the lock delivery after
// delivery (a job-progress or I/O thread): its Python thread state is made once and kept until
// the thread ends, instead of made and freed (frame stack and all) at every take. The thread
// gives the state back as it ends, under the lock, so it must count itself ended after that
// (keepThreadState), and whoever joins it before must not hold the lock.
template <typename F>
bool withInterpreterLockKeepingState(F&& f) {
  return detail::runWithInterpreterLock<true>(std::forward<F>(f));
}

// What a call into Python returned, dropped through dropReference: it may be the last reference
// to an object of the script's.
class CallResult {
 public:
  explicit CallResult(PyObject* result) : result_(result) {}
  CallResult(CallResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  CallResult(const CallResult&) = delete;
  CallResult& operator=(const CallResult&) = delete;
  CallResult& operator=(CallResult&&) = delete;
  ~CallResult() { detail::dropReference(result_); }

  PyObject* ptr() const { return result_; }

 private:
  PyObject* result_;
};

// Calls callable with args under the lock. A callable still running once the interpreter
// finalises is ended where it asks for the lock back: the thread stays here, before any
// reference its caller holds is dropped without the lock. A child forked inside the callable
// on a thread of ours ends as the call does (endChildForkedInCall).
template <typename... Args>
CallResult callInPython(pybind11::handle callable, const Args&... args) {
  PyObject* vector[] = {nullptr, pybind11::handle(args).ptr()...};
  const pid_t caller = thisProcess();
  PyObject* result = nullptr;
  try {
    result = PyObject_Vectorcall(callable.ptr(), vector + 1,
                                 sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  } catch (const abi::__forced_unwind&) {
    detail::waitForProcessEnd();
  }
  if (thisProcess() != caller) endChildForkedInCall(result);
  if (result == nullptr) throw pybind11::error_already_set();
  return CallResult(result);
}

// Runs f with the interpreter lock given up, for a call made under the lock that waits, and
// takes the lock back as f returns or throws. f touches no Python object, nor returns one; it
// may take the lock for a moment itself (to run signal handlers).
// Once the interpreter finalises it ends any thread that asks for the lock, with a forced unwind
// that callers cannot all let pass (a destructor turns it into std::terminate: pybind11's release
// guard, an object's deallocation). A thread refused the lock here, inside f or as it takes the
// lock back, therefore never leaves: it waits for the process to end, as a thread of Python's
// own that asks for the lock then never runs again either. So this may run in a destructor.
template <typename F>
std::invoke_result_t<F> withoutInterpreterLock(F&& f) {
  using Result = std::invoke_result_t<F>;
  static_assert(!std::is_base_of_v<pybind11::handle, std::decay_t<Result>>,
                "a Python object cannot be made or dropped without the lock");
  PyThreadState* const state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<Result>) {
      std::forward<F>(f)();
      detail::takeBack(state);
    } else {
      Result result = std::forward<F>(f)();
      detail::takeBack(state);
      return result;
    }
  } catch (const abi::__forced_unwind&) {
    // f asked for the lock and was refused it: the thread has not got it.
    detail::waitForProcessEnd();
  } catch (...) {
    detail::takeBack(state);
    throw;
  }
}

}  // namespace pyboundary
