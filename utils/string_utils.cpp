/*
 * String helpers that work byte by byte, ignoring locale: replacement, ASCII case mapping, quote
 * stripping and blank trimming.
 */
#include "utils/string_utils.h"

#include <cstddef>
#include <utility>

namespace utils {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t found = text.find(from);
  // With no match the text is left as it is and no copy is built.
  if (found == std::string::npos) return;
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (; found != std::string::npos; found = text.find(from, start)) {
    result.append(text, start, found - start);
    result.append(to);
    // The next search starts past this match, so inserted text and overlapping occurrences are
    // never seen.
    start = found + from.size();
  }
  result.append(text, start, std::string::npos);
  text = std::move(result);
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string stripQuotes(std::string_view text) {
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

std::string_view trimView(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  // Empty or all-blank input gives an empty view.
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot fail once first was found: "  a " gives first 2, last 2, length 1.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace utils
