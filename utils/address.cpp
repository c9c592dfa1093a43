/*
 * Splits an address text into host and port, and tests whether a text is a literal IPv4 or IPv6
 * address. splitHostPort cuts at the last colon, reads the port with readPort and strips IPv6
 * brackets. isIpAddress tries the dotted test first, then the lexical hex-group test. None of the
 * functions keep state.
 */
#include "utils/address.h"

#include <cstddef>

#include "utils/number_parse.h"

namespace utils {
namespace {

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// atoi's reading of a port. A number that is no port (negative, or above 65535) reads as none,
// never as its low 16 bits: that would be another service's port.
uint16_t readPort(std::string_view text) {
  constexpr uint32_t kLargest = 65535;
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  // Only one sign is read; a minus makes the result 0 even when the digits are in range, so "-80"
  // gives no port.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    // Checked after every digit, so value is at most 65535 before the multiply and cannot wrap:
    // "70000" stops at 70000 and gives 0.
    if (value > kLargest) return 0;
  }
  return negative ? 0 : static_cast<uint16_t>(value);
}

bool isIpv4(std::string_view text) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const auto value = parseInt32Strict(text.substr(0, dot));
    if (!value || *value < 0 || *value > 255) return false;
    // Counting before the npos check refuses a fifth part, as in "1.2.3.4.5", as soon as it is
    // read.
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool isIpv6(std::string_view text) {
  text = text.substr(0, text.find('%'));
  if (text.empty()) return false;
  int colons = 0, run = 0, groupDigits = 0;
  bool doubleColonSeen = false;
  for (char c : text) {
    if (c == ':') {
      ++colons;
      groupDigits = 0;
      // run counts consecutive colons: "::" is allowed once per address, ":::" never.
      if (++run > 2) return false;
      if (run == 2) {
        if (doubleColonSeen) return false;
        doubleColonSeen = true;
      }
    } else if (isHexDigit(c)) {
      run = 0;
      if (++groupDigits > 4) return false;
    } else {
      return false;
    }
  }
  // The colon count bounds the number of groups: "::1" has two colons and passes, and eight groups
  // need seven.
  return colons >= 2 && colons <= 7;
}

}  // namespace

void splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    host = "0.0.0.0";
    port = 0;
    return;
  }
  // Everything after the last colon is the port, so the unbracketed "::1" gives host ":" and port
  // 1.
  port = readPort(std::string_view(text).substr(colon + 1));
  host.assign(text, 0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

bool isIpAddress(std::string_view text) { return isIpv4(text) || isIpv6(text); }

}  // namespace utils
