#pragma once

#include <cstddef>
#include <string>

namespace bson {

// Checks the document at the start of data (its length prefix may be less than size, never
// more). Returns 0 when every reader can walk it without leaving its bytes, else the error code
// (kInvalidObjectSize or kInvalidBSON) with the reason in why, when given.
//
// Iterative, so nesting cannot exhaust the stack (libbson's bson_validate recurses per level).
// What it accepts, libbson's bson_validate accepts too (the fuzz target checks this); in
// addition it refuses nesting deeper than kMaxNestingDepth.
//
// Field names must be UTF-8 unless names is kAnyBytes: a peer's reply may carry names in a
// legacy encoding, and its readers only need them to end.
enum class FieldNames { kUtf8, kAnyBytes };
int validateBSON(const char* data, std::size_t size, std::string* why,
                 FieldNames names = FieldNames::kUtf8);

}  // namespace bson
