#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace utils {

namespace detail {

// CRC-64 with the Jones polynomial 0xAD93D23594C935A9, bit-reflected.
inline constexpr uint64_t kMethodKeyPolynomial = 0x95AC9329AC4BC9B5ULL;

constexpr std::array<uint64_t, 256> makeMethodKeyTable() {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kMethodKeyPolynomial : 0);
    table[i] = crc;
  }
  return table;
}

inline constexpr std::array<uint64_t, 256> kMethodKeyTable = makeMethodKeyTable();

}  // namespace detail

// The key of a service method: CRC-64 over every byte of its name (embedded zeros included),
// initial value 0, no final complement. "" gives 0. Usable at compile time, so dispatch tables
// can be keyed by constants.
constexpr uint64_t methodKey(std::string_view name) {
  uint64_t crc = 0;
  for (char c : name) {
    crc = (crc >> 8) ^ detail::kMethodKeyTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF];
  }
  return crc;
}

static_assert(methodKey("123456789") == 0xE9C6D914C4B8D9CAULL);

}  // namespace utils
