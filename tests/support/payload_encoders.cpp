#include "tests/support/payload_encoders.h"

#include <brotli/encode.h>

#include <cstdint>
#include <stdexcept>

namespace testsupport {

std::vector<char> brotliPayload(std::string_view bytes) {
  std::size_t streamSize = BrotliEncoderMaxCompressedSize(bytes.size());
  std::vector<char> payload(8 + streamSize);
  uint64_t size = bytes.size();
  for (int i = 0; i < 8; ++i, size >>= 8) payload[i] = static_cast<char>(size & 0xFF);
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &streamSize,
                             reinterpret_cast<uint8_t*>(payload.data() + 8))) {
    throw std::runtime_error("brotli encoder failed");
  }
  payload.resize(8 + streamSize);
  return payload;
}

}  // namespace testsupport
