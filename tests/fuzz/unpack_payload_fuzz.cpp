// First byte: codec number (low 4 bits) and offset (high 4 bits, 15 meaning -1); the rest is the
// payload for unpackPayload, then for the zlib and LZMA unpackers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/payload_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t codec = data[0] & 0x0F;
  const int32_t offset = (data[0] >> 4) == 15 ? -1 : data[0] >> 4;
  std::vector<char> out;
  utils::unpackPayload(data + 1, size - 1, out, offset, codec);
  utils::zlibUnpack(data + 1, size - 1, out, offset);
  utils::lzmaUnpack(data + 1, size - 1, out, offset);
  return 0;
}
