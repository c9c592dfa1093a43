/*
 * Checks ThreadPool, whose start launches the given number of worker threads named "ThreadPool" to
 * run handlers posted to its ioService. Threads are counted by name against a baseline taken
 * first, so threads left by other tests do not count. The tests cover starting once, joining on
 * destruction without waiting for queued or endless work, and release of the last owner on one of
 * the pool's own threads. They also check that a throwing handler is logged without stopping its
 * worker. runIoService is checked on its own io_context, to show that a thread exit unwinds
 * through it.
 */
#include "utils/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "bson/bsonobjbuilder.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_files.h"
#include "utils/gk_error.h"
#include "utils/thread_name.h"

namespace {

using testsupport::threadsNamed;

TEST(ThreadPool, StartsItsNamedThreadsOnceAndRunsPostedWork) {
  const int baseline = threadsNamed("ThreadPool");
  {
    auto pool = boost::make_shared<utils::ThreadPool>(3);
    // Construction alone must start no threads; only start does.
    EXPECT_EQ(threadsNamed("ThreadPool"), baseline);  // nothing runs before start
    pool->start();
    EXPECT_EQ(threadsNamed("ThreadPool"), baseline + 3);
    // A second start must not add threads.
    pool->start();
    EXPECT_EQ(threadsNamed("ThreadPool"), baseline + 3);

    constexpr int kJobs = 30;
    std::mutex mutex;
    std::set<std::string> names;
    std::promise<void> done;
    int left = kJobs;
    for (int i = 0; i < kJobs; ++i) {
      boost::asio::post(pool->ioService(), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        names.insert(utils::currentThreadName());
        // The mutex guards both the names and the countdown; the last of the 30 jobs fulfils the
        // promise.
        if (--left == 0) done.set_value();
      });
    }
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Every job ran on a worker, so the set holds the single name "ThreadPool".
    EXPECT_EQ(names, std::set<std::string>{"ThreadPool"});
  }
  // Joined.
  EXPECT_EQ(testsupport::countOnceAt(baseline, [] { return threadsNamed("ThreadPool"); }),
            baseline);
}

TEST(ThreadPool, NoThreadsForACountOfZeroOrLess) {
  const int baseline = threadsNamed("ThreadPool");
  // Counts of zero and below start no workers instead of failing.
  for (int count : {0, -2}) {
    SCOPED_TRACE(count);
    auto pool = boost::make_shared<utils::ThreadPool>(count);
    pool->start();
    EXPECT_EQ(threadsNamed("ThreadPool"), baseline);
  }
}

TEST(ThreadPool, DestructorDoesNotWaitForQueuedOrEndlessWork) {
  const int baseline = threadsNamed("ThreadPool");
  auto pool = boost::make_shared<utils::ThreadPool>(2);
  pool->start();
  // Work that re-posts itself never lets the queue run dry.
  std::function<void()> spin;
  // spin holds a reference to itself, and each run posts a copy of itself, so the two chains keep
  // the queue from ever running dry.
  spin = [&spin, io = &pool->ioService()] { boost::asio::post(*io, spin); };
  boost::asio::post(pool->ioService(), spin);
  boost::asio::post(pool->ioService(), spin);
  // Dropping the only owner must stop and join the workers, even with endless work queued.
  pool.reset();
  EXPECT_EQ(testsupport::countOnceAt(baseline, [] { return threadsNamed("ThreadPool"); }),
            baseline);
}

TEST(ThreadPool, LastOwnerLettingGoOnAPoolThreadDoesNotJoinItself) {
  const int baseline = threadsNamed("ThreadPool");
  auto pool = boost::make_shared<utils::ThreadPool>(2);
  pool->start();
  std::promise<void> released;
  // The handler holds its own shared_ptr copy, so it may be the last owner, and the destructor may
  // then run on a pool thread.
  boost::asio::post(pool->ioService(), [&released, owner = pool]() mutable {
    owner.reset();  // the last owner: the destructor runs here
    released.set_value();
  });
  pool.reset();
  ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Detached threads leave /proc a little after they end.
  EXPECT_TRUE(testsupport::eventually([&] { return threadsNamed("ThreadPool") == baseline; },
                                      std::chrono::seconds(5)));
}

TEST(ThreadPool, AThrowingHandlerDoesNotEndItsThread) {
  auto pool = boost::make_shared<utils::ThreadPool>(1);
  pool->start();
  // With one worker, the next handler runs only if the exception left that thread alive.
  boost::asio::post(pool->ioService(), [] { throw std::runtime_error("bad handler"); });
  std::promise<std::string> after;
  // The second handler reports the name of the thread it ran on, which shows it ran on the same
  // worker.
  boost::asio::post(pool->ioService(), [&after] { after.set_value(utils::currentThreadName()); });
  auto result = after.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(result.get(), "ThreadPool");
}

// The RPC layers throw error documents and error values, which are no standard exceptions.
TEST(ThreadPool, AnythingAHandlerThrowsIsLoggedAndTheLoopGoesOn) {
  bson::BSONObjBuilder document;
  document.append("ErrorID", 200000);
  // The document carries ErrorID 200000, and the logged text must contain that number.
  const bson::BSONObj thrownDocument = document.obj();
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* logged;
  };
  // Each case pairs a kind of thrown object with the text its log line must contain.
  const Case kCases[] = {
      {"standard", [] { throw std::runtime_error("bad handler"); }, "handler failed: bad handler"},
      {"document", [thrownDocument] { throw thrownDocument; }, "200000"},
      {"error value", [] { throw utils::GKError(17, "no such code"); }, "17 no such code"},
      {"anything else", [] { throw 42; }, "unknown error"},
  };
  // Log output of the "GKStdFile" logger is captured, so each case can see the single line its
  // thrower produced.
  testsupport::LogCapture capture("GKStdFile");
  auto pool = boost::make_shared<utils::ThreadPool>(1);
  pool->start();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    boost::asio::post(pool->ioService(), c.thrower);
    std::promise<void> after;
    // The pool has one worker, so this handler runs after the thrower, and by then the thrower's
    // log line has been written.
    boost::asio::post(pool->ioService(), [&after] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto lines = capture.lines();
    // Exactly one line is expected, logged at ERROR level.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log4cxx::Level::ERROR_INT);
    EXPECT_NE(lines[0].message.find(c.logged), std::string::npos) << lines[0].message;
  }
}

// Thread cancellation unwinds through the loop instead of being swallowed by it.
TEST(ThreadPool, ThreadExitFromAHandlerEndsTheLoop) {
  boost::asio::io_context service;
  // The work guard keeps run from returning when the queue empties, so only the unwind from
  // pthread_exit can end the loop.
  auto work = boost::asio::make_work_guard(service);
  boost::asio::post(service, [] { pthread_exit(nullptr); });
  std::promise<void> unwound;
  std::thread runner([&] {
    // Mark's destructor fulfils the promise only if the runner's stack is unwound through
    // runIoService.
    struct Mark {
      std::promise<void>& unwound;
      ~Mark() { unwound.set_value(); }
    } mark{unwound};
    utils::runIoService(service);
  });
  // The wait gives up after 5 seconds, so a loop that swallowed the exit makes the test fail
  // instead of hang.
  const bool ended =
      unwound.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  service.stop();  // frees a loop that swallowed the unwind, so the test can fail cleanly
  runner.join();
  EXPECT_TRUE(ended);
}

}  // namespace
