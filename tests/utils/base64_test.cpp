/*
 * Checks utils::base64Encode on empty, short and binary input. It expects '=' padding to a
 * multiple of four characters, and expects the output string to be replaced rather than appended
 * to.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string bytes;
    const char* encoded;
  };
  const Case kCases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"ab:c", "YWI6Yw=="},
      {"user:pass", "dXNlcjpwYXNz"},
      {std::string("\x00\x10\x83\xFF\xFE", 5), "ABCD//4="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.encoded);
    std::string out = "previous contents";
    utils::base64Encode(c.bytes.data(), c.bytes.size(), out);
    EXPECT_EQ(out, c.encoded);
  }
}

}  // namespace
