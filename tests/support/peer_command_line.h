#pragma once

// The option values of the test peer programs (quote_test_server, test_terminal): a value that
// is missing or not what the option takes ends the program with a line on stderr and exit
// status 2, before anything is started.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace testsupport {

[[noreturn]] inline void commandLineError(const std::string& message) {
  std::fprintf(stderr, "%s (see --help)\n", message.c_str());
  std::exit(2);
}

// The value after the option argv[i]; `i` moves onto it.
inline const char* optionValue(int argc, char** argv, int& i) {
  if (i + 1 >= argc) commandLineError(std::string("missing value after ") + argv[i]);
  return argv[++i];
}

// The value after the option argv[i] as a decimal integer within [low, high]: no sign where the
// type has none, no spaces, nothing after the digits. `i` moves onto the value.
template <typename Number>
Number numberOption(int argc, char** argv, int& i, Number low = std::numeric_limits<Number>::min(),
                    Number high = std::numeric_limits<Number>::max()) {
  const char* option = argv[i];
  const char* text = optionValue(argc, argv, i);
  const char* end = text + std::strlen(text);
  Number value{};
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || value < low || value > high) {
    commandLineError(std::string(option) + ": \"" + text + "\" is not a whole number from " +
                     std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

}  // namespace testsupport
