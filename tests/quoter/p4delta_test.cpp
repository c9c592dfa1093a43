/*
 * Tests the p4delta block decoders (narrow 64- and 32-bit, wide 64-bit and the compact delta
 * form), along with the header count readers, p4ReadBits and kernel selection. Each helper decodes
 * into a destination one slot larger than asked and checks that spare slot against a fill value,
 * so a write past the capacity is caught. A malformed block comes back as the one-element vector
 * {kMalformed}. Fixed blocks pin the layout, and the test encoder drives random round trips. A
 * field-by-field reference decoder is compared with the buffered engine on random bytes, and each
 * runnable SIMD kernel must reproduce the scalar kernel's output on blocks cut short at many
 * offsets.
 */
#include "quoter/p4delta.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quoter/p4delta_kernels.h"
#include "tests/support/p4delta_encoder.h"
#include "tests/support/p4delta_reference.h"

namespace {

using p4delta::kMalformed;
using p4delta::testing::BlockPlan;
using p4delta::testing::encodeDeltaBlock;
using p4delta::testing::encodeNarrowBlock;
using p4delta::testing::encodeWideBlock;
using p4delta::testing::NarrowBase;
using Bytes = std::vector<uint8_t>;

// Fill for the spare slot. Any other value found there after decoding means the decoder wrote past
// its capacity.
constexpr int64_t kCanary = 0x5A5A5A5A5A5A5A5A;

// Four values 1005, 1002, 1202, 1202: base 1000, differences +5, -3, +200, 0.
const Bytes kWorkedBlock = {0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x43, 0x03, 0x08, 0x03,
                            0xE7, 0x1D, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Decodes with a destination one larger than needed, and checks the spare slot is untouched.
std::vector<int64_t> decode64(const Bytes& block, std::size_t capacity) {
  // Only the first capacity slots go to the decoder, so out[capacity] is the guard slot.
  std::vector<int64_t> out(capacity + 1, kCanary);
  const std::ptrdiff_t n = p4delta::p4DecodeBlock64(block.data(), block.data() + block.size(),
                                                    std::span(out).first(capacity));
  EXPECT_EQ(out[capacity], kCanary);
  // Malformed blocks map to a one-element vector, so they compare against expectations the same
  // way decoded values do.
  if (n == kMalformed) return {kMalformed};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<int64_t> decode32(const Bytes& block, std::size_t capacity) {
  // The 32-bit result is widened to int64, so every decoder is compared against the same expected
  // vectors.
  std::vector<int32_t> out(capacity + 1, 0x5A5A5A5A);
  const std::ptrdiff_t n = p4delta::p4DecodeBlock32(block.data(), block.data() + block.size(),
                                                    std::span(out).first(capacity));
  EXPECT_EQ(out[capacity], 0x5A5A5A5A);
  if (n == kMalformed) return {kMalformed};
  return std::vector<int64_t>(out.begin(), out.begin() + n);
}

std::vector<int64_t> decodeWide(const Bytes& block, std::size_t capacity) {
  std::vector<int64_t> out(capacity + 1, kCanary);
  const std::ptrdiff_t n = p4delta::p4DecodeWideBlock64(block.data(), block.data() + block.size(),
                                                        std::span(out).first(capacity));
  EXPECT_EQ(out[capacity], kCanary);
  if (n == kMalformed) return {kMalformed};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<int64_t> decodeDelta(const Bytes& block, std::size_t capacity) {
  // The compact delta form writes int32 values, guarded the same way.
  std::vector<int32_t> out(capacity + 1, 0x5A5A5A5A);
  const std::ptrdiff_t n = p4delta::p4DecodeDeltaBlock(block.data(), block.data() + block.size(),
                                                       std::span(out).first(capacity));
  EXPECT_EQ(out[capacity], 0x5A5A5A5A);
  if (n == kMalformed) return {kMalformed};
  return std::vector<int64_t>(out.begin(), out.begin() + n);
}

Bytes withTrailer(Bytes block, int64_t trailer) {
  // Overwrites the block's last eight bytes, where the trailer lives, with a native-order int64.
  std::memcpy(block.data() + block.size() - 8, &trailer, 8);
  return block;
}

Bytes withByte(Bytes block, std::size_t at, uint8_t value) {
  block[at] = value;
  return block;
}

// A nonzero trailer replaces the header base (5000 instead of 1000). Byte 11 set to 1 drops the
// running sum, leaving the raw differences. All-FF base bytes read as -1, so the sums start from
// -1. The 64- and 32-bit decoders must agree on every case.
TEST(P4Delta, WorkedNarrowBlockAndItsVariants) {
  struct Case {
    const char* name;
    Bytes block;
    std::vector<int64_t> expected;
  };
  const Case kCases[] = {
      {"header base", kWorkedBlock, {1005, 1002, 1202, 1202}},
      {"trailer 5000 wins", withTrailer(kWorkedBlock, 5000), {5005, 5002, 5202, 5202}},
      {"no running sum", withTrailer(withByte(kWorkedBlock, 11, 0x01), 5000), {5, -3, 200, 0}},
      {"header base FFFFFFFF is -1",
       withByte(withByte(withByte(withByte(kWorkedBlock, 0, 0xFF), 1, 0xFF), 2, 0xFF), 3, 0xFF),
       {4, 1, 201, 201}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode64(c.block, 4), c.expected);
    EXPECT_EQ(decode32(c.block, 4), c.expected);
  }
}

// With base 1000 and widths 3 and 8, the encoder must give back exactly the worked block's 24
// bytes.
TEST(P4Delta, EncoderReproducesTheWorkedBlock) {
  BlockPlan plan;
  plan.values = {1005, 1002, 1202, 1202};
  plan.base = 1000;
  plan.widthA = 3;
  plan.widthB = 8;
  EXPECT_EQ(encodeNarrowBlock(plan), kWorkedBlock);
}

TEST(P4Delta, DeltaBlockOfTheCompactForm) {
  // A-count 2, width A 2, width B 0, count 2, base 50; flags 3, 3 and magnitudes 0, 3.
  const Bytes block = {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 50, 0, 0, 0, 0xCF};
  EXPECT_EQ(decodeDelta(block, 2), (std::vector<int64_t>{50, 53}));
}

TEST(P4Delta, HeaderEdgeCases) {
  // Count high part 1 and low nibble 2: 18 values of +1 from stream A, width 1.
  Bytes eighteen = {0, 0, 0, 0, 1, 0, 1, 0, 0x22, 1, 0, 0x03};
  eighteen.insert(eighteen.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F});
  eighteen.insert(eighteen.end(), 8, 0);
  std::vector<int64_t> oneToEighteen;
  for (int i = 1; i <= 18; ++i) oneToEighteen.push_back(i);

  Bytes empty = kWorkedBlock;
  empty[8] = 0x03;  // count 0, A-count 3

  struct Case {
    const char* name;
    Bytes block;
    std::size_t capacity;
    std::vector<int64_t> expected;
  };
  // A short destination truncates rather than failing: capacity 2 gets the first two values, and
  // capacity 0 gets none.
  const Case kCases[] = {
      {"count assembles from high part and nibble", eighteen, 18, oneToEighteen},
      {"count 0 decodes nothing", empty, 4, {}},
      {"destination smaller than count", kWorkedBlock, 2, {1005, 1002}},
      {"destination empty", kWorkedBlock, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode64(c.block, c.capacity), c.expected);
  }
}

// Counts come from the header alone: byte 4 is the high part times 16 and byte 8's high nibble the
// rest, so setting byte 4 to 1 turns 4 into 20. A 19-byte narrow block, less than its 12-byte
// header plus 8-byte trailer, is refused, as is a 15-byte wide block.
TEST(P4Delta, BlockCountsComeFromTheHeaderAndShortBlocksAreRefused) {
  const Bytes wide = encodeWideBlock(BlockPlan{{1, 2, 3}, 0, true, true, 2, 2, {}, false});
  struct Case {
    const char* name;
    std::ptrdiff_t (*count)(const uint8_t*, const uint8_t*);
    Bytes block;
    std::ptrdiff_t expected;
  };
  const Case kCases[] = {
      {"narrow", p4delta::p4NarrowBlockCount, kWorkedBlock, 4},
      {"narrow, high part 1", p4delta::p4NarrowBlockCount, withByte(kWorkedBlock, 4, 1), 20},
      {"narrow, 19 bytes", p4delta::p4NarrowBlockCount,
       Bytes(kWorkedBlock.begin(), kWorkedBlock.begin() + 19), kMalformed},
      {"narrow, empty", p4delta::p4NarrowBlockCount, {}, kMalformed},
      {"wide", p4delta::p4WideBlockCount, wide, 3},
      {"wide, 15 bytes", p4delta::p4WideBlockCount, Bytes(wide.begin(), wide.begin() + 15),
       kMalformed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.count(c.block.data(), c.block.data() + c.block.size()), c.expected);
  }
}

// Each case must return kMalformed. The cases sample blocks shorter than their fixed parts, widths
// too large for the value type (64 for narrow 64, 33 for narrow 32, 32 for delta), and negative
// width or A-count fields in the delta form.
TEST(P4Delta, MalformedBlocksAreRefusedAndWriteNothing) {
  Bytes wideOk = encodeWideBlock(BlockPlan{{1, 2, 3}, 0, true, true, 2, 2, {}, false});
  struct Case {
    const char* name;
    std::vector<int64_t> (*decode)(const Bytes&, std::size_t);
    Bytes block;
  };
  const Case kCases[] = {
      {"narrow, empty", decode64, {}},
      {"narrow, header without trailer", decode64,
       Bytes(kWorkedBlock.begin(), kWorkedBlock.begin() + 19)},
      {"narrow 32, 19 bytes", decode32, Bytes(kWorkedBlock.begin(), kWorkedBlock.begin() + 19)},
      {"narrow 64, width A 64", decode64, withByte(kWorkedBlock, 9, 64)},
      {"narrow 64, width B 255", decode64, withByte(kWorkedBlock, 10, 255)},
      {"narrow 32, width A 33", decode32, withByte(kWorkedBlock, 9, 33)},
      {"wide, 15 bytes", decodeWide, Bytes(wideOk.begin(), wideOk.begin() + 15)},
      {"wide, width B 64", decodeWide, withByte(wideOk, 14, 64)},
      {"delta, 19 bytes", decodeDelta, Bytes(19, 0)},
      {"delta, width A 32", decodeDelta,
       Bytes{0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"delta, width B negative", decodeDelta,
       Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"delta, A-count negative", decodeDelta,
       Bytes{0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.block, 8), std::vector<int64_t>{kMalformed});
  }
}

TEST(P4Delta, ValueEdgeCases) {
  // Adding 2^62 − 1 and 2^62 forms 2^63 − 1 without an intermediate overflowing.
  const int64_t kMax63 = (int64_t{1} << 62) - 1 + (int64_t{1} << 62);  // 2^63 - 1
  struct Case {
    const char* name;
    BlockPlan plan;
    NarrowBase where;
    bool int32;
  };
  const Case kCases[] = {
      {"width B 0 yields zeros",
       {{7, 0, 3, 0}, 0, true, false, 3, 0, {true, false, true, false}, false},
       NarrowBase::kHeader,
       false},
      {"width A 0 yields zeros",
       {{0, 9, 0, 12}, 0, true, false, 0, 4, {}, false},
       NarrowBase::kHeader,
       false},
      {"one flag bit, running sum",
       {{3, 3, 10, 400}, 0, false, true, 3, 9, {}, false},
       NarrowBase::kHeader,
       false},
      {"base has no effect without running sum",
       {{-4, 4}, 77, true, false, 3, 3, {}, false},
       NarrowBase::kHeader,
       false},
      {"width 63 magnitudes",
       {{kMax63, -kMax63, 0}, 0, true, false, 63, 63, {}, false},
       NarrowBase::kHeader,
       false},
      {"width 63 running sum wraps",
       {{kMax63, -2, kMax63}, 0, true, true, 63, 63, {}, false},
       NarrowBase::kHeader,
       false},
      {"width 32 in int32",
       {{INT32_MAX, INT32_MIN, 0, -1}, 0, true, false, 32, 32, {}, true},
       NarrowBase::kHeader,
       true},
      {"int32 running sum wraps",
       {{INT32_MAX, INT32_MIN, INT32_MAX}, 0, true, true, 1, 32, {}, true},
       NarrowBase::kHeader,
       true},
      {"trailer base",
       {{int64_t{1} << 40, (int64_t{1} << 40) + 5},
        (int64_t{1} << 40) - 2,
        true,
        true,
        3,
        3,
        {},
        false},
       NarrowBase::kTrailer,
       false},
      {"int32 trailer taken modulo 2^32",
       {{7, 9}, (int64_t{3} << 32) + 5, true, true, 3, 3, {}, true},
       NarrowBase::kTrailer,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes block = encodeNarrowBlock(c.plan, c.where);
    // Each plan is encoded and decoded with the decoder of its width, and the plan's own values
    // are the expected output.
    EXPECT_EQ(
        c.int32 ? decode32(block, c.plan.values.size()) : decode64(block, c.plan.values.size()),
        c.plan.values);
  }
}

TEST(P4Delta, FieldStraddlingAWordBoundaryIsAssembledFromBothWords) {
  // 30 flag pairs fill bits 0-59; stream A (width 8) starts at bit 60.
  BlockPlan plan;
  plan.twoFlagBits = true;
  plan.runningSum = false;
  plan.widthA = 8;
  plan.widthB = 8;
  plan.values.assign(30, 0);
  plan.values[0] = 0xA5;
  plan.values[1] = -0x3C;
  plan.useA.assign(30, false);
  plan.useA[0] = plan.useA[1] = true;
  const Bytes block = encodeNarrowBlock(plan);
  EXPECT_EQ(decode64(block, 30), plan.values);
  // The bit area starts at offset 12. Reading 8 bits at bit 60 takes four bits from the first
  // 64-bit word and four from the next, and must give 0xA5.
  EXPECT_EQ(p4delta::p4ReadBits(block.data() + 12, block.data() + block.size(), 60, 8), 0xA5u);
}

TEST(P4Delta, ReadBitsTreatsBytesPastTheEndAsZero) {
  const uint8_t bytes[] = {0xFF, 0xFF, 0xFF};
  struct Case {
    uint64_t pos;
    unsigned n;
    uint64_t expected;
  };
  // Bits past the third byte read as zero, so a 64-bit read at bit 7 gets the 17 remaining one
  // bits (0x1FFFF). A zero-bit read gives 0, as does a position far past the end.
  const Case kCases[] = {{0, 64, 0xFFFFFF},   {4, 8, 0xFF}, {20, 8, 0x0F},   {24, 64, 0},
                         {1ull << 40, 64, 0}, {0, 0, 0},    {7, 64, 0x1FFFF}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(p4delta::p4ReadBits(bytes, bytes + sizeof bytes, c.pos, c.n), c.expected);
  }
}

TEST(P4Delta, StreamsOverrunByTheFlagsStayInsideTheBlock) {
  // Every flag selects stream A, whose header count is 0; the reads run on into the trailer.
  Bytes block = kWorkedBlock;
  block[8] = 0x40;   // count 4, A-count 0
  block[12] = 0xFF;  // all four values: stream A, positive
  block[9] = 63;     // width A 63
  // Whatever the reference decoder produces is the expected output; the engine only has to match
  // it.
  const auto expected = p4delta::reference::decodeNarrow(block.data(), block.size(), 64, 4);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(decode64(block, 4), *expected);
}

// Random values through the encoder and back, for every block kind.
TEST(P4Delta, EncodedRandomColumnsDecodeToTheirValues) {
  // A fixed seed makes every round repeatable.
  std::mt19937_64 rng(20240607);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::size_t count = rng() % 300;
    const unsigned spread = 1 + rng() % 62;
    BlockPlan plan;
    plan.twoFlagBits = rng() % 4 != 0;
    plan.runningSum = rng() % 4 != 0;
    // round % 4 picks the block kind. The delta form always gets two flag bits, a running sum and
    // 32-bit arithmetic.
    const int kind = round % 4;  // narrow 64, narrow 32, wide, delta
    if (kind == 3) plan.twoFlagBits = plan.runningSum = true;
    plan.arithmetic32 = kind == 1 || kind == 3;
    // Step magnitudes stay below 2^30 for the 32-bit kinds and below 2^61 otherwise.
    const unsigned limit = plan.arithmetic32 ? std::min(spread, 30u) : std::min(spread, 61u);
    // The decoders wrap, so the running value may too.
    uint64_t x = rng() % 100000;
    plan.base = static_cast<int64_t>(x);
    for (std::size_t i = 0; i < count; ++i) {
      // Each step is random below a random power of two, so small and large differences mix.
      const uint64_t step = rng() % (uint64_t{1} << (rng() % (limit + 1)));
      const bool negative = plan.twoFlagBits && rng() % 2;
      x = negative ? x - step : x + step;
      // With a running sum the column holds the running value x; without one, each value is the
      // signed step itself. The unsigned arithmetic gives the wraparound.
      const uint64_t value = plan.runningSum ? x : (negative ? 0 - step : step);
      plan.values.push_back(plan.arithmetic32 ? static_cast<int32_t>(static_cast<uint32_t>(value))
                                              : static_cast<int64_t>(value));
    }
    p4delta::testing::chooseWidths(plan, static_cast<double>(rng() % 101) / 100.0);
    // The delta form refuses widths above 31, so rounds that need them are skipped.
    if (kind == 3 && (plan.widthA > 31 || plan.widthB > 31)) continue;
    switch (kind) {
      case 0:
        EXPECT_EQ(decode64(encodeNarrowBlock(plan), count), plan.values);
        break;
      case 1:
        EXPECT_EQ(decode32(encodeNarrowBlock(plan), count), plan.values);
        break;
      case 2:
        EXPECT_EQ(decodeWide(encodeWideBlock(plan), count), plan.values);
        break;
      default:
        EXPECT_EQ(decodeDelta(encodeDeltaBlock(plan), count), plan.values);
        break;
    }
  }
}

// Arbitrary bit areas under arbitrary headers: the buffered engine against the field-by-field
// reference.
TEST(P4Delta, BufferedEngineMatchesFieldByFieldReference) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    // Random bytes under a header with forced counts up to 699 and widths under 64. Byte 11 stays
    // random. The trailer is zeroed half the time, so both base sources are covered.
    const std::size_t areaSize = rng() % 600;
    const uint64_t count = rng() % 700;
    const uint64_t aCount = rng() % 700;
    Bytes block(12 + areaSize + 8);
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    block[4] = static_cast<uint8_t>(count >> 4);
    block[5] = static_cast<uint8_t>(count >> 12);
    block[6] = static_cast<uint8_t>(aCount >> 4);
    block[7] = static_cast<uint8_t>(aCount >> 12);
    block[8] = static_cast<uint8_t>(((count & 15) << 4) | (aCount & 15));
    block[9] = static_cast<uint8_t>(rng() % 64);
    block[10] = static_cast<uint8_t>(rng() % 64);
    if (rng() % 2) std::fill(block.end() - 8, block.end(), 0);
    // The capacity may fall below or above the count.
    const std::size_t capacity = rng() % 800;

    const auto reference64 =
        p4delta::reference::decodeNarrow(block.data(), block.size(), 64, capacity);
    // A reference that returns nothing stands for a malformed block.
    EXPECT_EQ(decode64(block, capacity), reference64.value_or(std::vector<int64_t>{kMalformed}));
    const auto reference32 =
        p4delta::reference::decodeNarrow(block.data(), block.size(), 32, capacity);
    EXPECT_EQ(decode32(block, capacity), reference32.value_or(std::vector<int64_t>{kMalformed}));
    const auto wide = p4delta::reference::decodeWide(block.data(), block.size(), capacity);
    EXPECT_EQ(decodeWide(block, capacity), wide.value_or(std::vector<int64_t>{kMalformed}));

    Bytes delta = block;
    // The delta header is five little-endian 32-bit words (A-count, width A, width B, count,
    // base). Here they carry the same counts, widths under 32 and a random base.
    const uint32_t deltaHeader[] = {static_cast<uint32_t>(aCount),
                                    static_cast<uint32_t>(rng() % 32),
                                    static_cast<uint32_t>(rng() % 32), static_cast<uint32_t>(count),
                                    static_cast<uint32_t>(rng())};
    for (int k = 0; k < 5; ++k)
      for (int j = 0; j < 4; ++j)
        delta[4 * k + j] = static_cast<uint8_t>(deltaHeader[k] >> (8 * j));
    const auto reference = p4delta::reference::decodeDelta(delta.data(), delta.size(), capacity);
    EXPECT_EQ(decodeDelta(delta, capacity), reference.value_or(std::vector<int64_t>{kMalformed}));
  }
}

// Blocks for the kernels: counts that end inside and on a vector group and past a chunk,
// every width of each stream, all four flag options, and bit areas cut short of what their
// headers need, so that loads meet the block's end at every offset.
std::vector<Bytes> kernelBlocks() {
  std::mt19937_64 rng(4242);
  std::vector<Bytes> blocks;
  for (int round = 0; round < 640; ++round) {
    // One round in five takes a count of 8 × k, up to 1112.
    const uint64_t count = round % 5 == 0 ? 8 * (rng() % 140) : rng() % 1100;
    const unsigned widthA = round % 64;
    const unsigned widthB = static_cast<unsigned>(rng() % 64);
    // Mostly stream A, as in real columns, or any share.
    const uint64_t aCount = round % 3 == 0 ? count : rng() % (count + 1);
    const unsigned flags = round % 4;
    // Bits the header calls for: one or two flag bits per value, plus widthA bits per stream-A
    // value and widthB bits per stream-B value. For example, count 10 with aCount 6, two flag bits
    // and widths 3 and 5 needs 20 + 18 + 20 = 58 bits, which is 8 bytes.
    const uint64_t bits = count * (flags & 1 ? 2 : 1) + aCount * widthA + (count - aCount) * widthB;
    std::size_t areaSize = static_cast<std::size_t>((bits + 7) / 8);
    // Cut short anywhere, or to a few bytes (less than one 16-byte load).
    if (round % 2) {
      // Odd rounds cut the area short. One in three of them first caps it at 12 bytes, so areas
      // smaller than one 16-byte load occur.
      const std::size_t keep = round % 6 == 1 ? std::min<std::size_t>(areaSize, 12) : areaSize;
      areaSize = static_cast<std::size_t>(rng() % (keep + 1));
    }
    Bytes block(12 + areaSize + 8);
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    // Flags that pick A mostly, in runs, or at random; or one stream only, with either sign.
    const std::size_t flagEnd = 12 + std::min<std::size_t>(areaSize, (count * 2 + 7) / 8);
    for (std::size_t k = 12; k < flagEnd; ++k) {
      const auto r = static_cast<uint8_t>(rng());
      const bool two = flags & 1;
      // Rounds 4 to 7 of every 16 write one fixed flag pattern, and rounds 12 to 15 another. Other
      // rounds divisible by 3 put mostly-0xFF runs in the first count / 4 bytes; all remaining
      // bytes stay random.
      if (round % 16 >= 4 && round % 16 < 8)
        block[k] = two ? static_cast<uint8_t>(0x55 | (r & 0xAA)) : 0xFF;
      else if (round % 16 >= 12)
        block[k] = two ? static_cast<uint8_t>(r & 0xAA) : 0x00;
      else if (round % 3 == 0 && k < 12 + count / 4)
        block[k] = static_cast<uint8_t>(rng() % 8 ? 0xFF : r);
    }
    block[4] = static_cast<uint8_t>(count >> 4);
    block[5] = static_cast<uint8_t>(count >> 12);
    block[6] = static_cast<uint8_t>(aCount >> 4);
    block[7] = static_cast<uint8_t>(aCount >> 12);
    block[8] = static_cast<uint8_t>(((count & 15) << 4) | (aCount & 15));
    block[9] = static_cast<uint8_t>(widthA);
    block[10] = static_cast<uint8_t>(widthB);
    block[11] = static_cast<uint8_t>(flags);
    if (rng() % 2) std::fill(block.end() - 8, block.end(), 0);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Every decoder's output for every block, each with a destination that may be short.
std::vector<std::vector<int64_t>> decodeAll(const std::vector<Bytes>& blocks) {
  std::vector<std::vector<int64_t>> all;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Bytes& block = blocks[i];
    // Every seventh block decodes into a capacity of i % 300, often below its count. The others
    // get 1200, above any count built here.
    const std::size_t capacity = i % 7 == 0 ? i % 300 : 1200;
    all.push_back(decode64(block, capacity));
    all.push_back(decode32(block, capacity));
    all.push_back(decodeWide(block, capacity));
    Bytes delta = block;
    // The delta header reuses the narrow header's counts and widths (widths taken mod 32), with a
    // base derived from the index.
    const uint32_t header[] = {block[6] * 16u + (block[8] & 15u), block[9] % 32u, block[10] % 32u,
                               block[4] * 16u + (block[8] >> 4), static_cast<uint32_t>(i * 7919)};
    for (int k = 0; k < 5; ++k)
      for (int j = 0; j < 4; ++j) delta[4 * k + j] = static_cast<uint8_t>(header[k] >> (8 * j));
    all.push_back(decodeDelta(delta, capacity));
  }
  return all;
}

// Forces kernels through the environment switch, and puts the switch back as the test run
// set it.
class KernelSwitch {
 public:
  KernelSwitch() {
    // The constructor saves the variable, so the destructor can restore it and rerun selection. An
    // unset variable and an empty one are both restored as unset.
    if (const char* value = std::getenv("TESORA_P4DELTA_KERNEL")) saved_ = value;
  }
  ~KernelSwitch() {
    if (saved_.empty())
      unsetenv("TESORA_P4DELTA_KERNEL");
    else
      setenv("TESORA_P4DELTA_KERNEL", saved_.c_str(), 1);
    p4delta::chooseKernelFromEnvironment();
  }
  p4delta::Kernel use(p4delta::Kernel kernel) {
    // Names the kernel in the variable and returns what selection chose; callers assert that it
    // matches the request.
    setenv("TESORA_P4DELTA_KERNEL", p4delta::kernelName(kernel), 1);
    return p4delta::chooseKernelFromEnvironment();
  }

 private:
  std::string saved_;
};

TEST(P4DeltaKernels, EveryKernelGivesTheScalarEnginesValues) {
  using p4delta::Kernel;
  const std::vector<Bytes> blocks = kernelBlocks();
  KernelSwitch kernels;
  // Scalar output is the baseline. AVX2 and AVX-512 are compared against it only where
  // kernelRunnable reports that the machine can run them.
  ASSERT_EQ(kernels.use(Kernel::kScalar), Kernel::kScalar);
  const auto expected = decodeAll(blocks);
  for (Kernel k : {Kernel::kAvx2, Kernel::kAvx512}) {
    SCOPED_TRACE(p4delta::kernelName(k));
    if (!p4delta::kernelRunnable(k)) {
      std::printf("kernel %s: not runnable on this machine\n", p4delta::kernelName(k));
      continue;
    }
    ASSERT_EQ(kernels.use(k), k);
    const auto got = decodeAll(blocks);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i], expected[i]);
    }
  }
}

TEST(P4DeltaKernels, SwitchNamesAKernelOrFallsBackToTheFastestRunnable) {
  using p4delta::Kernel;
  KernelSwitch kernels;
  // An unknown name and a missing variable both fall back to the fastest runnable kernel: AVX-512,
  // then AVX2, then scalar.
  const Kernel best = p4delta::kernelRunnable(Kernel::kAvx512) ? Kernel::kAvx512
                      : p4delta::kernelRunnable(Kernel::kAvx2) ? Kernel::kAvx2
                                                               : Kernel::kScalar;
  setenv("TESORA_P4DELTA_KERNEL", "sse9", 1);
  EXPECT_EQ(p4delta::chooseKernelFromEnvironment(), best);
  unsetenv("TESORA_P4DELTA_KERNEL");
  EXPECT_EQ(p4delta::chooseKernelFromEnvironment(), best);
  EXPECT_EQ(kernels.use(Kernel::kScalar), Kernel::kScalar);
  EXPECT_EQ(p4delta::activeKernel(), Kernel::kScalar);
  // The fuzz target and the benchmark pick each kernel in turn; one this machine cannot run is
  // refused and leaves the active one in place.
  for (Kernel k : {Kernel::kAvx512, Kernel::kAvx2, Kernel::kScalar}) {
    SCOPED_TRACE(p4delta::kernelName(k));
    const Kernel before = p4delta::activeKernel();
    // useKernel reports whether the switch happened. A runnable kernel becomes active, while any
    // other leaves the previous kernel in place.
    EXPECT_EQ(p4delta::useKernel(k), p4delta::kernelRunnable(k));
    EXPECT_EQ(p4delta::activeKernel(), p4delta::kernelRunnable(k) ? k : before);
  }
}

}  // namespace
