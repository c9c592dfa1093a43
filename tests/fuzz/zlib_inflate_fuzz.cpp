// zlibUnpack against zlib itself: the same verdict and the same bytes for any stream. First byte 0:
// the rest is the stream. Otherwise the rest (after two more bytes) is deflated at level
// first % 10 and one byte of the stream, chosen by those two bytes, is XORed with the first, so
// mutations reach deep into well-formed block headers.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/payload_encoders.h"
#include "utils/payload_codec.h"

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
  if (ok != accepted || (ok && out != expected)) abort();
  return 0;
}
