#pragma once

#include <string_view>

namespace pyboundary {

// True when the running interpreter's version text starts with the build's "major.minor" and
// the next character is not a digit, so a "3.110" interpreter never passes for a "3.11" build.
constexpr bool interpreterVersionMatches(std::string_view built, std::string_view running) {
  if (running.substr(0, built.size()) != built) return false;
  if (running.size() == built.size()) return true;
  const char next = running[built.size()];
  return next < '0' || next > '9';
}

}  // namespace pyboundary
