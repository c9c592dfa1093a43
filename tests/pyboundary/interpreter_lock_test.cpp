#include "pyboundary/interpreter_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pyboundary/delivery.h"
#include "pyboundary/owned_reference.h"
#include "tests/support/embedded_python.h"
#include "tests/support/eventually.h"

namespace {

// The interpreter's thread states. Needs the lock.
int threadStates() {
  int count = 0;
  for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
       state != nullptr; state = PyThreadState_Next(state)) {
    ++count;
  }
  return count;
}

// A thread of ours that takes the lock push after push keeps one thread state throughout, nested
// takes included, gives the lock back after each, and gives the state back as it ends.
TEST(InterpreterLock, KeptThreadStateLastsUntilItsThreadEnds) {
  pymodule_test::startInterpreter();
  const int before = threadStates();
  std::vector<uint64_t> states;  // ids: a state made afresh gets a new one
  std::vector<int> counts;
  bool heldBetween = true;
  std::thread deliverer([&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pyboundary::withInterpreterLockKeepingState([&] {
        pyboundary::withInterpreterLock(
            [&] { states.push_back(PyThreadState_GetID(PyThreadState_Get())); });
        counts.push_back(threadStates());
      }));
      heldBetween = heldBetween && PyGILState_Check() != 0;
    }
  });
  {
    pybind11::gil_scoped_release release;
    deliverer.join();
  }
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], states[1]);
  EXPECT_EQ(states[1], states[2]);
  EXPECT_EQ(counts, std::vector<int>(3, before + 1));
  EXPECT_FALSE(heldBetween);
  EXPECT_EQ(threadStates(), before);
}

TEST(WithoutInterpreterLock, GivesTheLockUpForTheCallAndTakesItBackOnEveryWayOut) {
  pymodule_test::startInterpreter();
  bool heldInside = true;
  EXPECT_EQ(pyboundary::withoutInterpreterLock([&] {
              heldInside = PyGILState_Check() != 0;
              return 7;
            }),
            7);
  EXPECT_FALSE(heldInside);
  EXPECT_TRUE(PyGILState_Check());
  EXPECT_THROW(pyboundary::withoutInterpreterLock([] { throw std::runtime_error("failed"); }),
               std::runtime_error);
  EXPECT_TRUE(PyGILState_Check());
}

// Where the thread that waits without the lock first asks for it once finalisation has begun.
enum class Asks { AsTheCallReturns, InsideTheCall };

std::atomic<bool> threadWaits{false};
std::atomic<bool> finalisationBegun{false};
std::atomic<bool> threadWentOn{false};

// Finalises the interpreter, letting a thread of ours go on once finalisation has begun. 0 when
// the thread was refused the lock and stayed; the process survives either way only when nothing
// turned the refusal into an abort. Needs the lock.
int finaliseNow() {
  // Modules are torn down once finalisation has begun: the interpreter ends a thread that asks
  // for the lock from then on.
  bool refused = false;
  pybind11::exec(R"(
import sys, types
class Teardown:
    def __init__(self, hook): self.hook = hook
    def __del__(self): self.hook()
module = types.ModuleType("teardown")
module.part = Teardown(hook)
sys.modules["teardown"] = module
del module
)",
                 pybind11::globals(),
                 pybind11::dict(pybind11::arg("hook") = pybind11::cpp_function([&] {
                                  finalisationBegun = true;
                                  refused = testsupport::eventually([] {
                                    return pyboundary::detail::threadsRefused.load() == 1;
                                  });
                                })));
  pybind11::finalize_interpreter();
  if (!finalisationBegun) return 3;
  if (!refused) return 4;
  return threadWentOn ? 5 : 0;
}

// Finalises the interpreter once the thread started before waits.
int finaliseOnceTheThreadWaits() {
  {
    pybind11::gil_scoped_release unlocked;
    if (!testsupport::eventually([] { return threadWaits.load(); })) return 2;
  }
  return finaliseNow();
}

// A thread of Python's that waits in withoutInterpreterLock while the interpreter finalises.
int finaliseWhileAThreadWaits(Asks asks) {
  pymodule_test::startInterpreter();
  std::thread([asks] {
    const PyGILState_STATE state = PyGILState_Ensure();
    pyboundary::withoutInterpreterLock([asks] {
      threadWaits = true;
      while (!finalisationBegun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // As a check for Ctrl-C does.
      if (asks == Asks::InsideTheCall) {
        pybind11::gil_scoped_acquire locked;
      }
    });
    threadWentOn = true;
    PyGILState_Release(state);
  }).detach();
  return finaliseOnceTheThreadWaits();
}

// How a delivery calls the script's callable.
enum class Calls { ThroughCallInPython, ThroughPybind11 };

// A delivering thread of ours whose callable sleeps, the lock given up, until the interpreter
// finalises: it is refused the lock as the sleep ends, inside the callable.
int finaliseWhileACallableSleeps(Calls calls) {
  pymodule_test::startInterpreter();
  pybind11::exec(R"(
import time
def sleeper(waits):
    waits()
    while True:
        time.sleep(0.001)
)");
  PyObject* const sleeper = pybind11::globals()["sleeper"].ptr();
  PyObject* const waits = pybind11::cpp_function([] { threadWaits = true; }).release().ptr();
  std::thread([calls, sleeper, waits] {
    pyboundary::withInterpreterLockKeepingState([&] {
      if (calls == Calls::ThroughCallInPython) {
        pyboundary::callInPython(sleeper, pybind11::handle(waits));
      } else {
        const pybind11::handle callable(sleeper);
        callable(pybind11::handle(waits));
      }
    });
    threadWentOn = true;
  }).detach();
  return finaliseOnceTheThreadWaits();
}

// Where a delivering thread of ours gives the lock up once its callable has ended, as the
// interpreter finalises: while the exception the callable raised is reported (the hook writes to
// sys.stderr), or while what it returned goes (its __del__ runs the script's code).
enum class Ends { Raising, Returning };

int finaliseWhileADeliveryEnds(Ends ends) {
  pymodule_test::startInterpreter();
  pybind11::exec(R"(
import sys, time
def stays(waits):
    waits()
    while True:
        time.sleep(0.001)
class Leaving:
    def __init__(self, waits): self.waits = waits
    def __del__(self): stays(self.waits)
def raising(waits):
    sys.unraisablehook = lambda report: stays(waits)
    raise ValueError("raised at the exit")
def returning(waits):
    return Leaving(waits)
)");
  const auto callable = std::make_shared<pyboundary::OwnedReference>(
      pybind11::object(pybind11::globals()[ends == Ends::Raising ? "raising" : "returning"]));
  PyObject* const waits = pybind11::cpp_function([] { threadWaits = true; }).release().ptr();
  std::thread([callable, waits] {
    pyboundary::deliverToPython("Probe::push", *callable, [&](pybind11::handle call) {
      pyboundary::callInPython(call, pybind11::handle(waits));
    });
    threadWentOn = true;
  }).detach();
  return finaliseOnceTheThreadWaits();
}

// Runs in a fresh process (the threadsafe death-test style re-executes the binary), whose
// interpreter it finalises; _Exit, since what finalisation leaves is no leak of ours.
TEST(WithoutInterpreterLock, ThreadRefusedTheLockByTheFinalisingInterpreterLeavesTheProcessAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Asks asks : {Asks::AsTheCallReturns, Asks::InsideTheCall}) {
    SCOPED_TRACE(asks == Asks::AsTheCallReturns ? "as the call returns" : "inside the call");
    EXPECT_EXIT(std::_Exit(finaliseWhileAThreadWaits(asks)), ::testing::ExitedWithCode(0), "");
  }
}

// A callable still running at the exit's bound: its thread stays where it was refused, and
// never releases a thread state that is no longer its own (a fatal error, SIGABRT).
TEST(WithInterpreterLock, CallableRefusedTheLockByTheFinalisingInterpreterLeavesTheProcessAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Calls calls : {Calls::ThroughCallInPython, Calls::ThroughPybind11}) {
    SCOPED_TRACE(calls == Calls::ThroughCallInPython ? "callInPython" : "pybind11's call");
    EXPECT_EXIT(std::_Exit(finaliseWhileACallableSleeps(calls)), ::testing::ExitedWithCode(0), "");
  }
}

// A delivery refused the lock after its call (an exception being reported, a result going) stays
// where it was refused: unwound instead, it would meet destructors that take the lock again (the
// pybind11 error's, the result's), and the process would abort.
TEST(DeliverToPython, DeliveryRefusedTheLockAsItsCallEndsLeavesTheProcessAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Ends ends : {Ends::Raising, Ends::Returning}) {
    SCOPED_TRACE(ends == Ends::Raising ? "reporting what it raised" : "dropping what it returned");
    EXPECT_EXIT(std::_Exit(finaliseWhileADeliveryEnds(ends)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
