/*
 * Builds and parses the package frame described in the header: a 12-byte big-endian header with a
 * 36-bit sequence split across the sequence field and flag bits 8-11, an optional body CRC
 * trailer, and a 3-bit compression code. packPackage, sendPackage and NetPackageAlloc::pack choose
 * the code with sendCodeFor, compress or store the body behind 12 reserved bytes, and finish with
 * NetPackageHeader::encode. On the receive side NetPackageBuffer accumulates bytes, and extract
 * checks each length field, decodes the header and returns a body pointer into the buffer.
 * checkPackageCrc then checks and strips the trailer.
 */
#include "net/net_package.h"

#include <cstring>
#include <memory>

#include "bson/assertion_exception.h"
#include "bson/bsonelement.h"
#include "net/big_endian.h"
#include "net/net_connection.h"
#include "net/rpc_engine.h"
#include "net/traffic_watch.h"
#include "utils/gklog.h"
#include "utils/package_crc.h"
#include "utils/payload_codec.h"

namespace net {
namespace {

constexpr uint64_t kSequenceLowMask = 0xFFFFFFFFull;
// The 32 low bits go into the sequence field and the next 4 into flag bits 8-11.
constexpr uint64_t kSequenceMask = 0xFFFFFFFFFull;  // 36 bits

// Codes 1 to 4 compress; 0 and 5 to 7 are stored as they are.
bool isCompressing(unsigned code) { return code >= kPackageZlib && code <= kPackageLzmaSticky; }
bool isZlib(unsigned code) { return code == kPackageZlib || code == kPackageZlibSticky; }

void recordPackStatistics(std::size_t in, std::size_t out) {
  // The engine's watch, where "pack_in" and the others can be watched; the engine lives until
  // exit, so one reference serves every package.
  static CTrafficWatch& watch = *RPCEngine::instance()->trafficWatch();
  // pack_rate is the output as a percentage of the input: 1000 bytes in and 250 out record 25.
  watch.record({{"pack_in", static_cast<double>(in)},
                {"pack_out", static_cast<double>(out)},
                {"pack_rate", static_cast<double>(out) * 100 / static_cast<double>(in)}});
}

// Compresses (or stores) the bytes behind the 12 header bytes of out and encodes the header.
void buildPackage(const char* document, std::size_t n, unsigned code, NetPackageHeader& header,
                  std::vector<char>& out) {
  if (isCompressing(code)) {
    const bool packed = isZlib(code) ? utils::zlibPack(document, n, out, kPackageHeaderSize)
                                     : utils::lzmaPack(document, n, out, kPackageHeaderSize);
    // The header then tells the receiver the body is stored, so the code sent differs from the one
    // asked for.
    if (!packed) header.compression = kPackageStored;
  } else {
    out.resize(kPackageHeaderSize + n);
    std::memcpy(out.data() + kPackageHeaderSize, document, n);
  }
  // The length counts the 12 header bytes and the body; encode adds the 4 trailer bytes itself
  // when crcFlag is set.
  header.length = static_cast<uint32_t>(out.size());
  header.encode(out, 0);
}

}  // namespace

NetPackageHeader::NetPackageHeader(uint16_t type, uint64_t sequence, unsigned compression,
                                   unsigned spare, bool crcFlag)
    : sequence(sequence),
      type(type),
      compression(static_cast<uint8_t>(compression & 7)),
      spare(static_cast<uint8_t>(spare & 7)),
      crcFlag(crcFlag) {}

std::size_t NetPackageHeader::decode(const char* storage, std::size_t offset) {
  const char* p = storage + offset;
  length = readU32BE(p);
  sequence = readU32BE(p + 4);
  type = readU16BE(p + 8);
  // Flags example: 0x2301 gives compression 1, sequence bits 32-35 equal to 3 and crcFlag set (bit
  // 13), so a sequence field of 5 becomes 0x300000005.
  const uint16_t f = readU16BE(p + 10);
  compression = f & 0x7;
  spare = (f >> 3) & 0x7;
  versionMark = (f >> 6) & 0x3;
  legacyCrcFlag = (f >> 12) & 1;
  crcFlag = (f >> 13) & 1;
  reserved = (f >> 14) & 0x3;
  // For type 12 the legacy bit stays only in legacyCrcFlag, so it neither adds nor expects a
  // trailer.
  if (type != kTypeWithoutLegacyCrc) crcFlag = crcFlag || legacyCrcFlag;
  sequence |= static_cast<uint64_t>((f >> 8) & 0xF) << 32;
  return offset + kPackageHeaderSize;
}

uint16_t NetPackageHeader::flags() const {
  // Packs the same bit layout decode reads, so a decoded header re-encodes its flags unchanged,
  // except that crcFlag may have absorbed the legacy bit.
  return static_cast<uint16_t>((compression & 0x7) | (spare & 0x7) << 3 | (versionMark & 0x3) << 6 |
                               ((sequence >> 32) & 0xF) << 8 | (legacyCrcFlag ? 0x1000 : 0) |
                               (crcFlag ? 0x2000 : 0) | (reserved & 0x3) << 14);
}

std::size_t NetPackageHeader::encode(std::vector<char>& out, std::size_t offset) {
  const std::size_t headerEnd = offset + kPackageHeaderSize;
  if (out.size() < headerEnd) out.resize(headerEnd);
  if (crcFlag) {
    out.resize(out.size() + kPackageCrcSize);
    // Adding to length means a second encode of the same header would count the trailer twice.
    length += kPackageCrcSize;
  }
  char* p = out.data() + offset;
  writeU32BE(p, length);
  writeU32BE(p + 4, static_cast<uint32_t>(sequence & kSequenceLowMask));
  writeU16BE(p + 8, type);
  writeU16BE(p + 10, flags());
  if (crcFlag) {
    const std::size_t trailer = out.size() - kPackageCrcSize;
    // The CRC covers only the body between headerEnd and the trailer, never the header bytes.
    writeU32BE(out.data() + trailer,
               utils::packageCrc(out.data() + headerEnd, trailer - headerEnd));
  }
  return headerEnd;
}

// Starts with 64 KiB; growth only ever adds room.
NetPackageBuffer::NetPackageBuffer() : storage_(kInitialSize) {}

void NetPackageBuffer::append(const char* bytes, std::size_t count) {
  if (count == 0) return;
  // Bytes already taken are dropped only when the end has no room, so that the packages of a
  // read stay where they are while they are handled.
  if (storage_.size() < writePos_ + count && readPos_ != 0) {
    // The ranges can overlap, so memmove is needed; it keeps only the unread bytes, which now
    // start at 0.
    std::memmove(storage_.data(), storage_.data() + readPos_, writePos_ - readPos_);
    writePos_ -= readPos_;
    readPos_ = 0;
  }
  // Grows by exactly count, not by doubling: with 65536 bytes, writePos 65000, readPos 0 and 1000
  // new bytes, storage becomes 66536.
  if (storage_.size() < writePos_ + count) storage_.resize(storage_.size() + count);
  std::memcpy(storage_.data() + writePos_, bytes, count);
  writePos_ += count;
}

bool NetPackageBuffer::extract(NetPackageHeader& header, const char*& body, uint32_t& bodyLength,
                               bool* lengthError) {
  const std::size_t available = writePos_ - readPos_;
  // Fewer than 12 unread bytes cannot yet give a length, so the call just waits for more.
  if (available >= kPackageHeaderSize) {
    const uint32_t length = readU32BE(storage_.data() + readPos_);
    // A CRC flag on a package too short for its trailer would leave the caller a negative body.
    bool bad = length < kPackageHeaderSize || length > kMaxPackageLength;
    // A length of 12 to 15 is legal only without the CRC flag, so just those headers are decoded
    // in advance to look at the flag.
    if (!bad && length < kPackageHeaderSize + kPackageCrcSize) {
      NetPackageHeader probe;
      probe.decode(storage_.data(), readPos_);
      bad = probe.crcFlag;
    }
    if (bad) {
      GKLOG_PRINTF(utils::kLogError, "package length is not normal %d", static_cast<int>(length));
      if (lengthError != nullptr) *lengthError = true;
      // Resetting both positions throws away every buffered byte, including the rest of the read
      // that brought the bad length.
      writePos_ = 0;
      readPos_ = 0;
      return false;
    }
    // A package that is not yet complete stays unread; the next append supplies the rest and the
    // next extract retries from the same readPos_.
    if (available >= length) {
      header.decode(storage_.data(), readPos_);
      body = storage_.data() + readPos_ + kPackageHeaderSize;
      bodyLength = length - static_cast<uint32_t>(kPackageHeaderSize);
      readPos_ += length;
      return true;
    }
  }
  return false;
}

bool checkPackageCrc(const char* body, uint32_t& bodyLength) {
  if (bodyLength < kPackageCrcSize) return false;
  // For a 20-byte body the CRC is read from bytes 16-19 and computed over bytes 0-15; bodyLength
  // becomes 16 only when the two match.
  const uint32_t length = bodyLength - static_cast<uint32_t>(kPackageCrcSize);
  if (readU32BE(body + length) != utils::packageCrc(body, length)) return false;
  bodyLength = length;
  return true;
}

unsigned sendCodeFor(const NetConnection* connection, unsigned compression) {
  if (connection != nullptr) {
    if (const uint8_t sticky = connection->sendCompression(); sticky != 0) compression = sticky;
  }
  // Examples: sticky code 3 turns a requested 0 into 3; with no sticky code, 0 becomes 1 and 6
  // stays 6, a stored body.
  return compression == kPackageStored ? unsigned{kPackageZlib} : compression & 7;
}

void packPackage(const bson::BSONObj& document, uint64_t sequence, uint16_t type,
                 std::vector<char>& out, unsigned compression, uint8_t protocol) {
  const std::size_t n = static_cast<std::size_t>(document.objsize());
  const unsigned code = compression & 7;
  // Only protocol 2 asks for the CRC trailer; the sequence is cut to its 36 wire bits.
  NetPackageHeader header(type, sequence & kSequenceMask, code, 0, protocol == 2);
  buildPackage(document.objdata(), n, code, header, out);
  // Decided by the requested code, so the statistics are also recorded when the compressor refused
  // and the body went stored.
  if (isCompressing(code)) recordPackStatistics(n, out.size());
}

bool sendPackage(const bson::BSONObj& document, uint64_t sequence,
                 const boost::shared_ptr<NetConnection>& connection, uint16_t type,
                 unsigned compression) {
  if (!connection) return false;
  std::vector<char> package;
  packPackage(document, sequence, type, package, sendCodeFor(connection.get(), compression),
              connection->protocol());
  return connection->send(package, static_cast<int32_t>(package.size()), true);
}

void* NetPackageAlloc::allocate(std::size_t size) {
  // The 12 bytes in front of the builder's memory are where encode later writes the header, so the
  // document never moves to gain room for it.
  bytes_->resize(size + kPackageHeaderSize);
  return bytes_->data() + kPackageHeaderSize;
}

void* NetPackageAlloc::reallocate(void* /*p*/, std::size_t size) {
  bytes_->resize(size + kPackageHeaderSize);
  return bytes_->data() + kPackageHeaderSize;
}

// Every pointer the builder holds becomes invalid here, which is why pack must run before the
// builders are gone.
void NetPackageAlloc::release(void* /*p*/) { bytes_->clear(); }

std::vector<char>& NetPackageAlloc::pack(uint64_t sequence, uint16_t type,
                                         const boost::shared_ptr<NetConnection>& connection,
                                         unsigned compression) {
  std::vector<char>& out = *bytes_;
  const unsigned code = sendCodeFor(connection.get(), compression);
  const bool crcFlag = connection && connection->protocol() == 2;
  // The builder may have left spare room: the document's own length says where it ends.
  const std::size_t room = out.size() > kPackageHeaderSize ? out.size() - kPackageHeaderSize : 0;
  const int32_t n = room >= 4 ? bson::BSONElement::readInt32(out.data() + kPackageHeaderSize) : 0;
  if (n < 1 || n > bson::kMaxObjectSize || static_cast<std::size_t>(n) > room) {
    bson::throwInvalidObjectSize(n);
  }
  NetPackageHeader header(type, sequence & kSequenceMask, code, 0, crcFlag);
  if (isCompressing(code)) {
    // The compressors must not write over their input.
    auto copy = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(n));
    std::memcpy(copy.get(), out.data() + kPackageHeaderSize, static_cast<std::size_t>(n));
    buildPackage(copy.get(), static_cast<std::size_t>(n), code, header, out);
  } else {
    // Cuts the builder's spare room, so the stored package ends with the document.
    out.resize(kPackageHeaderSize + static_cast<std::size_t>(n));
    header.length = static_cast<uint32_t>(out.size());
    header.encode(out, 0);
  }
  return out;
}

NetPackageAlloc& emptyRequestParams() {
  // Never destroyed: requests may be built on threads that outlive static destruction.
  static auto* const bytes = new std::vector<char>();
  static auto* const alloc = new NetPackageAlloc(*bytes);
  return *alloc;
}

}  // namespace net
