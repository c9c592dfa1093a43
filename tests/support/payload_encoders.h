#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Rows of a quote table as text: compressible, but not a run of one byte.
std::string quoteRows(int rows);

// The Brotli payload form (uint64 little-endian size, then the stream) as a service sends it.
std::vector<char> brotliPayload(std::string_view bytes);

// zlib's own verdict on one zlib stream, bytes after its end ignored: true with the inflated
// bytes in out when inflate reaches the end within `most` bytes of output.
bool zlibReferenceInflate(const void* input, std::size_t length, std::vector<char>& out,
                          std::size_t most);

}  // namespace testsupport
