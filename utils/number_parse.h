#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace utils {

// Number parsing for configuration values. Both functions read the whole text or nothing, and
// neither looks at the process locale, so a Python script's setlocale cannot change a result.

// An optional '+' or '-' followed by decimal digits, within int32. No blanks, no hex.
std::optional<int32_t> parseInt32Strict(std::string_view text);

// An optional sign, then either decimal digits with an optional '.' (at least one digit in all)
// and an optional exponent ('e' or 'E', optional sign, digits), or inf, infinity, nan or
// nan(<any text>) in any case. No blanks, no hex. A magnitude that a double cannot hold (one
// that over- or underflows) is refused.
std::optional<double> parseDoubleStrict(std::string_view text);

}  // namespace utils
