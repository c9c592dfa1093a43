#include "utils/package_crc.h"

#include <libdeflate.h>

namespace utils {

uint32_t packageCrc(const void* bytes, std::size_t length) {
  // The seed is complemented on entry (zlib's convention, which libdeflate keeps), so this seed
  // starts the register at 0. libdeflate's folding CRC runs several times faster than zlib's
  // table one on package-sized bodies.
  if (length == 0) return 0xFFFFFFFFu;
  return libdeflate_crc32(0xFFFFFFFFu, bytes, length);
}

}  // namespace utils
