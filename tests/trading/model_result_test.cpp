/*
 * Checks ModelResult's completion rules in three ways: how repeated completions reach its handler,
 * how wait() returns for a result built with its fourth argument true, and how startTimer()
 * completes a result on an I/O strand with a time-out error. Calls turns each handler call into
 * "result|error|first" text under a mutex, because timer and strand handlers run on IoThread's
 * thread while the test reads. IoThread runs one io_context with a work guard and gives its strand
 * to the results, so posted completions and timer expiries are serialised.
 */
#include "trading/model_result.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "tests/support/eventually.h"

namespace zirediru {
namespace {

using namespace std::chrono_literals;

// Builds the one-field document {"n": n}, so each completion's payload can be told apart in the
// handler's JSON text.
bson::BSONObj numbered(int n) {
  bson::BSONObjBuilder b;
  b.append("n", n);
  return b.obj();
}

// The I/O thread of a client, as the results see it.
struct IoThread {
  boost::asio::io_context io;
  // Without the guard, io.run() would return as soon as the queue is empty, before any timer is
  // started.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<IoStrand> strand = std::make_shared<IoStrand>(boost::asio::make_strand(io));
  // Declared last because members initialise in declaration order: the thread may call io.run()
  // only once io, the guard and the strand exist.
  std::thread thread{[this] { io.run(); }};
  // Releasing the guard and stopping makes run() return even with timers pending; the join must
  // come before the members are destroyed, or the thread would still touch the io_context.
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

struct Calls {
  std::mutex mutex;
  std::vector<std::string> seen;  // "result|error|first"
  // The handler captures this, so a Calls must outlive every result that may still call it.
  ModelResult::Handler handler() {
    return [this](const bson::BSONObj& result, const bson::BSONObj& error, bool first) {
      std::lock_guard lock(mutex);
      seen.push_back(result.jsonString() + "|" + error.jsonString() + "|" +
                     (first ? "first" : "again"));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

// Both kinds answer true only to the first complete(), and both keep the last completion; only a
// repeatable result passes the second one on, with first false. A false first argument puts the
// payload on the result side and true puts it on the error side.
TEST(ModelResultTest, CompletionsReachTheHandlerByRepeatability) {
  struct Case {
    bool repeatable;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {false, {"{ \"n\" : 1 }|{ }|first"}},
      {true, {"{ \"n\" : 1 }|{ }|first", "{ }|{ \"n\" : 2 }|again"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.repeatable);
    Calls calls;
    auto result = std::make_shared<ModelResult>(nullptr, c.repeatable, 0ms, false, calls.handler());
    EXPECT_FALSE(result->isDone());
    EXPECT_EQ(result->isRepeatable(), c.repeatable);
    EXPECT_TRUE(result->complete(false, numbered(1)));
    EXPECT_FALSE(result->complete(true, numbered(2)));  // only the first is first
    EXPECT_TRUE(result->isDone());
    EXPECT_EQ(calls.seen, c.expected);
    // The last completion is what it holds, on the side of its kind.
    bson::BSONObj got, error;
    result->getResult(got, error);
    EXPECT_TRUE(got.isEmpty());
    EXPECT_EQ(error.jsonString(), "{ \"n\" : 2 }");
  }
}

// The 20 ms sleep makes wait() most likely block before the other thread completes the result.
TEST(ModelResultTest, SynchronousWaitEndsWithTheFirstCompletion) {
  auto result = std::make_shared<ModelResult>(nullptr, false, 0ms, true, nullptr);
  std::thread completer([&] {
    std::this_thread::sleep_for(20ms);
    result->complete(false, numbered(3));
  });
  result->wait();
  EXPECT_TRUE(result->isDone());
  completer.join();
}

// All three results share one strand and a 30 ms time-out. The posted completion of quick runs
// before its timer fires, and dropped is released before its timer fires, so only waiting hears
// the time-out.
TEST(ModelResultTest, TimerCompletesWithTheTimeOutUnlessCompletedOrGone) {
  IoThread io;
  Calls timedOut, answered;
  auto waiting = std::make_shared<ModelResult>(io.strand, false, 30ms, false, timedOut.handler());
  auto quick = std::make_shared<ModelResult>(io.strand, false, 30ms, false, answered.handler());
  Calls never;
  auto dropped = std::make_shared<ModelResult>(io.strand, false, 30ms, false, never.handler());
  for (auto* r : {&waiting, &quick, &dropped}) (*r)->startTimer();
  boost::asio::post(*io.strand, [&] { quick->complete(false, numbered(4)); });
  dropped.reset();  // the timer holds it only weakly
  ASSERT_TRUE(testsupport::eventually([&] { return timedOut.size() == 1; }));
  // Longer than the time-out, so a late timer call for quick or dropped would be counted before
  // the checks below.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(timedOut.seen[0], "{ }|{ \"ErrorID\" : 200003, \"ErrorMsg\" : \"超时\" }|first");
  EXPECT_EQ(answered.seen, std::vector<std::string>{"{ \"n\" : 4 }|{ }|first"});
  EXPECT_EQ(never.size(), 0u);
}

}  // namespace
}  // namespace zirediru
