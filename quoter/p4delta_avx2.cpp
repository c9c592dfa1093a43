// The AVX2 kernel: byte shuffles line up two magnitudes per 128-bit lane (one per lane for
// widths over 56), and a table indexed by four flag bits turns the two streams into one vector
// of four values. Flag bits are tested in the vector lanes, each lane against its own bit of
// the group's flag word, not gathered by pext: some processors with AVX2 run pext in microcode.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "quoter/p4delta_kernels.h"

#define P4_AVX2 __attribute__((target("avx2,popcnt")))

namespace p4delta::kernels {
namespace {

// For four flag bits m: where each of the four lanes takes its value from, as pairs of 32-bit
// lane indices into the next four magnitudes of stream A (bits set) and of stream B.
struct ExpandTable {
  alignas(32) std::array<std::array<int32_t, 8>, 16> fromA{};
  alignas(32) std::array<std::array<int32_t, 8>, 16> fromB{};
  // The stream-A bits (0, 2, 4, 6) of a byte of two-bit flags, as four bits.
  std::array<uint8_t, 256> evenBits{};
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
  for (unsigned f = 0; f < 256; ++f)
    for (unsigned j = 0; j < 4; ++j)
      t.evenBits[f] |= static_cast<uint8_t>(((f >> (2 * j)) & 1) << j);
  return t;
}

constexpr ExpandTable kExpand = makeExpandTable();

// The 16 bytes from byte `at` of an area of at least 16 bytes. kTail: they may run past its
// end, where they read as zero; the bytes before `at` are shifted out of its last 16.
template <bool kTail>
P4_AVX2 inline __m128i load16(const Area& area, uint64_t at) {
  if (!kTail || at + 16 <= area.size)
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(area.data + at));
  if (at >= area.size) return _mm_setzero_si128();
  // Byte j of the result is byte k + j of the last 16, or zero past them (index 0x80).
  static constexpr uint8_t kSlide[32] = {0,    1,    2,    3,    4,    5,    6,    7,
                                         8,    9,    10,   11,   12,   13,   14,   15,
                                         0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                         0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  const uint64_t k = at - (area.size - 16);
  return _mm_shuffle_epi8(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(area.data + area.size - 16)),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSlide + k)));
}

// Where the eight magnitudes of a group lie: each one's bit from the group's first byte.
// Every group of a stream has the same layout, since eight magnitudes span exactly w bytes.
// Worked out in vector lanes: short columns decode few groups per layout.
struct GroupLayout {
  unsigned s, w;
  __m256i bit0, bit1;  // magnitudes 0 to 3 and 4 to 7
  P4_AVX2 GroupLayout(unsigned firstBit, unsigned width) : s(firstBit), w(width) {
    bit0 = _mm256_add_epi64(_mm256_set1_epi64x(s), _mm256_mul_epu32(_mm256_setr_epi64x(0, 1, 2, 3),
                                                                    _mm256_set1_epi64x(w)));
    bit1 = _mm256_add_epi64(bit0, _mm256_set1_epi64x(4 * w));
  }
  // Magnitude k's first byte.
  unsigned first(unsigned k) const { return (s + k * w) >> 3; }
};

P4_AVX2 inline __m256i bitInByte(__m256i bit) {
  return _mm256_and_si256(bit, _mm256_set1_epi64x(7));
}

// Widths up to 56: a pair of magnitudes lies within the 16 bytes from the pair's first byte,
// and one shuffle moves each into a 64-bit lane of its own.
struct ShortFields {
  unsigned first2, first4, first6;
  __m256i control01, control23, shift01, shift23, mask;

  // For magnitudes 4q to 4q + 3 at `bit`: each one's 8 bytes from its pair's first byte.
  P4_AVX2 static __m256i control(__m256i bit) {
    const __m256i byte = _mm256_srli_epi64(bit, 3);
    const __m256i fromPair = _mm256_sub_epi64(byte, _mm256_shuffle_epi32(byte, 0x44));
    const __m256i lowByte = _mm256_setr_epi64x(0, 0x0808080808080808, 0, 0x0808080808080808);
    return _mm256_add_epi8(_mm256_shuffle_epi8(fromPair, lowByte),
                           _mm256_set1_epi64x(0x0706050403020100));
  }

  P4_AVX2 ShortFields(const GroupLayout& at, uint64_t fieldMask)
      : first2(at.first(2)), first4(at.first(4)), first6(at.first(6)) {
    control01 = control(at.bit0);
    control23 = control(at.bit1);
    shift01 = bitInByte(at.bit0);
    shift23 = bitInByte(at.bit1);
    mask = _mm256_set1_epi64x(static_cast<int64_t>(fieldMask));
  }
  // The last byte a group's loads reach, plus one, from the group's first byte.
  unsigned reach() const { return first6 + 16; }

  template <bool kTail>
  P4_AVX2 void group(const Area& area, uint64_t at, uint64_t* dst) const {
    const __m256i b01 = _mm256_set_m128i(load16<kTail>(area, at + first2), load16<kTail>(area, at));
    const __m256i b23 =
        _mm256_set_m128i(load16<kTail>(area, at + first6), load16<kTail>(area, at + first4));
    const __m256i v01 = _mm256_srlv_epi64(_mm256_shuffle_epi8(b01, control01), shift01);
    const __m256i v23 = _mm256_srlv_epi64(_mm256_shuffle_epi8(b23, control23), shift23);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_and_si256(v01, mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4), _mm256_and_si256(v23, mask));
  }
};

// Widths 57 to 63: a magnitude may reach into a ninth byte, so each takes the 16 bytes from its
// own first byte, and the second 8 supply its high bits (a shift by 64 gives 0).
struct LongFields {
  std::array<unsigned, 8> first;
  __m256i shift0, shift1, upShift0, upShift1, mask;

  P4_AVX2 LongFields(const GroupLayout& at, uint64_t fieldMask) {
    for (unsigned k = 0; k < 8; ++k) first[k] = at.first(k);
    shift0 = bitInByte(at.bit0);
    shift1 = bitInByte(at.bit1);
    upShift0 = _mm256_sub_epi64(_mm256_set1_epi64x(64), shift0);
    upShift1 = _mm256_sub_epi64(_mm256_set1_epi64x(64), shift1);
    mask = _mm256_set1_epi64x(static_cast<int64_t>(fieldMask));
  }
  unsigned reach() const { return first[7] + 16; }

  // Magnitudes k to k + 3.
  template <bool kTail>
  P4_AVX2 __m256i four(const Area& area, uint64_t at, unsigned k, __m256i shift,
                       __m256i upShift) const {
    const auto load = [&](unsigned m) P4_AVX2 { return load16<kTail>(area, at + first[m]); };
    const __m256i even = _mm256_set_m128i(load(k + 2), load(k));
    const __m256i odd = _mm256_set_m128i(load(k + 3), load(k + 1));
    const __m256i low = _mm256_srlv_epi64(_mm256_unpacklo_epi64(even, odd), shift);
    const __m256i high = _mm256_sllv_epi64(_mm256_unpackhi_epi64(even, odd), upShift);
    return _mm256_and_si256(_mm256_or_si256(low, high), mask);
  }
  template <bool kTail>
  P4_AVX2 void group(const Area& area, uint64_t at, uint64_t* dst) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        four<kTail>(area, at, 0, shift0, upShift0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4),
                        four<kTail>(area, at, 4, shift1, upShift1));
  }
};

// Groups whose loads all lie inside the area read it in place, the last few through the
// zero-filling load; once a group starts past the end, every magnitude is zero.
template <class Fields>
P4_AVX2 void unpackGroups(const Area& area, const Fields& fields, uint64_t at, unsigned w,
                          std::size_t rounded, uint64_t* dst) {
  std::size_t i = 0;
  for (; i < rounded && at + fields.reach() <= area.size; i += kGroup, at += w)
    fields.template group<false>(area, at, dst + i);
  for (; i < rounded && at < area.size; i += kGroup, at += w)
    fields.template group<true>(area, at, dst + i);
  std::fill(dst + i, dst + rounded, 0);
}

// Unpacks `values` magnitudes (rounded up to groups of eight) of width w from bit pos.
P4_AVX2 void unpack(const Area& area, uint64_t pos, unsigned w, std::size_t values, uint64_t* dst) {
  const std::size_t rounded = (values + kGroup - 1) / kGroup * kGroup;
  if (w == 0) {
    std::fill(dst, dst + rounded, 0);
    return;
  }
  // The zero-filling load shifts from the area's last 16 bytes; a smaller area is copied into
  // 16 zeroed ones.
  alignas(16) uint8_t small[16] = {};
  Area padded = area;
  if (area.size < 16) {
    if (area.size > 0) std::memcpy(small, area.data, static_cast<std::size_t>(area.size));
    padded.data = small;
    padded.size = 16;
  }
  const uint64_t mask = ~uint64_t{0} >> (64 - w);
  const GroupLayout layout(pos & 7, w);
  if (w <= 56)
    unpackGroups(padded, ShortFields(layout, mask), pos >> 3, w, rounded, dst);
  else
    unpackGroups(padded, LongFields(layout, mask), pos >> 3, w, rounded, dst);
}

// Each value's bits in the flag word of its group of eight: the one that selects stream A and
// the one that makes it positive, for the group's first four values and its last four.
template <bool kTwo>
struct FlagLanes {
  static constexpr unsigned kBits = kTwo ? 2 : 1;
  static constexpr int64_t a(unsigned j) { return int64_t{1} << (kBits * j); }
  static constexpr int64_t positive(unsigned j) { return int64_t{1} << (kBits * j + 1); }
};

// Lanes whose bit of `bits` is set in `word`, as all-ones lanes.
P4_AVX2 inline __m256i lanesSet(__m256i word, __m256i bits) {
  return _mm256_cmpeq_epi64(_mm256_and_si256(word, bits), bits);
}

// Running sum across four lanes: [a, a+b, a+b+c, a+b+c+d].
P4_AVX2 inline __m256i prefixSum(__m256i v) {
  v = _mm256_add_epi64(v, _mm256_slli_si256(v, 8));  // [a, a+b, c, c+d]
  const __m256i low = _mm256_permute4x64_epi64(v, 0x55);
  return _mm256_add_epi64(v, _mm256_blend_epi32(_mm256_setzero_si256(), low, 0xF0));
}

P4_AVX2 inline void store8(int64_t* out, __m256i v0, __m256i v1) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), v1);
}
// The low halves of the eight lanes, in order.
P4_AVX2 inline void store8(int32_t* out, __m256i v0, __m256i v1) {
  const __m256 lows =
      _mm256_shuffle_ps(_mm256_castsi256_ps(v0), _mm256_castsi256_ps(v1), _MM_SHUFFLE(2, 0, 2, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permute4x64_epi64(_mm256_castps_si256(lows), 0xD8));
}

// Four values from the unpacked streams, by four flag bits m (set: stream A).
P4_AVX2 inline __m256i mergeFour(const uint64_t*& a, const uint64_t*& b, unsigned m,
                                 __m256i fromA) {
  const __m256i va = _mm256_permutevar8x32_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kExpand.fromA[m].data())));
  const __m256i vb = _mm256_permutevar8x32_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kExpand.fromB[m].data())));
  const int takenA = std::popcount(m);
  a += takenA;
  b += 4 - takenA;
  return _mm256_blendv_epi8(vb, va, fromA);
}

// Phase two, a group of eight values at a time. kOnly: every value of the chunk comes from
// `a`. The running sum is kept in 64 bits as in the AVX-512 kernel; the chain from group to
// group is one add, the group's total coming from its own values.
template <bool kTwo, bool kRunning, bool kOnly, typename T>
P4_AVX2 void expand(const uint8_t* flags, std::size_t groups, const uint64_t* a, const uint64_t* b,
                    uint64_t& sum, T* out) {
  using L = FlagLanes<kTwo>;
  const __m256i aBits0 = _mm256_setr_epi64x(L::a(0), L::a(1), L::a(2), L::a(3));
  const __m256i aBits1 = _mm256_setr_epi64x(L::a(4), L::a(5), L::a(6), L::a(7));
  const __m256i signBits0 =
      _mm256_setr_epi64x(L::positive(0), L::positive(1), L::positive(2), L::positive(3));
  const __m256i signBits1 =
      _mm256_setr_epi64x(L::positive(4), L::positive(5), L::positive(6), L::positive(7));
  __m256i carry = _mm256_set1_epi64x(static_cast<int64_t>(sum));
  for (std::size_t g = 0; g < groups; ++g) {
    // The chunk loop leaves 8 readable bytes from any group's flags.
    int64_t flagWord;
    std::memcpy(&flagWord, flags + g * L::kBits, 8);
    const __m256i word = _mm256_set1_epi64x(flagWord);
    __m256i v0, v1;
    if constexpr (kOnly) {
      v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + kGroup * g));
      v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + kGroup * g + 4));
    } else {
      const auto byte = static_cast<unsigned>(flagWord);
      const unsigned m0 = kTwo ? kExpand.evenBits[byte & 0xFF] : byte & 0xF;
      const unsigned m1 = kTwo ? kExpand.evenBits[(byte >> 8) & 0xFF] : (byte >> 4) & 0xF;
      v0 = mergeFour(a, b, m0, lanesSet(word, aBits0));
      v1 = mergeFour(a, b, m1, lanesSet(word, aBits1));
    }
    if constexpr (kTwo) {
      const __m256i zero = _mm256_setzero_si256();
      const __m256i negative0 = _mm256_cmpeq_epi64(_mm256_and_si256(word, signBits0), zero);
      const __m256i negative1 = _mm256_cmpeq_epi64(_mm256_and_si256(word, signBits1), zero);
      v0 = _mm256_sub_epi64(_mm256_xor_si256(v0, negative0), negative0);
      v1 = _mm256_sub_epi64(_mm256_xor_si256(v1, negative1), negative1);
    }
    if constexpr (kRunning) {
      v0 = prefixSum(v0);
      v1 = prefixSum(v1);
      const __m256i total0 = _mm256_permute4x64_epi64(v0, 0xFF);
      const __m256i total1 = _mm256_permute4x64_epi64(v1, 0xFF);
      v1 = _mm256_add_epi64(v1, _mm256_add_epi64(carry, total0));
      v0 = _mm256_add_epi64(v0, carry);
      carry = _mm256_add_epi64(carry, _mm256_add_epi64(total0, total1));
    }
    store8(out + kGroup * g, v0, v1);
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
    if (only)
      kernels::expand<kTwo, kRunning, true>(flags, values / kGroup, only, nullptr, sum, out);
    else
      kernels::expand<kTwo, kRunning, false>(flags, values / kGroup, a, b, sum, out);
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
