/*
 * Checks utils::packageCrc, a 32-bit CRC whose register starts at zero, uses the reflected
 * polynomial and complements the result. It therefore differs from the common ones-seeded CRC-32.
 * The function is checked against fixed values and against the bitwise referenceCrc over many
 * starts and lengths.
 */
#include "utils/package_crc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(PackageCrc, MatchesCheckValues) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  };
  const Case kCases[] = {
      {"123456789", 0xD202D277u},  // the standard CRC-32 (seeded with ones) gives 0xCBF43926
      {"a", 0xC54AAE31u},
      {"", 0xFFFFFFFFu},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utils::packageCrc(c.bytes.data(), c.bytes.size()), c.crc);
  }
  // A null pointer with zero length is accepted and gives the same value as empty input.
  EXPECT_EQ(utils::packageCrc(nullptr, 0), 0xFFFFFFFFu);
}

// The rule bit by bit: register from 0, reflected polynomial, complemented result.
uint32_t referenceCrc(const unsigned char* p, std::size_t n) {
  uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? crc >> 1 ^ 0xEDB88320u : crc >> 1;
  }
  // With no input the register stays 0, so the complement gives 0xFFFFFFFF, matching the empty
  // case above.
  return ~crc;
}

TEST(PackageCrc, AgreesWithBitwiseRuleAtEveryLengthAndAlignment) {
  // The fixed seed makes the buffer, and so any failure, reproducible.
  std::mt19937 gen(7);
  // The 16 spare bytes keep start 7 plus length 4096 inside the buffer.
  std::vector<unsigned char> buffer(4096 + 16);
  for (auto& b : buffer) b = static_cast<unsigned char>(gen());
  for (std::size_t start = 0; start < 8; ++start) {
    // Short, odd and power-of-two lengths at each start cover both unaligned heads and tails and
    // long runs.
    for (std::size_t length : {1, 2, 3, 4, 7, 8, 15, 16, 31, 64, 255, 1000, 4096}) {
      SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
      EXPECT_EQ(utils::packageCrc(buffer.data() + start, length),
                referenceCrc(buffer.data() + start, length));
    }
  }
}

}  // namespace
