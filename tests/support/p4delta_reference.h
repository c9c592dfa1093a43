/*
 * Decodes the three p4delta block layouts into int64 values for comparison with the production
 * decoders. decodeNarrow, decodeWide and decodeDelta each check a minimum block size and the field
 * widths, read their header fields through le and counts, and pass the bit area to decodeArea,
 * which reads every field through readField. The bit area holds all flag fields first, then the
 * stream-A fields in order, then the stream-B fields, and decodeArea keeps one cursor per stream.
 * Bits past the end of the data read as zero, so a truncated area decodes to zeros rather than
 * failing.
 */
#pragma once

// Plain p4delta decoding for differential checks: every field is read bit by bit at its own
// position, with no buffering. Header-only so that fuzz targets can use it too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace p4delta::reference {

// Builds a field of `width` bits starting at bit `pos`, least significant bit first, with bit 0 of
// byte 0 as bit 0 of the area. A bit whose byte is at or past `size` counts as 0, and width 0
// gives 0.
inline uint64_t readField(const uint8_t* data, std::size_t size, uint64_t pos, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t bit = pos + i;
    const uint64_t byte = bit / 8;
    if (byte < size && ((data[byte] >> (bit % 8)) & 1)) v |= uint64_t{1} << i;
  }
  return v;
}

// Decodes up to `limit` values; `bits` is 32 or 64, the width of the arithmetic.
inline std::vector<int64_t> decodeArea(const uint8_t* data, std::size_t size, uint64_t count,
                                       uint64_t aCount, unsigned widthA, unsigned widthB,
                                       bool twoFlagBits, bool runningSum, int64_t base,
                                       unsigned bits, std::size_t limit) {
  const uint64_t mask = bits == 64 ? ~0ull : 0xFFFFFFFFull;
  const unsigned flagBits = twoFlagBits ? 2 : 1;
  // Stream A starts right after `count` flag fields, and stream B right after aCount fields of
  // width A. For example, count 10 with two flag bits and aCount 7 of width 5 puts A at bit 20 and
  // B at bit 55.
  uint64_t posA = count * flagBits;
  uint64_t posB = posA + aCount * widthA;
  // All arithmetic is unsigned and masked to `bits`, so with 32 the sum wraps modulo 2^32 as the
  // int32 decoders do.
  uint64_t sum = static_cast<uint64_t>(base) & mask;
  std::vector<int64_t> out;
  for (uint64_t i = 0; i < count && i < limit; ++i) {
    const uint64_t flags = readField(data, size, i * flagBits, flagBits);
    uint64_t m;
    // Flag bit 0 set picks stream A and clear picks stream B; each stream's cursor moves on by its
    // own width.
    if (flags & 1) {
      m = readField(data, size, posA, widthA);
      posA += widthA;
    } else {
      m = readField(data, size, posB, widthB);
      posB += widthB;
    }
    uint64_t v = m & mask;
    // With two flag bits, a clear bit 1 marks the magnitude as negative, and it is negated within
    // the mask.
    if (twoFlagBits && !(flags & 2)) v = (0 - v) & mask;
    // In running-sum mode each value is a step added to the sum that begins at base, and the
    // output is the sum so far.
    if (runningSum) {
      sum = (sum + v) & mask;
      v = sum;
    }
    // 32-bit results are sign-extended from their low 32 bits, so a masked 0xFFFFFFFF comes out as
    // -1.
    out.push_back(bits == 64
                      ? static_cast<int64_t>(v)
                      : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))));
  }
  return out;
}

// Reads `bytes` bytes as a little-endian unsigned integer; more than 8 would shift past 64 bits.
inline uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

struct Counts {
  uint64_t count, aCount;
  unsigned widthA, widthB;
  bool twoFlagBits, runningSum;
};

// Each count is a 16-bit little-endian value times 16 plus a nibble of byte 4, the high nibble for
// count and the low nibble for aCount. For example, count bytes 03 00 with byte 4 = 0x25 give
// 3*16+2 = 50. Bytes 5 and 6 are the widths, and bits 0 and 1 of byte 7 are the two mode flags.
inline Counts counts(const uint8_t* p) {
  return Counts{le(p, 2) * 16 + (p[4] >> 4),
                le(p + 2, 2) * 16 + (p[4] & 15),
                p[5],
                p[6],
                (p[7] & 1) != 0,
                (p[7] & 2) != 0};
}

// Narrow block of `bits`-wide values; nullopt for a malformed block.
inline std::optional<std::vector<int64_t>> decodeNarrow(const uint8_t* block, std::size_t size,
                                                        unsigned bits, std::size_t limit) {
  // A narrow block is an int32 header base, eight count bytes, the bit area from byte 12 and an
  // int64 trailer in its last eight bytes. 20 bytes is the least that holds the header and
  // trailer.
  if (size < 20) return std::nullopt;
  const Counts c = counts(block + 4);
  // A width above 32 for 32-bit values, or above 63 for 64-bit values, makes the block malformed.
  const unsigned maxWidth = bits == 32 ? 32 : 63;
  if (c.widthA > maxWidth || c.widthB > maxWidth) return std::nullopt;
  // A nonzero trailer replaces the header base; only a zero trailer lets the sign-extended int32
  // header base apply.
  const int64_t trailer = static_cast<int64_t>(le(block + size - 8, 8));
  const int64_t base =
      trailer != 0 ? trailer : static_cast<int64_t>(static_cast<int32_t>(le(block, 4)));
  return decodeArea(block + 12, size - 12, c.count, c.aCount, c.widthA, c.widthB, c.twoFlagBits,
                    c.runningSum, base, bits, limit);
}

inline std::optional<std::vector<int64_t>> decodeWide(const uint8_t* block, std::size_t size,
                                                      std::size_t limit) {
  // A wide block is an int64 base in bytes 0-7, the count header in bytes 8-15 and the bit area
  // from byte 16, always decoded with 64-bit arithmetic.
  if (size < 16) return std::nullopt;
  const Counts c = counts(block + 8);
  if (c.widthA > 63 || c.widthB > 63) return std::nullopt;
  return decodeArea(block + 16, size - 16, c.count, c.aCount, c.widthA, c.widthB, c.twoFlagBits,
                    c.runningSum, static_cast<int64_t>(le(block, 8)), 64, limit);
}

inline std::optional<std::vector<int64_t>> decodeDelta(const uint8_t* block, std::size_t size,
                                                       std::size_t limit) {
  // A delta block is five little-endian int32 fields (aCount, widthA, widthB, count, base)
  // followed by the bit area from byte 20.
  if (size < 20) return std::nullopt;
  const auto aCount = static_cast<int32_t>(le(block, 4));
  const auto widthA = static_cast<int32_t>(le(block + 4, 4));
  const auto widthB = static_cast<int32_t>(le(block + 8, 4));
  const uint64_t count = le(block + 12, 4);
  const auto base = static_cast<int32_t>(le(block + 16, 4));
  // A negative aCount, or a width outside 0..31, is malformed; count is read unsigned and not
  // checked.
  if (aCount < 0 || widthA < 0 || widthA > 31 || widthB < 0 || widthB > 31) return std::nullopt;
  return decodeArea(block + 20, size - 20, count, static_cast<uint64_t>(aCount),
                    static_cast<unsigned>(widthA), static_cast<unsigned>(widthB), true, true, base,
                    32, limit);
}

}  // namespace p4delta::reference
