#include "trading/request_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "trading/velqo_async_client.h"

namespace zirediru {
namespace {

using namespace std::chrono_literals;

// A registry on a running I/O service that records the sequence numbers timing out.
struct Fixture {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::mutex mutex;
  std::vector<std::uint64_t> timedOut;
  RequestRegistry registry{[this](std::uint64_t seq) {
    std::lock_guard lock(mutex);
    timedOut.push_back(seq);
  }};
  std::thread thread;

  Fixture() {
    registry.setStrand(std::make_shared<IoStrand>(boost::asio::make_strand(io)));
    thread = std::thread([this] { io.run(); });
  }
  ~Fixture() {
    work.reset();
    io.stop();
    thread.join();
  }
  // Waits (up to a generous bound, for loaded machines) until `count` time-outs have fired.
  std::vector<std::uint64_t> seenAfter(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return seen();
  }
  std::vector<std::uint64_t> seen() {
    std::lock_guard lock(mutex);
    return timedOut;
  }
};

TEST(RequestRegistryTest, SecondRegistrationKeepsTheFirstTimerAndTheSecondType) {
  Fixture f;
  f.registry.setTimeoutMs(40);
  f.registry.registerRequest(5, 1);
  f.registry.setTimeoutMs(10000);
  f.registry.registerRequest(5, 2);
  EXPECT_EQ(f.registry.lookup(5), 2);
  EXPECT_EQ(f.registry.timerCount(), 1u);
  EXPECT_EQ(f.seenAfter(1), std::vector<std::uint64_t>{5});
  std::this_thread::sleep_for(100ms);  // and nothing more
  EXPECT_EQ(f.seen(), std::vector<std::uint64_t>{5});
}

TEST(RequestRegistryTest, CompletionCancelsAndForgets) {
  Fixture f;
  f.registry.setTimeoutMs(30);
  f.registry.registerRequest(8, 4);
  f.registry.registerRequest(9, 4);
  f.registry.completeRequest(8);
  f.registry.completeRequest(12345);  // unknown: nothing
  EXPECT_EQ(f.registry.lookup(8), 0);
  EXPECT_EQ(f.registry.lookup(9), 4);
  // The expired one fires exactly once; the registry keeps it until the dispatch completes it.
  EXPECT_EQ(f.seenAfter(1), std::vector<std::uint64_t>{9});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.seen(), std::vector<std::uint64_t>{9});
  EXPECT_EQ(f.registry.lookup(9), 4);
}

TEST(RequestRegistryTest, WithoutTimeOutNothingFires) {
  Fixture f;
  f.registry.registerRequest(3, 7);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f.seen().empty());
  EXPECT_EQ(f.registry.lookup(3), 7);
  EXPECT_EQ(f.registry.size(), 1u);
  EXPECT_EQ(f.registry.timerCount(), 0u);  // no timer is made for it
  // Registered again once a time-out is set, it keeps what its first registration had.
  f.registry.setTimeoutMs(20);
  f.registry.registerRequest(3, 8);
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(f.seen().empty());
  EXPECT_EQ(f.registry.lookup(3), 8);
  EXPECT_EQ(f.registry.timerCount(), 0u);
}

// The table against a plain map under many registrations and completions, for the patterns of
// numbers a script may use: dense, strided by a power of two (same low bits), and scattered.
// Growth, shrinking and deletions from the middle of probe runs must lose or invent nothing.
TEST(RequestRegistryTest, TableAgreesWithAMapForEveryPatternOfNumbers) {
  struct Pattern {
    const char* name;
    std::uint64_t (*seq)(std::uint64_t i);
  };
  const Pattern patterns[] = {
      {"dense", +[](std::uint64_t i) -> std::uint64_t { return 1 + i; }},
      {"stride 4096", +[](std::uint64_t i) -> std::uint64_t { return i << 12; }},
      {"stride 2^40", +[](std::uint64_t i) -> std::uint64_t { return i << 40; }},
      {"scattered",
       +[](std::uint64_t i) -> std::uint64_t { return (i * 0xD1B54A32D192ED03ull) ^ (i >> 7); }},
  };
  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    RequestRegistry registry{[](std::uint64_t) {}};
    std::map<std::uint64_t, std::int32_t> model;
    std::uint64_t state = 12345;
    const auto next = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return state >> 33;
    };
    // Rises to several thousand open numbers, then drains, so the table grows and shrinks.
    for (int step = 0; step < 60000; ++step) {
      const std::uint64_t seq = pattern.seq(next() % 8000);
      const bool rising = step < 30000;
      if (next() % 4 < (rising ? 3u : 1u)) {
        const auto typeId = static_cast<std::int32_t>(1 + next() % 41);
        registry.registerRequest(seq, typeId);
        model[seq] = typeId;
      } else {
        registry.completeRequest(seq);
        model.erase(seq);
      }
      if (step % 997 == 0) {
        ASSERT_EQ(registry.size(), model.size()) << "step " << step;
        for (const auto& [s, typeId] : model) ASSERT_EQ(registry.lookup(s), typeId) << s;
      }
    }
    for (std::uint64_t i = 0; i < 8000; ++i) {
      const std::uint64_t seq = pattern.seq(i);
      const auto it = model.find(seq);
      ASSERT_EQ(registry.lookup(seq), it == model.end() ? 0 : it->second) << seq;
    }
    for (const auto& [s, typeId] : model) registry.completeRequest(s);
    EXPECT_EQ(registry.size(), 0u);
  }
}

TEST(RequestRegistryTest, TimeoutReplyIsAnErrorReplyOfMinusTwo) {
  const TimeoutReply reply = makeTimeoutReply(0xfedcba9876543210ull);
  EXPECT_EQ(reply.header.sequence, 0xfedcba9876543210ull);
  EXPECT_EQ(reply.header.type, 20000u);
  EXPECT_EQ(reply.header.kind, 1);
  const std::int64_t error = reply.error.m_nErrorID;
  EXPECT_EQ(error, -2);
}

}  // namespace
}  // namespace zirediru
