/*
 * Checks that messages written from child processes through one shared-memory queue reach a single
 * reader intact and in each producer's own order, under every wait type, and that of two processes
 * racing to create one queue, exactly one gets it and its messages. The parent creates the file
 * with a DisposableReader, forks producers that open it with a WaitingWriter, and drains it
 * through CheckingHandler into a Traffic tally. In the race test, a Race record placed in a shared
 * page lets the parent start both creators together and read their results.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"
#include "shm_queue/queue_layout.h"
#include "shm_queue/ring_buffer.h"
#include "tests/support/sanitizers.h"
#include "tests/support/shm_child_process.h"
#include "tests/support/shm_message_handler.h"
#include "tests/support/shm_test_dir.h"

namespace {

namespace rb = base::ringbuffer;
using base::ipmq::DisposableReader;
using base::ipmq::MessageHeader;
using base::ipmq::WaitingWriter;
using testsupport::ChildProcess;
using testsupport::SharedPage;
using testsupport::ShmTestDir;
using Clock = std::chrono::steady_clock;

// A small ring that wraps thousands of times, so that writers keep finding it full.
constexpr std::uint64_t kEntrySize = 256, kEntryCount = 1024;
// The payload fills whatever the message header leaves of each entry.
constexpr std::uint64_t kMaxPayload = kEntrySize - base::ipmq::kMessageHeaderSize;
// Producer indices run 0..3, as process * kThreadsEach + thread.
constexpr int kProcesses = 2, kThreadsEach = 2, kProducers = kProcesses * kThreadsEach;
#ifdef TESORA_TEST_ASAN
constexpr std::uint64_t kMessages = 400'000;
#else
constexpr std::uint64_t kMessages = 2'000'000;
#endif
// For example, 2,000,000 / 4 = 500,000 messages per producer; both totals divide evenly.
constexpr std::uint64_t kEach = kMessages / kProducers;

// Every message's size and bytes follow from its producer and its number.
std::size_t payloadSize(std::uint64_t producer, std::uint64_t i) {
  // The modulus kMaxPayload + 1 lets sizes run from 0 up to the full payload inclusive; producer
  // 1, message 2 gives 14 + 13 = 27 bytes.
  return (i * 7 + producer * 13) % (kMaxPayload + 1);
}
std::uint8_t payloadByte(std::uint64_t producer, std::uint64_t i, std::size_t k) {
  // Truncated to 8 bits; producer 0, message 1, byte 0 gives 131.
  return static_cast<std::uint8_t>(i * 131 + k * 31 + producer * 101);
}

struct Traffic {
  // next[p] is the sequence due next from producer p, and ends at kEach when nothing went missing.
  std::uint64_t next[kProducers] = {};
  std::uint64_t total = 0;
  std::uint64_t faults = 0;
  // Only the first fault's text is kept, while faults counts them all.
  std::string firstFault;
};

class CheckingHandler : public testsupport::MessageOnlyHandler {
 public:
  explicit CheckingHandler(Traffic& traffic) : traffic_(traffic) {}
  void onMessage(const MessageHeader& h, std::span<const std::uint8_t> payload) override {
    ++traffic_.total;
    const std::uint64_t p = h.sessionId;
    // The writer sends the producer index as sessionId, so it is range-checked before it indexes
    // next.
    if (p >= kProducers) return fault("unknown producer " + std::to_string(p));
    const std::uint64_t i = h.sequence;
    // A gap or repeat returns before next advances, so this producer's later messages also count
    // as faults.
    if (i != traffic_.next[p]) {
      return fault("producer " + std::to_string(p) + " sent " + std::to_string(i) + " where " +
                   std::to_string(traffic_.next[p]) + " was due");
    }
    traffic_.next[p] = i + 1;
    const std::size_t size = payloadSize(p, i);
    // The writer encodes the size in type, the producer in kind and the parity in lastPart; the
    // span always covers the whole capacity, and only its first size bytes are compared.
    if (h.type != size || h.kind != p || h.lastPart != (i & 1) || payload.size() != kMaxPayload) {
      return fault("header of " + std::to_string(i));
    }
    for (std::size_t k = 0; k < size; ++k) {
      if (payload[k] != payloadByte(p, i, k)) return fault("payload of " + std::to_string(i));
    }
  }
  // Reported by ring sequence, which differs from the producer's message number.
  void onMessageError(std::exception_ptr, std::int64_t sequence, const std::uint8_t*) override {
    fault("error at ring sequence " + std::to_string(sequence));
  }

 private:
  void fault(std::string what) {
    if (traffic_.faults++ == 0) traffic_.firstFault = std::move(what);
  }
  Traffic& traffic_;
};

// One producer process: its threads write their share of the messages through one writer.
int produce(const std::string& name, std::int32_t waitType, int process) {
  // One writer serves both threads of this process; openExisting maps the file the parent created.
  WaitingWriter writer(kEntrySize, kEntryCount, 1, 0, waitType);
  if (!writer.openExisting(name)) return 1;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadsEach; ++t) {
    // Each thread captures its own producer index by value, and everything else by reference.
    threads.emplace_back([&, p = std::uint64_t(process * kThreadsEach + t)] {
      std::uint8_t buffer[kMaxPayload];
      for (std::uint64_t i = 0; i < kEach; ++i) {
        const std::size_t size = payloadSize(p, i);
        for (std::size_t k = 0; k < size; ++k) buffer[k] = payloadByte(p, i, k);
        if (!writer.writePart(static_cast<std::uint32_t>(size), buffer, size, i,
                              static_cast<std::uint8_t>(p), p, i & 1)) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exit code 2 tells failed writes apart from a failed open (1).
  return failures == 0 ? 0 : 2;
}

class CrossProcess : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(CrossProcess, WritersInOtherProcessesDeliverEveryMessageInOrder) {
  if (testsupport::kThreadSanitizer) GTEST_SKIP() << "ordered through another process";
  ShmTestDir dir;
  const std::string name = dir.file("down_queue_9");
  Traffic traffic;
  DisposableReader reader(kEntrySize, kEntryCount, 1, 0, GetParam());
  ASSERT_TRUE(reader.create(name)) << reader.lastError();
  // The file is exactly the ring size; the last entries' tails lie in its last page's slack.
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  ASSERT_EQ(static_cast<std::uint64_t>(st.st_size),
            *base::ringbuffer::RingBuffer::ringSize(kEntrySize, kEntryCount, GetParam()));
  // The short timeout makes waitAndDispatch return often enough for the deadline to be checked.
  reader.waitStrategy()->setTimeoutMs(50);
  reader.setHandler(std::make_unique<CheckingHandler>(traffic));

  std::vector<std::unique_ptr<ChildProcess>> producers;
  for (int process = 0; process < kProcesses; ++process) {
    producers.push_back(std::make_unique<ChildProcess>(
        [&, process] { return produce(name, GetParam(), process); }));
  }
  // If the producers stall, the loop gives up at the deadline and the totals below fail.
  const auto deadline = Clock::now() + std::chrono::seconds(45);
  while (traffic.total < kEach * kProducers && Clock::now() < deadline) reader.waitAndDispatch();
  // Children are awaited only after draining, since their writers can wait on a full ring that
  // only this reader frees.
  for (auto& producer : producers) EXPECT_EQ(producer->wait(), 0);

  EXPECT_EQ(traffic.faults, 0u) << traffic.firstFault;
  EXPECT_EQ(traffic.total, kEach * kProducers);
  for (std::uint64_t next : traffic.next) EXPECT_EQ(next, kEach);
  // Every message was already counted, so nothing must remain.
  EXPECT_EQ(reader.tryDispatch(), 0);
}

INSTANTIATE_TEST_SUITE_P(WaitTypes, CrossProcess,
                         ::testing::Values(rb::kYielding, rb::kSemaphore, rb::kTimedCount,
                                           rb::kTimedNamedSemaphore),
                         [](const auto& info) { return "WaitType" + std::to_string(info.param); });

// Lives in a page shared with both children, so all three processes see the same atomics.
struct Race {
  std::atomic<int> ready;
  std::atomic<int> go;
  std::atomic<int> created[2];  // 1 created, 2 refused
  // Messages each child's handler received, indexed like created.
  std::atomic<int> received[2];
  std::atomic<int> release;
};

class CountingHandler : public testsupport::MessageOnlyHandler {
 public:
  explicit CountingHandler(std::atomic<int>& count) : count_(count) {}
  void onMessage(const MessageHeader&, std::span<const std::uint8_t>) override { ++count_; }

 private:
  std::atomic<int>& count_;
};

int createInRace(Race& race, int me, const std::string& name) {
  // This geometry must match the writer the parent opens with openMatching.
  DisposableReader reader(64, 8, 1, 0, rb::kTimedCount);
  reader.setHandler(std::make_unique<CountingHandler>(race.received[me]));
  ++race.ready;
  // Spins until the parent sets go, so both create calls start together.
  while (race.go.load() == 0) {
  }
  const bool created = reader.create(name);
  race.created[me] = created ? 1 : 2;
  // Only the winner dispatches, and its short timeout lets it notice release soon.
  if (created) reader.waitStrategy()->setTimeoutMs(5);
  while (race.release.load() == 0) {
    if (created) {
      reader.waitAndDispatch();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 0;
}

template <typename Done>
bool waitUntil(Done done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(CrossProcessCreate, OfTwoRacingCreatorsExactlyOneGetsTheQueueAndItsMessages) {
  ShmTestDir dir;
  const std::string name = dir.file("race");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SharedPage page;
    // The record is placed in the shared page before either child is forked, zero-initialised.
    Race& race = *new (page.as<void>()) Race{};
    ChildProcess first([&] { return createInRace(race, 0, name); });
    ChildProcess second([&] { return createInRace(race, 1, name); });
    ASSERT_TRUE(waitUntil([&] { return race.ready == 2; }));
    race.go = 1;
    ASSERT_TRUE(waitUntil([&] { return race.created[0] != 0 && race.created[1] != 0; }));
    // Exactly one child must report 1; the other reports 2.
    ASSERT_EQ((race.created[0] == 1) + (race.created[1] == 1), 1);
    const int winner = race.created[0] == 1 ? 0 : 1;
    {
      WaitingWriter writer(64, 8, 1, 0, rb::kTimedCount);
      ASSERT_TRUE(writer.openMatching(name)) << writer.lastError();
      ASSERT_TRUE(writer.write(1, "x", 1, 0, 0, 0));
      // The writer's scope closes before release, so its file is let go before the children end.
      EXPECT_TRUE(waitUntil([&] { return race.received[winner] == 1; }));
    }
    // Lets both children leave their loops and exit with 0.
    race.release = 1;
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
  }
}

}  // namespace
