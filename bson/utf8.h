#pragma once

#include <cstddef>
#include <string>

namespace bson {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const char* p, std::size_t n);

// Appends the bytes to out with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD.
void appendRepairedUtf8(std::string& out, const char* p, std::size_t n);

}  // namespace bson
