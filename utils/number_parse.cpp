/*
 * Parses configuration numbers without the locale, accepting the whole text or nothing. Both
 * public parsers strip one leading sign and apply it after parsing the magnitude. parseInt32Strict
 * accumulates the digits itself. parseDoubleStrict checks the grammar with isUnsignedDecimal
 * before handing the text to from_chars, and otherwise tries the words in parseSpecial.
 */
#include "utils/number_parse.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>

namespace utils {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The pattern must already be lowercase: only text is folded, and only ASCII letters.
bool equalsIgnoreCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (asciiLower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && equalsIgnoreCase(text.substr(0, lower.size()), lower);
}

// inf, infinity, nan and nan(...) without their sign.
std::optional<double> parseSpecial(std::string_view text) {
  if (equalsIgnoreCase(text, "inf") || equalsIgnoreCase(text, "infinity")) {
    return std::numeric_limits<double>::infinity();
  }
  if (equalsIgnoreCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The prefix check guarantees at least four characters, so back() is defined; "nan(abc)" gives
  // NaN, "nan(" is refused.
  if (startsWithIgnoreCase(text, "nan(") && text.back() == ')') {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

// True when text is digits with an optional '.', at least one digit, then an optional exponent.
bool isUnsignedDecimal(std::string_view text) {
  std::size_t i = 0, digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  // "." and "e5" are refused here, while ".5" and "5." pass.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
    // "1e" and "1e+" are refused.
    if (exponentDigits == 0) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<int32_t> parseInt32Strict(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Magnitudes up to 2^31 fit; anything longer than 10 digits has already overflowed.
  uint64_t magnitude = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    // The bound is 2^31 rather than the int32 maximum so that "-2147483648" is reachable; checking
    // after each digit keeps long input from overflowing the uint64.
    if (magnitude > (uint64_t{1} << 31)) return std::nullopt;
  }
  if (negative) return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  // "2147483648" passes the loop but is refused here.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(magnitude);
}

std::optional<double> parseDoubleStrict(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::optional<double> value;
  if (isUnsignedDecimal(text)) {
    // from_chars is locale-free and correctly rounded; the grammar was checked above because
    // it accepts a different language (no '+', but hex forms and partial reads).
    double parsed = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, parsed, std::chars_format::general);
    // An over- or underflow such as "1e400" makes from_chars report result_out_of_range, so it is
    // refused.
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    value = parsed;
  } else {
    value = parseSpecial(text);
  }
  // "-0" gives -0.0.
  if (value && negative) *value = -*value;
  return value;
}

}  // namespace utils
