/*
 * Checks that utils::methodKey, which can also run at compile time, gives the same 64-bit CRC as
 * slowCrc64. slowCrc64 is a reflected CRC whose register starts at zero and whose result is not
 * inverted. The checks cover the empty text, a check string, a constant-evaluated key, every
 * length at every start offset, and embedded zero bytes.
 */
#include "utils/method_key.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Bit by bit, straight from the definition, to check the table-driven form against.
uint64_t slowCrc64(const std::string& text) {
  uint64_t crc = 0;
  for (unsigned char byte : text) {
    crc ^= byte;
    // The register shifts right and takes the polynomial when the bit shifted out was set, so each
    // byte is consumed low bit first.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x95AC9329AC4BC9B5ULL : 0);
  }
  return crc;
}

TEST(MethodKey, MatchesTheCheckValues) {
  // Besides proving that methodKey is constexpr, this shows that empty input leaves the zero
  // register unchanged, since there is no final complement.
  static_assert(utils::methodKey("") == 0);
  EXPECT_EQ(utils::methodKey(std::string("123456789")), 0xE9C6D914C4B8D9CAULL);
  EXPECT_EQ(utils::methodKey(std::string()), 0u);
}

TEST(MethodKey, CompileTimeKeyEqualsRunTimeKey) {
  constexpr uint64_t kCompiled = utils::methodKey("getKLineByMarketCode");  // 8-byte steps
  EXPECT_EQ(kCompiled, slowCrc64("getKLineByMarketCode"));
}

TEST(MethodKey, EveryLengthAndAlignmentMatchesBitwiseForm) {
  std::string buffer;
  // The byte values wrap through char, so the buffer holds varied bytes and not a single repeated
  // one.
  for (int i = 0; i < 64; ++i) buffer.push_back(static_cast<char>(i * 37 + 11));
  // Starts 0 to 7 cover every position relative to 8-byte steps, and the length bound keeps each
  // substring inside the 64 bytes.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; offset + length <= buffer.size(); ++length) {
      const std::string text = buffer.substr(offset, length);
      SCOPED_TRACE(testing::Message() << offset << "+" << length);
      EXPECT_EQ(utils::methodKey(std::string_view(buffer).substr(offset, length)), slowCrc64(text));
    }
  }
}

TEST(MethodKey, EmbeddedZeroBytesCount) {
  // Giving the length 3 explicitly keeps the trailing zero byte, and the key must change because
  // of it.
  EXPECT_NE(utils::methodKey(std::string("ab\0", 3)), utils::methodKey("ab"));
}

}  // namespace
