#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// Cuts "host:port" at its last ':'. The port is read like atoi (leading blanks and a sign
// allowed, stops at the first non-digit, no digits give 0); a number outside 0 to 65535 gives 0,
// no port, so "a:b:70000" gives "a:b" and 0. "[v6]:port" loses its brackets. Without a ':' the
// host is "0.0.0.0" and the port 0. Never fails.
void splitHostPort(const std::string& text, std::string& host, uint16_t& port);

// True for a dotted IPv4 address (four parts of 0 to 255, each an optional sign and decimal
// digits) or an IPv6 address of hex groups (a '%' zone suffix is not looked at). The IPv6 test
// is lexical only: "::ffff:1.2.3.4" is refused.
bool isIpAddress(std::string_view text);

}  // namespace utils
