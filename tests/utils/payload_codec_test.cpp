#include "utils/payload_codec.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/payload_encoders.h"

namespace {

using testsupport::quoteRows;

using Bytes = std::vector<char>;
using utils::kMaxPayloadBytes;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

Bytes withHead(const Bytes& head, const Bytes& body) {
  Bytes out = head;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void setLe64(Bytes& b, std::size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i, value >>= 8) b[at + i] = static_cast<char>(value & 0xFF);
}

// A zlib stream of `n` zero bytes written by hand (one fixed-Huffman block: a literal 0, then
// matches of 258 at distance 1), so a bomb costs milliseconds to build.
Bytes deflatedZeros(std::size_t n) {
  Bytes out = {0x78, 0x01};
  out.reserve(n / 258 * 13 / 8 + 64);
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int width) {  // deflate packs its bits LSB first
    bits |= uint64_t{value} << count;
    for (count += width; count >= 8; count -= 8, bits >>= 8) out.push_back(bits & 0xFF);
  };
  auto huffman = [](uint32_t code, int width) {  // Huffman codes go MSB first
    uint32_t reversed = 0;
    for (int i = 0; i < width; ++i) reversed |= (code >> i & 1) << (width - 1 - i);
    return reversed;
  };
  const uint32_t literalZero = huffman(0x30, 8);
  const uint32_t match = huffman(0xC5, 8) | huffman(0, 5) << 8;  // length 258, distance 1
  put(0b011, 3);  // the last block, fixed Huffman codes
  std::size_t left = n;
  if (left > 0) {
    put(literalZero, 8);
    --left;
  }
  for (; left >= 258; left -= 258) put(match, 13);
  for (; left > 0; --left) put(literalZero, 8);
  put(huffman(0, 7), 7);  // end of block
  if (count > 0) out.push_back(bits & 0xFF);
  const uint32_t adler = static_cast<uint32_t>(n % 65521) << 16 | 1;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(adler >> shift));
  return out;
}

const Bytes kSentinel = bytes("untouched");

TEST(PayloadCodec, PackThenUnpackRestoresHeaderAndBody) {
  enum class Codec { kZlib, kLzma };
  struct Case {
    Codec codec;
    int32_t offset;
    std::string input;
  };
  const std::string kInputs[] = {"abc", quoteRows(3000), noise(70000, 1), std::string(300000, 'z')};
  std::vector<Case> cases;
  for (Codec codec : {Codec::kZlib, Codec::kLzma}) {
    for (int32_t offset : {-1, 0, 12}) {
      for (const auto& input : kInputs) cases.push_back({codec, offset, input});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.codec == Codec::kZlib ? "zlib" : "lzma") << " offset "
                                    << c.offset << " length " << c.input.size());
    const std::size_t header = c.offset > 0 ? c.offset : 0;
    Bytes packed(header);
    for (std::size_t i = 0; i < header; ++i) packed[i] = static_cast<char>(0xA0 + i);
    const Bytes callerHeader = packed;
    const bool ok = c.codec == Codec::kZlib
                        ? utils::zlibPack(c.input.data(), c.input.size(), packed, c.offset)
                        : utils::lzmaPack(c.input.data(), c.input.size(), packed, c.offset);
    // Only LZMA's 2n room can refuse: three bytes never fit in six.
    const bool expectPacked = c.codec == Codec::kZlib || c.input.size() > 3;
    ASSERT_EQ(ok, expectPacked);
    ASSERT_TRUE(std::equal(callerHeader.begin(), callerHeader.end(), packed.begin()));
    if (!ok) {
      EXPECT_EQ(text(packed), text(callerHeader) + c.input);
      continue;
    }

    Bytes unpacked = kSentinel;
    if (c.codec == Codec::kZlib) {
      ASSERT_TRUE(utils::zlibUnpack(packed.data(), packed.size(), unpacked, c.offset));
      EXPECT_EQ(text(unpacked), text(callerHeader) + c.input);
    } else {
      ASSERT_TRUE(utils::lzmaUnpack(packed.data(), packed.size(), unpacked, c.offset));
      EXPECT_EQ(text(unpacked), c.input);
    }
  }
}

TEST(PayloadCodec, BrotliPayloadDecodesToExactlyItsAnnouncedSize) {
  const std::string kInputs[] = {"", "0123456789", noise(70000, 2), std::string(300000, 'z'),
                                 quoteRows(20000)};
  for (const auto& input : kInputs) {
    SCOPED_TRACE(input.size());
    const Bytes payload = testsupport::brotliPayload(input);
    Bytes out = kSentinel;
    ASSERT_TRUE(utils::unpackPayload(payload.data(), payload.size(), out, -1, 4));
    EXPECT_EQ(text(out), input);
  }
}

TEST(PayloadCodec, ZlibPayloadFormIsMarkerThenZlibStream) {
  const std::string input = quoteRows(50);
  Bytes packed;
  ASSERT_TRUE(utils::zlibPack(input.data(), input.size(), packed, -1));
  ASSERT_GT(packed.size(), 8u);
  EXPECT_EQ(std::string_view(packed.data(), 7), "ZiPeDiT");
  EXPECT_EQ(static_cast<unsigned char>(packed[7]), 0x78);
  Bytes plain;
  uLongf plainLength = input.size();
  plain.resize(plainLength);
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLength,
                       reinterpret_cast<const Bytef*>(packed.data() + 7), packed.size() - 7),
            Z_OK);
  EXPECT_EQ(text(plain), input);
}

// Tiny inputs go as one stored block and small ones are deflated with a small window; every
// stream must still be a zlib stream that a plain inflate reads, on both sides of each size where
// the form changes, and one thread switching states between packages must not leak one package's
// data into the next.
TEST(PayloadCodec, ZlibStreamsOfEverySizeInflateWithPlainUncompress) {
  const std::string rows = quoteRows(400);
  const std::string kInputs[] = {"a",
                                 rows.substr(0, 100),
                                 noise(127, 5),
                                 rows.substr(0, 128),
                                 rows.substr(3, 129),
                                 noise(1023, 3),
                                 rows.substr(0, 1024),
                                 std::string(1024, 'q'),
                                 rows.substr(0, 1025),
                                 noise(1025, 4),
                                 rows.substr(0, 5000),
                                 rows.substr(7, 100)};
  std::size_t smallCompressed = 0;
  for (const auto& input : kInputs) {
    SCOPED_TRACE(input.size());
    Bytes packed = bytes("head");
    ASSERT_TRUE(utils::zlibPack(input.data(), input.size(), packed, 4));
    ASSERT_EQ(text(Bytes(packed.begin(), packed.begin() + 4)), "head");
    const auto cmf = static_cast<unsigned char>(packed[4]);
    const auto flg = static_cast<unsigned char>(packed[5]);
    EXPECT_EQ(cmf & 0x0F, 8);  // deflate
    EXPECT_EQ(flg >> 6, 2);    // the default level
    EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    Bytes plain(input.size() + 1);
    uLongf plainLength = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLength,
                         reinterpret_cast<const Bytef*>(packed.data() + 4), packed.size() - 4),
              Z_OK);
    plain.resize(plainLength);
    EXPECT_EQ(text(plain), input);
    if (input == rows.substr(0, 1024)) smallCompressed = packed.size() - 4;
  }
  // The small window still finds the repeats of a small body: no worse than 1% over compress2.
  const std::string body = rows.substr(0, 1024);
  uLongf referenceLength = compressBound(body.size());
  Bytes reference(referenceLength);
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(reference.data()), &referenceLength,
                      reinterpret_cast<const Bytef*>(body.data()), body.size(), 6),
            Z_OK);
  EXPECT_LE(smallCompressed * 100, referenceLength * 101);
}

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
// of up to 15 bits.
std::string skewedBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::geometric_distribution<int> pick(0.06);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(pick(gen) % 256);
  return out;
}

// A stream whose header claims a 512-byte window around matches reaching further back: zlib
// reads it (its window is always 32 KiB).
Bytes smallWindowHeader(const std::string& input) {
  Bytes stream = deflated(input, 9);
  stream[0] = 0x18;  // deflate, 512-byte window
  stream[1] = 0;
  while ((0x18 << 8 | static_cast<uint8_t>(stream[1])) % 31 != 0) ++stream[1];
  return stream;
}

// Streams of every shape, on both sides of the sizes where small streams leave libdeflate for
// zlib (16 KiB in, 256 KiB out): zlib's verdict and bytes for each.
TEST(PayloadCodec, ZlibStreamsOfEveryShapeGiveZlibsBytes) {
  const std::string rows = quoteRows(40);
  const std::string far = std::string(600, 'a') + skewedBytes(2000) + std::string(600, 'a');
  Bytes followed = deflated(rows, 6);
  const Bytes other = deflated(quoteRows(3), 6);
  followed.insert(followed.end(), other.begin(), other.end());
  struct Case {
    const char* name;
    Bytes stream;
    bool ok;
  };
  const Case kCases[] = {
      {"one dynamic block", deflated(rows, 6), true},
      {"one fixed block", deflated("abcabcabcabd", 6), true},
      {"stored blocks", deflated(rows, 0), true},
      {"many dynamic blocks", deflated(quoteRows(6000), 6), true},
      {"many stored blocks", deflated(quoteRows(3000), 0), true},
      {"codewords of up to 15 bits", deflated(skewedBytes(20000), 6), true},
      {"Huffman only", deflated(rows, 6, 15, Z_HUFFMAN_ONLY), true},
      {"runs", deflated(std::string(5000, 'x') + rows, 6, 15, Z_RLE), true},
      {"empty input", deflated("", 6), true},
      {"a match past the window the header claims", smallWindowHeader(far), true},
      {"small stream, output past 256 KiB", deflated(std::string(300000, 'y'), 9), true},
      {"stream past 16 KiB", deflated(noise(20000, 3), 6), true},
      {"followed by another stream", followed, true},
      {"preset dictionary flag", Bytes{0x78, static_cast<char>(0xBB), 0, 0, 0, 1}, false},
      {"not deflate", Bytes{0x79, 0x00, 1, 2, 3}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes expected;
    ASSERT_EQ(testsupport::zlibReferenceInflate(c.stream.data(), c.stream.size(), expected,
                                                kMaxPayloadBytes),
              c.ok);
    Bytes out;
    EXPECT_EQ(utils::zlibUnpack(c.stream.data(), c.stream.size(), out, 0), c.ok);
    EXPECT_EQ(out, c.ok ? expected : c.stream);
  }
}

TEST(PayloadCodec, ZlibPayloadFormTakesUnmarkedInputAsStored) {
  struct Case {
    std::string input;
    bool ok;
    std::string output;
  };
  const Case kCases[] = {
      {"plain bytes", true, "plain bytes"},
      {"ZiPeDi", true, "ZiPeDi"},          // shorter than the marker
      {"zIpEdItxyz", true, "zIpEdItxyz"},  // the marker is case-sensitive
      {"ZiPeDiTxyz", false, "xyz"},        // marked, but no zlib stream behind it
      {"ZiPeDiT", false, ""},              // marked, nothing behind it
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    Bytes out = kSentinel;
    EXPECT_EQ(utils::zlibUnpack(c.input.data(), c.input.size(), out, -1), c.ok);
    EXPECT_EQ(text(out), c.output);
  }
}

TEST(PayloadCodec, EmptyInputFailsAndLeavesOutputUntouched) {
  using Fn = bool (*)(const void*, std::size_t, std::vector<char>&, int32_t);
  const Fn kFns[] = {utils::zlibPack, utils::zlibUnpack, utils::lzmaPack, utils::lzmaUnpack};
  for (Fn fn : kFns) {
    for (int32_t offset : {-1, 0, 12}) {
      Bytes out = kSentinel;
      EXPECT_FALSE(fn("", 0, out, offset));
      EXPECT_EQ(out, kSentinel);
    }
  }
}

TEST(PayloadCodec, LzmaPackOfOneByteStoresItRaw) {
  for (int32_t offset : {-1, 0, 5}) {
    SCOPED_TRACE(offset);
    const std::size_t header = offset > 0 ? offset : 0;
    Bytes out(header, 'h');
    EXPECT_FALSE(utils::lzmaPack("q", 1, out, offset));
    EXPECT_EQ(text(out), std::string(header, 'h') + "q");
  }
}

TEST(PayloadCodec, LzmaHeadHoldsPropertiesAndSize) {
  const std::string input = quoteRows(400);
  Bytes packed(4, 'h');
  ASSERT_TRUE(utils::lzmaPack(input.data(), input.size(), packed, 4));
  const unsigned char kProps[] = {0x5D, 0x00, 0x00, 0x40, 0x00};
  EXPECT_EQ(std::memcmp(packed.data() + 4, kProps, 5), 0);
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(packed[4 + 5 + i]);
  EXPECT_EQ(size, input.size());
}

TEST(PayloadCodec, LzmaBodyOfThirteenBytesOrFewerLeavesOutputUntouched) {
  for (std::size_t length = 0; length <= 13; ++length) {
    for (int32_t offset : {-1, 0, 3}) {
      SCOPED_TRACE(testing::Message() << "body " << length << " offset " << offset);
      const Bytes input(std::max(offset, 0) + length, '\x5D');
      Bytes out = kSentinel;
      EXPECT_FALSE(utils::lzmaUnpack(input.data(), input.size(), out, offset));
      EXPECT_FALSE(utils::unpackPayload(input.data(), input.size(), out, offset, 3));
      EXPECT_EQ(out, kSentinel);
    }
  }
}

// Other encoders end the stream with a marker even when the head holds the size.
TEST(PayloadCodec, LzmaAcceptsStreamWithEndMarker) {
  const std::string input = quoteRows(200);
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 4);
  lzma_stream strm = LZMA_STREAM_INIT;
  ASSERT_EQ(lzma_alone_encoder(&strm, &options), LZMA_OK);
  Bytes packed(input.size() + 1024);
  strm.next_in = reinterpret_cast<const uint8_t*>(input.data());
  strm.avail_in = input.size();
  strm.next_out = reinterpret_cast<uint8_t*>(packed.data());
  strm.avail_out = packed.size();
  ASSERT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  packed.resize(strm.total_out);
  lzma_end(&strm);

  Bytes out;
  // The encoder writes an unknown size (all ones): more than any payload may announce.
  EXPECT_FALSE(utils::lzmaUnpack(packed.data(), packed.size(), out, 0));
  EXPECT_EQ(out, packed);
  setLe64(packed, 5, input.size());
  ASSERT_TRUE(utils::lzmaUnpack(packed.data(), packed.size(), out, 0));
  EXPECT_EQ(text(out), input);
}

TEST(PayloadCodec, UnpackPayloadPicksFormByCodec) {
  const std::string input = quoteRows(100);
  Bytes zipped, lzma;
  ASSERT_TRUE(utils::zlibPack(input.data(), input.size(), zipped, -1));
  ASSERT_TRUE(utils::lzmaPack(input.data(), input.size(), lzma, 0));
  const Bytes brotli = testsupport::brotliPayload("0123456789");
  const Bytes head = bytes("HEAD");
  struct Case {
    const char* name;
    Bytes input;
    int32_t offset;
    int32_t codec;
    bool ok;
    std::string output;
  };
  const Case kCases[] = {
      {"stored keeps the whole input", withHead(head, bytes(input)), 4, 9, true, "HEAD" + input},
      {"lzma", lzma, -1, 3, true, input},
      {"lzma behind a header", withHead(head, lzma), 4, 6, true, input},
      {"brotli", brotli, -1, 4, true, "0123456789"},
      {"brotli behind a header", withHead(head, brotli), 4, 5, true, "0123456789"},
      {"zlib marker form", zipped, -1, 7, true, input},
      {"zlib without marker is stored", bytes(input), -1, 0, true, input},
      {"zlib header form", withHead(head, Bytes(zipped.begin() + 7, zipped.end())), 4, 1, true,
       "HEAD" + input},
      {"lzma garbage leaves the body", withHead(head, Bytes(20, 'x')), 4, 3, false,
       std::string(20, 'x')},
      {"brotli garbage leaves the whole input", withHead(head, Bytes(20, 'x')), 4, 4, false,
       "HEAD" + std::string(20, 'x')},
      {"brotli body shorter than its head", bytes("HEADsmall"), 4, 4, false, "HEADsmall"},
      {"brotli offset past the input", bytes("HEAD"), 9, 4, false, "HEAD"},
      {"zlib offset past the input", bytes("HEAD"), 9, 1, false, "HEAD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes out = kSentinel;
    EXPECT_EQ(utils::unpackPayload(c.input.data(), c.input.size(), out, c.offset, c.codec), c.ok);
    EXPECT_EQ(text(out), c.output);
  }
}

// LevelDB manner: break one byte of a good payload and see it refused with the failure output.
TEST(PayloadCodecCorruption, EveryFlippedZlibByteIsRefused) {
  const std::string input = quoteRows(60);
  Bytes good(3, 'h');
  ASSERT_TRUE(utils::zlibPack(input.data(), input.size(), good, 3));
  for (std::size_t i = 3; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bad = good;
    bad[i] ^= 0x01;  // the low bit: the high bits of the last deflate byte may be padding
    Bytes out;
    EXPECT_FALSE(utils::zlibUnpack(bad.data(), bad.size(), out, 3));
    EXPECT_EQ(out, bad);
  }
}

// Every bit of a one-block stream flipped, and every value of the header's code counts: a
// stream zlib accepts keeps zlib's bytes, and a refused one leaves itself in the output. Small
// streams go to libdeflate, which also reads a few malformed ones zlib refuses (the differential
// fuzz target names them); those are not held against it here.
TEST(PayloadCodecCorruption, BrokenStreamsKeepZlibsBytesOrAreRefused) {
  const std::string input = quoteRows(30);
  uLongf packed = compressBound(input.size());
  Bytes good(packed);
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(good.data()), &packed,
                      reinterpret_cast<const Bytef*>(input.data()), input.size(), 6),
            Z_OK);
  good.resize(packed);
  ASSERT_EQ(good[2] & 0x07, 0b101);  // one block, final, dynamic codes
  std::vector<Bytes> streams;
  for (std::size_t i = 0; i < good.size() * 8; ++i) {
    streams.push_back(good);
    streams.back()[i / 8] ^= static_cast<char>(1 << i % 8);
  }
  // The five bits behind the block type count length codes, the next five distance codes.
  for (int shift : {3, 8}) {
    for (uint32_t value = 0; value < 32; ++value) {
      Bytes b = good;
      uint32_t bits = static_cast<uint8_t>(b[2]) | static_cast<uint8_t>(b[3]) << 8;
      bits = (bits & ~(0x1Fu << shift)) | value << shift;
      b[2] = static_cast<char>(bits & 0xFF);
      b[3] = static_cast<char>(bits >> 8);
      streams.push_back(b);
    }
  }
  int accepted = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes expected;
    const bool zlibOk = testsupport::zlibReferenceInflate(streams[i].data(), streams[i].size(),
                                                          expected, kMaxPayloadBytes);
    Bytes out;
    const bool ok = utils::zlibUnpack(streams[i].data(), streams[i].size(), out, 0);
    if (zlibOk) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, expected);
    } else if (!ok) {
      EXPECT_EQ(out, streams[i]);
    }
    accepted += zlibOk;
  }
  EXPECT_GE(accepted, 2);  // at least the two rows that rewrite a count with its own value
  Bytes out;
  ASSERT_TRUE(utils::zlibUnpack(good.data(), good.size(), out, 0));
  EXPECT_EQ(text(out), input);
}

TEST(PayloadCodecCorruption, EveryTruncationIsRefused) {
  const std::string input = quoteRows(60);
  Bytes zipped, lzma;
  ASSERT_TRUE(utils::zlibPack(input.data(), input.size(), zipped, -1));
  ASSERT_TRUE(utils::lzmaPack(input.data(), input.size(), lzma, 0));
  const Bytes brotli = testsupport::brotliPayload(input);
  for (std::size_t cut = 1; cut < zipped.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "zlib cut " << cut);
    Bytes out;
    const bool ok = utils::zlibUnpack(zipped.data(), cut, out, -1);
    if (cut < 7) {
      EXPECT_TRUE(ok);  // too short to carry the marker: stored
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(text(out), std::string(zipped.begin() + 7, zipped.begin() + cut));
    }
  }
  for (std::size_t cut = 14; cut < lzma.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "lzma cut " << cut);
    Bytes out;
    EXPECT_FALSE(utils::lzmaUnpack(lzma.data(), cut, out, 0));
    EXPECT_EQ(out, Bytes(lzma.begin(), lzma.begin() + cut));
  }
  for (std::size_t cut = 0; cut < brotli.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "brotli cut " << cut);
    Bytes out;
    EXPECT_FALSE(utils::unpackPayload(brotli.data(), cut, out, 0, 4));
    EXPECT_EQ(out, Bytes(brotli.begin(), brotli.begin() + cut));
  }
}

TEST(PayloadCodecCorruption, SizeHeadThatDisagreesWithStreamIsRefused) {
  const std::string input = quoteRows(60);
  Bytes lzma;
  ASSERT_TRUE(utils::lzmaPack(input.data(), input.size(), lzma, 0));
  const Bytes brotli = testsupport::brotliPayload(input);
  for (int64_t delta : {-1, 1, 1000}) {
    SCOPED_TRACE(delta);
    Bytes badLzma = lzma, badBrotli = brotli, out;
    setLe64(badLzma, 5, input.size() + delta);
    EXPECT_FALSE(utils::lzmaUnpack(badLzma.data(), badLzma.size(), out, 0));
    EXPECT_EQ(out, badLzma);
    setLe64(badBrotli, 0, input.size() + delta);
    EXPECT_FALSE(utils::unpackPayload(badBrotli.data(), badBrotli.size(), out, 0, 4));
    EXPECT_EQ(out, badBrotli);
  }
  Bytes badProps = lzma, out;
  badProps[0] = static_cast<char>(225);  // lc, lp, pb out of range
  EXPECT_FALSE(utils::lzmaUnpack(badProps.data(), badProps.size(), out, 0));
  EXPECT_EQ(out, badProps);
}

// A head announcing more than a frame can hold is refused before anything is allocated; one
// within the cap costs no more room than its stream earns.
TEST(PayloadCodecLimits, AnnouncedSizeIsNeverTrustedForAllocation) {
  const std::string input = quoteRows(60);
  Bytes lzma;
  ASSERT_TRUE(utils::lzmaPack(input.data(), input.size(), lzma, 0));
  const Bytes brotli = testsupport::brotliPayload(input);
  for (uint64_t announced : {uint64_t{kMaxPayloadBytes}, uint64_t{kMaxPayloadBytes} + 1,
                             uint64_t{1} << 40, ~uint64_t{0}}) {
    SCOPED_TRACE(announced);
    Bytes badLzma = lzma, badBrotli = brotli;
    setLe64(badLzma, 5, announced);
    setLe64(badBrotli, 0, announced);
    Bytes out;
    EXPECT_FALSE(utils::lzmaUnpack(badLzma.data(), badLzma.size(), out, 0));
    EXPECT_EQ(out, badLzma);
    EXPECT_LE(out.capacity(), std::size_t{2} << 20);
    out = Bytes();
    EXPECT_FALSE(utils::unpackPayload(badBrotli.data(), badBrotli.size(), out, 0, 5));
    EXPECT_EQ(out, badBrotli);
    EXPECT_LE(out.capacity(), std::size_t{2} << 20);
  }
}

TEST(PayloadCodecLimits, ZlibOutputStopsAtTheCap) {
  struct Case {
    std::size_t zeros;
    bool ok;
  };
  const Case kCases[] = {{kMaxPayloadBytes, true}, {kMaxPayloadBytes + 1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zeros);
    const Bytes bomb = withHead(bytes("ZiPeDiT"), deflatedZeros(c.zeros));
    Bytes out;
    EXPECT_EQ(utils::zlibUnpack(bomb.data(), bomb.size(), out, -1), c.ok);
    if (c.ok) {
      ASSERT_EQ(out.size(), c.zeros);
      // Every byte equals its successor, and the first is zero.
      EXPECT_EQ(out[0], 0);
      EXPECT_EQ(std::memcmp(out.data(), out.data() + 1, out.size() - 1), 0);
    } else {
      EXPECT_EQ(out, Bytes(bomb.begin() + 7, bomb.end()));
    }
  }
}

}  // namespace
