#pragma once

#include <cstddef>
#include <string>

namespace utils {

// Replaces `output` with the standard base64 encoding of the bytes, '=' padding included (proxies
// refuse credentials without it): "ab" gives "YWI=".
void base64Encode(const void* bytes, std::size_t length, std::string& output);

}  // namespace utils
