#pragma once

// Bit-packed integer columns of the market-data payloads. Every value is one or two flag bits
// and a magnitude from one of two streams of fixed widths, optionally a difference from the
// previous value. Blocks come from the network: every routine takes the end of its input,
// reads bytes past that end as zero, never writes past its output span, and refuses headers
// whose widths its values cannot hold.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace p4delta {

// Returned instead of a value count for a block that cannot be decoded: shorter than its
// header (and, for a narrow block, its trailer), or a width outside the decoder's range.
inline constexpr std::ptrdiff_t kMalformed = -1;

inline constexpr std::size_t kNarrowHeaderSize = 12;
inline constexpr std::size_t kNarrowTrailerSize = 8;
inline constexpr std::size_t kWideHeaderSize = 16;
inline constexpr std::size_t kDeltaHeaderSize = 20;

// Widths the decoders accept; a header asking for more is refused.
inline constexpr unsigned kMaxWidth32 = 32;
inline constexpr unsigned kMaxWidth64 = 63;
inline constexpr unsigned kMaxDeltaWidth = 31;

// Block decoders: [block, end) is one whole block. They write min(count, out.size()) values
// and return that number, or kMalformed (nothing written).
std::ptrdiff_t p4DecodeBlock32(const uint8_t* block, const uint8_t* end, std::span<int32_t> out);
std::ptrdiff_t p4DecodeBlock64(const uint8_t* block, const uint8_t* end, std::span<int64_t> out);
std::ptrdiff_t p4DecodeWideBlock64(const uint8_t* block, const uint8_t* end,
                                   std::span<int64_t> out);

// The value count a narrow or wide block's header announces, or kMalformed for a block
// shorter than its header (and, for a narrow block, its trailer).
std::ptrdiff_t p4NarrowBlockCount(const uint8_t* block, const uint8_t* end);
std::ptrdiff_t p4WideBlockCount(const uint8_t* block, const uint8_t* end);

// The 20-byte header of a delta block, as stored (signed fields may hold anything).
struct DeltaHeader {
  int32_t aCount;
  int32_t widthA;
  int32_t widthB;
  uint32_t count;
  int32_t base;
};

// False when [block, end) is shorter than the header.
bool readDeltaHeader(const uint8_t* block, const uint8_t* end, DeltaHeader* header);

// Decodes a delta block's bit area [area, end) with the fields of its header: two flag bits,
// running sum, int32 arithmetic wrapping modulo 2^32. A negative A-count or a width outside
// 0 to kMaxDeltaWidth gives kMalformed.
std::ptrdiff_t p4DecodeDeltaInt32(const uint8_t* area, const uint8_t* end, uint32_t count,
                                  int32_t base, std::span<int32_t> out, int32_t widthA,
                                  int32_t widthB, int32_t aCount);

// Header and bit area together; kMalformed also when the block is shorter than its header.
std::ptrdiff_t p4DecodeDeltaBlock(const uint8_t* block, const uint8_t* end, std::span<int32_t> out);

// The engines behind the block decoders, over a bit area [area, end). count is the block's
// value count (it places the streams); min(count, out.size()) values are written. The 64-bit
// engine accepts widths up to kMaxWidth64, the 32-bit one up to kMaxWidth32 and wraps
// modulo 2^32.
std::ptrdiff_t p4DecodeInt64(const uint8_t* area, const uint8_t* end, uint64_t count, int64_t base,
                             std::span<int64_t> out, unsigned widthA, unsigned widthB,
                             uint64_t aCount, bool twoFlagBits, bool runningSum);
std::ptrdiff_t p4DecodeInt32(const uint8_t* area, const uint8_t* end, uint64_t count, int64_t base,
                             std::span<int32_t> out, unsigned widthA, unsigned widthB,
                             uint64_t aCount, bool twoFlagBits, bool runningSum);

// The n-bit field (n <= 64) at bit position pos of [data, end), least significant bit first;
// bits past end read as zero.
uint64_t p4ReadBits(const uint8_t* data, const uint8_t* end, uint64_t pos, unsigned n);

// A 64-bit word as read from memory, turned into its little-endian value.
constexpr uint64_t byteSwapIfBigEndian(uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
  return word;
}

}  // namespace p4delta
