#include "utils/thread_end.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex journalMutex;
std::vector<std::string> journal;

void note(const std::string& event) {
  std::lock_guard lock(journalMutex);
  journal.push_back(event);
}

// Made at a thread's first call of remember, as a delivery's kept state is made at its first
// delivery.
struct Remembered {
  explicit Remembered(std::string name) : name(std::move(name)) {}
  ~Remembered() { note(name + " gone"); }
  std::string name;
};

void remember(const char* name) {
  thread_local Remembered first(name);
  note(first.name + " made");
}

// The end is told last, after the thread-local objects the thread made since it set it up, also
// when a forced unwind ends the thread; every call set up is told, the latest first.
TEST(AtThreadEnd, RunsAfterTheThreadLocalObjectsMadeSince) {
  struct Case {
    const char* name;
    bool exits;
  };
  for (const Case& c : {Case{"returns", false}, Case{"pthread_exit", true}}) {
    SCOPED_TRACE(c.name);
    journal.clear();
    std::thread([&] {
      utils::atThreadEnd([] { note("ended"); });
      utils::atThreadEnd([] { note("ended, set up second"); });
      remember("state");
      if (c.exits) pthread_exit(nullptr);
    }).join();
    EXPECT_EQ(journal, (std::vector<std::string>{"state made", "state gone", "ended, set up second",
                                                 "ended"}));
  }
}

}  // namespace
