// The AVX-512 kernel: a byte permute (VBMI) lines up eight magnitudes of one width in eight
// lanes, whatever the width; the flag masks then expand both streams into place.
// GCC 12's AVX-512 headers build some results from a deliberately undefined vector and warn
// about it at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "quoter/p4delta_kernels.h"

#define P4_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi,popcnt")))

namespace p4delta::kernels {
namespace {

// The 64 bytes from byte `at` of the area; those past its end read as zero, and none is
// touched: the masked load does not fault on the lanes it leaves out.
P4_AVX512 inline __m512i load64(const Area& area, uint64_t at) {
  if (at + 64 <= area.size) return _mm512_loadu_si512(area.data + at);
  if (at >= area.size) return _mm512_setzero_si512();
  const __mmask64 keep = (uint64_t{1} << (area.size - at)) - 1;
  return _mm512_maskz_loadu_epi8(keep, area.data + at);
}

// Unpacks `values` magnitudes (rounded up to whole groups of eight) of width w from bit pos
// into dst. Eight magnitudes span exactly w bytes, so every group sits at the same bit
// offset within its first byte, and one byte permute and one shift per group serve them all.
P4_AVX512 void unpack(const Area& area, uint64_t pos, unsigned w, std::size_t values,
                      uint64_t* dst) {
  if (w == 0) {
    std::fill(dst, dst + (values + kGroup - 1) / kGroup * kGroup, 0);
    return;
  }
  const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i bit = _mm512_add_epi64(_mm512_set1_epi64(static_cast<int64_t>(pos & 7)),
                                       _mm512_mullo_epi64(lane, _mm512_set1_epi64(w)));
  const __m512i first = _mm512_srli_epi64(bit, 3);
  const __m512i shift = _mm512_and_si512(bit, _mm512_set1_epi64(7));
  // Each lane takes the 8 bytes from its first byte; a field wider than 56 bits may reach
  // into a ninth, shifted in from above (a shift by 64 gives 0).
  const __m512i index =
      _mm512_add_epi64(_mm512_mullo_epi64(first, _mm512_set1_epi64(0x0101010101010101)),
                       _mm512_set1_epi64(0x0706050403020100));
  const __m512i ninth = _mm512_add_epi64(first, _mm512_set1_epi64(8));
  const __m512i ninthShift = _mm512_sub_epi64(_mm512_set1_epi64(64), shift);
  const __m512i mask = _mm512_set1_epi64(static_cast<int64_t>(~uint64_t{0} >> (64 - w)));
  uint64_t at = pos >> 3;
  if (w <= 56) {
    for (std::size_t i = 0; i < values; i += kGroup, at += w) {
      const __m512i bytes = load64(area, at);
      const __m512i v = _mm512_srlv_epi64(_mm512_permutexvar_epi8(index, bytes), shift);
      _mm512_storeu_si512(dst + i, _mm512_and_si512(v, mask));
    }
  } else {
    for (std::size_t i = 0; i < values; i += kGroup, at += w) {
      const __m512i bytes = load64(area, at);
      __m512i v = _mm512_srlv_epi64(_mm512_permutexvar_epi8(index, bytes), shift);
      const __m512i high = _mm512_maskz_permutexvar_epi8(0x0101010101010101, ninth, bytes);
      v = _mm512_or_si512(v, _mm512_sllv_epi64(high, ninthShift));
      _mm512_storeu_si512(dst + i, _mm512_and_si512(v, mask));
    }
  }
}

P4_AVX512 inline void store(int64_t* out, __m512i v) { _mm512_storeu_si512(out, v); }
P4_AVX512 inline void store(int32_t* out, __m512i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi64_epi32(v));
}

// Phase two over `groups` groups: stream A into the lanes its flags select, stream B into the
// others, signs, then the running sum across the lanes and from the group before. The sum
// runs in 64 bits; a 32-bit output keeps the low half, which is the 32-bit sum.
template <bool kTwo, bool kRunning, typename T>
P4_AVX512 void expand(const uint8_t* flags, std::size_t groups, const uint64_t* a,
                      const uint64_t* b, const uint64_t* only, uint64_t& sum, T* out) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last = _mm512_set1_epi64(7);
  const __m512i aBits =
      _mm512_set_epi64(1 << 14, 1 << 12, 1 << 10, 1 << 8, 1 << 6, 1 << 4, 1 << 2, 1);
  __m512i carry = _mm512_set1_epi64(static_cast<int64_t>(sum));
  for (std::size_t g = 0; g < groups; ++g) {
    __mmask8 fromA;
    __mmask8 positive = 0xFF;
    if constexpr (kTwo) {
      // Each lane tests its own two bits of the group's flags (no pext: see activeKernel);
      // the chunk loop leaves 8 readable bytes from any group's flags.
      int64_t f;
      std::memcpy(&f, flags + 2 * g, 8);
      const __m512i word = _mm512_set1_epi64(f);
      fromA = _mm512_test_epi64_mask(word, aBits);
      positive = _mm512_test_epi64_mask(word, _mm512_add_epi64(aBits, aBits));
    } else {
      fromA = flags[g];
    }
    __m512i v;
    if (only) {
      v = _mm512_loadu_si512(only + g * kGroup);
    } else {
      const int takenA = std::popcount(static_cast<unsigned>(fromA));
      __m512i fromStreamA = _mm512_loadu_si512(a);
      __m512i fromStreamB = _mm512_loadu_si512(b);
      // Kept as loads: the expand that reads memory itself costs more issue slots.
      __asm__("" : "+v"(fromStreamA), "+v"(fromStreamB));
      v = _mm512_maskz_expand_epi64(fromA, fromStreamA);
      v = _mm512_mask_expand_epi64(v, static_cast<__mmask8>(~fromA), fromStreamB);
      a += takenA;
      b += kGroup - takenA;
    }
    if constexpr (kTwo) v = _mm512_mask_sub_epi64(v, static_cast<__mmask8>(~positive), zero, v);
    if constexpr (kRunning) {
      v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, zero, 7));
      v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, zero, 6));
      v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, zero, 4));
      // The group's total comes from its own sum, so the chain from group to group is one add.
      const __m512i total = _mm512_permutexvar_epi64(last, v);
      v = _mm512_add_epi64(v, carry);
      carry = _mm512_add_epi64(carry, total);
    }
    store(out + g * kGroup, v);
  }
  if constexpr (kRunning)
    sum = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(carry)));
}

struct Ops {
  P4_AVX512 static std::size_t countSet(const uint8_t* bytes, std::size_t size, uint64_t mask) {
    return countSetBits(bytes, size, mask);
  }
  static void unpack(const Area& area, uint64_t pos, unsigned w, std::size_t values,
                     uint64_t* dst) {
    kernels::unpack(area, pos, w, values, dst);
  }
  template <bool kTwo, bool kRunning, typename T>
  static void expand(const uint8_t* flags, std::size_t values, const uint64_t* a, const uint64_t* b,
                     const uint64_t* only, uint64_t& sum, T* out) {
    kernels::expand<kTwo, kRunning>(flags, values / kGroup, a, b, only, sum, out);
  }
};

}  // namespace

void decodeAvx512(const Area& area, Cursor& cursor, std::size_t n, int64_t* out) {
  decodeWith<Ops>(area, cursor, n, out);
}

void decodeAvx512(const Area& area, Cursor& cursor, std::size_t n, int32_t* out) {
  decodeWith<Ops>(area, cursor, n, out);
}

}  // namespace p4delta::kernels
