#include "pyboundary/owned_clients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/embedded_python.h"
#include "tests/support/refused_threads.h"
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
  // Set while a thread of its own is inside a callable that has not returned.
  std::atomic<bool> busy{false};
};

template <bool LeftAtExit>
struct Ending {
  using Weak = std::weak_ptr<Client>;
  static void stop(Client& client) { client.note("stopped"); }
  static bool threadsEnded(const Client& client) { return !client.busy; }
  static void join(Client&) {}
  static bool onOwnThread(const Client&) { return onClientThread; }
  static constexpr bool kLeftAtExit = LeftAtExit;
  static void warn(const std::string& line) { journal.add("warned: " + line); }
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

// At the thread limit no end aborts, and none waits for its own thread: a client whose end
// needs a thread is stopped as far as it can be where it is and kept, with a WARN line, until the
// next chance (the next end, or the exit hook, once its threads have ended or a thread can be
// made), still dropped under the lock and never on its own thread. The exit hook stops the live
// clients itself, with the lock released. Run in a child: the refusal is for good.
TEST_F(OwnedClientsTest, DISABLED_AtTheThreadLimit) {
  testsupport::ThreadRefusal* const refusal = testsupport::ThreadRefusal::install(0);
  if (refusal == nullptr) GTEST_SKIP() << "the kernel hands no calls over to a watcher";
  const std::string warned =
      "warned: no thread can be made to finish a client whose object went (Resource "
      "temporarily unavailable): it stops, and is let go when another client goes";
  const std::size_t before = journal.events().size();
  const auto since = [&](std::size_t first) {
    const Events events = journal.events();
    return Events(events.begin() + static_cast<std::ptrdiff_t>(first), events.end());
  };
  auto busy = std::make_shared<Client>("busy");
  auto own = std::make_shared<Client>("own");
  auto alive = std::make_shared<Client>("alive");
  Client* const busyClient = busy.get();
  for (auto* client : {&busy, &own, &alive}) {
    (*client)->busy = client != &alive;
    Owned::adopt(*client);
  }
  Owned::end(busy);
  {
    pybind11::gil_scoped_release unlocked;
    refusal->allow(1);  // the client's own thread, made from here
    std::thread([&] {
      onClientThread = true;
      pyboundary::withInterpreterLock([&] { Owned::end(own); });
    }).join();
  }
  Owned::stopAll();
  EXPECT_EQ(busy, nullptr);
  EXPECT_EQ(own, nullptr);
  EXPECT_EQ(since(before),
            (Events{"busy stopped", warned, "own stopped on its thread", warned, "alive stopped"}));
  // The two ends, the exit hook's stops, and both kept clients again at the hook.
  EXPECT_EQ(refusal->refused(), 5);

  // The next chance: "busy" has ended and is finished here; "own" still runs and goes to a
  // thread, which can be made now.
  busyClient->busy = false;
  refusal->allow(1);
  const std::size_t next = journal.events().size();
  Owned::end(alive);
  Events events = journal.waitFor(next + 5);
  events = Events(events.begin() + static_cast<std::ptrdiff_t>(next), events.end());
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{"alive destroyed locked", "alive stopped", "busy destroyed locked",
                            "own destroyed locked", "own stopped"}));
  refusal->allow(1000);  // LeakSanitizer's look at exit runs on a thread of its own
}

TEST(OwnedClients, AtTheThreadLimitNoEndAbortsOrWaitsForItself) {
  const auto child = testsupport::runTestInChild("OwnedClientsTest.DISABLED_AtTheThreadLimit", {},
                                                 {}, std::chrono::seconds(60));
  if (child.output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << child.output;
  EXPECT_FALSE(child.timedOut) << child.output;
  EXPECT_TRUE(child.passedOneTest()) << child.output;
}

}  // namespace
