/*
 * Table tests for utils::splitHostPort and utils::isIpAddress, each row run under SCOPED_TRACE so
 * a failure names its input. Splitting cuts at the last colon, strips one pair of brackets, and
 * reads the port as atoi does, turning anything outside 0 to 65535 into 0.
 */
#include "utils/address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(SplitHostPort, CutsAtTheLastColon) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  };
  const Case kCases[] = {
      {"srv:8080", "srv", 8080},
      {"a:b:70000", "a:b", 0},  // no port, rather than another service's
      {"h:65535", "h", 65535},
      {"h:65536", "h", 0},
      {"host", "0.0.0.0", 0},
      {"[fe80::1]:443", "fe80::1", 443},
      {"[::1]:80", "::1", 80},
      {"h: \t+81x", "h", 81},  // atoi: blanks and a sign, stops at the first non-digit
      {"h:-1", "h", 0},
      {"h:-0", "h", 0},
      {"h:", "h", 0},
      {"h:abc", "h", 0},
      {":99", "", 99},
      {"[]:1", "", 1},
      {"[:1", "[", 1},
      {"h:99999999999999999999", "h", 0},  // no overflow
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Both outputs are seeded with values no row expects, so each row also proves they are
    // overwritten.
    std::string host = "previous";
    uint16_t port = 1234;
    utils::splitHostPort(c.text, host, port);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(IsIpAddress, AcceptsDottedQuadsAndHexGroups) {
  struct Case {
    const char* text;
    bool expected;
  };
  // The dotted form needs exactly four numeric fields from 0 to 255. The hex form needs eight
  // groups of up to four hex digits, or fewer around a single "::", and may end in a "%" zone.
  const Case kCases[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"+1.-0.001.2", true},  // signs and leading zeros pass the numeric test
      {"1.2.3.256", false},
      {"1.2.3", false},
      {"1.2.3.4.", false},
      {".1.2.3", false},
      {"1..2.3", false},
      {"a.b.c.d", false},
      {"1.2.3.-1", false},
      {"1.2.3.4 ", false},
      {"1.2.3.99999999999", false},
      {"", false},
      {"::", true},
      {"::1", true},
      {"fe80::1%eth0", true},
      {"1:2:3:4:5:6:7:8", true},
      {"ABCD:ef01::", true},
      {"1::2::3", false},
      {"12345::1", false},
      {"::ffff:1.2.3.4", false},
      {"1:2", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {":::1", false},
      {"fe80::g", false},
      {"%eth0", false},
      {"localhost", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::isIpAddress(c.text), c.expected);
  }
}

}  // namespace
