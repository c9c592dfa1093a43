#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

// Checksum of package frames: reflected CRC-32 (polynomial 0xEDB88320) started from 0, not from
// 0xFFFFFFFF, and complemented at the end; "123456789" gives 0xD202D277, no bytes 0xFFFFFFFF.
uint32_t packageCrc(const void* bytes, std::size_t length);

}  // namespace utils
