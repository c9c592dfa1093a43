#pragma once

// The vector kernels behind the p4delta engines, and how one is chosen. The scalar engine in
// p4delta.cpp is the reference: every kernel gives exactly its values, and hands the block's
// last values (fewer than one vector group) back to it.
//
// A kernel decodes in two phases per chunk of values: each stream's magnitudes are unpacked
// at their fixed width into a small buffer, then the flag masks expand both buffers into the
// value positions, the signs are applied and a running sum is taken across the vector.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace p4delta {

enum class Kernel { kScalar, kAvx2, kAvx512 };

// "scalar", "avx2", "avx512".
const char* kernelName(Kernel kernel);
// Whether this machine can run the kernel (the scalar one always).
bool kernelRunnable(Kernel kernel);
// The kernel the decoders use. Chosen once: the environment switch TESORA_P4DELTA_KERNEL
// ("scalar", "avx2", "avx512") when it names a kernel this machine runs, else the widest that
// it runs. The widest is the fastest because no kernel uses an instruction that some processors
// with its extension run in microcode (pdep and pext, tens to hundreds of cycles each there): a
// kernel that did ran slower than the scalar engine on them. The kernels are compiled without
// BMI2, so none can creep in.
Kernel activeKernel();
// Reads the switch again and makes its choice the active kernel; returns it.
Kernel chooseKernelFromEnvironment();
// Makes `kernel` the active one if this machine runs it; returns whether it did. Tests, fuzz
// targets and benchmarks use these two to run each path in turn; no decoder may be running
// meanwhile.
bool useKernel(Kernel kernel);

namespace kernels {

// One block's bit area and header, as the engine sees it.
struct Area {
  const uint8_t* data;
  uint64_t size;  // bytes from data; bytes past it read as zero
  uint64_t count;
  unsigned widthA;
  unsigned widthB;
  bool twoFlagBits;
  bool runningSum;
};

// Where a decode stands: the next value index, each stream's next bit and the running sum
// (in 64-bit arithmetic; 32-bit outputs keep its low half).
struct Cursor {
  uint64_t index;
  uint64_t posA;
  uint64_t posB;
  uint64_t sum;
};

// Values per vector group: a kernel decodes whole groups only, up to n, and advances the
// cursor; the scalar engine decodes the rest.
inline constexpr std::size_t kGroup = 8;

// Values per chunk: each stream's magnitudes for the chunk are unpacked into a buffer of this
// many, small enough to stay in L1 next to the output.
inline constexpr std::size_t kChunk = 256;

// The set bits of `mask` in the 8-byte words of bytes [0, size), the last word cut at size;
// the bytes up to the next multiple of 8 must be readable. Reached through each kernel's Ops,
// so that it is compiled for that kernel's instruction set: one popcnt rather than a library
// call.
inline std::size_t countSetBits(const uint8_t* bytes, std::size_t size, uint64_t mask) {
  std::size_t set = 0;
  std::size_t k = 0;
  uint64_t word;
  for (; k + 8 <= size; k += 8) {
    std::memcpy(&word, bytes + k, 8);
    set += static_cast<std::size_t>(std::popcount(word & mask));
  }
  if (k < size) {
    std::memcpy(&word, bytes + k, 8);
    set += static_cast<std::size_t>(
        std::popcount(word & mask & (~uint64_t{0} >> (64 - 8 * (size - k)))));
  }
  return set;
}

// The chunk loop of every kernel. Ops gives the kernel's two phases:
//   unpack(area, bit position, width, values, dst): `values` magnitudes, rounded up to whole
//     groups, into dst;
//   expand<kTwo, kRunning>(flags, values, a, b, only, sum, out): the chunk's values from the
//     unpacked streams, reading up to one group past what it consumes of each; `only` is the
//     one stream the chunk's flags select, when they select one only (as in most columns),
//     else null;
//   countSet(bytes, size, mask): countSetBits, compiled for the kernel.
template <class Ops, bool kTwo, bool kRunning, typename T>
void decodeChunks(const Area& area, Cursor& c, std::size_t n, T* out) {
  constexpr unsigned kFlagBits = kTwo ? 2 : 1;
  // Flag bit 0 of every value: set selects stream A.
  constexpr uint64_t kStreamABits = kTwo ? 0x5555555555555555ull : ~uint64_t{0};
  alignas(64) uint64_t bufA[kChunk + kGroup];
  alignas(64) uint64_t bufB[kChunk + kGroup];
  alignas(64) uint8_t copied[kChunk * kFlagBits / 8 + 8];
  while (c.index + kGroup <= n) {
    const std::size_t len = std::min<std::size_t>(kChunk, (n - c.index) / kGroup * kGroup);
    // A chunk starts on a whole group, so its flags start on a byte. The phases read up to 8
    // bytes past them: in place when those lie inside the area (the flags are followed by the
    // streams), else from a zero-padded copy.
    const uint64_t flagByte = c.index * kFlagBits / 8;
    const std::size_t flagBytes = len * kFlagBits / 8;
    const uint8_t* flags = copied;
    if (flagByte + flagBytes + 8 <= area.size) {
      flags = area.data + flagByte;
    } else {
      std::memset(copied, 0, sizeof copied);
      if (flagByte < area.size)
        std::memcpy(copied, area.data + flagByte,
                    static_cast<std::size_t>(std::min<uint64_t>(flagBytes, area.size - flagByte)));
    }
    const std::size_t takenA = Ops::countSet(flags, flagBytes, kStreamABits);
    const std::size_t takenB = len - takenA;
    Ops::unpack(area, c.posA, area.widthA, takenA, bufA);
    Ops::unpack(area, c.posB, area.widthB, takenB, bufB);
    c.posA += takenA * area.widthA;
    c.posB += takenB * area.widthB;
    const uint64_t* only = takenA == len ? bufA : takenB == len ? bufB : nullptr;
    Ops::template expand<kTwo, kRunning>(flags, len, bufA, bufB, only, c.sum, out + c.index);
    c.index += len;
  }
}

template <class Ops, typename T>
void decodeWith(const Area& area, Cursor& c, std::size_t n, T* out) {
  if (area.twoFlagBits) {
    if (area.runningSum)
      decodeChunks<Ops, true, true>(area, c, n, out);
    else
      decodeChunks<Ops, true, false>(area, c, n, out);
  } else {
    if (area.runningSum)
      decodeChunks<Ops, false, true>(area, c, n, out);
    else
      decodeChunks<Ops, false, false>(area, c, n, out);
  }
}

void decodeAvx512(const Area& area, Cursor& cursor, std::size_t n, int64_t* out);
void decodeAvx512(const Area& area, Cursor& cursor, std::size_t n, int32_t* out);
void decodeAvx2(const Area& area, Cursor& cursor, std::size_t n, int64_t* out);
void decodeAvx2(const Area& area, Cursor& cursor, std::size_t n, int32_t* out);

}  // namespace kernels
}  // namespace p4delta
