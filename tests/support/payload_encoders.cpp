/*
 * Builds test payloads and a check for them: compressible quote-table text, the Brotli payload
 * form with its size prefix, and a zlib-only inflate that gives a verdict to compare with other
 * inflaters.
 */
#include "tests/support/payload_encoders.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace testsupport {

std::string quoteRows(int rows) {
  std::string out;
  // Code, timestamp and price vary with different periods (37, step 3, 263), so the text repeats
  // in structure without being a run of one byte.
  for (int i = 0; i < rows; ++i) {
    out += "600" + std::to_string(100 + i % 37) + ".SH," + std::to_string(1700000000 + i * 3) +
           "," + std::to_string(1000 + (i * 7919) % 263) + "\n";
  }
  return out;
}

std::vector<char> brotliPayload(std::string_view bytes) {
  // The buffer fits the 8-byte size prefix plus the worst-case stream, and is trimmed afterwards
  // to the stream's real length.
  std::size_t streamSize = BrotliEncoderMaxCompressedSize(bytes.size());
  std::vector<char> payload(8 + streamSize);
  uint64_t size = bytes.size();
  // Writes the uncompressed size as uint64, low byte first.
  for (int i = 0; i < 8; ++i, size >>= 8) payload[i] = static_cast<char>(size & 0xFF);
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &streamSize,
                             reinterpret_cast<uint8_t*>(payload.data() + 8))) {
    throw std::runtime_error("brotli encoder failed");
  }
  payload.resize(8 + streamSize);
  return payload;
}

bool zlibReferenceInflate(const void* input, std::size_t length, std::vector<char>& out,
                          std::size_t most) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  zs.avail_in = static_cast<uInt>(length);
  out.clear();
  int rc = Z_OK;
  // Inflates into 4096-byte chunks with Z_FINISH, stopping at stream end, on an error, or once the
  // output has passed `most`.
  while (rc == Z_OK && out.size() <= most) {
    const std::size_t used = out.size();
    out.resize(used + 4096);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = 4096;
    rc = inflate(&zs, Z_FINISH);
    out.resize(out.size() - zs.avail_out);
    // Z_BUF_ERROR with a full chunk only means inflate needs more room, so the loop goes on. With
    // room left, it means the input ran out, and the call fails.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) rc = Z_OK;  // it wants more room
  }
  inflateEnd(&zs);
  // Output larger than `most` fails even when the stream ended.
  return rc == Z_STREAM_END && out.size() <= most;
}

}  // namespace testsupport
