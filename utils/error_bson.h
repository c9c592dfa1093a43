#pragma once

#include <cstdint>
#include <string>

#include "bson/bsonobj.h"

namespace utils {

// The code of an error that has no entry of its own: the generic failure, and an error
// document without "ErrorID".
inline constexpr std::int32_t kGenericErrorCode = 300000;

// The error document {ErrorID: int32 code, ErrorMsg: string text}, keys in that order.
bson::BSONObj buildErrorBson(std::int32_t code, const std::string& message);
// The error document of the code with the registry's text (empty for an unknown code).
bson::BSONObj makeErrorBson(std::int32_t code);
// The error document of the generic code 300000 with the text.
bson::BSONObj makeGenericErrorBson(const std::string& message);

}  // namespace utils
