/*
 * Tests the result objects that carry a request's outcome. BaseResult stores the first document
 * that counts, delivers each completion according to whether it is single- or multi-reply, what
 * the more-expected flag says and whether it is an error, and lets a thread block in wait until
 * the request ends. IoserviceResult adds a timer on a strand: when it fires, the request ends with
 * kRequestTimeoutError and a timeout hook runs once. A synchronous recording subclass and a
 * fixture with an io thread drive them, and the last test races a reply, the timer and a waiter
 * against each other.
 */
#include "net/rpc_result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bson/bsonelement.h"
#include "bson/bsonobjbuilder.h"
#include "tests/support/net_loopback.h"

namespace {

using std::chrono::milliseconds;

bson::BSONObj docWith(int32_t value) {
  bson::BSONObjBuilder b;
  b.append("v", value);
  return b.obj();
}

// Reads the ErrorID field that timeout errors carry.
int32_t errorId(const bson::BSONObj& error) { return error.getField("ErrorID").numberInt(); }

// Records deliveries synchronously and reads the result back from inside deliver, which would
// deadlock if deliver ran under the result's mutex.
class RecordingResult : public net::BaseResult {
 public:
  using net::BaseResult::BaseResult;
  struct Delivery {
    bson::BSONObj result;
    bson::BSONObj error;
    bool first;
  };

  void deliver(const bson::BSONObj& result, const bson::BSONObj& error, bool first) override {
    bson::BSONObj ignored;
    getResult(&ignored);
    deliveries.push_back({result, error, first});
  }
  // The timers do nothing, so a request ends only through complete or through wait's own timeout.
  void startTimer() override {}
  void cancelTimer() override {}

  std::vector<Delivery> deliveries;
};

// Status 0 is a reply and any other status an error, as the cases below use them. moreExpected is
// set on the result just before complete.
struct Completion {
  unsigned status;
  int32_t value;
  bool moreExpected;
};

TEST(BaseResultTest, CompletionsDeliverByKind) {
  struct Case {
    const char* name;
    bool multiReply;
    std::vector<Completion> completions;
    std::vector<bool> delivered;  // first flag of each delivery
    int32_t storedValue;          // value of the kept document
    bool storedIsError;
  };
  // Traced: in the chunked single-reply case, completions 1 and 2 are sent with moreExpected and 3
  // without. They yield two deliveries, flagged first then not first, and the stored value is 2.
  // The first completion of a single-reply request fixes what is stored, even when a later reply
  // follows an error.
  const Case kCases[] = {
      {"single reply twice: the second is dropped",
       false,
       {{0, 1, false}, {0, 2, false}},
       {true},
       1,
       false},
      {"single error then reply: the error stays",
       false,
       {{1, 7, false}, {0, 2, false}},
       {true},
       7,
       true},
      {"multi reply three times",
       true,
       {{0, 1, false}, {0, 2, false}, {0, 3, false}},
       {true, false, false},
       3,
       false},
      {"chunked single reply",
       false,
       {{0, 1, true}, {0, 2, true}, {0, 3, false}},
       {true, false},
       2,
       false},
      {"multi reply ending in an error",
       true,
       {{0, 1, false}, {1, 9, false}},
       {true, false},
       9,
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Timeout 0, so nothing ends the request except the completions fed in.
    RecordingResult result(c.multiReply, 0, true);
    EXPECT_FALSE(result.isDone());
    for (const auto& completion : c.completions) {
      result.setMoreExpected(completion.moreExpected);
      result.complete(completion.status, docWith(completion.value));
    }
    EXPECT_TRUE(result.isDone());
    ASSERT_EQ(result.deliveries.size(), c.delivered.size());
    for (std::size_t i = 0; i < c.delivered.size(); ++i) {
      EXPECT_EQ(result.deliveries[i].first, c.delivered[i]) << i;
      const auto& d = result.deliveries[i];
      // Exactly one of the two documents carries the completion.
      EXPECT_NE(d.result.isEmpty(), d.error.isEmpty()) << i;
    }
    // Pre-filled with -1 so the check can tell whether getResult wrote the error out-parameter:
    // after a successful reply it must leave it alone.
    bson::BSONObj error = docWith(-1);
    const bson::BSONObj stored = result.getResult(&error);
    if (c.storedIsError) {
      EXPECT_TRUE(stored.isEmpty());
      EXPECT_EQ(error.getField("v").numberInt(), c.storedValue);
    } else {
      EXPECT_EQ(stored.getField("v").numberInt(), c.storedValue);
      EXPECT_EQ(error.getField("v").numberInt(), -1) << "error out-parameter touched";
    }
  }
}

TEST(BaseResultTest, StoredDocumentOutlivesTheReceiveBuffer) {
  RecordingResult result(false, 0, false);
  {
    bson::BSONObj owned = docWith(42);
    std::string bytes(owned.objdata(), static_cast<std::size_t>(owned.objsize()));
    // viewOf wraps the bytes without owning them. Overwriting the bytes afterwards shows that
    // complete must keep its own copy for getResult to read 42.
    result.complete(0, bson::BSONObj::viewOf(bytes.data(), bytes.size()));
    bytes.assign(bytes.size(), '\x7f');  // the receive buffer is reused
  }
  EXPECT_EQ(result.getResult(nullptr).getField("v").numberInt(), 42);
}

// wait must return once another thread completes the request with an error, and the error must
// come back through the out-parameter.
TEST(BaseResultTest, WaitReturnsOnErrorCompletionFromAnotherThread) {
  RecordingResult result(false, 0, true);
  std::thread completer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    result.complete(1, docWith(5));
  });
  result.wait();
  completer.join();
  bson::BSONObj error;
  EXPECT_TRUE(result.getResult(&error).isEmpty());
  EXPECT_EQ(error.getField("v").numberInt(), 5);
}

TEST(BaseResultTest, WaitEndsAtItsTimeoutWith200003AndRunsTheHookOnce) {
  // No timer at all: the waiter itself ends the request.
  RecordingResult result(false, milliseconds(30), true);
  int hooks = 0;
  result.setTimeoutHook([&] { ++hooks; });
  const auto start = std::chrono::steady_clock::now();
  result.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  bson::BSONObj error;
  EXPECT_TRUE(result.getResult(&error).isEmpty());
  EXPECT_EQ(errorId(error), net::kRequestTimeoutError);
  EXPECT_TRUE(result.isTimedOut());
  EXPECT_EQ(hooks, 1);
  ASSERT_EQ(result.deliveries.size(), 1u);
  EXPECT_TRUE(result.deliveries[0].first);
  int late = 0;
  EXPECT_FALSE(result.setTimeoutHook([&] { ++late; }));  // too late: dropped, never run
  EXPECT_EQ(late, 0);
}

class IoserviceResultTest : public ::testing::Test {
 protected:
  struct Delivered {
    std::mutex mutex;
    std::condition_variable cv;
    // Holds the error when there is one, otherwise the result. isError runs parallel to it, index
    // for index.
    std::vector<std::pair<bson::BSONObj, bool>> items;  // error or result, first
    std::vector<bool> isError;

    net::IoserviceResult::Callback callback() {
      return [this](const bson::BSONObj& result, const bson::BSONObj& error, bool first) {
        std::lock_guard<std::mutex> lock(mutex);
        items.emplace_back(error.isEmpty() ? result : error, first);
        isError.push_back(!error.isEmpty());
        cv.notify_all();
      };
    }
    bool waitCount(std::size_t n, milliseconds timeout = milliseconds(5000)) {
      std::unique_lock<std::mutex> lock(mutex);
      return cv.wait_for(lock, timeout, [&] { return items.size() >= n; });
    }
    std::size_t count() {
      std::lock_guard<std::mutex> lock(mutex);
      return items.size();
    }
  };

  boost::shared_ptr<net::NetStrand> makeStrand() {
    return boost::make_shared<net::NetStrand>(io_.io().get_executor());
  }
  // Runs everything posted to the strand so far.
  void drain(const boost::shared_ptr<net::NetStrand>& strand) {
    // The strand runs its handlers in order, so once this marker has run, everything posted before
    // it has run too.
    std::promise<void> done;
    boost::asio::post(*strand, [&] { done.set_value(); });
    done.get_future().wait();
  }

  testsupport::NetIoThread io_;
};

TEST_F(IoserviceResultTest, TimeoutCompletesWith200003AndALaterReplyIsDropped) {
  for (const bool multiReply : {false, true}) {
    SCOPED_TRACE(multiReply ? "multi reply" : "single reply");
    Delivered delivered;
    auto strand = makeStrand();
    // The 20 ms timer fires first. The late reply, even with moreExpected set, must be dropped for
    // both reply kinds. The stored outcome stays the timeout error, and the hook runs once.
    auto result = boost::make_shared<net::IoserviceResult>(strand, multiReply, milliseconds(20),
                                                           false, delivered.callback());
    int hooks = 0;
    ASSERT_TRUE(result->setTimeoutHook([&] { ++hooks; }));
    result->startTimer();
    ASSERT_TRUE(delivered.waitCount(1));
    result->setMoreExpected(true);
    result->complete(0, docWith(1));  // the reply arrives too late
    drain(strand);
    ASSERT_EQ(delivered.count(), 1u);
    EXPECT_TRUE(delivered.items[0].second);
    EXPECT_TRUE(delivered.isError[0]);
    EXPECT_EQ(errorId(delivered.items[0].first), net::kRequestTimeoutError);
    bson::BSONObj error;
    EXPECT_TRUE(result->getResult(&error).isEmpty());
    EXPECT_EQ(errorId(error), net::kRequestTimeoutError);
    EXPECT_EQ(hooks, 1);
  }
}

TEST_F(IoserviceResultTest, NoTimeoutOrAReplyFirstMeansNoTimeoutCompletion) {
  struct Case {
    const char* name;
    milliseconds timeout;
    bool reply;
  };
  // A zero or negative timeout starts no timer, so after 260 ms nothing is delivered and the
  // request is still open. A reply within the 200 ms limit gives one delivery and no hook.
  const Case kCases[] = {{"zero", milliseconds(0), false},
                         {"negative", milliseconds(-5), false},
                         {"reply before expiry", milliseconds(200), true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Delivered delivered;
    auto strand = makeStrand();
    auto result = boost::make_shared<net::IoserviceResult>(strand, false, c.timeout, false,
                                                           delivered.callback());
    int hooks = 0;
    result->setTimeoutHook([&] { ++hooks; });
    result->startTimer();
    if (c.reply) result->complete(0, docWith(3));
    // Past the expiry; the expiry itself is long enough that the reply surely comes first.
    std::this_thread::sleep_for(milliseconds(260));
    drain(strand);
    EXPECT_EQ(hooks, 0);
    EXPECT_EQ(result->isDone(), c.reply);
    EXPECT_EQ(delivered.count(), c.reply ? 1u : 0u);
    if (c.reply) {
      EXPECT_EQ(result->getResult(nullptr).getField("v").numberInt(), 3);
    }
  }
}

TEST_F(IoserviceResultTest, SynchronousWaitEndsOnTimeEvenWhenTheStrandIsStalled) {
  // Nothing ever runs this io_context, so the timer cannot fire and no callback is set. Only
  // wait's own deadline can end the request with the timeout error.
  boost::asio::io_context idle;  // never run: the timer never fires
  auto strand = boost::make_shared<net::NetStrand>(idle.get_executor());
  auto result = boost::make_shared<net::IoserviceResult>(strand, false, milliseconds(30), true,
                                                         net::IoserviceResult::Callback());
  result->startTimer();
  result->wait();
  bson::BSONObj error;
  EXPECT_TRUE(result->getResult(&error).isEmpty());
  EXPECT_EQ(errorId(error), net::kRequestTimeoutError);
  result->cancelTimer();
}

// The completion callback starts a new request on the same strand it runs on, and the hook reads
// the finished result from inside. Both must work without deadlocking. The timeout delivery
// observed is the second request's.
TEST_F(IoserviceResultTest, CallbackMaySendANewRequestAndHookMayTouchTheResult) {
  Delivered delivered;
  auto strand = makeStrand();
  boost::shared_ptr<net::IoserviceResult> second;
  auto result = boost::make_shared<net::IoserviceResult>(
      strand, false, milliseconds(10), false,
      [&](const bson::BSONObj&, const bson::BSONObj&, bool) {
        // What a caller does on completion: start the next request at once.
        second = boost::make_shared<net::IoserviceResult>(strand, false, milliseconds(10), false,
                                                          delivered.callback());
        second->startTimer();
      });
  result->setTimeoutHook([&] {
    EXPECT_TRUE(result->isDone());
    EXPECT_TRUE(result->getResult(nullptr).isEmpty());
  });
  result->startTimer();
  ASSERT_TRUE(delivered.waitCount(1));
  EXPECT_EQ(errorId(delivered.items[0].first), net::kRequestTimeoutError);
}

// The edge that matters most: a reply, the timer and a synchronous waiter all at once, with a
// pending map kept as the connection keeps it. Whatever wins, the request ends once, the waiter
// sees what was delivered, the hook runs only when the time-out won, and the map ends empty.
TEST_F(IoserviceResultTest, ReplyRacingTimeoutCompletesExactlyOnce) {
  // A fixed seed makes every run use the same sequence of delays.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> jitter(0, 1500);
  auto strand = makeStrand();
  std::mutex pendingMutex;
  std::map<int64_t, boost::shared_ptr<net::IResult>> pending;
  int timeouts = 0;
  const int kIterations = 1000;
  for (int i = 0; i < kIterations; ++i) {
    Delivered delivered;
    // The 1 ms limit is close enough to the 0 to 1.5 ms delay that sometimes the reply wins and
    // sometimes the timer does.
    auto result = boost::make_shared<net::IoserviceResult>(strand, false, milliseconds(1), true,
                                                           delivered.callback());
    std::atomic<int> hooks{0};
    {
      std::lock_guard<std::mutex> lock(pendingMutex);
      pending[i] = result;
      // Holds no pointer to the result: the map entry must not keep itself alive.
      result->setTimeoutHook([&, i] {
        hooks.fetch_add(1);
        std::lock_guard<std::mutex> inner(pendingMutex);
        pending.erase(i);
      });
      result->startTimer();
    }
    std::thread waiter([&] { result->wait(); });
    // Spins for the random delay before sending the reply, so the reply lands on either side of
    // the 1 ms expiry.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(jitter(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    // The reply path: take the entry out under the lock, complete outside it.
    boost::shared_ptr<net::IResult> found;
    {
      std::lock_guard<std::mutex> lock(pendingMutex);
      if (auto it = pending.find(i); it != pending.end()) {
        found = it->second;
        pending.erase(it);
      }
    }
    // If the hook has already removed the entry, found is null and no reply is sent, the same way
    // a connection drops a reply that arrives after its time-out.
    if (found) found->complete(0, docWith(i));
    waiter.join();
    ASSERT_TRUE(delivered.waitCount(1));
    // The waiter can return before the strand has run every handler, so the strand is drained
    // before checking that there is no second delivery.
    drain(strand);
    ASSERT_EQ(delivered.count(), 1u) << "iteration " << i;
    {
      std::lock_guard<std::mutex> lock(pendingMutex);
      EXPECT_TRUE(pending.empty()) << "iteration " << i;
    }
    bson::BSONObj error;
    const bson::BSONObj stored = result->getResult(&error);
    // The kind of the single delivery tells which side won. A timeout means the timeout error is
    // stored and the hook ran once; a reply means value i is stored and the hook never ran.
    if (delivered.isError[0]) {
      ++timeouts;
      EXPECT_TRUE(stored.isEmpty());
      EXPECT_EQ(errorId(error), net::kRequestTimeoutError);
      EXPECT_EQ(hooks.load(), 1);
    } else {
      EXPECT_EQ(stored.getField("v").numberInt(), i);
      EXPECT_EQ(hooks.load(), 0);
    }
    EXPECT_TRUE(delivered.items[0].second);
  }
  // Both outcomes occurred, so the race was really run.
  EXPECT_GT(timeouts, 0);
  EXPECT_LT(timeouts, kIterations);
}

}  // namespace
