// The AVX2 kernel: byte shuffles line up two magnitudes per 128-bit lane, and a table indexed
// by four flag bits turns the two streams into one vector of four values.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "quoter/p4delta_kernels.h"

#define P4_AVX2 __attribute__((target("avx2,bmi2,popcnt")))

namespace p4delta::kernels {
namespace {

// For four flag bits m: where each of the four lanes takes its value from, as pairs of 32-bit
// lane indices into the next four magnitudes of stream A (bits set) and of stream B.
struct ExpandTable {
  alignas(32) std::array<std::array<int32_t, 8>, 16> fromA{};
  alignas(32) std::array<std::array<int32_t, 8>, 16> fromB{};
};

constexpr ExpandTable makeExpandTable() {
  ExpandTable t;
  for (unsigned m = 0; m < 16; ++m) {
    for (unsigned j = 0; j < 4; ++j) {
      const auto before = static_cast<int32_t>(std::popcount(m & ((1u << j) - 1)));
      const int32_t k = (m >> j) & 1 ? before : static_cast<int32_t>(j) - before;
      auto& row = (m >> j) & 1 ? t.fromA[m] : t.fromB[m];
      row[2 * j] = 2 * k;
      row[2 * j + 1] = 2 * k + 1;
    }
  }
  return t;
}

constexpr ExpandTable kExpand = makeExpandTable();

// 16 bytes from byte `at`; bytes past the area's end read as zero and are never touched.
P4_AVX2 inline __m128i load16(const Area& area, uint64_t at) {
  if (at + 16 <= area.size)
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(area.data + at));
  alignas(16) uint8_t padded[16] = {};
  if (at < area.size) std::memcpy(padded, area.data + at, static_cast<std::size_t>(area.size - at));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(padded));
}

// Unpacks `values` magnitudes (rounded up to groups of eight) of width w from bit pos. Eight
// magnitudes span w bytes; each pair of them lies within 16 bytes for widths up to 56, and is
// moved into two 64-bit lanes by one shuffle.
P4_AVX2 void unpack(const Area& area, uint64_t pos, unsigned w, std::size_t values, uint64_t* dst) {
  const std::size_t rounded = (values + kGroup - 1) / kGroup * kGroup;
  if (w == 0) {
    std::fill(dst, dst + rounded, 0);
    return;
  }
  const uint64_t mask = ~uint64_t{0} >> (64 - w);
  if (w > 56) {  // rare: fields that may span nine bytes, one at a time
    for (std::size_t i = 0; i < rounded; ++i, pos += w) {
      const __m128i bytes = load16(area, pos >> 3);
      const unsigned shift = pos & 7;
      const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
      const uint64_t hi = static_cast<uint64_t>(_mm_extract_epi64(bytes, 1));
      dst[i] = ((lo >> shift) | ((hi << 1) << (63 - shift))) & mask;
    }
    return;
  }
  // Per pair q: its first byte within the group, the shuffle that gives each of its two
  // values the 8 bytes from its own first byte, and their shifts.
  const unsigned s = pos & 7;
  std::array<unsigned, 4> first{};
  alignas(32) std::array<uint8_t, 64> control{};
  alignas(32) std::array<uint64_t, 8> shifts{};
  for (unsigned q = 0; q < 4; ++q) {
    first[q] = (s + 2 * q * w) >> 3;
    for (unsigned v = 0; v < 2; ++v) {
      const unsigned bit = s + (2 * q + v) * w;
      for (unsigned k = 0; k < 8; ++k)
        control[16 * q + 8 * v + k] = static_cast<uint8_t>((bit >> 3) - first[q] + k);
      shifts[2 * q + v] = bit & 7;
    }
  }
  const __m256i control01 = _mm256_load_si256(reinterpret_cast<const __m256i*>(control.data()));
  const __m256i control23 =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(control.data() + 32));
  const __m256i shift01 = _mm256_load_si256(reinterpret_cast<const __m256i*>(shifts.data()));
  const __m256i shift23 = _mm256_load_si256(reinterpret_cast<const __m256i*>(shifts.data() + 4));
  const __m256i vmask = _mm256_set1_epi64x(static_cast<int64_t>(mask));
  uint64_t at = pos >> 3;
  for (std::size_t i = 0; i < rounded; i += kGroup, at += w) {
    const __m256i b01 = _mm256_set_m128i(load16(area, at + first[1]), load16(area, at + first[0]));
    const __m256i b23 = _mm256_set_m128i(load16(area, at + first[3]), load16(area, at + first[2]));
    const __m256i v01 = _mm256_srlv_epi64(_mm256_shuffle_epi8(b01, control01), shift01);
    const __m256i v23 = _mm256_srlv_epi64(_mm256_shuffle_epi8(b23, control23), shift23);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_and_si256(v01, vmask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 4), _mm256_and_si256(v23, vmask));
  }
}

P4_AVX2 inline void store4(int64_t* out, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}
P4_AVX2 inline void store4(int32_t* out, __m256i v) {
  const __m256i low = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(low));
}

// Lanes whose bit in m is set, as all-ones lanes.
P4_AVX2 inline __m256i laneMask(unsigned m) {
  const __m256i bits = _mm256_setr_epi64x(1, 2, 4, 8);
  return _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(m), bits), bits);
}

// Phase two, four values at a time; the running sum is kept in 64 bits as in the AVX-512
// kernel.
template <bool kTwo, bool kRunning, typename T>
P4_AVX2 void expand(const uint8_t* flags, std::size_t quads, const uint64_t* a, const uint64_t* b,
                    const uint64_t* only, uint64_t& sum, T* out) {
  __m256i carry = _mm256_set1_epi64x(static_cast<int64_t>(sum));
  for (std::size_t g = 0; g < quads; ++g) {
    unsigned fromA;
    unsigned positive = 0xF;
    if constexpr (kTwo) {
      const unsigned f = flags[g];
      fromA = _pext_u32(f, 0x55);
      positive = _pext_u32(f, 0xAA);
    } else {
      fromA = (flags[g / 2] >> (4 * (g % 2))) & 0xF;
    }
    __m256i v;
    if (only) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(only + 4 * g));
    } else {
      const __m256i va = _mm256_permutevar8x32_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(kExpand.fromA[fromA].data())));
      const __m256i vb = _mm256_permutevar8x32_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(kExpand.fromB[fromA].data())));
      v = _mm256_blendv_epi8(vb, va, laneMask(fromA));
      const int takenA = std::popcount(fromA);
      a += takenA;
      b += 4 - takenA;
    }
    if constexpr (kTwo) {
      const __m256i negative = laneMask(~positive & 0xF);
      v = _mm256_sub_epi64(_mm256_xor_si256(v, negative), negative);
    }
    if constexpr (kRunning) {
      v = _mm256_add_epi64(v, _mm256_slli_si256(v, 8));       // [a, a+b, c, c+d]
      const __m256i low = _mm256_permute4x64_epi64(v, 0x55);  // lane 1 everywhere
      v = _mm256_add_epi64(v, _mm256_blend_epi32(_mm256_setzero_si256(), low, 0xF0));
      const __m256i total = _mm256_permute4x64_epi64(v, 0xFF);
      v = _mm256_add_epi64(v, carry);
      carry = _mm256_add_epi64(carry, total);
    }
    store4(out + 4 * g, v);
  }
  if constexpr (kRunning) sum = static_cast<uint64_t>(_mm256_extract_epi64(carry, 0));
}

struct Ops {
  P4_AVX2 static std::size_t countSet(const uint8_t* bytes, std::size_t size, uint64_t mask) {
    return countSetBits(bytes, size, mask);
  }
  static void unpack(const Area& area, uint64_t pos, unsigned w, std::size_t values,
                     uint64_t* dst) {
    kernels::unpack(area, pos, w, values, dst);
  }
  template <bool kTwo, bool kRunning, typename T>
  static void expand(const uint8_t* flags, std::size_t values, const uint64_t* a, const uint64_t* b,
                     const uint64_t* only, uint64_t& sum, T* out) {
    kernels::expand<kTwo, kRunning>(flags, values / 4, a, b, only, sum, out);
  }
};

}  // namespace

void decodeAvx2(const Area& area, Cursor& cursor, std::size_t n, int64_t* out) {
  decodeWith<Ops>(area, cursor, n, out);
}

void decodeAvx2(const Area& area, Cursor& cursor, std::size_t n, int32_t* out) {
  decodeWith<Ops>(area, cursor, n, out);
}

}  // namespace p4delta::kernels
