#include "pymodule_data/tesora_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "pyboundary/interpreter_lock.h"
#include "tests/support/embedded_python.h"

namespace {

namespace py = pybind11;

// A Python reference that notes whether the interpreter lock was held when it went.
struct ProbedReference {
  py::object object;
  std::atomic<int>* droppedUnderLock;
  ~ProbedReference() { *droppedUnderLock = PyGILState_Check(); }
};

enum class Ending { Destroyed, InterpreterExit };

class TesoraObjectTest : public ::testing::TestWithParam<Ending> {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
  void TearDown() override { pyboundary::markInterpreterFinalising(false); }
};

// A job-progress receiver that waits for the interpreter lock while this thread, holding it,
// ends the client: the end must give the lock up for the join, and the receiver's Python
// reference must go with the lock held.
TEST_P(TesoraObjectTest, EndingAClientWhoseReceiverWaitsForTheLock) {
  auto object = std::make_unique<pymodule_data::TesoraObject>();
  ASSERT_EQ(object->client->init(), 0);
  py::object held = py::list();
  const long references = pymodule_test::refCount(held);
  std::atomic<int> droppedUnderLock{-1};
  std::shared_ptr<ProbedReference> probe(new ProbedReference{held, &droppedUnderLock});
  std::atomic<bool> entered{false};
  std::atomic<bool> ranPython{false};
  auto job = boost::make_shared<se::DorcAsyncJob>();
  job->function = [probe, &entered, &ranPython](const bson::BSONObj&) {
    entered = true;
    pyboundary::withInterpreterLock([&] { ranPython = true; });
    return false;  // stays registered: it goes with the client
  };
  object->client->jobProgress[1] = job;
  job.reset();
  probe.reset();
  object->client->pushJobProgressSignal(1, bson::BSONObj(), {});
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Long enough for the receiver to be inside its wait for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const bool atExit = GetParam() == Ending::InterpreterExit;
  if (atExit) {
    pyboundary::markInterpreterFinalising(true);
    pymodule_data::stopLiveClients();
    // Stopped for good: a later push is not handled.
    entered = false;
    object->client->pushJobProgressSignal(1, bson::BSONObj(), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);
    EXPECT_GT(pymodule_test::refCount(held), references);
  }
  object.reset();
  // At exit the receiver skips its Python work; otherwise it gets the lock meanwhile.
  EXPECT_EQ(ranPython, !atExit);
  EXPECT_EQ(pymodule_test::refCount(held), references);
  EXPECT_EQ(droppedUnderLock, 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, TesoraObjectTest,
                         ::testing::Values(Ending::Destroyed, Ending::InterpreterExit));

}  // namespace
