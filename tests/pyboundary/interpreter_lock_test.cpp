#include "pyboundary/interpreter_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/embedded_python.h"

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

}  // namespace
