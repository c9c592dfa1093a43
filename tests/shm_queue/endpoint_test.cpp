#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shm_queue/endpoint_slot_table.h"
#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"
#include "shm_queue/named_semaphore.h"
#include "shm_queue/queue_file.h"
#include "shm_queue/queue_layout.h"
#include "shm_queue/wait_strategy.h"
#include "tests/support/sanitizers.h"
#include "tests/support/shm_block.h"
#include "tests/support/shm_test_dir.h"

namespace {

namespace rb = base::ringbuffer;
using base::ipmq::DisposableReader;
using base::ipmq::MessageHeader;
using base::ipmq::WaitingWriter;
using testsupport::ShmTestDir;

struct Delivered {
  MessageHeader header;
  std::vector<std::uint8_t> payload;
};

// What a handler saw, kept by the test while the reader owns the handler.
struct Record {
  std::vector<Delivered> messages;
  std::vector<std::pair<std::int64_t, const std::uint8_t*>> errors;
  std::vector<std::string> events;
  int throwAt = -1;  // onMessage raises for this message index (counting every call)
  int calls = 0;
};

class RecordingHandler : public base::ipmq::MessageHandler {
 public:
  explicit RecordingHandler(Record& record) : record_(record) {}
  void onStart() override {
    record_.events.push_back("start");
    throw std::runtime_error("start failed");
  }
  void onStartError(std::exception_ptr) override { record_.events.push_back("startError"); }
  void onShutdown() override { record_.events.push_back("shutdown"); }
  void onShutdownError(std::exception_ptr) override { record_.events.push_back("shutdownError"); }
  void onMessage(const MessageHeader& header, std::span<const std::uint8_t> payload) override {
    if (record_.calls++ == record_.throwAt) throw std::runtime_error("bad message");
    record_.messages.push_back({header, {payload.begin(), payload.end()}});
  }
  void onMessageError(std::exception_ptr, std::int64_t sequence,
                      const std::uint8_t* entry) override {
    record_.errors.emplace_back(sequence, entry);
  }

 private:
  Record& record_;
};

constexpr std::uint64_t E = 512, N = 8;

class Endpoints : public ::testing::Test {
 protected:
  // A reader of the small geometry over a new file, and a writer opened on it.
  void openPair(std::int32_t waitType = rb::kTimedCount) {
    reader_ = std::make_unique<DisposableReader>(E, N, 1, 0, waitType);
    ASSERT_TRUE(reader_->create(name_)) << reader_->lastError();
    reader_->waitStrategy()->setTimeoutMs(20);
    reader_->setHandler(std::make_unique<RecordingHandler>(record_));
    writer_ = std::make_unique<WaitingWriter>(E, N, 1, 0, waitType);
    ASSERT_TRUE(writer_->openExisting(name_)) << writer_->lastError();
  }
  bool writeByte(std::uint64_t sequence) {
    const std::uint8_t byte = static_cast<std::uint8_t>(sequence);
    return writer_->write(7, &byte, 1, sequence, 0, 0);
  }
  std::int64_t producerCursor() { return writer_->ring()->producerBarrier().cursor(); }

  ShmTestDir dir_;
  std::string name_ = dir_.file("down_queue_1");
  Record record_;
  std::unique_ptr<DisposableReader> reader_;
  std::unique_ptr<WaitingWriter> writer_;
};

TEST_F(Endpoints, AMessageArrivesWithItsHeaderAndPayloadInPlace) {
  openPair();
  // Bytes 14 and 15 of an entry are not the sender's: they keep what the slot held.
  reader_->ring()->entry(0)[14] = 0xAB;
  reader_->ring()->entry(0)[15] = 0xCD;
  std::vector<std::uint8_t> payload(E - 24);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(writer_->writePart(10009, payload.data(), payload.size(), 0, 2, 0, 0));
  EXPECT_EQ(reader_->waitAndDispatch(), 1);
  ASSERT_EQ(record_.messages.size(), 1u);
  const Delivered& got = record_.messages[0];
  EXPECT_EQ(got.header.sequence, 0u);
  EXPECT_EQ(got.header.type, 10009u);
  EXPECT_EQ(got.header.kind, 2);
  EXPECT_EQ(got.header.lastPart, 0);
  EXPECT_EQ(got.header.reserved[0], 0xAB);
  EXPECT_EQ(got.header.reserved[1], 0xCD);
  EXPECT_EQ(got.header.sessionId, 0u);
  EXPECT_EQ(got.payload, payload);
  EXPECT_EQ(reader_->ring()->consumerBarrier().cursor(), 0);
}

TEST_F(Endpoints, APayloadLongerThanTheEntryOrAClosedWriterWritesNothing) {
  openPair();
  std::vector<std::uint8_t> payload(E - 24 + 1);
  EXPECT_FALSE(writer_->write(1, payload.data(), payload.size(), 1, 0, 1));
  EXPECT_FALSE(writer_->tryWrite(1, payload.data(), payload.size(), 1, 0, 1));
  EXPECT_EQ(producerCursor(), -1);
  WaitingWriter closed(E, N, 1, 0, rb::kTimedCount);
  EXPECT_FALSE(closed.isOpen());
  EXPECT_FALSE(closed.write(1, payload.data(), 1, 1, 0, 1));
  EXPECT_FALSE(closed.claim(1, 1, 0, 1));
  EXPECT_EQ(reader_->tryDispatch(), 0);
}

TEST_F(Endpoints, TryWriteOnAFullRingFailsAtOnce) {
  openPair();
  for (std::uint64_t i = 0; i < N; ++i) ASSERT_TRUE(writeByte(i));
  EXPECT_FALSE(writer_->tryWrite(7, "x", 1, 99, 2, 0));
  EXPECT_EQ(producerCursor(), static_cast<std::int64_t>(N) - 1);
  EXPECT_EQ(reader_->tryDispatch(), static_cast<std::int64_t>(N));
  EXPECT_TRUE(writer_->tryWrite(7, "x", 1, 99, 2, 0));
}

TEST_F(Endpoints, InterruptedWaitsOnAFullRingEnd) {
  openPair();
  for (std::uint64_t i = 0; i < N; ++i) ASSERT_TRUE(writeByte(i));
  std::atomic<int> failed{0};
  std::thread waiting([&] {
    failed += !writeByte(100);
    failed += !writer_->claim(7, 101, 0, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(failed.load(), 0);  // still waiting
  writer_->interruptWaits();
  waiting.join();
  EXPECT_EQ(failed.load(), 2);
  EXPECT_EQ(producerCursor(), static_cast<std::int64_t>(N) - 1);
  // With room, a cancelled writer still writes.
  EXPECT_EQ(reader_->tryDispatch(), static_cast<std::int64_t>(N));
  EXPECT_TRUE(writeByte(102));
}

// The caller's check runs only while the ring is full, about every kInterruptCheckInterval; true
// ends the wait with nothing claimed, so the consumer meets no hole and the next write goes on.
TEST_F(Endpoints, AWaitForRoomEndsWhenItsCheckSaysSo) {
  openPair();
  int asked = 0;
  const auto askThrice = [&] { return ++asked == 3; };
  ASSERT_TRUE(writer_->writePartInterruptible(7, "x", 1, 0, 0, 0, 1, askThrice));
  EXPECT_EQ(asked, 0);  // room: never asked
  for (std::uint64_t i = 1; i < N; ++i) ASSERT_TRUE(writeByte(i));
  std::atomic<bool> returned{false};
  std::thread watchdog([&] {  // a check never asked must fail the test, not hang it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer_->interruptWaits();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer_->writePartInterruptible(7, "y", 1, 99, 0, 0, 1, askThrice));
  const auto took = std::chrono::steady_clock::now() - begin;
  returned = true;
  watchdog.join();
  EXPECT_EQ(asked, 3);
  EXPECT_GE(took, 2 * WaitingWriter::kInterruptCheckInterval);
  EXPECT_LT(took, 10 * WaitingWriter::kInterruptCheckInterval);
  EXPECT_EQ(producerCursor(), static_cast<std::int64_t>(N) - 1);
  EXPECT_EQ(reader_->tryDispatch(), static_cast<std::int64_t>(N));
  ASSERT_TRUE(writeByte(100));
  EXPECT_EQ(reader_->tryDispatch(), 1);
  ASSERT_EQ(record_.messages.size(), N + 1);
  EXPECT_EQ(record_.messages.back().header.sequence, 100u);
}

// A cut past everything the endpoints touched faults nothing: only the file's size tells.
// Found, it leaves both ends lost as a cut met by an access would, and nothing more is written.
TEST_F(Endpoints, AFileCutWhereNobodyTouchedIsFoundByItsSize) {
  openPair();
  WaitingWriter letGo(E, N, 1, 0, rb::kTimedCount);
  ASSERT_TRUE(letGo.openExisting(name_)) << letGo.lastError();
  letGo.releaseFile();
  ASSERT_TRUE(writeByte(0));
  EXPECT_FALSE(writer_->fileCutShort());
  EXPECT_FALSE(reader_->fileCutShort());
  const auto page = ::sysconf(_SC_PAGESIZE);
  // Entries 0 and 1 stay in the file.
  const std::uint64_t ringSize = *rb::RingBuffer::ringSize(E, N, rb::kTimedCount);
  ASSERT_GE(static_cast<std::uint64_t>(page), ringSize - (N - 2) * E);
  ASSERT_LT(static_cast<std::uint64_t>(page), ringSize);
  ASSERT_EQ(::truncate(name_.c_str(), page), 0);
  EXPECT_FALSE(writer_->lost());
  EXPECT_TRUE(writer_->fileCutShort());
  EXPECT_TRUE(writer_->lost());
  EXPECT_TRUE(reader_->fileCutShort());
  EXPECT_TRUE(reader_->lost());
  EXPECT_FALSE(writeByte(1));
  EXPECT_EQ(producerCursor(), 0);
  // A writer that has let its file go no longer asks it.
  EXPECT_FALSE(letGo.fileCutShort());
  EXPECT_FALSE(letGo.lost());
}

TEST_F(Endpoints, AClaimedEntryIsDeliveredOncePublished) {
  openPair();
  auto claim = writer_->claim(5, 11, 1, 3);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim.capacity, E - 24);
  std::memcpy(claim.payload, "hello", 5);
  EXPECT_EQ(reader_->tryDispatch(), 0);
  claim.ring->producerBarrier().publish(claim.sequence);
  EXPECT_EQ(reader_->tryDispatch(), 1);
  ASSERT_EQ(record_.messages.size(), 1u);
  EXPECT_EQ(record_.messages[0].header.sequence, 11u);
  EXPECT_EQ(record_.messages[0].header.sessionId, 3u);
  EXPECT_EQ(std::memcmp(record_.messages[0].payload.data(), "hello", 5), 0);
}

TEST_F(Endpoints, WithoutAHandlerNothingIsTaken) {
  openPair();
  ASSERT_TRUE(writeByte(0));
  reader_->setHandler(nullptr);
  EXPECT_EQ(reader_->waitAndDispatch(), 0);
  EXPECT_EQ(reader_->ring()->consumerBarrier().cursor(), -1);
}

TEST_F(Endpoints, AHandlerErrorConsumesOnlyTheFailedEntry) {
  openPair();
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(writeByte(i));
  record_.throwAt = 1;
  EXPECT_EQ(reader_->waitAndDispatch(), 2);
  ASSERT_EQ(record_.errors.size(), 1u);
  EXPECT_EQ(record_.errors[0].first, 1);
  EXPECT_EQ(record_.errors[0].second, reader_->ring()->entry(1));
  EXPECT_EQ(reader_->waitAndDispatch(), 3);
  const std::uint64_t kDelivered[] = {0, 2, 3, 4};
  ASSERT_EQ(record_.messages.size(), std::size(kDelivered));
  for (std::size_t i = 0; i < std::size(kDelivered); ++i) {
    EXPECT_EQ(record_.messages[i].header.sequence, kDelivered[i]);
  }
}

// What no real peer does on demand: the operating system's wait failing.
class FailingConsumerBarrier final : public rb::ConsumerBarrier {
 public:
  using ConsumerBarrier::ConsumerBarrier;
  std::int64_t waitFor(std::int64_t) override {
    throw std::system_error(EINVAL, std::system_category(), "semaphore wait");
  }
  bool tryWaitFor(std::int64_t, std::int64_t&) override { return false; }
  void commit(std::int64_t, std::int64_t high) override { commit(high); }
  void commit(std::int64_t sequence) override { rb::storeRelease(cursor_, sequence); }
  std::unique_ptr<rb::ConsumerBarrierViewer> newViewer() const override { return nullptr; }
};

TEST_F(Endpoints, AFailedWaitIsReportedAndCommitsNothing) {
  openPair(rb::kTimedNamedSemaphore);
  ASSERT_TRUE(writeByte(0));
  rb::RingBuffer& ring = *reader_->ring();
  const auto layout = *rb::QueueLayout::of(E, N, rb::kTimedNamedSemaphore);
  std::uint8_t* base = ring.entry(0) - layout.entriesOffset;
  FailingConsumerBarrier failing(base + layout.consumerAreaOffset, ring.waitStrategy());
  RecordingHandler handler(record_);
  EXPECT_EQ(base::ipmq::dispatchBatch(ring, failing, handler, true), 0);
  ASSERT_EQ(record_.errors.size(), 1u);
  EXPECT_EQ(record_.errors[0].first, 0);
  EXPECT_EQ(record_.errors[0].second, nullptr);
  EXPECT_EQ(ring.consumerBarrier().cursor(), -1);
  EXPECT_EQ(reader_->waitAndDispatch(), 1);
  ASSERT_EQ(record_.messages.size(), 1u);
  EXPECT_EQ(record_.messages[0].payload[0], 0);
}

TEST_F(Endpoints, StartAndShutdownErrorsGoToTheHandler) {
  openPair();
  reader_->notifyStart();
  reader_->notifyShutdown();
  EXPECT_EQ(record_.events, (std::vector<std::string>{"start", "startError", "shutdown"}));
}

TEST_F(Endpoints, MoveAssignmentTakesTheRingAndSlotAndKeepsTheHandler) {
  openPair();
  ASSERT_TRUE(writeByte(0));
  const std::uint64_t inUse = base::ipmq::EndpointSlotTable::instance().inUse();
  Record other;
  DisposableReader target(64, 4, 1, 0, rb::kYielding);
  target.setHandler(std::make_unique<RecordingHandler>(other));
  const std::int64_t slot = reader_->slot();
  target = std::move(*reader_);
  EXPECT_EQ(target.slot(), slot);
  EXPECT_EQ(target.entrySize(), E);
  EXPECT_EQ(reader_->ring(), nullptr);
  EXPECT_EQ(reader_->slot(), -1);
  EXPECT_EQ(base::ipmq::EndpointSlotTable::instance().inUse(), inUse);
  EXPECT_EQ(target.tryDispatch(), 1);
  EXPECT_EQ(other.messages.size(), 1u);
  EXPECT_EQ(reader_->tryDispatch(), 0);
}

// Under ThreadSanitizer the barrier test of several producers stands in for this one.
TEST_F(Endpoints, ConcurrentWritersKeepEachWritersOrder) {
  if (testsupport::kThreadSanitizer) GTEST_SKIP() << "ordered through a second mapping";
  openPair();
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) writer_->write(1, &i, sizeof i, i, 0, t);
    });
  }
  std::uint64_t next[kThreads] = {};
  std::uint64_t total = 0;
  bool ordered = true;
  // Four spinning writers crawl on a small, loaded machine; the bound only guards a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (total < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
    reader_->waitAndDispatch();
    for (const Delivered& d : record_.messages) {
      std::uint64_t i = 0;
      std::memcpy(&i, d.payload.data(), sizeof i);
      const bool known = d.header.sessionId < kThreads;
      ordered &= known && d.header.sequence == next[d.header.sessionId] && i == d.header.sequence;
      if (known) ++next[d.header.sessionId];
      ++total;
    }
    record_.messages.clear();
  }
  // Given up: writers waiting on the full ring end, and the test fails instead of hanging.
  if (total < kThreads * kEach) writer_->interruptWaits();
  for (auto& w : writers) w.join();
  EXPECT_TRUE(ordered);
  for (auto n : next) EXPECT_EQ(n, static_cast<std::uint64_t>(kEach));
}

TEST(EndpointSlots, The1025thLiveEndpointIsRefused) {
  auto& table = base::ipmq::EndpointSlotTable::instance();
  std::vector<std::unique_ptr<WaitingWriter>> live;
  while (table.inUse() < base::ipmq::EndpointSlotTable::kSlots) {
    live.push_back(std::make_unique<WaitingWriter>(E, N, 1, 0, 2));
  }
  try {
    WaitingWriter oneTooMany(E, N, 1, 0, 2);
    ADD_FAILURE() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "WaitingFreeWriter instances exceed maximum limit");
  }
  // Releasing a free or unknown slot changes nothing.
  const std::int64_t freed = live.back()->slot();
  live.pop_back();
  table.release(freed);
  table.release(-1);
  table.release(base::ipmq::EndpointSlotTable::kSlots);
  EXPECT_EQ(table.inUse(), static_cast<std::uint64_t>(base::ipmq::EndpointSlotTable::kSlots) - 1);
  DisposableReader fits(E, N, 1, 0, 2);
  EXPECT_EQ(fits.slot(), freed);
}

// The writer's opens against files of several sizes and geometries.
class WriterOpen : public ::testing::Test {
 protected:
  // A reader-made file of the geometry, let go and cut to `size` bytes (0: as made).
  std::string makeFile(const char* name, std::uint64_t entrySize, std::uint64_t entryCount,
                       std::uint64_t size = 0) {
    const std::string path = dir_.file(name);
    {
      DisposableReader reader(entrySize, entryCount, 1, 0, rb::kTimedCount);
      EXPECT_TRUE(reader.create(path)) << reader.lastError();
    }
    if (size != 0) {
      EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
    return path;
  }
  ShmTestDir dir_;
};

TEST_F(WriterOpen, MatchingOpenWantsExactlyTheRingSizeAndTheSameGeometry) {
  const std::uint64_t S = *rb::RingBuffer::ringSize(E, N, rb::kTimedCount);
  struct Case {
    const char* what;
    std::uint64_t entrySize, entryCount, size;
    bool matching, existing;
  };
  const Case kCases[] = {
      {"as both sides make it: S", E, N, 0, true, true},
      {"8 bytes longer", E, N, S + 8, false, true},
      {"16 bytes longer", E, N, S + 16, false, true},
      {"shorter than S", E, N, S - 8, false, false},
      {"same size, other geometry", 224, 16, 0, false, true},  // 16 x (64 + 224) = 8 x (64 + 512)
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = makeFile(c.what, c.entrySize, c.entryCount, c.size);
    WaitingWriter matching(E, N, 1, 0, rb::kTimedCount);
    EXPECT_EQ(matching.openMatching(path), c.matching) << matching.lastError();
    EXPECT_EQ(matching.entrySize(), E);
    WaitingWriter existing(E, N, 1, 0, rb::kTimedCount);
    EXPECT_EQ(existing.openExisting(path), c.existing) << existing.lastError();
    if (c.existing) {
      EXPECT_EQ(existing.entrySize(), c.entrySize);
    }
  }
}

TEST_F(WriterOpen, APeerFileWhoseLastEntryLeavesTheMappedPageIsRefused) {
  // S = 280 + 1 x (64 + 3752) = 4096: a file of S bytes ends on a page boundary, and the
  // entry's last 8 bytes would lie on a page that is not mapped. This system refuses to make
  // such a file; a peer might.
  ASSERT_EQ(rb::RingBuffer::ringSize(3752, 1, rb::kTimedCount), 4096u);
  const std::string path = dir_.file("peer");
  {
    testsupport::HeapRing heap(3752, 1, rb::kTimedCount);
    ASSERT_TRUE(heap.ok());
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, heap.block().bytes(), 4096), 4096);
    ::close(fd);
  }
  WaitingWriter writer(3752, 1, 1, 0, rb::kTimedCount);
  EXPECT_FALSE(writer.openExisting(path));
  EXPECT_NE(writer.lastError().find("last entry"), std::string::npos) << writer.lastError();
  EXPECT_FALSE(writer.openMatching(path));
  // The system geometry leaves room in the last page: S = 75,497,752 is 280 bytes past one.
  EXPECT_EQ(*rb::RingBuffer::ringSize(512, 131072, rb::kTimedCount) % 4096, 280u);
}

// A file its maker is still writing (made empty, sized, formatted, its header tag written last)
// is refused as such at every step, while a tag that is there but wrong is a fault of its own.
TEST_F(WriterOpen, AFileStillBeingMadeIsToldFromABrokenOne) {
  const std::uint64_t S = *rb::RingBuffer::ringSize(E, N, rb::kTimedCount);
  const std::string beingMade = rb::kBeingMade;
  const std::string wrongTag = "header tag is not \"Head\"";
  const std::string cutHeader = "block shorter than the queue header";
  struct Case {
    const char* what;
    std::uint64_t size;
    bool formatted;   // made by a reader and cut to `size`; else `size` zero bytes
    std::string tag;  // then written over the first 8 bytes; empty: kept
    const std::string& error;
  };
  const Case kCases[] = {
      {"empty, as just made", 0, false, "", beingMade},
      {"shorter than the tag", 5, false, "", beingMade},
      {"shorter than the header, no tag yet", 40, false, "", beingMade},
      {"sized, nothing written yet", S, false, "", beingMade},
      {"formatted but for its tag", S, true, std::string(8, '\0'), beingMade},
      {"another tag", S, true, std::string("head\0\0\0\0", 8), wrongTag},
      {"its tag and a stray byte", S, true, std::string("Head\0\0\0\x01", 8), wrongTag},
      {"its tag, cut inside the header", 40, true, "", cutHeader},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file(c.what);
    if (c.formatted) {
      makeFile(c.what, E, N, c.size);
    } else {
      ::close(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600));
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    }
    if (!c.tag.empty()) {
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_EQ(::pwrite(fd, c.tag.data(), c.tag.size(), 0), static_cast<ssize_t>(c.tag.size()));
      ::close(fd);
    }
    WaitingWriter writer(E, N, 1, 0, rb::kTimedCount);
    EXPECT_FALSE(writer.openExisting(path));
    EXPECT_EQ(writer.lastError(), "\"" + path + "\": " + c.error);
  }
}

TEST_F(WriterOpen, AFailedReopenKeepsTheRingItHad) {
  const std::string path = makeFile("good", E, N);
  WaitingWriter writer(E, N, 1, 0, rb::kTimedCount);
  ASSERT_TRUE(writer.openExisting(path));
  EXPECT_FALSE(writer.openExisting(dir_.file("missing")));
  EXPECT_TRUE(writer.isOpen());
  EXPECT_TRUE(writer.write(1, "x", 1, 0, 0, 0));
}

TEST_F(WriterOpen, RefusesFilesThatAreNotPlainQueueFiles) {
  const std::string good = makeFile("good", E, N);
  ASSERT_EQ(::symlink(good.c_str(), dir_.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  ::close(::open(dir_.file("empty").c_str(), O_CREAT | O_WRONLY, 0600));
  for (const char* name : {"link", "fifo", "empty", "missing"}) {
    SCOPED_TRACE(name);
    WaitingWriter writer(E, N, 1, 0, rb::kTimedCount);
    EXPECT_FALSE(writer.openExisting(dir_.file(name)));
    EXPECT_FALSE(writer.lastError().empty());
  }
}

// Whoever else can write a queue file can truncate it under our mapping; whoever can replace a
// directory on its path can put any file there. Each case alters one thing of a good file.
TEST_F(WriterOpen, RefusesFilesAndDirectoriesOthersCouldChange) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;  // only root can give a file away
  struct Case {
    const char* what;
    std::function<std::string(const std::string& dir)> alter;  // gives the name to open
    const char* error;                                         // empty: opens
    bool needsRoot;
  };
  const auto mode = [](const std::string& path, mode_t m) {
    EXPECT_EQ(::chmod(path.c_str(), m), 0);
  };
  const Case kCases[] = {
      {"as made", [](const std::string& d) { return d + "/q"; }, "", false},
      {"group-writable file",
       [&](const std::string& d) {
         mode(d + "/q", 0620);
         return d + "/q";
       },
       "writable by group or others", false},
      {"world-writable file",
       [&](const std::string& d) {
         mode(d + "/q", 0602);
         return d + "/q";
       },
       "writable by group or others", false},
      {"another user's file",
       [](const std::string& d) {
         EXPECT_EQ(::chown((d + "/q").c_str(), kNobody, kNobody), 0);
         return d + "/q";
       },
       "another user", true},
      {"a linked directory on the path",
       [](const std::string& d) {
         EXPECT_EQ(::symlink(d.c_str(), (d + "-link").c_str()), 0);
         return d + "-link/q";
       },
       "not a directory (or a link)", false},
      {"world-writable directory",
       [&](const std::string& d) {
         mode(d, 0777);
         return d + "/q";
       },
       "writable by group or others", false},
      {"world-writable directory with the sticky bit",
       [&](const std::string& d) {
         mode(d, 01777);
         return d + "/q";
       },
       "", false},
      {"another user's directory",
       [](const std::string& d) {
         EXPECT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
         return d + "/q";
       },
       "another user", true},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    const std::string dir = dir_.file("d" + std::to_string(index++));
    {
      DisposableReader maker(E, N, 1, 0, rb::kTimedCount);
      ASSERT_TRUE(maker.create(dir + "/q")) << maker.lastError();
    }
    const std::string name = c.alter(dir);
    {
      WaitingWriter writer(E, N, 1, 0, rb::kTimedCount);
      EXPECT_EQ(writer.openMatching(name), *c.error == '\0') << writer.lastError();
      EXPECT_NE(writer.lastError().find(c.error), std::string::npos) << writer.lastError();
    }
    DisposableReader reader(E, N, 1, 0, rb::kTimedCount);
    EXPECT_EQ(reader.create(name), *c.error == '\0') << reader.lastError();
  }
}

TEST(QueueNames, OnlyNamesThatStayInTheirDirectoryAreSafe) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case kCases[] = {
      {"up_queue_win_abc", true},
      {"a.b", true},
      {"\xe5\x90\x8d", true},
      {"", false},
      {"a/b", false},
      {"..", false},
      {"a..b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"\x7f", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rb::isSafeQueueName(c.name), c.safe);
  }
}

class ReaderCreate : public ::testing::Test {
 protected:
  ShmTestDir dir_;
};

TEST_F(ReaderCreate, MakesOwnerOnlyDirectoriesAndFile) {
  const std::string path = dir_.file("a/b/down_queue_7");
  DisposableReader reader(E, N, 1, 0, rb::kTimedCount);
  ASSERT_TRUE(reader.create(path)) << reader.lastError();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size),
            *rb::RingBuffer::ringSize(E, N, rb::kTimedCount));
  ASSERT_EQ(::stat(dir_.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A file is exactly S bytes, so the last entry's final 8 bytes lie in the slack of its last
// page. A geometry that leaves fewer than 8 bytes of slack is refused before any file exists;
// one that leaves exactly 8 carries a full last entry.
TEST_F(ReaderCreate, RefusesARingSizeWithinEightBytesOfAPageBoundary) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t header = *rb::RingBuffer::ringSize(64, 1, rb::kTimedCount) - 64;
  struct Case {
    const char* what;
    std::uint64_t ringSize;
    bool created;
  };
  const Case kCases[] = {
      {"8 bytes before a page boundary", page - 8, true},
      {"7 bytes before a page boundary", page - 7, false},
      {"on a page boundary", page, false},
      {"just past a page boundary", page + 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t entrySize = c.ringSize - header;
    const std::string path = dir_.file(std::to_string(c.ringSize));
    DisposableReader reader(entrySize, 1, 1, 0, rb::kTimedCount);
    ASSERT_EQ(reader.create(path), c.created) << reader.lastError();
    struct stat st {};
    if (!c.created) {
      EXPECT_NE(reader.lastError().find("page boundary"), std::string::npos) << reader.lastError();
      EXPECT_NE(::stat(path.c_str(), &st), 0);
      continue;
    }
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.ringSize);
    Record log;
    reader.setHandler(std::make_unique<RecordingHandler>(log));
    WaitingWriter writer(entrySize, 1, 1, 0, rb::kTimedCount);
    ASSERT_TRUE(writer.openMatching(path)) << writer.lastError();
    const std::vector<std::uint8_t> payload(entrySize - base::ipmq::kMessageHeaderSize, 0x5A);
    ASSERT_TRUE(writer.write(7, payload.data(), payload.size(), 1, 0, 0));
    ASSERT_EQ(reader.tryDispatch(), 1);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].payload, payload);
  }
}

TEST_F(ReaderCreate, ReplacesAFileNobodyHoldsWithAFreshOne) {
  const std::string path = dir_.file("q");
  {
    DisposableReader reader(E, N, 1, 0, rb::kTimedCount);
    ASSERT_TRUE(reader.create(path));
    WaitingWriter writer(E, N, 1, 0, rb::kTimedCount);
    ASSERT_TRUE(writer.openExisting(path));
    ASSERT_TRUE(writer.write(1, "x", 1, 0, 0, 0));
    // Creating again over its own file lets the old one go first; the writer still holds it.
    EXPECT_FALSE(reader.create(path));
    EXPECT_NE(reader.lastError().find("held open"), std::string::npos) << reader.lastError();
  }
  DisposableReader reader(E, N, 1, 0, rb::kTimedCount);
  ASSERT_TRUE(reader.create(path)) << reader.lastError();
  EXPECT_EQ(reader.ring()->producerBarrier().cursor(), -1);
  EXPECT_EQ(reader.ring()->consumerBarrier().cursor(), -1);
  ASSERT_TRUE(reader.create(path)) << reader.lastError();
}

// A writer that no longer holds its file as in use leaves its owner free to replace it, and
// still watches it: it sees the name taken by the new file, and a cut of the old one.
TEST_F(ReaderCreate, AnUnheldWriterSeesItsFileReplaced) {
  const std::string path = dir_.file("q");
  DisposableReader old(E, N, 1, 0, rb::kTimedCount);
  ASSERT_TRUE(old.create(path));
  WaitingWriter writer(E, N, 1, 0, rb::kTimedCount);
  ASSERT_TRUE(writer.openExisting(path));
  writer.unholdFile();
  EXPECT_FALSE(writer.fileReplaced());
  old.releaseFile();
  DisposableReader anew(E, N, 1, 0, rb::kTimedCount);
  ASSERT_TRUE(anew.create(path)) << anew.lastError();
  EXPECT_TRUE(writer.fileReplaced());
  EXPECT_TRUE(writer.write(1, "x", 1, 0, 0, 0));  // into the old file, which nobody reads
  EXPECT_EQ(anew.ring()->producerBarrier().cursor(), -1);
  EXPECT_FALSE(writer.fileCutShort());
  // A writer that let its file go no longer asks the name.
  writer.releaseFile();
  EXPECT_FALSE(writer.fileReplaced());
}

TEST_F(ReaderCreate, ReplacingANamedSemaphoreQueueRemovesItsSemaphore) {
  const std::string path = dir_.file("q");
  std::uint64_t oldId = 0;
  {
    DisposableReader reader(E, N, 1, 0, rb::kTimedNamedSemaphore);
    ASSERT_TRUE(reader.create(path));
    oldId = testsupport::namedSemaphoreIdOf(path);
    ASSERT_TRUE(rb::NamedSemaphore::open(oldId).has_value());
  }
  DisposableReader reader(E, N, 1, 0, rb::kTimedNamedSemaphore);
  ASSERT_TRUE(reader.create(path));
  EXPECT_NE(testsupport::namedSemaphoreIdOf(path), oldId);
  EXPECT_FALSE(rb::NamedSemaphore::open(oldId).has_value());
}

// The semaphore a wait-type-3 file names is removed with the file only when the file is one
// we may trust: a copy that others could have written leaves both it and the semaphore alone.
TEST_F(ReaderCreate, AnUntrustedFileKeepsTheSemaphoreItNames) {
  const std::string live = dir_.file("live");
  DisposableReader owner(E, N, 1, 0, rb::kTimedNamedSemaphore);
  ASSERT_TRUE(owner.create(live)) << owner.lastError();
  const std::uint64_t id = testsupport::namedSemaphoreIdOf(live);
  const std::string copy = dir_.file("copy");
  {
    const int in = ::open(live.c_str(), O_RDONLY);
    const int out = ::open(copy.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    std::vector<char> head(4096);
    ASSERT_EQ(::read(in, head.data(), head.size()), 4096);
    ASSERT_EQ(::write(out, head.data(), head.size()), 4096);
    ::close(in);
    ::close(out);
  }
  ASSERT_EQ(::chmod(copy.c_str(), 0666), 0);
  DisposableReader reader(E, N, 1, 0, rb::kTimedNamedSemaphore);
  EXPECT_FALSE(reader.create(copy));
  EXPECT_NE(reader.lastError().find("writable by group or others"), std::string::npos)
      << reader.lastError();
  EXPECT_TRUE(rb::NamedSemaphore::open(id).has_value());
  struct stat st {};
  EXPECT_EQ(::stat(copy.c_str(), &st), 0);
}

TEST_F(ReaderCreate, RefusesNamesThatDoNotNameAPlainFile) {
  const std::string target = dir_.file("target");
  ::close(::open(target.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(::symlink(target.c_str(), dir_.file("link").c_str()), 0);
  const std::string kNames[] = {dir_.file("link"),   dir_.path() + "/",
                                dir_.path() + "/.",  dir_.path() + "/..",
                                dir_.file("a\x01z"), dir_.path() + std::string("/a\0z", 4)};
  for (const auto& name : kNames) {
    SCOPED_TRACE(name);
    DisposableReader reader(E, N, 1, 0, rb::kTimedCount);
    EXPECT_FALSE(reader.create(name));
    EXPECT_FALSE(reader.lastError().empty());
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
