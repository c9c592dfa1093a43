/*
 * Decodes bit-packed integer blocks whose header has one of three layouts (narrow, wide, delta).
 * Each block entry point reads its header with little-endian loads and passes the bit area to
 * decode. decode places the flag bits and the two magnitude streams, lets the chosen vector kernel
 * handle whole groups, then has decodeValues finish from the cursor the kernel leaves, or do all
 * values when the choice is scalar. The kernel choice is one process-wide atomic. It is set on
 * first use from an environment variable or from the best kernel the CPU runs, and useKernel or
 * chooseKernelFromEnvironment can replace it.
 */
#include "quoter/p4delta.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "quoter/p4delta_kernels.h"

namespace p4delta {
namespace {

// Prefers the widest instruction set the CPU reports and falls back to the scalar path, which
// needs no extension.
Kernel bestRunnable() {
  for (Kernel k : {Kernel::kAvx512, Kernel::kAvx2})
    if (kernelRunnable(k)) return k;
  return Kernel::kScalar;
}

Kernel kernelFromEnvironment() {
  // A name is used only when it matches a kernelName exactly and the CPU can run that kernel; an
  // unknown or unrunnable name falls through to the best runnable kernel instead of failing.
  if (const char* name = std::getenv("TESORA_P4DELTA_KERNEL")) {
    for (Kernel k : {Kernel::kScalar, Kernel::kAvx2, Kernel::kAvx512})
      if (std::string_view(name) == kernelName(k) && kernelRunnable(k)) return k;
  }
  return bestRunnable();
}

// Relaxed: the choice is made before decoders run, and any kernel gives the same values.
std::atomic<Kernel>& chosenKernel() {
  // Set once, on the first call, so the environment is read at first use; later changes come only
  // through the stores in useKernel and chooseKernelFromEnvironment.
  static std::atomic<Kernel> kernel{kernelFromEnvironment()};
  return kernel;
}

// [data, data + size) with bytes past the end reading as zero; offsets are checked before a
// pointer is formed, so a header's huge counts never produce an out-of-range address.
class BitArea {
 public:
  // An end before data gives an empty area rather than a wrapped, huge size.
  BitArea(const uint8_t* data, const uint8_t* end)
      : data_(data), size_(end > data ? static_cast<uint64_t>(end - data) : 0) {}

  uint64_t word(uint64_t byte) const {
    uint64_t w = 0;
    // Near the end only the remaining bytes are copied into the zeroed word: with size 10, word(6)
    // holds bytes 6 to 9 and zeros above, and a start at or past the end gives 0.
    if (byte + 8 <= size_) [[likely]] {
      std::memcpy(&w, data_ + byte, 8);
    } else if (byte < size_) {
      std::memcpy(&w, data_ + byte, size_ - byte);
    }
    // memcpy keeps host byte order; the swap makes the first byte in memory the least significant
    // on any host.
    return byteSwapIfBigEndian(w);
  }

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  // n <= 64 bits from bit pos.
  uint64_t field(uint64_t pos, unsigned n) const {
    if (n == 0) return 0;
    const uint64_t byte = pos >> 3;
    const unsigned shift = pos & 7;
    uint64_t v = word(byte) >> shift;
    // Example: pos 13, n 60 gives byte 1, shift 5; the first word yields only 59 bits, so the
    // second word supplies the 60th, placed at bit 59.
    if (shift + n > 64) v |= word(byte + 8) << (64 - shift);
    // Shifting 1 by 64 would be undefined, so a full-width field is returned unmasked.
    return n == 64 ? v : v & ((uint64_t{1} << n) - 1);
  }

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// Reads a field of up to 63 bits at bit pos with no bounds check: the caller has made sure
// that the 8 bytes from byte pos / 8 (16 with kLong) lie inside the area. kLong: the width may
// exceed 56 bits, so the field may reach into a ninth byte.
template <bool kLong>
inline uint64_t fieldUnchecked(const uint8_t* data, uint64_t pos) {
  const uint8_t* p = data + (pos >> 3);
  const unsigned shift = pos & 7;
  uint64_t lo;
  std::memcpy(&lo, p, 8);
  uint64_t v = byteSwapIfBigEndian(lo) >> shift;
  if constexpr (kLong) {
    uint64_t hi;
    std::memcpy(&hi, p + 8, 8);
    // The shift is split in two because a single shift by 64 - shift is undefined when shift is 0.
    // The result is not masked; callers clear the bits above the width.
    v |= (byteSwapIfBigEndian(hi) << 1) << (63 - shift);  // shift 0 adds nothing
  }
  return v;
}

// Flags come a word at a time (32 values); each magnitude is read at its stream's position,
// which gives what taking the streams' magnitudes in order from buffered words gives, without
// refill branches. U is the unsigned output type: the arithmetic wraps in it. Starts where a
// vector kernel has left the cursor.
template <typename U, typename T, bool kTwoFlags, bool kRunning, bool kLong>
void decodeValues(const BitArea& area, const kernels::Cursor& cursor, T* out, std::size_t n,
                  unsigned widthA, unsigned widthB) {
  constexpr unsigned kFlagBits = kTwoFlags ? 2 : 1;
  // With two flag bits, each value's low bit picks stream A and its high bit is the sign; the
  // even-bit mask keeps only the stream bits for counting.
  constexpr uint64_t kStreamABits = kTwoFlags ? 0x5555555555555555ull : ~uint64_t{0};
  // Bytes that an unchecked read touches from the byte of its first bit.
  constexpr uint64_t kReadBytes = kLong ? 16 : 8;
  const uint64_t wA = widthA, wB = widthB;
  // Width 0 gives mask 0, so the magnitude is 0 and the stream position never moves; the special
  // case avoids a shift by 64.
  const uint64_t maskA = widthA == 0 ? 0 : (~uint64_t{0} >> (64 - widthA));
  const uint64_t maskB = widthB == 0 ? 0 : (~uint64_t{0} >> (64 - widthB));
  uint64_t posA = cursor.posA;
  uint64_t posB = cursor.posB;
  U base = static_cast<U>(cursor.sum);
  uint64_t flags = 0;
  // Within a group, a stream's reads go unchecked when its last one lies inside the area.
  const auto fits = [&area](uint64_t pos, uint64_t taken, uint64_t width) {
    // Example: pos 0, taken 32, width 10: the last read starts at bit 310, which is byte 38.
    // Without kLong it touches bytes up to 45, so the area needs at least 46 bytes.
    return taken == 0 || ((pos + (taken - 1) * width) >> 3) + kReadBytes <= area.size();
  };
  const auto emit = [&](uint64_t m) {
    U v = static_cast<U>(m);
    if constexpr (kTwoFlags) {
      // A clear sign bit means negative: v becomes ~v + 1, so magnitude 5 yields -5 in U, while a
      // set bit leaves 5.
      const U negative = static_cast<U>(((flags >> 1) & 1) ^ 1);
      v = static_cast<U>((v ^ (U{0} - negative)) + negative);
    }
    flags >>= kFlagBits;
    // Each output is base plus every value so far, wrapping in U: base 100 and values 3, -2 give
    // 103, 101.
    if constexpr (kRunning) {
      base = static_cast<U>(base + v);
      return static_cast<T>(base);
    } else {
      return static_cast<T>(v);
    }
  };
  for (std::size_t i = static_cast<std::size_t>(cursor.index); i < n; i += 32) {
    // Flags sit at the start of the area, kFlagBits per value. In a short final group, the bits
    // read past n are masked off by groupBits.
    flags = area.field(uint64_t{i} * kFlagBits, 32 * kFlagBits);
    const std::size_t end = std::min<std::size_t>(n, i + 32);
    const unsigned size = static_cast<unsigned>(end - i);
    const uint64_t groupBits =
        size * kFlagBits == 64 ? ~uint64_t{0} : (uint64_t{1} << (size * kFlagBits)) - 1;
    const auto takenA = static_cast<uint64_t>(std::popcount(flags & groupBits & kStreamABits));
    // If either stream's last read in the group might cross the end, the whole group takes checked
    // reads, which see zeros past the end.
    if (!fits(posA, takenA, wA) || !fits(posB, size - takenA, wB)) [[unlikely]] {
      for (std::size_t k = i; k < end; ++k) {
        const bool a = flags & 1;
        out[k] = emit(area.field(a ? posA : posB, a ? widthA : widthB) & (a ? maskA : maskB));
        (a ? posA : posB) += a ? wA : wB;
      }
    } else if (takenA == size) {  // one stream only, as in most columns
      for (std::size_t k = i; k < end; ++k, posA += wA)
        out[k] = emit(fieldUnchecked<kLong>(area.data(), posA) & maskA);
    } else if (takenA == 0) {
      for (std::size_t k = i; k < end; ++k, posB += wB)
        out[k] = emit(fieldUnchecked<kLong>(area.data(), posB) & maskB);
    } else {
      // Selection by masks: the flags are data, a branch on them mispredicts.
      for (std::size_t k = i; k < end; ++k) {
        const uint64_t selectA = uint64_t{0} - (flags & 1);
        // posB ^ ((posA ^ posB) & selectA) is posA when selectA is all ones and posB when it is
        // zero. The mask is picked the same way, and only the picked stream's position advances.
        const uint64_t raw = fieldUnchecked<kLong>(area.data(), posB ^ ((posA ^ posB) & selectA));
        posA += wA & selectA;
        posB += wB & ~selectA;
        out[k] = emit(raw & (maskB ^ ((maskA ^ maskB) & selectA)));
      }
    }
  }
}

template <typename T>
void runKernel(Kernel kernel, const kernels::Area& area, kernels::Cursor& cursor, std::size_t n,
               T* out) {
  // kScalar leaves the cursor at index 0, so decodeValues decodes every value.
  switch (kernel) {
    case Kernel::kAvx512:
      kernels::decodeAvx512(area, cursor, n, out);
      break;
    case Kernel::kAvx2:
      kernels::decodeAvx2(area, cursor, n, out);
      break;
    case Kernel::kScalar:
      break;
  }
}

template <typename T>
std::ptrdiff_t decode(const uint8_t* area, const uint8_t* end, uint64_t count, int64_t base,
                      std::span<T> out, unsigned widthA, unsigned widthB, uint64_t aCount,
                      bool twoFlagBits, bool runningSum) {
  using U = std::make_unsigned_t<T>;
  constexpr unsigned kMaxWidth = sizeof(T) == 4 ? kMaxWidth32 : kMaxWidth64;
  // Widths are tested before the empty-output return, so even a zero-size span gets kMalformed for
  // such a header.
  if (widthA > kMaxWidth || widthB > kMaxWidth) return kMalformed;
  // Values past out.size() are not decoded, but the stream positions still follow count, so a
  // short output gets the block's first values.
  const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(count, out.size()));
  if (n == 0) return 0;
  const BitArea bits(area, end);
  const uint64_t flagBits = twoFlagBits ? 2 : 1;
  // Layout: count flag fields, then aCount magnitudes of stream A, then stream B. Example: count
  // 100, two flags, aCount 90, widthA 7 put A at bit 200 and B at 830. The base is cut to T's
  // width, so the int32 path wraps modulo 2^32.
  kernels::Cursor cursor{0, count * flagBits, count * flagBits + aCount * widthA,
                         static_cast<uint64_t>(static_cast<U>(static_cast<uint64_t>(base)))};
  T* dst = out.data();
  // Vector kernels run only when there is at least one group of values; any values they leave are
  // finished from the cursor they advanced.
  if (const Kernel kernel = activeKernel(); kernel != Kernel::kScalar && n >= kernels::kGroup) {
    const kernels::Area described{bits.data(), bits.size(), count,     widthA,
                                  widthB,      twoFlagBits, runningSum};
    runKernel(kernel, described, cursor, n, dst);
    if (cursor.index == n) return static_cast<std::ptrdiff_t>(n);
  }
  const auto run = [&]<bool kTwo, bool kRunning>() {
    // Up to 56 bits, shift (at most 7) plus width stays within one 8-byte read; wider fields may
    // reach a ninth byte and need the 16-byte variant.
    if (std::max(widthA, widthB) > 56)
      decodeValues<U, T, kTwo, kRunning, true>(bits, cursor, dst, n, widthA, widthB);
    else
      decodeValues<U, T, kTwo, kRunning, false>(bits, cursor, dst, n, widthA, widthB);
  };
  // Choosing one of four instantiations here keeps the format tests out of the per-value loop.
  if (twoFlagBits) {
    if (runningSum)
      run.template operator()<true, true>();
    else
      run.template operator()<true, false>();
  } else {
    if (runningSum)
      run.template operator()<false, true>();
    else
      run.template operator()<false, false>();
  }
  return static_cast<std::ptrdiff_t>(n);
}

// Little-endian integer at p.
template <typename V>
V load(const uint8_t* p) {
  // Byte-by-byte assembly reads little-endian on any host and needs no alignment.
  std::make_unsigned_t<V> u = 0;
  for (std::size_t i = 0; i < sizeof(V); ++i)
    u |= static_cast<decltype(u)>(uint64_t{p[i]} << (8 * i));
  return static_cast<V>(u);
}

// Count and A-count: a 16-bit high part each, then one byte holding both low nibbles.
struct BlockHeader {
  uint64_t count;
  uint64_t aCount;
  unsigned widthA;
  unsigned widthB;
  bool twoFlagBits;
  bool runningSum;
};

BlockHeader readCounts(const uint8_t* p) {
  // Example: bytes 03 00 followed by p[4] = 0x25 give count 3*16+2 = 50, so count is at most
  // 65535*16+15. The A-count gets the low nibble 5. p[5] and p[6] are the widths; bit 0 of p[7]
  // selects two flag bits and bit 1 the running sum.
  const uint8_t nibbles = p[4];
  return BlockHeader{uint64_t{load<uint16_t>(p)} * 16 + (nibbles >> 4),
                     uint64_t{load<uint16_t>(p + 2)} * 16 + (nibbles & 0x0F),
                     p[5],
                     p[6],
                     (p[7] & 1) != 0,
                     (p[7] & 2) != 0};
}

bool holdsNarrowBlock(const uint8_t* block, const uint8_t* end) {
  // end >= block is tested first, so the subtraction never yields a negative length.
  return end >= block &&
         static_cast<std::size_t>(end - block) >= kNarrowHeaderSize + kNarrowTrailerSize;
}

bool holdsWideBlock(const uint8_t* block, const uint8_t* end) {
  return end >= block && static_cast<std::size_t>(end - block) >= kWideHeaderSize;
}

template <typename T>
std::ptrdiff_t decodeNarrow(const uint8_t* block, const uint8_t* end, std::span<T> out) {
  if (!holdsNarrowBlock(block, end)) return kMalformed;
  // The trailer is the block's last 8 bytes. A nonzero trailer is the base; otherwise the
  // sign-extended int32 in the first 4 bytes is.
  const int64_t trailer = load<int64_t>(end - kNarrowTrailerSize);
  const int64_t base = trailer != 0 ? trailer : int64_t{load<int32_t>(block)};
  // The counts occupy bytes 4 to 11, so the bit area starts at kNarrowHeaderSize.
  const BlockHeader h = readCounts(block + 4);
  return decode<T>(block + kNarrowHeaderSize, end, h.count, base, out, h.widthA, h.widthB, h.aCount,
                   h.twoFlagBits, h.runningSum);
}

}  // namespace

const char* kernelName(Kernel kernel) {
  switch (kernel) {
    case Kernel::kAvx512:
      return "avx512";
    case Kernel::kAvx2:
      return "avx2";
    case Kernel::kScalar:
      break;
  }
  // Any value outside the three cases is also named "scalar".
  return "scalar";
}

bool kernelRunnable(Kernel kernel) {
  switch (kernel) {
    case Kernel::kAvx512:
      // __builtin_cpu_supports is the GCC/Clang CPU feature test; every listed feature must be
      // present.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
             __builtin_cpu_supports("popcnt");
    case Kernel::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    case Kernel::kScalar:
      break;
  }
  // Scalar code needs no extension, so it is always runnable.
  return true;
}

// The first call here also triggers the environment read in chosenKernel.
Kernel activeKernel() { return chosenKernel().load(std::memory_order_relaxed); }

Kernel chooseKernelFromEnvironment() {
  // Rereads the environment now, so a variable set after first use takes effect.
  const Kernel kernel = kernelFromEnvironment();
  chosenKernel().store(kernel, std::memory_order_relaxed);
  return kernel;
}

bool useKernel(Kernel kernel) {
  // A kernel the CPU cannot run is refused, and the current choice stays.
  if (!kernelRunnable(kernel)) return false;
  chosenKernel().store(kernel, std::memory_order_relaxed);
  return true;
}

uint64_t p4ReadBits(const uint8_t* data, const uint8_t* end, uint64_t pos, unsigned n) {
  // n above 64 is clamped to 64 rather than refused.
  return BitArea(data, end).field(pos, std::min(n, 64u));
}

std::ptrdiff_t p4DecodeInt64(const uint8_t* area, const uint8_t* end, uint64_t count, int64_t base,
                             std::span<int64_t> out, unsigned widthA, unsigned widthB,
                             uint64_t aCount, bool twoFlagBits, bool runningSum) {
  return decode<int64_t>(area, end, count, base, out, widthA, widthB, aCount, twoFlagBits,
                         runningSum);
}

std::ptrdiff_t p4DecodeInt32(const uint8_t* area, const uint8_t* end, uint64_t count, int64_t base,
                             std::span<int32_t> out, unsigned widthA, unsigned widthB,
                             uint64_t aCount, bool twoFlagBits, bool runningSum) {
  return decode<int32_t>(area, end, count, base, out, widthA, widthB, aCount, twoFlagBits,
                         runningSum);
}

std::ptrdiff_t p4DecodeBlock32(const uint8_t* block, const uint8_t* end, std::span<int32_t> out) {
  return decodeNarrow<int32_t>(block, end, out);
}

std::ptrdiff_t p4DecodeBlock64(const uint8_t* block, const uint8_t* end, std::span<int64_t> out) {
  return decodeNarrow<int64_t>(block, end, out);
}

std::ptrdiff_t p4DecodeWideBlock64(const uint8_t* block, const uint8_t* end,
                                   std::span<int64_t> out) {
  // Wide layout: int64 base in bytes 0 to 7, counts in bytes 8 to 15, bit area from byte 16.
  if (!holdsWideBlock(block, end)) return kMalformed;
  const BlockHeader h = readCounts(block + 8);
  return decode<int64_t>(block + kWideHeaderSize, end, h.count, load<int64_t>(block), out, h.widthA,
                         h.widthB, h.aCount, h.twoFlagBits, h.runningSum);
}

std::ptrdiff_t p4NarrowBlockCount(const uint8_t* block, const uint8_t* end) {
  if (!holdsNarrowBlock(block, end)) return kMalformed;
  // Only the header is read; the count is not checked against the block's length.
  return static_cast<std::ptrdiff_t>(readCounts(block + 4).count);
}

std::ptrdiff_t p4WideBlockCount(const uint8_t* block, const uint8_t* end) {
  if (!holdsWideBlock(block, end)) return kMalformed;
  return static_cast<std::ptrdiff_t>(readCounts(block + 8).count);
}

bool readDeltaHeader(const uint8_t* block, const uint8_t* end, DeltaHeader* header) {
  // Layout: aCount, widthA, widthB, count and base at offsets 0, 4, 8, 12 and 16, each
  // little-endian.
  if (end < block || static_cast<std::size_t>(end - block) < kDeltaHeaderSize) return false;
  *header = DeltaHeader{load<int32_t>(block), load<int32_t>(block + 4), load<int32_t>(block + 8),
                        load<uint32_t>(block + 12), load<int32_t>(block + 16)};
  return true;
}

std::ptrdiff_t p4DecodeDeltaInt32(const uint8_t* area, const uint8_t* end, uint32_t count,
                                  int32_t base, std::span<int32_t> out, int32_t widthA,
                                  int32_t widthB, int32_t aCount) {
  // The signed fields are checked before conversion, because a negative width or A-count would
  // become a huge unsigned value. The limit of 31 is one below kMaxWidth32.
  if (widthA < 0 || widthA > static_cast<int32_t>(kMaxDeltaWidth) || widthB < 0 ||
      widthB > static_cast<int32_t>(kMaxDeltaWidth) || aCount < 0)
    return kMalformed;
  // Delta blocks always use two flag bits and a running sum.
  return decode<int32_t>(area, end, count, base, out, static_cast<unsigned>(widthA),
                         static_cast<unsigned>(widthB), static_cast<uint64_t>(aCount), true, true);
}

std::ptrdiff_t p4DecodeDeltaBlock(const uint8_t* block, const uint8_t* end,
                                  std::span<int32_t> out) {
  DeltaHeader h;
  if (!readDeltaHeader(block, end, &h)) return kMalformed;
  // The bit area follows the 20-byte header, and end is passed unchanged.
  return p4DecodeDeltaInt32(block + kDeltaHeaderSize, end, h.count, h.base, out, h.widthA, h.widthB,
                            h.aCount);
}

}  // namespace p4delta
