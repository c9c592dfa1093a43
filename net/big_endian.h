/*
 * Converts 16- and 32-bit unsigned integers to and from big-endian bytes, most significant first,
 * by shifting single bytes rather than casting the pointer.
 */
#pragma once

#include <cstdint>

namespace net {

// Network byte order on any host; the pointers need no alignment.
inline uint32_t readU32BE(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  // Each byte is widened to uint32_t before shifting, so b[0] << 24 cannot overflow a signed int;
  // bytes 01 02 03 04 give 0x01020304.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
inline uint16_t readU16BE(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline void writeU32BE(void* p, uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}
inline void writeU16BE(void* p, uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v);
}

}  // namespace net
