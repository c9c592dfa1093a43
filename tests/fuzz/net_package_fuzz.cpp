// First byte: the size of each append (1 to 256); the rest is a received byte stream, cut into
// packages by the receive buffer. Every package handed out must lie inside what was appended and
// its header must give back the flags it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/big_endian.h"
#include "net/net_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  net::NetPackageBuffer buffer;
  for (std::size_t offset = 0; offset < length; offset += step) {
    const std::size_t count = length - offset < step ? length - offset : step;
    buffer.append(stream + offset, count);
    net::NetPackageHeader header;
    const char* body = nullptr;
    uint32_t bodyLength = 0;
    bool lengthError = false;
    while (buffer.extract(header, body, bodyLength, &lengthError)) {
      if (bodyLength + 12 != header.length || (header.crcFlag && bodyLength < 4)) std::abort();
      // Bodies are read in place: touch every byte.
      volatile char sink = 0;
      for (uint32_t i = 0; i < bodyLength; ++i) sink = sink ^ body[i];
      // The flags word comes back whole, but for the CRC bit the legacy flag may have set.
      const uint16_t flags = net::readU16BE(body - 2);
      uint16_t again = header.flags();
      if ((flags & 0x2000) == 0 && header.legacyCrcFlag) again &= ~0x2000;
      if (again != flags || static_cast<uint32_t>(header.sequence) != net::readU32BE(body - 8) ||
          header.type != net::readU16BE(body - 4)) {
        std::abort();
      }
      uint32_t checked = bodyLength;
      net::checkPackageCrc(body, checked);
    }
  }
  return 0;
}
