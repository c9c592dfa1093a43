#include "utils/zlib_inflater.h"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace utils {
namespace {

// Deflate's bits, least significant first, a 64-bit word at a time. Past the end it reads zero
// bytes and counts them, so a stream that runs short is found at the next check.
class Bits {
 public:
  Bits(const unsigned char* begin, const unsigned char* end)
      : begin_(begin), next_(begin), end_(end) {}

  // Reads on from this many bytes after the beginning.
  void restartAt(std::size_t position) {
    next_ = begin_ + position;
    bits_ = 0;
    held_ = 0;
    padding_ = 0;
  }

  // At least 56 bits held afterwards. False once bits past the end have been taken (checked
  // only near the end, so a caller also asks overrun() when done).
  bool refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, sizeof word);  // deflate streams are little-endian
      bits_ |= word << held_;
      next_ += (63 - held_) >> 3;
      held_ |= 56;
      return true;
    }
    return slowRefill();
  }
  uint32_t peek(int count) const {
    return static_cast<uint32_t>(bits_ & ((uint64_t{1} << count) - 1));
  }
  uint32_t peekMasked(uint32_t mask) const { return static_cast<uint32_t>(bits_) & mask; }
  int held() const { return held_; }
  void drop(int count) {
    bits_ >>= count;
    held_ -= count;
  }
  uint32_t take(int count) {
    const uint32_t value = peek(count);
    drop(count);
    return value;
  }
  // Whether bits past the end of the input were consumed.
  bool overrun() const { return padding_ * 8 > static_cast<std::size_t>(held_); }

  // Drops the bits up to the next byte boundary; the position in bytes from the beginning.
  std::size_t alignedPosition() {
    drop(held_ & 7);
    return static_cast<std::size_t>(next_ - begin_) + padding_ -
           static_cast<std::size_t>(held_ / 8);
  }

 private:
  bool slowRefill() {
    if (overrun()) return false;
    for (; held_ <= 56; held_ += 8) {
      if (next_ < end_) {
        bits_ |= uint64_t{*next_++} << held_;
      } else {
        ++padding_;
      }
    }
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* next_;
  const unsigned char* end_;
  uint64_t bits_ = 0;
  int held_ = 0;
  std::size_t padding_ = 0;
};

constexpr int kMaxCodeBits = 15;
constexpr int kLiteralRootBits = 10;
constexpr int kDistanceRootBits = 8;
constexpr int kLengthCodes = 286;  // zlib refuses the two more a fixed block can spell
constexpr int kDistanceCodes = 30;

// A Huffman code's decoding table: the root indexed by the next rootBits bits (the longest
// code's length, at most RootBits: small blocks have short codes, and a small root is quickly
// filled), and for codes longer than RootBits a subtable per root prefix indexed by the bits
// after it. An entry holds symbol << 4 | bits it takes; a root entry taking 0 bits holds the
// number of its subtable.
template <int RootBits, int Symbols, int MaxBits = kMaxCodeBits>
struct Table {
  static constexpr int kSubBits = MaxBits - RootBits;
  uint32_t rootMask = 0;
  // Each subtable's prefix is shared by at least two codes.
  std::array<uint16_t, (1 << RootBits) + Symbols / 2 * (1 << kSubBits)> entries;

  // Decodes one symbol; the caller has at least 15 bits held.
  uint32_t decode(Bits& bits) const {
    uint32_t entry = entries[bits.peekMasked(rootMask)];
    if ((entry & 15) == 0) {
      bits.drop(RootBits);
      entry = entries[(1u << RootBits) + ((entry >> 4) << kSubBits) + bits.peek(kSubBits)];
    }
    bits.drop(static_cast<int>(entry & 15));
    return entry >> 4;
  }
};

constexpr std::array<uint8_t, 256> kReversedBytes = [] {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    for (int i = 0; i < 8; ++i) table[b] |= static_cast<uint8_t>((b >> i & 1) << (7 - i));
  }
  return table;
}();

// The low `bits` bits (at most 16) of a code, most significant first, reversed into the order
// deflate sends them.
uint32_t reversed(uint32_t code, int bits) {
  const uint32_t both =
      uint32_t{kReversedBytes[code & 0xFF]} << 8 | kReversedBytes[code >> 8 & 0xFF];
  return both >> (16 - bits);
}

// Whether these lengths make a complete code: every bit pattern begins with a codeword, so no
// decoder meets an invalid one. zlib refuses over-full codes and (but for one case left to it)
// incomplete ones.
bool complete(const std::array<int, 16>& perLength) {
  int32_t left = 1;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    left = (left << 1) - perLength[length];
    if (left < 0) return false;
  }
  return left == 0;
}

using PerLength = std::array<int, 16>;

// Which symbols have each length, a bit per symbol in 16-bit words, and how many. Lengths are
// read 16 at a time, up to 15 bytes past the last; those bytes are ignored.
template <int Symbols>
struct LengthMasks {
  static constexpr int kWords = (Symbols + 15) / 16;
  std::array<std::array<uint16_t, kWords>, 16> bits;
  PerLength perLength{};
  int words = 0;

  LengthMasks(const uint8_t* lengths, int count) : words((count + 15) / 16) {
#if defined(__SSE2__)
    // Counted in byte lanes (each lane sees at most kWords matches) and summed once: a histogram
    // of a few hundred small values is otherwise a chain of increments each waiting for the last.
    static constexpr uint8_t kKeep[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    __m128i counts[16];
    for (auto& c : counts) c = _mm_setzero_si128();
    for (int w = 0; w < words; ++w) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengths + w * 16));
      const int left = count - w * 16;
      if (left < 16) {  // lanes past the last length read as 0, which no code counts
        v = _mm_and_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - left)));
      }
      for (int length = 1; length <= kMaxCodeBits; ++length) {
        const __m128i same = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(length)));
        bits[length][w] = static_cast<uint16_t>(_mm_movemask_epi8(same));
        counts[length] = _mm_sub_epi8(counts[length], same);
      }
    }
    for (int length = 1; length <= kMaxCodeBits; ++length) {
      const __m128i sums = _mm_sad_epu8(counts[length], _mm_setzero_si128());
      perLength[length] = _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
    }
#else
    for (auto& row : bits) row.fill(0);
    for (int s = 0; s < count; ++s) {
      bits[lengths[s]][s / 16] |= static_cast<uint16_t>(1u << (s % 16));
      ++perLength[lengths[s]];
    }
    perLength[0] = 0;
#endif
  }
};

// Builds the table of the canonical code with these lengths, read as LengthMasks reads them.
// False unless the code is complete.
template <int RootBits, int Symbols, int MaxBits>
bool build(const uint8_t* lengths, int count, Table<RootBits, Symbols, MaxBits>& table) {
  constexpr int kSubBits = Table<RootBits, Symbols, MaxBits>::kSubBits;
  const LengthMasks<Symbols> masks(lengths, count);
  const PerLength& perLength = masks.perLength;
  if (!complete(perLength)) return false;
  // Calls fill(symbol) for the symbols of this length in canonical order (by value).
  auto forEachOfLength = [&masks](int length, auto fill) {
    for (int w = 0; w < masks.words; ++w) {
      for (uint32_t m = masks.bits[length][w]; m != 0; m &= m - 1) {
        fill(w * 16 + __builtin_ctz(m));
      }
    }
  };

  // The root is built a length at a time, doubling it before each: an entry written for an
  // L-bit code then covers every index sharing its L bits, and the indexes still unwritten
  // belong to longer codes.
  int longest = kMaxCodeBits;
  while (perLength[longest] == 0) --longest;
  const int rootBits = std::min(longest, RootBits);
  table.rootMask = (1u << rootBits) - 1;
  uint16_t* const root = table.entries.data();
  uint32_t code = 0;
  int length = 1;
  int shortest = 1;
  while (perLength[shortest] == 0) ++shortest;
  for (; length < shortest; ++length) code <<= 1;  // no codes to spread before the shortest
  for (; length <= rootBits; ++length, code <<= 1) {
    if (length > shortest) {
      const int half = 1 << (length - 1);
      uint16_t* const copy = root + half;
      if (half >= 4) {
        // Words by hand: a library copy of a few hundred bytes pays a start-up each time.
        for (int i = 0; i < half; i += 4) std::memcpy(copy + i, root + i, 8);
      } else {
        for (int i = 0; i < half; ++i) copy[i] = root[i];
      }
    }
    if (perLength[length] == 0) continue;
    forEachOfLength(length, [&](int symbol) {
      root[reversed(code++, length)] = static_cast<uint16_t>(symbol << 4 | length);
    });
  }
  if constexpr (kSubBits > 0) {
    // Longer codes sharing a root prefix are consecutive here; each prefix gets a subtable,
    // which a complete code fills, and its root entry (taking 0 bits) holds the subtable's number.
    uint16_t* const subtables = root + (1 << RootBits);
    int made = 0;
    uint32_t prefix = UINT32_MAX;
    uint16_t* sub = nullptr;
    for (; length <= longest; ++length, code <<= 1) {
      const int extra = length - RootBits;
      if (perLength[length] == 0) continue;
      forEachOfLength(length, [&](int symbol) {
        if (code >> extra != prefix) {
          prefix = code >> extra;
          root[reversed(prefix, RootBits)] = static_cast<uint16_t>(made << 4);
          sub = subtables + (made++ << kSubBits);
        }
        const auto entry = static_cast<uint16_t>(symbol << 4 | extra);
        for (uint32_t at = reversed(code, extra); at < (1u << kSubBits); at += 1u << extra) {
          sub[at] = entry;
        }
        ++code;
      });
    }
  }
  return true;
}

using LiteralTable = Table<kLiteralRootBits, 288>;
using DistanceTable = Table<kDistanceRootBits, 32>;
using CodeLengthTable = Table<7, 19, 7>;

struct LengthCode {
  uint16_t base;
  uint8_t extra;
};
constexpr LengthCode kLengthBase[29] = {
    {3, 0},  {4, 0},  {5, 0},  {6, 0},   {7, 0},   {8, 0},   {9, 0},   {10, 0},  {11, 1}, {13, 1},
    {15, 1}, {17, 1}, {19, 2}, {23, 2},  {27, 2},  {31, 2},  {35, 3},  {43, 3},  {51, 3}, {59, 3},
    {67, 4}, {83, 4}, {99, 4}, {115, 4}, {131, 5}, {163, 5}, {195, 5}, {227, 5}, {258, 0}};
constexpr LengthCode kDistanceBase[30] = {
    {1, 0},     {2, 0},     {3, 0},     {4, 0},      {5, 1},      {7, 1},
    {9, 2},     {13, 2},    {17, 3},    {25, 3},     {33, 4},     {49, 4},
    {65, 5},    {97, 5},    {129, 6},   {193, 6},    {257, 7},    {385, 7},
    {513, 8},   {769, 8},   {1025, 9},  {1537, 9},   {2049, 10},  {3073, 10},
    {4097, 11}, {6145, 11}, {8193, 12}, {12289, 12}, {16385, 13}, {24577, 13}};

struct Codes {
  LiteralTable literals;
  DistanceTable distances;
};

// The fixed block's codes. Its literal code has two symbols and its distance code two codes
// that zlib refuses; decoding them ends in the undecided answer.
const Codes& fixedCodes() {
  static const Codes codes = [] {
    Codes c{};
    uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    build(lengths, 288, c.literals);
    std::memset(lengths, 5, 32);
    build(lengths, 32, c.distances);
    return c;
  }();
  return codes;
}

// Reads a dynamic block's header into both tables. False where zlib would refuse it or reads it
// differently.
bool readDynamicCodes(Bits& bits, Codes& codes) {
  bits.refill();
  const int lengthCodes = 257 + static_cast<int>(bits.take(5));
  const int distanceCodes = 1 + static_cast<int>(bits.take(5));
  const int codeLengthCodes = 4 + static_cast<int>(bits.take(4));
  if (lengthCodes > kLengthCodes || distanceCodes > kDistanceCodes) return false;

  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  uint8_t codeLengthLengths[32] = {};  // read 16 at a time
  for (int i = 0; i < codeLengthCodes; ++i) {
    if (i == 14) bits.refill();  // 19 lengths of 3 bits each exceed one refill
    codeLengthLengths[kOrder[i]] = static_cast<uint8_t>(bits.take(3));
  }
  CodeLengthTable codeLengths;
  if (!build(codeLengthLengths, 19, codeLengths)) return false;

  // The byte before the first length reads as 0xFF, so a repeat of "the previous length" there
  // is caught with the other bad lengths at the end; runs may write past the last length.
  constexpr int kLongestRun = 138;
  uint8_t written[1 + kLengthCodes + kDistanceCodes + kLongestRun + 8];
  written[0] = 0xFF;
  uint8_t* const lengths = written + 1;
  const int total = lengthCodes + distanceCodes;
  uint32_t seen = 0;
  Bits local = bits;
  int i = 0;
  while (i < total) {
    // A code length and its repeat bits take at most 14 bits.
    if (local.held() < 14 && !local.refill()) return false;
    const uint32_t symbol = codeLengths.decode(local);
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    int times;
    uint8_t value = 0;
    if (symbol == 16) {
      value = lengths[i - 1];
      seen |= value;
      times = 3 + static_cast<int>(local.take(2));
    } else {
      times =
          symbol == 17 ? 3 + static_cast<int>(local.take(3)) : 11 + static_cast<int>(local.take(7));
    }
    const uint64_t pattern = value * uint64_t{0x0101010101010101};
    for (int k = 0; k < times; k += 8) std::memcpy(lengths + i + k, &pattern, 8);
    i += times;
  }
  // zlib refuses a run past the last length.
  if (i != total || seen > 15) return false;
  bits = local;
  // zlib refuses a literal code without the end of block.
  return !bits.overrun() && lengths[256] != 0 && build(lengths, lengthCodes, codes.literals) &&
         build(lengths + lengthCodes, distanceCodes, codes.distances);
}

// Decodes one block's symbols after its codes into [to, end), moving `to` on. False where zlib
// would refuse or stop. `out` is where the stream's output began.
bool inflateBlock(Bits& reader, const Codes& codes, const unsigned char* out, unsigned char*& to,
                  unsigned char* end, std::size_t window) {
  // Local copies stay in registers; the output's stores could alias the caller's.
  Bits bits = reader;
  unsigned char* at = to;
  for (;;) {
    if (!bits.refill()) return false;
    uint32_t symbol = codes.literals.decode(bits);
    if (symbol < 256) {
      // A literal takes at most 15 of the 56 bits: room for one more symbol of any kind.
      if (at == end) return false;
      *at++ = static_cast<unsigned char>(symbol);
      symbol = codes.literals.decode(bits);
      if (symbol < 256) {
        if (at == end) return false;
        *at++ = static_cast<unsigned char>(symbol);
        continue;
      }
      if (!bits.refill()) return false;
    }
    if (symbol == 256) break;
    if (symbol >= 257 + 29) return false;
    const LengthCode& lengthCode = kLengthBase[symbol - 257];
    const std::size_t length = lengthCode.base + bits.take(lengthCode.extra);
    const uint32_t distanceSymbol = codes.distances.decode(bits);
    if (distanceSymbol >= kDistanceCodes) return false;
    const LengthCode& distanceCode = kDistanceBase[distanceSymbol];
    const std::size_t distance = distanceCode.base + bits.take(distanceCode.extra);
    // Nothing before the stream, and zlib's window may hold less than all that was written
    // when it inflates in pieces.
    const auto done = static_cast<std::size_t>(at - out);
    if (distance > done || distance > window || length > static_cast<std::size_t>(end - at)) {
      return false;
    }
    const unsigned char* from = at - distance;
    if (distance >= 8) {
      // Each word read lies wholly before the one written; the last may run into the slack.
      for (std::size_t i = 0; i < length; i += 8) std::memcpy(at + i, from + i, 8);
    } else {
      for (std::size_t i = 0; i < length; ++i) at[i] = from[i];
    }
    at += length;
  }
  reader = bits;
  to = at;
  return !bits.overrun();
}

}  // namespace

bool inflateZlibStream(const unsigned char* in, std::size_t length, unsigned char* out,
                       std::size_t room, std::size_t& written) {
  // zlib's header: deflate, a window of at most 32 KiB, the check, no preset dictionary.
  if (length < 2 || (in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 || (in[0] << 8 | in[1]) % 31 != 0 ||
      (in[1] & 0x20) != 0) {
    return false;
  }
  const std::size_t window = std::size_t{1} << ((in[0] >> 4) + 8);
  Bits bits(in, in + length);
  bits.restartAt(2);
  unsigned char* to = out;
  unsigned char* const end = out + room;
  thread_local Codes dynamic;
  bool last = false;
  while (!last) {
    if (!bits.refill()) return false;
    last = bits.take(1) != 0;
    switch (bits.take(2)) {
      case 0: {  // stored
        std::size_t at = bits.alignedPosition();
        if (at > length || length - at < 4) return false;
        const std::size_t size = in[at] | in[at + 1] << 8;
        if ((size ^ (in[at + 2] | in[at + 3] << 8)) != 0xFFFF) return false;
        at += 4;
        if (length - at < size || size > static_cast<std::size_t>(end - to)) return false;
        std::memcpy(to, in + at, size);
        to += size;
        bits.restartAt(at + size);
        break;
      }
      case 1:
        if (!inflateBlock(bits, fixedCodes(), out, to, end, window)) return false;
        break;
      case 2:
        if (!readDynamicCodes(bits, dynamic) ||
            !inflateBlock(bits, dynamic, out, to, end, window)) {
          return false;
        }
        break;
      default:
        return false;
    }
  }
  const std::size_t at = bits.alignedPosition();
  if (at > length || length - at < 4) return false;
  const uint32_t expected =
      static_cast<uint32_t>(in[at]) << 24 | in[at + 1] << 16 | in[at + 2] << 8 | in[at + 3];
  written = static_cast<std::size_t>(to - out);
  return libdeflate_adler32(1, out, written) == expected;
}

}  // namespace utils
