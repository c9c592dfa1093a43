#pragma once

// The package frame of every connection: a 12-byte big-endian header, the body, and on protocol-2
// connections a CRC trailer over the body as sent.
//
//   offset 0  u32 length      whole package: 12 + body (+ 4 with a trailer)
//          4  u32 sequence    bits 0-31 of the 36-bit sequence number
//          8  u16 type        NetPackageType
//         10  u16 flags       0-2 compression, 3-5 spare, 6-7 version mark, 8-11 sequence bits
//                             32-35, 12 legacy CRC flag, 13 CRC flag, 14-15 reserved

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/trivial_allocator.h"

namespace net {

class NetConnection;

enum class NetPackageType : uint16_t {
  KeepAlive = 1,        // body: the sender's clock in seconds; sequence: send time in 10 us units
  Rpc = 3,              // request {func, params} or reply {status, params, marker}
  Push = 4,             // {method, params}
  KeepAliveAnswer = 8,  // 4 zero bytes; the sequence of the keep-alive answered
  SeqNotice = 9,        // only the sequence number counts
  Logs = 10,            // {logs: [...]}
  Raw = 11,             // bytes handed on unparsed
};

// The one type whose legacy CRC flag does not count as a CRC flag.
inline constexpr uint16_t kTypeWithoutLegacyCrc = 12;

// Compression codes of the frame (flags bits 0-2). Not the codec numbers of market-data
// payloads: 4 here is sticky LZMA, there it is Brotli. Codes 5-7 are stored bodies.
enum PackageCompression : uint8_t {
  kPackageStored = 0,
  kPackageZlib = 1,
  kPackageZlibSticky = 2,  // the receiver sends zlib from then on
  kPackageLzma = 3,
  kPackageLzmaSticky = 4,  // the receiver sends LZMA from then on
};

inline constexpr std::size_t kPackageHeaderSize = 12;
inline constexpr std::size_t kPackageCrcSize = 4;
// Largest length field a receiver accepts.
inline constexpr uint32_t kMaxPackageLength = 0x20000000;

// The in-memory header. Every field is carried through decode and encode; encode writes only
// the low bits each field owns.
struct NetPackageHeader {
  NetPackageHeader() = default;
  // A header as every writer sends it: version mark 1, length 12, no legacy CRC flag.
  NetPackageHeader(uint16_t type, uint64_t sequence, unsigned compression, unsigned spare,
                   bool crcFlag);

  // Reads the 12 bytes at storage + offset, which the caller has checked are there; for types
  // other than 12 the legacy CRC flag sets crcFlag. Returns offset + 12.
  std::size_t decode(const char* storage, std::size_t offset);
  // Writes the header at offset, growing the vector to hold it. With crcFlag it first appends 4
  // bytes, adds 4 to length, and fills them with the CRC of everything between the header and
  // the trailer, so the body must be in place and a package is encoded this way once.
  // Returns offset + 12.
  std::size_t encode(std::vector<char>& out, std::size_t offset);

  uint16_t flags() const;

  uint32_t length = kPackageHeaderSize;
  uint64_t sequence = 0;  // 36 bits on the wire
  uint16_t type = 0;
  uint8_t compression = 0;  // 3 bits
  uint8_t spare = 0;        // 3 bits
  uint8_t versionMark = 1;  // 2 bits; non-zero: the peer speaks protocol 2
  bool crcFlag = false;
  bool legacyCrcFlag = false;
  uint8_t reserved = 0;  // 2 bits
};

// Cuts a received byte stream into packages. Used by one connection's receive path only.
class NetPackageBuffer {
 public:
  static constexpr std::size_t kInitialSize = 65536;

  NetPackageBuffer();

  void append(const char* bytes, std::size_t count);

  // The next whole package, or false. body points into the buffer until the next append, so
  // the packages of one read can all be framed before any is handled; bodyLength includes a
  // CRC trailer when the header has the CRC flag. A length field
  // outside 12..0x20000000, or below 16 with the CRC flag, drops everything buffered, logs
  // "package length is not normal %d" and sets *lengthError.
  bool extract(NetPackageHeader& header, const char*& body, uint32_t& bodyLength,
               bool* lengthError = nullptr);

  std::size_t bufferedBytes() const { return writePos_ - readPos_; }
  std::size_t storageSize() const { return storage_.size(); }

 private:
  std::vector<char> storage_;  // never shrinks
  std::size_t writePos_ = 0;
  std::size_t readPos_ = 0;
};

// The receiver's CRC step: the last 4 body bytes are the big-endian CRC of the bytes before them.
// True when they match, and bodyLength then leaves them out; a body shorter than 4 bytes fails.
bool checkPackageCrc(const char* body, uint32_t& bodyLength);

// The code a package for the connection goes with: its sticky code wins, and 0 becomes 1.
unsigned sendCodeFor(const NetConnection* connection, unsigned compression);

// One whole package for the document in out. Codes 1-4 compress (a body the compressor refuses
// goes stored with code 0) and record "pack_in", "pack_out" and "pack_rate" in the process's
// traffic watch; 0 and 5-7 store the body. Protocol 2 adds the CRC trailer.
void packPackage(const bson::BSONObj& document, uint64_t sequence, uint16_t type,
                 std::vector<char>& out, unsigned compression, uint8_t protocol);

// Packs for the connection (its sticky code wins, 0 becomes 1, its protocol decides the CRC) and
// queues the package on it. False without a connection or when the connection refuses it.
bool sendPackage(const bson::BSONObj& document, uint64_t sequence,
                 const boost::shared_ptr<NetConnection>& connection, uint16_t type,
                 unsigned compression);

// Buffer of a request document built in place behind 12 free bytes of a vector its user owns,
// so the document becomes a package body without a second copy. Pack while the builders are
// alive: their buffer's release empties the vector.
//
//   std::vector<char> bytes;
//   NetPackageAlloc alloc(bytes);
//   bson::BufBuilder buf(alloc, 512);
//   bson::BSONObjBuilder top(buf);
//   ...; top.done();
//   std::vector<char>& package = alloc.pack(seq, 3, connection, 1);
class NetPackageAlloc : public bson::TrivialAllocator {
 public:
  explicit NetPackageAlloc(std::vector<char>& bytes) : bytes_(&bytes) {}

  void* allocate(std::size_t size) override;
  void* reallocate(void* p, std::size_t size) override;
  void release(void* p) override;

  // Turns the document at offset 12 into a whole package in the same vector and returns it.
  // Throws bson::AssertionException 10334 when no document of 1..0x8020000 bytes lies there.
  std::vector<char>& pack(uint64_t sequence, uint16_t type,
                          const boost::shared_ptr<NetConnection>& connection, unsigned compression);

  std::vector<char>& bytes() { return *bytes_; }

 private:
  std::vector<char>* bytes_;
};

// The process-wide allocator of requests without parameters. It holds no document, so pack
// refuses it (10334); nothing may be built in it.
NetPackageAlloc& emptyRequestParams();

}  // namespace net
