// The send path of the client stubs. The frames are read off the wire by a scripted raw peer and
// inflated with zlib itself; replies, time-outs and parts come from the loopback peer.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/net_package.h"
#include "tests/quote_service/quote_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_scripted_peer.h"
#include "tests/support/rpc_loopback_peer.h"

namespace quote_test {
namespace {

// Two lowercase hex digits per byte, for comparing wire bodies with goldens.
std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Reads four bytes at at as a big-endian unsigned number, so bytes 00 00 01 02 give 258.
uint32_t be32(const std::string& s, std::size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// One package as it crossed the wire, its body inflated when zlib packed it.
struct Frame {
  // Sequence number rebuilt from header bytes 4–7 plus bits 8–11 of the flags word as bits 32–35.
  uint64_t seq = 0;
  int type = 0;
  // Low three bits of the flags word; 1 and 2 mean the body is zlib-packed.
  int compression = 0;
  // The BSON document bytes after any trailer is stripped and any inflation done.
  std::string document;
};

// Reads the 12-byte header as laid out here: length at 0, seq low word at 4, type at 8, flags at
// 10. With flags 0x0301 the seq gains 3 << 32 and compression is 1.
Frame parseFrame(const std::string& header, std::string body) {
  Frame f;
  const uint32_t flags = (uint32_t(uint8_t(header[10])) << 8) | uint8_t(header[11]);
  f.seq = be32(header, 4) | (uint64_t((flags >> 8) & 0xF) << 32);
  f.type = (uint8_t(header[8]) << 8) | uint8_t(header[9]);
  f.compression = flags & 7;
  // Either of flag bits 0x1000 or 0x2000 means four trailing CRC bytes that are not part of the
  // packed body, so they are dropped before inflating.
  if (flags & 0x3000) body.resize(body.size() - 4);  // CRC trailer
  if (f.compression == 1 || f.compression == 2) {
    // Inflates into a 1 MiB buffer; a larger document makes uncompress fail and is reported as a
    // failure.
    std::string out(1 << 20, '\0');
    uLongf size = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                   reinterpret_cast<const Bytef*>(body.data()), body.size()) != Z_OK) {
      ADD_FAILURE() << "body does not inflate";
      // Returns the frame with an empty document so the caller's checks fail as well.
      return f;
    }
    out.resize(size);
    f.document = out;
  } else {
    f.document = body;
  }
  return f;
}

// A raw peer that may first send some bytes, then records every package it reads.
class WirePeer {
 public:
  // The script writes the optional greeting, then loops: a 12-byte header within 10 s, then the
  // body whose length is the header's total minus those 12 bytes. A short read or a stopping peer
  // ends the loop.
  explicit WirePeer(std::string greeting = std::string())
      : peer_([this, greeting](testsupport::NetPeerConnection& c) {
          if (!greeting.empty()) c.write(greeting);
          for (;;) {
            const std::string header = c.read(12, 10s);
            if (header.size() < 12 || c.stopping()) return;
            const std::string body = c.read(be32(header, 0) - 12);
            // Frames are pushed on the peer's thread and read by the test thread, hence the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(parseFrame(header, body));
          }
        }) {}

  uint16_t port() const { return peer_.port(); }

  // The n-th package (from 0) once it has come.
  Frame frame(std::size_t n) {
    // Waits for the n-th frame; on time-out the expectation fails and an empty Frame comes back
    // instead of an out-of-range read.
    EXPECT_TRUE(testsupport::eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return frames_.size() > n;
    }));
    std::lock_guard<std::mutex> lock(mutex_);
    return n < frames_.size() ? frames_[n] : Frame();
  }

 private:
  std::mutex mutex_;
  std::vector<Frame> frames_;
  // Members are destroyed in reverse order, so the peer and its script thread go before the mutex
  // and frames they touch.
  testsupport::NetScriptedPeer peer_;  // last: its scripts use the members above
};

BSONObj documentOf(const std::string& bytes) {
  return BSONObj::fromBytes(bytes.data(), bytes.size());
}

// One client handler and one call log per test, shared by all stubs the test calls.
class SendPathTest : public QuoteLinkTest {
 protected:
  boost::shared_ptr<Handler> handler_ = boost::make_shared<Handler>();
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
};

// Four stubs on one link; frames are read in send order, the first two compared byte for byte and
// the last two by structure.
TEST_F(SendPathTest, GoldenDocumentsOnTheWire) {
  WirePeer wire;
  Link link = connected(wire.port());
  handler_->getSectorList(log_->callback(), link.session(), 0, 5);
  handler_->addSector("s", {"a", "b"}, 2, log_->callback(), link.session(), 0, 5);
  handler_->createView(std::string("v\0w", 3), BSONObj(), log_->callback(), link.session(), 0, 5);
  handler_->getFullTick({}, log_->callback(), link.session(), 0, 5);

  EXPECT_EQ(hexOf(wire.frame(0).document),
            "2a0000000266756e63000e000000676574536563746f724c6973740004706172616d7300050000000000");
  EXPECT_EQ(hexOf(wire.frame(1).document),
            "660000000266756e63000a000000616464536563746f720004706172616d73004500000002736563746f72"
            "4e616d65000200000073000473746f636b4c697374001700000002300002000000610002310002000000"
            "620000106f705479706500020000000000");

  // createView's view ID has an embedded NUL, so it is checked by length: valuestrsize counts the
  // terminating NUL, hence the minus one, and all three bytes must survive.
  const BSONObj view = documentOf(wire.frame(2).document);
  EXPECT_EQ(view["params"].type(), bson::Array);
  const BSONObj viewParams = view["params"].embeddedObject();
  EXPECT_EQ(std::string(viewParams["viewID"].valuestr(), viewParams["viewID"].valuestrsize() - 1),
            std::string("v\0w", 3));
  EXPECT_EQ(viewParams["param"].type(), bson::Object);
  // An empty BSON object is 5 bytes, so the empty param went out as an empty embedded object.
  EXPECT_EQ(viewParams["param"].embeddedObject().objsize(), 5);

  const BSONObj tick = documentOf(wire.frame(3).document)["params"].embeddedObject();
  EXPECT_EQ(tick["stockMarkets"].type(), bson::Array);
  // The empty market list likewise goes out as an empty array of 5 bytes.
  EXPECT_EQ(tick["stockMarkets"].embeddedObject().objsize(), 5);
}

// The compression argument maps to the frame code: 0 and 1 both give 1, while 3 and 7 pass through
// unchanged.
TEST_F(SendPathTest, CompressionArgumentBecomesTheFrameCode) {
  WirePeer wire;
  Link link = connected(wire.port());
  const struct {
    char compress;
    int code;
  } kCases[] = {{0, 1}, {1, 1}, {3, 3}, {7, 7}};
  std::size_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.compress));
    ResultPtr result =
        handler_->addSector("s", {"a", "b"}, 2, log_->callback(), link.session(), c.compress, 5);
    // Each addSector sends exactly one package, so the n-th frame belongs to the n-th call.
    const Frame frame = wire.frame(n++);
    EXPECT_EQ(frame.compression, c.code);
    EXPECT_EQ(frame.type, 3);
    // The frame carries the number the result was given.
    EXPECT_EQ(static_cast<int64_t>(frame.seq), result->seq.load());
  }
}

TEST_F(SendPathTest, StickyCodeFromThePeerReplacesTheArgument) {
  // A reply nobody waits for, zlib-packed with the sticky code 2.
  BSONObjBuilder reply;
  reply.append("status", 0);
  reply.append("params", BSONObj());
  std::vector<char> package;
  // Sequence 999999 matches no pending request, so the client only takes the compression code from
  // it.
  net::packPackage(reply.obj(), 999999, 3, package, 2, 1);
  WirePeer wire(std::string(package.begin(), package.end()));
  Link link = connected(wire.port());
  // Waits until the connection has adopted code 2; sending earlier could let the request go out
  // with the argument 3.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return link.session()->connection()->sendCompression() == 2; }));

  handler_->addSector("s", {"a", "b"}, 2, log_->callback(), link.session(), 3, 5);
  // The argument 3 is overridden by the sticky code.
  EXPECT_EQ(wire.frame(0).compression, 2);
}

// A peer whose getMarketLastTradeDate answers {result: 20240102}, or, when silent is set, keeps
// the request to answer later.
class AnsweringPeer {
 public:
  // Shared by the test thread and the peer's handler, which may run on another thread.
  struct State {
    // Atomic because the test flips it while the handler reads it.
    std::atomic<bool> silent{false};
    std::mutex mutex;
    // Sequence and connection of each request left unanswered, so a test can send its reply later
    // with sendReplyDocument.
    std::vector<std::pair<int64_t, boost::shared_ptr<net::NetConnection>>> held;
  };

  // state is initialised before the constructor body runs, so the handler's capture copies a live
  // pointer.
  AnsweringPeer() {
    peer.processor()->addHandler("getMarketLastTradeDate",
                                 [state = state](const BSONObj&, int64_t seq,
                                                 const boost::shared_ptr<net::NetConnection>& c) {
                                   // A held request gets an empty document back; the tests then
                                   // see no answer until they send one themselves.
                                   if (state->silent) {
                                     std::lock_guard<std::mutex> lock(state->mutex);
                                     state->held.emplace_back(seq, c);
                                     return BSONObj();
                                   }
                                   BSONObjBuilder b;
                                   b.append("result", static_cast<long long>(20240102));
                                   return b.obj();
                                 });
  }

  // Returns a copy taken under the lock, so the caller reads it without racing the handler.
  std::vector<std::pair<int64_t, boost::shared_ptr<net::NetConnection>>> held() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->held;
  }

  testsupport::RpcLoopbackPeer peer;
  // The handler's copy lasts until the peer drops its handlers, before its I/O service goes.
  std::shared_ptr<State> state = std::make_shared<State>();
};

// 8 threads × 50 calls = 400 requests; a set of size 400 proves no number repeats, the smallest
// must be above zero, and all 400 replies must arrive read, not defaulted.
TEST_F(SendPathTest, StubsOnManyThreadsGetDistinctSequenceNumbers) {
  AnsweringPeer answering;
  Link link = connected(answering.peer.port());
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::mutex mutex;
  std::set<int64_t> seqs;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const int64_t seq =
            handler_->getMarketLastTradeDate("SH", log_->callback(), link.session(), 0, 5)
                ->seq.load();
        std::lock_guard<std::mutex> lock(mutex);
        seqs.insert(seq);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seqs.size(), std::size_t{kThreads * kEach});
  EXPECT_GT(*seqs.begin(), 0);
  ASSERT_TRUE(log_->waitFor(kThreads * kEach));
  for (const auto& call : log_->calls()) EXPECT_FALSE(call.defaults);
}

// Dropping the returned result at once must not cancel the request: the reply still reaches the
// callback with no error and read values.
TEST_F(SendPathTest, ResultDroppedAtOnceStillDelivers) {
  AnsweringPeer answering;
  Link link = connected(answering.peer.port());
  handler_->getMarketLastTradeDate("SH", log_->callback(), link.session(), 0, 5).reset();
  ASSERT_TRUE(log_->waitFor(1));
  EXPECT_TRUE(log_->calls()[0].error.isEmpty());
  EXPECT_FALSE(log_->calls()[0].defaults);
}

// A timeout of zero or below becomes 120 s; a positive one is taken as seconds.
TEST_F(SendPathTest, TimeoutBelowOneSecondMeans120) {
  AnsweringPeer answering;
  answering.state->silent = true;
  Link link = connected(answering.peer.port());
  const struct {
    int timeout;
    std::chrono::milliseconds expected;
  } kCases[] = {{0, 120s}, {-5, 120s}, {1, 1s}, {7, 7s}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(
        handler_->getMarketLastTradeDate("SH", Int64ReplyCallback(), link.session(), 0, c.timeout)
            ->timeout(),
        c.expected);
  }
  // All four requests must still reach the peer, whatever their timeout.
  EXPECT_TRUE(
      testsupport::eventually([&] { return answering.held().size() == std::size(kCases); }));
}

// A 1-second request answered by no one must call back once, no sooner than 900 ms, with ErrorID
// 200003 and defaults.
TEST_F(SendPathTest, ExpiryDeliversDefaultsOnceAndTheLateReplyNothing) {
  AnsweringPeer answering;
  answering.state->silent = true;
  Link link = connected(answering.peer.port());
  const auto started = std::chrono::steady_clock::now();
  handler_->getMarketLastTradeDate("SH", log_->callback(), link.session(), 0, 1);
  ASSERT_TRUE(log_->waitFor(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(log_->calls()[0].error["ErrorID"].numberInt(), 200003);
  EXPECT_TRUE(log_->calls()[0].defaults);

  // The late reply, then a second request whose answer comes after it on the same strand.
  std::pair<int64_t, boost::shared_ptr<net::NetConnection>> late;
  {
    const auto held = answering.held();
    ASSERT_EQ(held.size(), 1u);
    late = held[0];
  }
  BSONObjBuilder result;
  result.append("result", static_cast<long long>(1));
  // The late reply for the expired sequence number is sent now.
  sendReplyDocument(late.second, late.first, result.obj());
  answering.state->silent = false;
  auto after = std::make_shared<CallLog>();
  // This request's answer leaves after the late reply on the same connection, so once it has
  // arrived the late reply has been handled too; the first log's count staying at 1 proves that
  // reply was dropped.
  handler_->getMarketLastTradeDate("SH", after->callback(), link.session(), 0, 5);
  ASSERT_TRUE(after->waitFor(1));
  EXPECT_EQ(log_->count(), 1u);
}

// The peer answers one request in three parts, flagging only the third (i == 2) as last.
TEST_F(SendPathTest, ReplyInThreePartsCallsBackThreeTimes) {
  testsupport::RpcLoopbackPeer peer;
  peer.processor()->addHandler(
      "subscribeFormula",
      [](const BSONObj&, int64_t seq, const boost::shared_ptr<net::NetConnection>& c) {
        for (int i = 0; i < 3; ++i) {
          BSONObjBuilder part;
          BSONObjBuilder inner;
          inner.append("part", i);
          part.append("result", inner.obj());
          sendReplyDocument(c, seq, part.obj(), i == 2 ? 1 : 0);
        }
        return BSONObj();
      });
  Link link = connected(peer.port());

  std::mutex mutex;
  std::vector<int> parts;
  // Timeout 0 here means the 120 s default, so the parts arrive well before expiry.
  handler_->subscribeFormula(
      "f", BSONObj(),
      [&](const BSONObj& result, const BSONObj& error) {
        EXPECT_TRUE(error.isEmpty());
        std::lock_guard<std::mutex> lock(mutex);
        parts.push_back(result["part"].numberInt());
      },
      link.session(), 2, 0);
  // The completion itself sees first only once.
  std::vector<bool> firsts;
  // A raw request to the same method: its completion runs once per part, with first true only on
  // the first.
  link.session()->sendRequest(
      "subscribeFormula", nullptr, false, false,
      [&](const BSONObj&, const BSONObj&, bool first) {
        std::lock_guard<std::mutex> lock(mutex);
        firsts.push_back(first);
      },
      nullptr, nullptr);
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return parts.size() == 3 && firsts.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(parts, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(firsts, (std::vector<bool>{true, false, false}));
}

// Callbacks that throw on the strand are caught and logged at ERROR naming the method, and later
// replies are still delivered.
TEST_F(SendPathTest, ThrowingCallbackIsLoggedAndTheStrandGoesOn) {
  AnsweringPeer answering;
  Link link = connected(answering.peer.port());
  testsupport::LogCapture capture("GKStdFile");
  const Int64ReplyCallback throwsError = [](int64_t, const BSONObj&) {
    throw utils::GKError(7, "boom");
  };
  const Int64ReplyCallback throwsDocument = [](int64_t, const BSONObj& error) { throw error; };
  // More than the dispatcher threads, so a thread lost to either throw would show.
  for (int i = 0; i < 4; ++i) {
    handler_->getMarketLastTradeDate("SH", throwsError, link.session(), 0, 5);
    handler_->getMarketLastTradeDate("SH", throwsDocument, link.session(), 0, 5);
  }
  handler_->getMarketLastTradeDate("SH", log_->callback(), link.session(), 0, 5);
  ASSERT_TRUE(log_->waitFor(1));
  // At least one log line per throw, each at ERROR and naming the method.
  ASSERT_TRUE(testsupport::eventually([&] { return capture.lines().size() >= 8; }));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, log4cxx::Level::ERROR_INT);
    EXPECT_NE(line.message.find("getMarketLastTradeDate"), std::string::npos) << line.message;
  }
  // Without a session the callback runs in the stub: its throw reaches the caller.
  EXPECT_THROW(handler_->getMarketLastTradeDate("SH", throwsError, nullptr, 0, 5), utils::GKError);
}

// A caller that blocks for its reply decodes it on its own thread; everything else keeps the
// strand, and so does a reply that comes after the caller gave up.
TEST_F(SendPathTest, WaitingCallerRunsItsOwnCompletion) {
  AnsweringPeer answering;
  Link link = connected(answering.peer.port());
  // The test thread's id, to tell the waiting caller's thread from the strand's.
  const std::thread::id here = std::this_thread::get_id();
  // Shared: the multi-reply request below is failed when the link closes, after the test body.
  struct Calls {
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, bool>> list;  // thread, error empty
  };
  // Kept alive by the callbacks' own copies, so late calls write to live storage.
  const auto calls = std::make_shared<Calls>();
  const Int64ReplyCallback record = [calls](int64_t, const BSONObj& error) {
    std::lock_guard<std::mutex> lock(calls->mutex);
    calls->list.emplace_back(std::this_thread::get_id(), error.isEmpty());
  };
  const auto callsSoFar = [calls] {
    std::lock_guard<std::mutex> lock(calls->mutex);
    return calls->list;
  };
  // A fresh deadline 5 s from now for each runHandedOff.
  const auto soon = [] { return std::chrono::steady_clock::now() + 5s; };

  ResultPtr waited;
  {
    // A request made while a WaiterScope is alive is handed off to the caller: the completion
    // waits for runHandedOff instead of running on the strand.
    WaiterScope scope;
    waited = handler_->getMarketLastTradeDate("SH", record, link.session(), 0, 5);
  }
  ASSERT_TRUE(waited->handsOffToWaiter());
  // runHandedOff runs the completion here, and the single call is recorded with this thread's id
  // and no error.
  EXPECT_TRUE(waited->runHandedOff(soon()));
  ASSERT_EQ(callsSoFar().size(), 1u);
  EXPECT_EQ(callsSoFar()[0], std::make_pair(here, true));
  // A second runHandedOff finds nothing to run and returns false.
  EXPECT_FALSE(waited->runHandedOff(soon()));  // once only

  // No waiter, or a request that may be answered many times: the strand.
  ResultPtr multi;
  {
    WaiterScope scope;
    // The true third argument marks a request that may be answered many times, and such a request
    // is not handed off even inside a scope.
    multi = link.session()->sendRequest(
        "getMarketLastTradeDate", nullptr, true, false,
        [record](const BSONObj&, const BSONObj& e, bool) { record(0, e); }, nullptr, nullptr);
  }
  EXPECT_FALSE(multi->handsOffToWaiter());
  // Outside any WaiterScope nothing is handed off.
  EXPECT_FALSE(
      handler_->getMarketLastTradeDate("SH", record, link.session(), 0, 5)->handsOffToWaiter());
  // Both strand-run completions arrive on a thread other than the test's.
  ASSERT_TRUE(testsupport::eventually([&] { return callsSoFar().size() == 3; }));
  EXPECT_NE(callsSoFar()[1].first, here);
  EXPECT_NE(callsSoFar()[2].first, here);

  // The caller gives up before the reply: the reply still arrives, on the strand.
  answering.state->silent = true;
  ResultPtr abandoned;
  {
    WaiterScope scope;
    abandoned = handler_->getMarketLastTradeDate("SH", record, link.session(), 0, 5);
  }
  // With the peer silent, runHandedOff gives up after 50 ms and returns false.
  EXPECT_FALSE(abandoned->runHandedOff(std::chrono::steady_clock::now() + 50ms));
  ASSERT_TRUE(testsupport::eventually([&] { return answering.held().size() == 1; }));
  const auto held = answering.held()[0];
  BSONObjBuilder result;
  result.append("result", static_cast<long long>(1));
  // Answering the held request afterwards still delivers its reply, on the strand thread and
  // without an error.
  sendReplyDocument(held.second, held.first, result.obj());
  ASSERT_TRUE(testsupport::eventually([&] { return callsSoFar().size() == 4; }));
  EXPECT_NE(callsSoFar()[3].first, here);
  EXPECT_TRUE(callsSoFar()[3].second);
}

}  // namespace
}  // namespace quote_test
