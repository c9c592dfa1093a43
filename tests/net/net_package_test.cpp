/*
 * Exercises the 12-byte package framing. NetPackageHeader decodes and encodes a length, the low
 * sequence word, a type and a 16-bit flag field. packPackage stores or compresses a BSON document
 * by code, and on protocol 2 it appends a CRC trailer. NetPackageBuffer collects appended bytes,
 * extracts whole packages and reports impossible lengths. NetPackageAlloc builds a document behind
 * reserved header room and packs it in place. The helpers pack a sample document and undo the
 * packing through the CRC check and unpacking, so tests compare against the original document
 * bytes and read the traffic counters before and after.
 */
#include "net/net_package.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ios>
#include <string>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonobjbuilder.h"
#include "bson/bufbuilder.h"
#include "net/big_endian.h"
#include "net/rpc_engine.h"
#include "net/traffic_watch.h"
#include "tests/support/log_capture.h"
#include "utils/package_crc.h"
#include "utils/payload_codec.h"

namespace {

using net::NetPackageBuffer;
using net::NetPackageHeader;

// Builds {func, params: {code, blob}}, where blob is blobBytes 'x' characters, so each caller can
// set the document size; the repeated blob compresses well.
bson::BSONObj sampleDocument(std::size_t blobBytes = 40) {
  bson::BSONObjBuilder top;
  top.append("func", "getTag");
  {
    // The inner braces end the params builder's scope before top.obj() closes the outer document.
    bson::BSONObjBuilder params(top.subobjStart("params"));
    params.append("code", "600000.SH");
    params.append("blob", std::string(blobBytes, 'x'));
  }
  return top.obj();
}

// Packs with packPackage and returns the bytes as a string; type defaults to 3, and protocol 2 is
// what turns on the CRC trailer in these tests.
std::string packed(const bson::BSONObj& document, uint64_t sequence, unsigned code,
                   uint8_t protocol, uint16_t type = 3) {
  std::vector<char> out;
  net::packPackage(document, sequence, type, out, code, protocol);
  return std::string(out.begin(), out.end());
}

NetPackageHeader headerOf(const std::string& package) {
  NetPackageHeader header;
  header.decode(package.data(), 0);
  return header;
}

// Reads a counter's totalPackages and treats a name the watch has never seen as 0, so before/after
// differences work on first use.
double recordedIn(const net::CTrafficWatch& watch, const char* name) {
  const auto items = watch.items();
  const auto it = items.find(name);
  return it == items.end() ? 0 : it->second.totalPackages;
}

// The package writer records into the engine's watch, where the watched names are collected.
double totalRecorded(const char* name) {
  return recordedIn(*net::RPCEngine::instance()->trafficWatch(), name);
}

// The stored document of a package, whatever its code.
std::string bodyDocument(const std::string& package) {
  NetPackageHeader header = headerOf(package);
  // Starts as everything after the 12-byte header; checkPackageCrc shortens it by the 4 trailer
  // bytes, so the check must run before unpacking.
  uint32_t length = static_cast<uint32_t>(package.size() - 12);
  const char* body = package.data() + 12;
  if (header.crcFlag) {
    EXPECT_TRUE(net::checkPackageCrc(body, length));
  }
  std::vector<char> out;
  // Codes 1-2 are zlib and 3-4 are lzma; anything else (0, 5-7) is stored as is, the same split
  // that decides which codes record statistics in the packing test.
  switch (header.compression) {
    case 1:
    case 2:
      EXPECT_TRUE(utils::zlibUnpack(body, length, out, 0));
      break;
    case 3:
    case 4:
      EXPECT_TRUE(utils::lzmaUnpack(body, length, out, 0));
      break;
    default:
      out.assign(body, body + length);
  }
  return std::string(out.begin(), out.end());
}

// Raw bytes of a document, the form that packages store and bodyDocument returns.
std::string documentBytes(const bson::BSONObj& document) {
  return std::string(document.objdata(), static_cast<std::size_t>(document.objsize()));
}

TEST(NetPackageHeaderTest, DecodesEveryFlagField) {
  struct Case {
    uint16_t type;
    uint16_t flags;
    uint32_t sequenceLow;
    unsigned compression, spare, versionMark;
    bool crc, legacy;
    unsigned reserved;
    uint64_t sequence;
  };
  // Flag layout, as the table fixes it: bits 0-2 compression, 3-5 spare, 6-7 versionMark, 8-11
  // sequence bits 32-35, 12 legacy CRC, 13 CRC, 14-15 reserved. For example, 0xC0FF gives 7, 7, 3
  // and reserved 3, and 0x0240 puts 2 above the low word 0x10, giving 0x200000010.
  const Case kCases[] = {
      {3, 0x1000, 7, 0, 0, 0, true, true, 0, 7},    // legacy flag counts as CRC
      {12, 0x1000, 7, 0, 0, 0, false, true, 0, 7},  // except on type 12
      {12, 0x2000, 7, 0, 0, 0, true, false, 0, 7},  // the real flag counts on 12 too
      {3, 0x0F00, 0xFFFFFFFF, 0, 0, 0, false, false, 0, 0xFFFFFFFFFull},
      {3, 0x2045, 9, 5, 0, 1, true, false, 0, 9},
      {4, 0xC0FF, 1, 7, 7, 3, false, false, 3, 1},
      {1, 0x0240, 0x10, 0, 0, 1, false, false, 0, 0x200000010ull},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " flags 0x" << std::hex << c.flags);
    char bytes[12];
    // The length field 99 is arbitrary: decode copies it without comparing it to the 12 bytes
    // given.
    net::writeU32BE(bytes, 99);
    net::writeU32BE(bytes + 4, c.sequenceLow);
    net::writeU16BE(bytes + 8, c.type);
    net::writeU16BE(bytes + 10, c.flags);
    NetPackageHeader header;
    EXPECT_EQ(header.decode(bytes, 0), 12u);
    EXPECT_EQ(header.length, 99u);
    EXPECT_EQ(header.type, c.type);
    EXPECT_EQ(header.compression, c.compression);
    EXPECT_EQ(header.spare, c.spare);
    EXPECT_EQ(header.versionMark, c.versionMark);
    EXPECT_EQ(header.crcFlag, c.crc);
    EXPECT_EQ(header.legacyCrcFlag, c.legacy);
    EXPECT_EQ(header.reserved, c.reserved);
    EXPECT_EQ(header.sequence, c.sequence);
  }
}

TEST(NetPackageHeaderTest, EncodesFreshHeadersAndDropsSequenceBitsAbove35) {
  struct Case {
    uint64_t sequence;
    unsigned compression, spare;
    bool crc;
    uint16_t flags;
    uint32_t sequenceLow;
  };
  // Worked case: compression 9 and spare 0xF keep only 1 and 7, so flags are 0x40 (versionMark, 1
  // on fresh headers) + 7<<3 + 1 = 0x79.
  const Case kCases[] = {
      {1, 1, 0, false, 0x0041, 1},
      {1, 5, 0, true, 0x2045, 1},
      {0x200000005ull, 0, 0, false, 0x0240, 5},   // bits 32-35 go to flags 8-11
      {0x1F00000003ull, 0, 0, false, 0x0F40, 3},  // bit 36 is lost
      {0, 9, 0xF, false, 0x0079, 0},              // only the low 3 bits of each
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "sequence 0x" << std::hex << c.sequence);
    NetPackageHeader header(3, c.sequence, c.compression, c.spare, c.crc);
    std::vector<char> out;
    // encode reports 12 header bytes, yet with CRC it appends 4 more for the trailer and writes 16
    // into the length field.
    EXPECT_EQ(header.encode(out, 0), 12u);
    ASSERT_EQ(out.size(), c.crc ? 16u : 12u);
    EXPECT_EQ(net::readU32BE(out.data()), c.crc ? 16u : 12u);
    EXPECT_EQ(net::readU32BE(out.data() + 4), c.sequenceLow);
    EXPECT_EQ(net::readU16BE(out.data() + 8), 3);
    EXPECT_EQ(net::readU16BE(out.data() + 10), c.flags);
    NetPackageHeader back;
    back.decode(out.data(), 0);
    // Decoding the encoded header gives back only the 36 sequence bits that fit.
    EXPECT_EQ(back.sequence, c.sequence & 0xFFFFFFFFFull);
  }
}

// A 5-byte empty document with code 5 on a protocol-2 connection.
TEST(NetPackageTest, EmptyDocumentWithCode5OnProtocol2IsTwentyOneBytes) {
  const double before = totalRecorded("pack_in");
  const std::string package = packed(bson::BSONObj(), 0x123456789ull, 5, 2);
  ASSERT_EQ(package.size(), 21u);
  const std::string body("\x05\x00\x00\x00\x00", 5);
  // Worked: length 0x15 = 21 = 12 header + 5 body + 4 CRC; 0x23456789 is the low sequence word;
  // flags 0x2145 = CRC bit 0x2000 + sequence bit 32 as 0x0100 + versionMark 0x40 + code 5.
  std::string expected("\x00\x00\x00\x15\x23\x45\x67\x89\x00\x03\x21\x45", 12);
  expected += body;
  char crc[4];
  net::writeU32BE(crc, utils::packageCrc(body.data(), body.size()));
  expected.append(crc, 4);
  EXPECT_EQ(package, expected);
  EXPECT_EQ(totalRecorded("pack_in"), before);  // stored bodies record no statistics
}

TEST(NetPackageTest, PackPackageCompressesByCodeAndAddsCrcOnProtocol2) {
  const bson::BSONObj document = sampleDocument(300);
  // Every code 0-7 is tried with protocols 0, 1 and 2; the code lands verbatim in the compression
  // field, even where it means plain storage.
  for (unsigned code = 0; code < 8; ++code) {
    for (uint8_t protocol : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "code " << code << " protocol " << int{protocol});
      const double before = totalRecorded("pack_in");
      const double outBefore = totalRecorded("pack_out");
      // Compression counters go to the engine's watch only; the process-wide watch must stay
      // unchanged.
      const double processBefore = recordedIn(*net::processTrafficWatch(), "pack_in");
      const std::string package = packed(document, 42, code, protocol);
      const NetPackageHeader header = headerOf(package);
      EXPECT_EQ(header.length, package.size());
      EXPECT_EQ(header.compression, code);
      EXPECT_EQ(header.versionMark, 1);
      EXPECT_EQ(header.crcFlag, protocol == 2);
      EXPECT_EQ(bodyDocument(package), documentBytes(document));
      const bool compressed = code >= 1 && code <= 4;
      EXPECT_EQ(totalRecorded("pack_in") - before, compressed ? 1 : 0);
      EXPECT_EQ(totalRecorded("pack_out") - outBefore, compressed ? 1 : 0);
      EXPECT_EQ(recordedIn(*net::processTrafficWatch(), "pack_in"), processBefore);
      if (compressed) {
        // A 300-byte run of 'x' must shrink under compression, which shows the codec actually ran.
        EXPECT_LT(package.size(), 12u + document.objsize());
      }
    }
  }
}

TEST(NetPackageTest, CrcCheckRejectsShortAndAlteredBodies) {
  const std::string package = packed(sampleDocument(), 1, 5, 2);
  // checkPackageCrc takes the length by reference and, on success, drops the 4 trailer bytes from
  // it.
  uint32_t length = static_cast<uint32_t>(package.size() - 12);
  EXPECT_TRUE(net::checkPackageCrc(package.data() + 12, length));
  EXPECT_EQ(length, package.size() - 16);
  // Lengths below 4 cannot hold a trailer, so they are rejected and the length is left as it was.
  for (uint32_t shortLength : {0u, 3u}) {
    uint32_t l = shortLength;
    EXPECT_FALSE(net::checkPackageCrc("\0\0\0", l));
    EXPECT_EQ(l, shortLength);
  }
}

// Corruption table: one good protocol-2 package, one fault each.
TEST(NetPackageBufferTest, FrameFaults) {
  const std::string good = packed(sampleDocument(), 77, 5, 2);
  // Each fault is a closure that changes a copy of the good package, and one case can chain
  // several.
  auto setLength = [](uint32_t length) {
    return [length](std::string& p) { net::writeU32BE(p.data(), length); };
  };
  auto flip = [](std::size_t offset) { return [offset](std::string& p) { p[offset] ^= 0x20; }; };
  // Recomputes the trailer over the bytes between header and trailer, which hides a body change
  // from the check.
  auto fixCrc = [](std::string& p) {
    net::writeU32BE(p.data() + p.size() - 4, utils::packageCrc(p.data() + 12, p.size() - 16));
  };
  auto setFlags = [](uint16_t flags) {
    return [flags](std::string& p) { net::writeU16BE(p.data() + 10, flags); };
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(std::string&)>> faults;
    int extracted;
    bool lengthError;
    bool crcOk;
    std::size_t leftBuffered;
  };
  const std::size_t size = good.size();
  // Length rules from the table: a length below 12, or below 16 when the CRC flag or (outside type
  // 12) the legacy flag is set, or above 0x20000000, is an error that discards everything
  // buffered. A plausible length larger than the bytes held makes extract wait and keep all of
  // them.
  const Case kCases[] = {
      {"intact", {}, 1, false, true, 0},
      {"body byte flipped", {flip(20)}, 1, false, false, 0},
      {"body byte flipped, CRC fixed", {flip(20), fixCrc}, 1, false, true, 0},
      {"trailer byte flipped", {flip(size - 2)}, 1, false, false, 0},
      {"sequence flipped", {flip(6)}, 1, false, true, 0},  // the CRC covers the body only
      {"length 11", {setLength(11)}, 0, true, false, 0},
      {"length 0", {setLength(0)}, 0, true, false, 0},
      {"length 0x20000001", {setLength(0x20000001)}, 0, true, false, 0},
      {"length 0x20000000 waits for more", {setLength(0x20000000)}, 0, false, false, size},
      {"length 15 with CRC flag", {setLength(15)}, 0, true, false, 0},
      {"length 12 with legacy CRC flag", {setLength(12), setFlags(0x1040)}, 0, true, false, 0},
      {"length one short", {setLength(static_cast<uint32_t>(size + 1))}, 0, false, false, size},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Captures the log channel so the single length-error message can be compared exactly.
    testsupport::LogCapture log("GKStdFile");
    std::string bytes = good;
    for (const auto& fault : c.faults) fault(bytes);
    NetPackageBuffer buffer;
    buffer.append(bytes.data(), bytes.size());
    NetPackageHeader header;
    const char* body = nullptr;
    uint32_t length = 0;
    bool lengthError = false;
    int extracted = 0;
    bool crcOk = false;
    // Drains the buffer. extract returns false both when it needs more bytes and on a length
    // error, and only lengthError tells the two apart.
    while (buffer.extract(header, body, length, &lengthError)) {
      ++extracted;
      // The reported length covers the body plus the CRC trailer, that is, everything after the
      // header.
      EXPECT_EQ(length, bytes.size() - 12);
      // crcOk stays false for any package without the CRC flag.
      crcOk = header.crcFlag && net::checkPackageCrc(body, length);
    }
    EXPECT_EQ(extracted, c.extracted);
    EXPECT_EQ(lengthError, c.lengthError);
    EXPECT_EQ(crcOk, c.crcOk);
    EXPECT_EQ(buffer.bufferedBytes(), c.leftBuffered);
    if (c.lengthError) {
      const std::string expected = "package length is not normal " +
                                   std::to_string(static_cast<int>(net::readU32BE(bytes.data())));
      EXPECT_EQ(log.messages(), std::vector<std::string>{expected});
    }
  }
}

TEST(NetPackageBufferTest, ShortPackagesWithoutCrcFlagAreWhole) {
  // Type 12 ignores the legacy flag, so its 12-byte package has an empty body.
  const std::string typed12("\x00\x00\x00\x0C\x00\x00\x00\x01\x00\x0C\x10\x40", 12);
  // Type 3 with flags 0x0040 has no CRC flag of either kind, so 12 bytes is a whole package with
  // an empty body.
  const std::string plain("\x00\x00\x00\x0C\x00\x00\x00\x02\x00\x03\x00\x40", 12);
  NetPackageBuffer buffer;
  buffer.append((typed12 + plain).data(), 24);
  NetPackageHeader header;
  const char* body = nullptr;
  // Preset to 99 to show that extract overwrites it with 0.
  uint32_t length = 99;
  bool lengthError = false;
  for (uint64_t sequence : {1, 2}) {
    ASSERT_TRUE(buffer.extract(header, body, length, &lengthError));
    EXPECT_EQ(header.sequence, sequence);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(header.crcFlag);
  }
  // Nothing remains, and running out of bytes is not an error.
  EXPECT_FALSE(buffer.extract(header, body, length, &lengthError));
  EXPECT_FALSE(lengthError);
}

TEST(NetPackageBufferTest, FewerThanTwelveBytesNeverReadTheLength) {
  const std::string bytes(11, '\xFF');  // would be an absurd length
  NetPackageBuffer buffer;
  buffer.append(bytes.data(), bytes.size());
  NetPackageHeader header;
  const char* body = nullptr;
  uint32_t length = 0;
  bool lengthError = false;
  // With fewer than 12 bytes extract waits without decoding, so there is no length error and
  // nothing is discarded.
  EXPECT_FALSE(buffer.extract(header, body, length, &lengthError));
  EXPECT_FALSE(lengthError);
  EXPECT_EQ(buffer.bufferedBytes(), 11u);
}

TEST(NetPackageBufferTest, TwoAndAHalfPackagesInOneAppend) {
  // Codes and protocols are mixed in one stream: framing depends only on the length field, not on
  // compression or CRC.
  const std::string a = packed(sampleDocument(10), 1, 1, 2);
  const std::string b = packed(sampleDocument(20), 2, 5, 1);
  const std::string c = packed(sampleDocument(30), 3, 3, 2);
  const std::size_t half = c.size() / 2;
  const std::string first = a + b + c.substr(0, half);
  NetPackageBuffer buffer;
  buffer.append(first.data(), first.size());
  NetPackageHeader header;
  const char* body = nullptr;
  uint32_t length = 0;
  // lengthError is left out here; extract works without it.
  ASSERT_TRUE(buffer.extract(header, body, length));
  EXPECT_EQ(header.sequence, 1u);
  EXPECT_EQ(std::string(body, length), a.substr(12));
  ASSERT_TRUE(buffer.extract(header, body, length));
  EXPECT_EQ(header.sequence, 2u);
  EXPECT_EQ(std::string(body, length), b.substr(12));
  EXPECT_FALSE(buffer.extract(header, body, length));
  // The half package stays buffered until the rest arrives.
  EXPECT_EQ(buffer.bufferedBytes(), half);
  buffer.append(c.data() + half, c.size() - half);
  ASSERT_TRUE(buffer.extract(header, body, length));
  EXPECT_EQ(header.sequence, 3u);
  EXPECT_EQ(std::string(body, length), c.substr(12));
  EXPECT_FALSE(buffer.extract(header, body, length));
  EXPECT_EQ(buffer.bufferedBytes(), 0u);
}

TEST(NetPackageBufferTest, EverySplitPointOfAPackage) {
  const std::string package = packed(sampleDocument(), 5, 5, 2);
  const std::string next = packed(bson::BSONObj(), 6, 5, 2);
  NetPackageBuffer buffer;  // one buffer throughout: compaction must keep every byte
  for (std::size_t split = 0; split <= package.size(); ++split) {
    SCOPED_TRACE(split);
    NetPackageHeader header;
    const char* body = nullptr;
    uint32_t length = 0;
    buffer.append(package.data(), split);
    // Only the complete package can be extracted; every shorter prefix, including 0 bytes, waits.
    EXPECT_EQ(buffer.extract(header, body, length), split == package.size());
    buffer.append(package.data() + split, package.size() - split);
    buffer.append(next.data(), next.size());
    // When split is the full size the package was already extracted above, and its header and body
    // are still checked after the two later appends, so those appends must leave the extracted
    // bytes readable.
    if (split != package.size()) {
      ASSERT_TRUE(buffer.extract(header, body, length));
    }
    EXPECT_EQ(header.sequence, 5u);
    EXPECT_EQ(std::string(body, length), package.substr(12));
    // next is the 21-byte empty-document package, extracted right behind the first.
    ASSERT_TRUE(buffer.extract(header, body, length));
    EXPECT_EQ(header.sequence, 6u);
    EXPECT_FALSE(buffer.extract(header, body, length));
  }
}

TEST(NetPackageBufferTest, GrowsByWhatIsAppendedAndNeverShrinks) {
  const std::string big = packed(sampleDocument(100000), 9, 5, 1);
  NetPackageBuffer buffer;
  // A fresh buffer starts with 64 KiB of storage.
  EXPECT_EQ(buffer.storageSize(), 65536u);
  buffer.append(big.data(), big.size());
  // Storage grows by the whole appended size rather than just the shortfall beyond the free 64
  // KiB.
  EXPECT_EQ(buffer.storageSize(), 65536u + big.size());
  NetPackageHeader header;
  const char* body = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(buffer.extract(header, body, length));
  EXPECT_EQ(std::string(body, length), big.substr(12));
  EXPECT_FALSE(buffer.extract(header, body, length));
  // Extracting frees no storage.
  EXPECT_EQ(buffer.storageSize(), 65536u + big.size());
}

// The document built behind the 12 reserved bytes packs to what packPackage makes of a copy.
TEST(NetPackageAllocTest, PacksTheDocumentBuiltInPlace) {
  const bson::BSONObj reference = sampleDocument(200);
  for (unsigned code : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
    SCOPED_TRACE(code);
    std::vector<char> bytes;
    // alloc writes into bytes; the BufBuilder's 512-byte request becomes 12 + 512 bytes, with the
    // first 12 left for the header.
    net::NetPackageAlloc alloc(bytes);
    bson::BufBuilder buf(alloc, 512);
    EXPECT_EQ(bytes.size(), 12u + 512u);
    bson::BSONObjBuilder top(buf);
    top.append("func", "getTag");
    {
      bson::BSONObjBuilder params(top.subobjStart("params"));
      params.append("code", "600000.SH");
      params.append("blob", std::string(200, 'x'));
    }
    // done() closes the outer document so that pack can read its size.
    top.done();
    ASSERT_EQ(std::string(bytes.data() + 12, static_cast<std::size_t>(reference.objsize())),
              documentBytes(reference));
    // pack writes the header into the reserved bytes and returns the same vector, not a copy.
    std::vector<char>& package = alloc.pack(0x300000001ull, 3, nullptr, code);
    EXPECT_EQ(&package, &bytes);
    // The expected bytes are packed with protocol 0, so no CRC trailer is expected from this pack
    // call.
    const unsigned sent = code == 0 ? 1 : code;  // 0 is never sent
    EXPECT_EQ(std::string(package.begin(), package.end()),
              packed(reference, 0x300000001ull, sent, 0));
  }
}

TEST(NetPackageAllocTest, RefusesAVectorWithoutAWholeDocument) {
  // Takes the vector by value, so each call packs its own copy; returns the assertion code, or 0
  // if pack did not throw.
  auto sizeError = [](std::vector<char> bytes) {
    net::NetPackageAlloc alloc(bytes);
    try {
      alloc.pack(1, 3, nullptr, 1);
    } catch (const bson::AssertionException& e) {
      return e.code();
    }
    return 0;
  };
  // An empty vector has neither header room nor a document.
  EXPECT_EQ(sizeError({}), bson::kInvalidObjectSize);
  std::vector<char> claimsMore(12 + 5, 0);
  // BSON sizes are little-endian, so byte 12 = 64 claims a 64-byte document where only 5 bytes
  // follow.
  claimsMore[12] = 64;  // a 64-byte document in 5 bytes
  EXPECT_EQ(sizeError(claimsMore), bson::kInvalidObjectSize);
  try {
    // The shared empty request holds no bytes, so packing it throws the same size error and leaves
    // it empty.
    net::emptyRequestParams().pack(1, 3, nullptr, 1);
    ADD_FAILURE() << "the empty request was packed";
  } catch (const bson::AssertionException& e) {
    EXPECT_EQ(e.code(), bson::kInvalidObjectSize);
  }
  EXPECT_TRUE(net::emptyRequestParams().bytes().empty());
}

TEST(NetPackageAllocTest, ReleaseEmptiesTheVectorAndReallocateKeepsTheHeaderRoom) {
  std::vector<char> bytes;
  net::NetPackageAlloc alloc(bytes);
  // allocate hands out memory that starts 12 bytes into the vector.
  char* p = static_cast<char*>(alloc.allocate(8));
  std::memcpy(p, "abcdefgh", 8);
  // Writes into the header room to check that reallocate keeps it.
  bytes[0] = 'H';
  // reallocate resizes the vector to 12 + the new size and returns the address after the header
  // room, keeping both the header byte and the old contents.
  p = static_cast<char*>(alloc.reallocate(p, 4096));
  EXPECT_EQ(bytes.size(), 12u + 4096u);
  EXPECT_EQ(p, bytes.data() + 12);
  EXPECT_EQ(std::string(p, 8), "abcdefgh");
  EXPECT_EQ(bytes[0], 'H');
  // release clears the whole vector, header room included.
  alloc.release(p);
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
