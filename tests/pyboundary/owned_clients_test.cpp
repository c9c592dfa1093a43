#include "pyboundary/owned_clients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/embedded_python.h"
#include "tests/support/sanitizers.h"

#ifdef TESORA_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Events = std::vector<std::string>;

// What the clients went through, from whichever thread.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  Events events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits, without the interpreter lock, until `count` events are in.
  Events waitFor(std::size_t count) {
    pybind11::gil_scoped_release unlocked;
    for (int i = 0; i < 10000 && events().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return events();
  }

 private:
  std::mutex mutex_;
  Events events_;
};
Journal journal;

// One of the test's threads plays a thread of the client's own (one that runs its callbacks).
thread_local bool onClientThread = false;

// Notes whether the interpreter lock was held, and whether its own thread ran it, when it was
// stopped and when it went.
struct Client {
  explicit Client(std::string name) : name(std::move(name)) {}
  ~Client() { note("destroyed"); }
  void note(const char* what) const {
    journal.add(name + " " + what + (PyGILState_Check() ? " locked" : "") +
                (onClientThread ? " on its thread" : ""));
  }
  std::string name;
};

template <bool LeftAtExit>
struct Ending {
  using Weak = std::weak_ptr<Client>;
  static void stop(Client& client) { client.note("stopped"); }
  static bool threadsEnded(const Client&) { return true; }
  static void join(Client&) {}
  static bool onOwnThread(const Client&) { return onClientThread; }
  static constexpr bool kLeftAtExit = LeftAtExit;
};
using Owned = pyboundary::OwnedClients<Ending<false>>;
using LeftAtExit = pyboundary::OwnedClients<Ending<true>>;

class OwnedClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
  void TearDown() override { pyboundary::markInterpreterFinalising(false); }
};

// As its object goes, a client is stopped with the interpreter lock released (stopping joins
// threads that may wait for it) and dropped with the lock back; the exit hook stops only the
// clients whose objects are still alive.
TEST_F(OwnedClientsTest, EndStopsUnlockedDropsLockedAndLeavesTheOthersToTheExitHook) {
  const std::size_t before = journal.events().size();
  auto ended = std::make_shared<Client>("ended");
  auto alive = std::make_shared<Client>("alive");
  Owned::adopt(ended);
  Owned::adopt(alive);
  Owned::end(ended);
  EXPECT_EQ(ended, nullptr);
  Owned::stopAll();
  const Events events = journal.events();
  EXPECT_EQ(Events(events.begin() + before, events.end()),
            (Events{"ended stopped", "ended destroyed locked", "alive stopped"}));
  Owned::end(alive);
}

// A callback that drops its client's last object cannot join the thread it runs on: the client
// is stopped and dropped by another thread, the drop still under the lock.
TEST_F(OwnedClientsTest, EndOnTheClientsOwnThreadLeavesItToAnotherThread) {
  const std::size_t before = journal.events().size();
  auto client = std::make_shared<Client>("own");
  Owned::adopt(client);
  {
    pybind11::gil_scoped_release unlocked;
    std::thread([&] {
      onClientThread = true;
      pyboundary::withInterpreterLock([&] { Owned::end(client); });
    }).join();
  }
  EXPECT_EQ(client, nullptr);
  const Events events = journal.waitFor(before + 2);
  EXPECT_EQ(Events(events.begin() + before, events.end()),
            (Events{"own stopped", "own destroyed locked"}));
}

// Once the interpreter finalises (the exit hook has run), a client of a module that leaves its
// clients then is neither stopped again nor destroyed; one of the other module's still is.
TEST_F(OwnedClientsTest, AtExitOnlyAModuleThatLeavesItsClientsLeavesThem) {
  const std::size_t before = journal.events().size();
  auto left = std::make_shared<Client>("left");
  auto ended = std::make_shared<Client>("ended");
  const std::weak_ptr<Client> leftWeak = left;
  LeftAtExit::adopt(left);
  Owned::adopt(ended);
  pyboundary::markInterpreterFinalising(true);
  {
#ifdef TESORA_TEST_ASAN
    __lsan::ScopedDisabler leftOnPurpose;
#endif
    LeftAtExit::end(left);
  }
  Owned::end(ended);
  EXPECT_EQ(left, nullptr);
  EXPECT_FALSE(leftWeak.expired());
  const Events events = journal.events();
  EXPECT_EQ(Events(events.begin() + before, events.end()),
            (Events{"ended stopped", "ended destroyed locked"}));
}

}  // namespace
