#include "pyboundary/live_clients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/embedded_python.h"

namespace {

using Events = std::vector<std::string>;

// Notes whether the interpreter lock was held when it was stopped and when it went.
struct Client {
  Client(std::string name, Events* events) : name(std::move(name)), events(events) {}
  std::string name;
  Events* events;
  void stop() { events->push_back(name + (PyGILState_Check() ? " stopped locked" : " stopped")); }
  ~Client() { events->push_back(name + (PyGILState_Check() ? " destroyed locked" : " destroyed")); }
};

// At exit only the clients still alive are stopped, each with the interpreter lock released;
// one whose Python object went while the clients were being stopped is destroyed afterwards,
// with the lock back, as its object would have destroyed it, once its threads are joined. One
// whose threads still run (a callable that has not returned) is never destroyed: its destructor
// would join them under the lock.
TEST(LiveClients, ExitStopsOnlyLiveClientsUnlockedAndDropsOnlyJoinedOnesLocked) {
  pymodule_test::startInterpreter();
  Events events;
  pyboundary::LiveClients<std::weak_ptr<Client>> live;
  auto running = std::make_shared<Client>("running", &events);
  auto removed = std::make_shared<Client>("removed", &events);
  auto gone = std::make_shared<Client>("gone", &events);
  auto freedMeanwhile = std::make_shared<Client>("freed meanwhile", &events);
  auto freedInsideACallable = std::make_shared<Client>("freed inside a callable", &events);
  for (const auto& client : {running, removed, gone, freedMeanwhile, freedInsideACallable}) {
    live.add(client);
  }
  live.remove(removed.get());
  gone.reset();  // its object went on another thread without the registry hearing of it yet
  live.stopAll([&](Client& client) {
    client.stop();
    if (client.name == "running") {
      freedMeanwhile.reset();
      freedInsideACallable.reset();
    }
    return client.name != "freed inside a callable";
  });
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events,
            (Events{"freed inside a callable stopped", "freed meanwhile destroyed locked",
                    "freed meanwhile stopped", "gone destroyed locked", "running stopped"}));
}

}  // namespace
