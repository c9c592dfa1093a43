#include "utils/zlib_inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/payload_encoders.h"
#include "utils/payload_codec.h"

namespace {

using testsupport::quoteRows;

using Bytes = std::vector<char>;

Bytes deflated(const std::string& input, int level, int windowBits = 15,
               int strategy = Z_DEFAULT_STRATEGY) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
  Bytes out(deflateBound(&zs, input.size()) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Every byte value, with frequencies falling geometrically: the literal code needs codewords
// of up to 15 bits, past the tables' first level.
std::string skewedBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::geometric_distribution<int> pick(0.06);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(pick(gen) % 256);
  return out;
}

// A stream whose header claims a 512-byte window around matches reaching further back: zlib reads
// it (its window is always 32 KiB), so it is left to zlib.
Bytes smallWindowHeader(const std::string& input) {
  Bytes stream = deflated(input, 9);
  stream[0] = 0x18;  // deflate, 512-byte window
  stream[1] = 0;
  while ((0x18 << 8 | static_cast<uint8_t>(stream[1])) % 31 != 0) ++stream[1];
  return stream;
}

struct Case {
  const char* name;
  Bytes stream;
  bool answered;  // the quick inflater must answer (else zlib decides)
};

// The quick inflater answers exactly where it should, and every answer is zlib's own bytes.
TEST(ZlibInflater, AnswersWithZlibsBytesOrLeavesTheStreamToZlib) {
  const std::string rows = quoteRows(40);
  const std::string far = std::string(600, 'a') + skewedBytes(2000) + std::string(600, 'a');
  const Case kCases[] = {
      {"one dynamic block", deflated(rows, 6), true},
      {"one fixed block", deflated("abcabcabcabd", 6), true},
      {"stored blocks", deflated(rows, 0), true},
      {"many dynamic blocks", deflated(quoteRows(6000), 6), true},
      {"many stored blocks", deflated(quoteRows(3000), 0), true},
      {"codewords longer than the first table level", deflated(skewedBytes(20000), 6), true},
      {"Huffman only", deflated(rows, 6, 15, Z_HUFFMAN_ONLY), true},
      {"runs", deflated(std::string(5000, 'x') + rows, 6, 15, Z_RLE), true},
      {"empty input", deflated("", 6), true},
      {"a match past the window the header claims", smallWindowHeader(far), false},
      {"output past the room", deflated(std::string(300000, 'y'), 9), false},
      {"preset dictionary flag", Bytes{0x78, static_cast<char>(0xBB), 0, 0, 0, 1}, false},
      {"not deflate", Bytes{0x79, 0x00, 1, 2, 3}, false},
  };
  constexpr std::size_t kRoom = std::size_t{256} << 10;
  std::vector<unsigned char> out(kRoom + utils::kInflaterSlack);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes expected;
    const bool zlibOk =
        testsupport::zlibReferenceInflate(c.stream.data(), c.stream.size(), expected, 1 << 20);
    std::size_t written = 0;
    const bool answered =
        utils::inflateZlibStream(reinterpret_cast<const unsigned char*>(c.stream.data()),
                                 c.stream.size(), out.data(), kRoom, written);
    EXPECT_EQ(answered, c.answered);
    if (answered) {
      ASSERT_TRUE(zlibOk);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + written), expected);
    }
    // Through the codec, the verdict and bytes are zlib's either way.
    Bytes unpacked;
    EXPECT_EQ(utils::zlibUnpack(c.stream.data(), c.stream.size(), unpacked, 0), zlibOk);
    if (zlibOk) {
      EXPECT_EQ(unpacked, expected);
    }
  }
}

// Cut anywhere, or followed by bytes of another stream, a stream is never answered wrongly.
TEST(ZlibInflater, CutStreamsAreNeverAnswered) {
  const Bytes good = deflated(quoteRows(200), 6);
  std::vector<unsigned char> out((std::size_t{256} << 10) + utils::kInflaterSlack);
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::size_t written = 0;
    EXPECT_FALSE(utils::inflateZlibStream(reinterpret_cast<const unsigned char*>(good.data()), cut,
                                          out.data(), std::size_t{256} << 10, written));
  }
  Bytes followed = good;
  followed.insert(followed.end(), good.begin(), good.end());
  std::size_t written = 0;
  ASSERT_TRUE(utils::inflateZlibStream(reinterpret_cast<const unsigned char*>(followed.data()),
                                       followed.size(), out.data(), std::size_t{256} << 10,
                                       written));
  EXPECT_EQ(std::string(out.begin(), out.begin() + written), quoteRows(200));
}

}  // namespace
