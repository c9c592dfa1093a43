#pragma once

#include <string_view>
#include <vector>

namespace test_support {

// The Brotli payload form (uint64 little-endian size, then the stream) as a service sends it.
std::vector<char> brotliPayload(std::string_view bytes);

}  // namespace test_support
