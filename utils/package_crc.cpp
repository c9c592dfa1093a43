#include "utils/package_crc.h"

#include <zlib.h>

namespace utils {

uint32_t packageCrc(const void* bytes, std::size_t length) {
  // zlib complements its seed on entry, so this seed starts the register at 0. zlib answers 0 for
  // a null buffer, hence the explicit empty case.
  if (length == 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(crc32_z(0xFFFFFFFFul, static_cast<const Bytef*>(bytes), length));
}

}  // namespace utils
