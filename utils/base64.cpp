/*
 * Encodes bytes as standard base64, turning each three input bytes into four characters and
 * padding the tail with '='.
 */
#include "utils/base64.h"

#include <cstdint>

namespace utils {

void base64Encode(const void* bytes, std::size_t length, std::string& output) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = static_cast<const unsigned char*>(bytes);
  // Pre-filling with '=' sizes the output and leaves the padding in place: 4 bytes give 8
  // characters, and the last two stay '='.
  output.assign((length + 2) / 3 * 4, '=');
  char* out = output.data();
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3, out += 4) {
    const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[group >> 12 & 0x3F];
    out[2] = kAlphabet[group >> 6 & 0x3F];
    out[3] = kAlphabet[group & 0x3F];
  }
  if (const std::size_t rest = length - i; rest > 0) {
    // A one-byte tail fills two characters and a two-byte tail fills three; the missing byte
    // counts as zero.
    const uint32_t group = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[group >> 12 & 0x3F];
    if (rest == 2) out[2] = kAlphabet[group >> 6 & 0x3F];
  }
}

}  // namespace utils
