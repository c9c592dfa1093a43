/*
 * Checks the ring buffer's file layout and its format and attach entry points against fixed
 * numbers. ringSize, and format called with a null block, both report the size S. A ring formatted
 * into a HeapRing block is read back word by word at AlignedBlock offsets. Geometries that break a
 * rule must be refused before any byte is written. The RingAttach fixture formats one 64 x 8
 * timed-count ring and breaks one word at a time, restoring each, so every other case sees a valid
 * block. The last test shows that the cursors live in the block, so a second RingBuffer attached
 * to it resumes them.
 */
#include "shm_queue/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/shm_block.h"

namespace {

namespace rb = base::ringbuffer;
using testsupport::AlignedBlock;
using testsupport::HeapRing;

TEST(RingSize, MatchesTheFileFormat) {
  struct Case {
    std::uint64_t entrySize, entryCount;
    std::int32_t waitType;
    std::uint64_t ringSize;
  };
  // The timed types need 64 bytes more than the yielding one (75,497,752 against 75,497,688). The
  // entries alone take 512 × 131,072 = 67,108,864 of those bytes.
  const Case kCases[] = {
      {512, 131072, rb::kTimedCount, 75'497'752},
      {512, 131072, rb::kTimedNamedSemaphore, 75'497'752},
      {512, 131072, rb::kSemaphore, 75'497'752},
      {512, 131072, rb::kYielding, 75'497'688},
      {24, 1, rb::kYielding, 304},      // 64 + 8 + (72 + 64) + 72 + 8 + 24 - 8
      {64, 8, rb::kTimedCount, 1'304},  // 64 + 72 + (72 + 512) + 72 + 8 + 512 - 8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.entrySize) + "x" + std::to_string(c.entryCount) + " type " +
                 std::to_string(c.waitType));
    EXPECT_EQ(rb::RingBuffer::ringSize(c.entrySize, c.entryCount, c.waitType), c.ringSize);
    // The size query reports S: the size of the files both sides make and compare.
    std::uint64_t size = 0;
    // With a null block, format only writes S into size and returns null. Producer kind 1 and
    // consumer kind 0 are the kinds these tests format with throughout.
    EXPECT_EQ(rb::RingBuffer::format(nullptr, size, c.entrySize, c.entryCount, 1, 0, c.waitType),
              nullptr);
    EXPECT_EQ(size, c.ringSize);
  }
}

TEST(RingFormat, WritesEveryTagAndCursorWhereTheFileFormatSaysForTheSystemGeometry) {
  struct Case {
    std::int32_t waitType;
    const char* waitTag;
    std::uint64_t producerArea, consumerArea, entriesTag;
  };
  const Case kCases[] = {
      {rb::kTimedCount, "TW     ", 136, 8'388'816, 8'388'888},
      {rb::kYielding, "YW     ", 72, 8'388'752, 8'388'824},
  };
  // Timed count case: the producer area is at 136 and its per-cell words start at 136 + 72 = 208
  // with a 64-byte stride. The consumer area is therefore at 208 + 64 × 131,072 = 8,388,816, and
  // the entries tag is 72 bytes after it. The yielding layout lacks the 64 bytes at 72, so every
  // later area sits 64 lower.
  constexpr std::uint64_t E = 512, N = 131072;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.waitType);
    HeapRing heap(E, N, c.waitType);
    ASSERT_TRUE(heap.ok());
    AlignedBlock& b = heap.block();
    EXPECT_EQ(b.text(0, 8), std::string("Head\0\0\0\0", 8));
    EXPECT_EQ(b.u64(8), E);
    EXPECT_EQ(b.u64(16), N);
    EXPECT_EQ(b.u64(24), 1u);
    EXPECT_EQ(b.u64(32), 0u);
    EXPECT_EQ(b.u64(40), static_cast<std::uint64_t>(c.waitType));
    EXPECT_EQ(b.u64(48), 0u);
    EXPECT_EQ(b.u64(56), 0u);
    EXPECT_EQ(b.text(64, 8), std::string(c.waitTag, 8));
    if (c.waitType == rb::kTimedCount) {
      EXPECT_EQ(b.u64(72) & 0xffffffff, 0u);
    }
    EXPECT_EQ(b.text(c.producerArea, 8), std::string("MP     \0", 8));
    EXPECT_EQ(b.u64(c.producerArea + 8), ~0ull);
    // Each of the N cells after the producer area's 72-byte head must start at all ones. The loop
    // stops at the first bad cell, so one fault produces one failure rather than 131,072.
    for (std::uint64_t i = 0; i < N; ++i) {
      if (b.u64(c.producerArea + 72 + 64 * i) != ~0ull) {
        ADD_FAILURE() << "cell " << i;
        break;
      }
    }
    EXPECT_EQ(b.text(c.consumerArea, 8), std::string("SC     \0", 8));
    EXPECT_EQ(b.u64(c.consumerArea + 8), ~0ull);
    EXPECT_EQ(b.text(c.entriesTag, 8), std::string("Entries\0", 8));
    const std::uint64_t firstEntry = c.entriesTag + 8;
    rb::RingBuffer& ring = heap.ring();
    EXPECT_EQ(ring.entry(0), b.bytes() + firstEntry);
    EXPECT_EQ(ring.entry(N - 1), b.bytes() + firstEntry + (N - 1) * E);
    // Indexes wrap modulo N, which is why format refuses counts that are not powers of two.
    EXPECT_EQ(ring.entry(N + 3), ring.entry(3));
    // The last entry ends exactly at the end of the block, 8 bytes past the ring size.
    EXPECT_EQ(ring.entry(N - 1) + E, b.bytes() + b.size());
    // First entry 8,388,896 + N × E = 75,497,760 for the timed layout, which is S + 8; the
    // yielding layout is 64 lower on both sides.
    EXPECT_EQ(b.size(), *rb::RingBuffer::ringSize(E, N, c.waitType) + 8);
    EXPECT_EQ(b.u64(firstEntry), 0u);
    EXPECT_EQ(b.u64(b.size() - 8), 0u);
  }
}

TEST(RingFormat, RefusesUnsupportedGeometriesWithoutWritingAnything) {
  struct Case {
    std::uint64_t entrySize, entryCount;
    std::int32_t producerKind, consumerKind, waitType;
    const char* error;
  };
  // Each geometry breaks exactly one rule while every other field matches the valid 64 × 8 timed
  // ring, so the error text must name that field.
  const Case kCases[] = {
      {64, 6, 1, 0, 2, "entry count 6"},
      {64, 0, 1, 0, 2, "entry count 0"},
      {64, std::uint64_t{1} << 25, 1, 0, 2, "entry count"},
      {64, 8, 0, 0, 2, "producer kind"},
      {64, 8, 1, 1, 2, "consumer kind"},
      {23, 8, 1, 0, 2, "entry size 23"},
      {65537, 8, 1, 0, 2, "entry size 65537"},
      {64, 8, 1, 0, 4, "wait type 4"},
      {64, 8, 1, 0, -1, "wait type -1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    // The 0xA5 fill shows whether format touched the header word at 0 or the word at 64. Size must
    // also come back unchanged on refusal.
    AlignedBlock block(64 * 1024, 0xA5);
    std::uint64_t size = block.size();
    std::string error;
    EXPECT_EQ(rb::RingBuffer::format(block.bytes(), size, c.entrySize, c.entryCount, c.producerKind,
                                     c.consumerKind, c.waitType, 0, &error),
              nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(size, block.size());
    EXPECT_EQ(block.u64(0), 0xA5A5A5A5A5A5A5A5ull);
    EXPECT_EQ(block.u64(64), 0xA5A5A5A5A5A5A5A5ull);
  }
}

// A block must be S bytes, and reach 8 bytes further (the last entry's tail), as a file of S
// bytes does within its last page.
TEST(RingFormat, NeedsTheRingSizeAndRoomForTheLastEntry) {
  // S = 1,304 for a 64 × 8 timed-count ring, so every block here is 1,312 bytes.
  const std::uint64_t S = *rb::RingBuffer::ringSize(64, 8, rb::kTimedCount);
  struct Case {
    const char* what;
    std::uint64_t size, addressable;
    bool formats;
    std::uint64_t reported;
  };
  // Size is passed in and out. A block short of S is refused and gets S back. S + 7 with nothing
  // addressable past it keeps its size but is still refused, because the last entry's tail needs S
  // + 8. An addressable of 0 means only size counts.
  const Case kCases[] = {
      {"shorter than S: S reported", S - 1, S + 8, false, S},
      {"S + 7 and nothing beyond", S + 7, 0, false, S + 7},
      {"S, the tail in the mapped page", S, S + 8, true, S},
      {"S + 8", S + 8, 0, true, S + 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    AlignedBlock block(S + 8, 0xA5);
    std::uint64_t size = c.size;
    std::string error;
    EXPECT_EQ(rb::RingBuffer::format(block.bytes(), size, 64, 8, 1, 0, rb::kTimedCount,
                                     c.addressable, &error) != nullptr,
              c.formats)
        << error;
    EXPECT_EQ(size, c.reported);
    if (!c.formats) {
      EXPECT_EQ(block.u64(0), 0xA5A5A5A5A5A5A5A5ull);
    }
  }
}

// A small formatted ring whose file a hostile or broken peer has altered in one place.
class RingAttach : public ::testing::Test {
 protected:
  // Kept small so the byte offsets in the cases below stay easy to work out.
  static constexpr std::uint64_t E = 64, N = 8;
  RingAttach() : heap_(E, N, rb::kTimedCount) {}

  std::unique_ptr<rb::RingBuffer> attach(std::uint64_t size, std::uint64_t addressable = 0,
                                         std::string* error = nullptr) {
    return rb::RingBuffer::attach(heap_.block().bytes(), size, addressable, error);
  }

  HeapRing heap_;
  // 1,304 bytes, as in the format tests.
  const std::uint64_t ringSize_ = *rb::RingBuffer::ringSize(E, N, rb::kTimedCount);
};

TEST_F(RingAttach, RefusesABrokenFieldWithItsReason) {
  struct Case {
    const char* what;
    std::uint64_t offset, value;
    const char* error;
  };
  // 792 is this ring's entries tag: the consumer area is at 136 + 72 + 8 × 64 = 720, plus 72. An
  // entry size of 128 is within range but needs more entry bytes than the block holds. A count of
  // 2^63 times 64 overflows 64 bits and must still be caught as a bad count. Wait type 0 is a
  // valid type, but its layout expects the entries tag at another offset.
  const Case kCases[] = {
      {"header tag", 0, 0x64616568, "header tag"},  // "head"
      {"entry size below the header", 8, 23, "entry size 23"},
      {"entry size above 64 KiB", 8, 65537, "entry size 65537"},
      {"entry size too big for the block", 8, 128, "too small"},
      {"entry count zero", 16, 0, "entry count 0"},
      {"entry count not a power of two", 16, 6, "entry count 6"},
      {"entry count above 2^24", 16, std::uint64_t{1} << 25, "entry count"},
      {"entry count with the size to match overflow", 16, std::uint64_t{1} << 63, "entry count"},
      {"producer kind", 24, 0, "producer kind 0"},
      {"consumer kind", 32, 1, "consumer kind 1"},
      {"unknown wait type", 40, 4, "wait type 4"},
      {"wait type whose layout moves the entries", 40, 0, "entries tag"},
      {"entries tag", 792, 0, "entries tag"},
  };
  const std::uint64_t blockSize = heap_.block().size();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    AlignedBlock& b = heap_.block();
    // Each case restores the saved word, so only one field is ever broken. The attach after the
    // loop proves the block is whole again.
    const std::uint64_t saved = b.u64(c.offset);
    b.setU64(c.offset, c.value);
    std::string error;
    EXPECT_EQ(attach(blockSize, 0, &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    b.setU64(c.offset, saved);
  }
  EXPECT_NE(attach(blockSize), nullptr);
}

TEST_F(RingAttach, NeedsTheRingSizeAndRoomForTheLastEntry) {
  struct Case {
    const char* what;
    std::uint64_t size, addressable;
    bool attaches;
  };
  const Case kCases[] = {
      {"shorter than the ring size", ringSize_ - 1, ringSize_ + 8, false},
      {"ring size, last entry beyond the block", ringSize_, 0, false},
      {"ring size, last entry in the mapped page", ringSize_, ringSize_ + 8, true},
      {"ring size plus the last entry's tail", ringSize_ + 8, 0, true},
      {"larger", ringSize_ + 8, ringSize_ + 4096, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::uint64_t size = c.size;
    EXPECT_EQ(rb::RingBuffer::attach(heap_.block().bytes(), size, c.addressable) != nullptr,
              c.attaches);
    // A block below S learns S; one whose only fault is the tail keeps its size.
    EXPECT_EQ(size, std::max(c.size, ringSize_));
  }
}

TEST_F(RingAttach, ContinuesWhereTheFileLeftOff) {
  rb::RingBuffer& first = heap_.ring();
  // Claims and publishes sequences 0 to 9, committing 4 right after its publish. The later claims
  // 5 to 9 stay within 8 of that commit.
  for (int i = 0; i < 10; ++i) {
    const std::int64_t s = first.producerBarrier().next();
    first.producerBarrier().publish(s);
    if (i == 4) first.consumerBarrier().commit(s);
  }
  // This attach reads the cursors from the same bytes the first ring wrote.
  auto second = attach(heap_.block().size());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->entrySize(), E);
  EXPECT_EQ(second->entryCount(), N);
  EXPECT_EQ(second->consumerBarrier().cursor(), 4);
  std::int64_t available = -1;
  // tryWaitFor(5) reports the highest published sequence, 9, not just the one asked for.
  EXPECT_TRUE(second->consumerBarrier().tryWaitFor(5, available));
  EXPECT_EQ(available, 9);
  second->consumerBarrier().commit(9);
  // With everything up to 9 committed, the next claim carries on at 10.
  EXPECT_EQ(second->producerBarrier().next(), 10);
}

}  // namespace
