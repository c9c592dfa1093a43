#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace utils {

namespace detail {

// CRC-64 with the Jones polynomial 0xAD93D23594C935A9, bit-reflected.
inline constexpr uint64_t kMethodKeyPolynomial = 0x95AC9329AC4BC9B5ULL;

// Slicing by eight: table k advances a byte through k further zero bytes, so eight bytes are
// folded in one step with independent look-ups.
using MethodKeyTables = std::array<std::array<uint64_t, 256>, 8>;

constexpr MethodKeyTables makeMethodKeyTables() {
  MethodKeyTables tables{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kMethodKeyPolynomial : 0);
    tables[0][i] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const uint64_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

inline constexpr MethodKeyTables kMethodKeyTables = makeMethodKeyTables();

constexpr uint64_t loadLittleEndian64(const char* bytes) {
  if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }
  uint64_t word = 0;
  for (std::size_t b = 0; b < 8; ++b) {
    word |= uint64_t{static_cast<unsigned char>(bytes[b])} << (8 * b);
  }
  return word;
}

}  // namespace detail

// The key of a service method: CRC-64 over every byte of its name (embedded zeros included),
// initial value 0, no final complement. "" gives 0. Usable at compile time, so dispatch tables
// can be keyed by constants.
constexpr uint64_t methodKey(std::string_view name) {
  const auto& t = detail::kMethodKeyTables;
  uint64_t crc = 0;
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    crc ^= detail::loadLittleEndian64(name.data() + i);
    crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^
          t[4][(crc >> 24) & 0xFF] ^ t[3][(crc >> 32) & 0xFF] ^ t[2][(crc >> 40) & 0xFF] ^
          t[1][(crc >> 48) & 0xFF] ^ t[0][crc >> 56];
  }
  for (; i < name.size(); ++i) {
    crc = (crc >> 8) ^ t[0][(crc ^ static_cast<unsigned char>(name[i])) & 0xFF];
  }
  return crc;
}

static_assert(methodKey("123456789") == 0xE9C6D914C4B8D9CAULL);

}  // namespace utils
