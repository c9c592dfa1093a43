#pragma once

// Test-side p4delta encoder: builds narrow, wide and delta blocks bit for bit, so that every
// decoder can be checked against values chosen by the test. Throws std::invalid_argument for
// values that the requested layout cannot hold.

#include <cstdint>
#include <vector>

namespace p4delta::testing {

struct BlockPlan {
  std::vector<int64_t> values;  // what the block must decode to
  int64_t base = 0;             // start of the running sum
  bool twoFlagBits = true;
  bool runningSum = true;
  unsigned widthA = 0;
  unsigned widthB = 0;
  // Per value, true for stream A. Empty: stream A when the magnitude fits width A.
  std::vector<bool> useA;
  // Wrap differences modulo 2^32, as the int32 decoders compute.
  bool arithmetic32 = false;
};

enum class NarrowBase {
  kAuto,     // the int32 header when the base fits in it (and is not 0 by way of the trailer)
  kHeader,   // the int32 header, the base truncated to 32 bits; trailer zero
  kTrailer,  // the int64 trailer (must be nonzero); header base 0
};

// Smallest widths for the block's values: A covers `shareA` of the magnitudes (the smallest),
// B the largest. Fills widthA and widthB.
void chooseWidths(BlockPlan& plan, double shareA = 0.9);

std::vector<uint8_t> encodeNarrowBlock(const BlockPlan& plan, NarrowBase where = NarrowBase::kAuto);
std::vector<uint8_t> encodeWideBlock(const BlockPlan& plan);
// Two flag bits and running sum are implied; arithmetic32 is implied.
std::vector<uint8_t> encodeDeltaBlock(const BlockPlan& plan);

// The bit area alone, with the counts the header needs.
struct BitArea {
  std::vector<uint8_t> bytes;
  uint64_t count = 0;
  uint64_t aCount = 0;
};
BitArea encodeBitArea(const BlockPlan& plan);

}  // namespace p4delta::testing
