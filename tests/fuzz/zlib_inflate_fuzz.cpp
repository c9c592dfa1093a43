// libdeflate against zlib, and zlibUnpack against both. Every stream zlib accepts, libdeflate
// accepts with the same bytes, and so does zlibUnpack. A stream zlib refuses, zlibUnpack accepts
// only as libdeflate reads it; otherwise it refuses it and leaves the stream in the output.
//
// Streams only libdeflate accepts are malformed; found so far: a dynamic header counting more than
// 286 literal/length or 30 distance codes, a run of code lengths past the last one, a length
// whose distance code is empty (read as distance 1), and the fixed code's literal/length symbols
// 286 and 287 (read as length 258) and distance symbols 30 and 31. No stream both accept has
// given different bytes, and none zlib accepts has libdeflate refused.
//
// First byte 0: the rest is the stream. Otherwise the rest (after two more bytes) is deflated at
// level first % 10 and one byte of the stream, chosen by those two bytes, is XORed with the first,
// so mutations reach deep into well-formed block headers.
#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/payload_encoders.h"
#include "utils/payload_codec.h"

namespace {

// Whether libdeflate reads the stream into exactly `expected`, with room for no more.
bool libdeflateGives(const std::vector<char>& stream, const std::vector<char>& expected) {
  static libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
  std::vector<char> out(expected.size());
  std::size_t read = 0;
  std::size_t written = 0;
  return libdeflate_zlib_decompress_ex(decompressor, stream.data(), stream.size(), out.data(),
                                       out.size(), &read, &written) == LIBDEFLATE_SUCCESS &&
         written == expected.size() && out == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::vector<char> stream;
  if (data[0] == 0) {
    stream.assign(data + 1, data + size);
  } else {
    uLongf packed = compressBound(size - 3);
    stream.resize(packed);
    if (compress2(reinterpret_cast<Bytef*>(stream.data()), &packed, data + 3, size - 3,
                  data[0] % 10) != Z_OK) {
      return 0;
    }
    stream.resize(packed);
    stream[(data[1] << 8 | data[2]) % stream.size()] ^= static_cast<char>(data[0]);
  }
  // Streams that inflate past this are skipped: zlibUnpack's own cap is far above it.
  constexpr std::size_t kMost = std::size_t{64} << 20;
  std::vector<char> expected;
  const bool accepted =
      testsupport::zlibReferenceInflate(stream.data(), stream.size(), expected, kMost);
  if (!accepted && expected.size() > kMost) return 0;
  std::vector<char> out;
  const bool ok = utils::zlibUnpack(stream.data(), stream.size(), out, 0);
  if (accepted) {
    if (!libdeflateGives(stream, expected) || !ok || out != expected) abort();
  } else if (ok ? !libdeflateGives(stream, out) : out != stream) {
    abort();
  }
  return 0;
}
