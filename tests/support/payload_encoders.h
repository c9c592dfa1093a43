#pragma once

#include <string_view>
#include <vector>

namespace testsupport {

// The Brotli payload form (uint64 little-endian size, then the stream) as a service sends it.
std::vector<char> brotliPayload(std::string_view bytes);

}  // namespace testsupport
