/*
 * Builds the messages for the BSON library's out-of-line throwers and throws them as
 * AssertionException with their codes.
 */
#include "bson/assertion_exception.h"

#include <fmt/format.h>

#include "bson/bsontypes.h"

namespace bson {

void throwInvalidObjectSize(long long size) {
  // The hex form shows only the low 32 bits, so a size of -1 prints as 0xFFFFFFFF.
  throw AssertionException(
      kInvalidObjectSize,
      fmt::format("Invalid BSONObj size: {} (0x{:X}); size must be between 1 and {} (128MB+128KB)",
                  size, static_cast<unsigned long long>(size) & 0xFFFFFFFFull, kMaxObjectSize));
}

void throwInvalidBSON(const std::string& why) {
  throw AssertionException(kInvalidBSON, "Invalid BSON: " + why);
}

}  // namespace bson
