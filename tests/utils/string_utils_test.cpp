/*
 * Checks the string helpers: non-overlapping replacement, quote stripping, ASCII-only case
 * mapping, and trimming of classic whitespace.
 */
#include "utils/string_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  const Case kCases[] = {
      {"aaaa", "aa", "a", "aa"},
      {"aaa", "aa", "b", "ba"},
      {"C:\\data\\x\\", "\\", "/", "C:/data/x/"},
      {"abc", "b", "bb", "abbc"},  // the inserted text is not scanned again
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},  // nothing to find: unchanged
      {"", "a", "b", ""},
      {"abab", "ab", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.from);
    std::string text = c.text;
    utils::replaceAll(text, c.from, c.to);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(StripQuotes, DropsOneQuoteAtEachEnd) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case kCases[] = {
      {"\"a b\"", "a b"}, {"\"", ""}, {"\"\"", ""},     {"a\"", "a"},       {"\"a", "a"},
      {"a\"b", "a\"b"},   {"", ""},   {"\"\"\"", "\""}, {" \"a\"", " \"a"},  // not trimmed first
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::stripQuotes(c.text), c.expected);
  }
}

TEST(CaseMapping, ChangesAsciiLettersOnly) {
  // Bytes above 0x7F must pass through both mappings unchanged, whatever they would mean in a
  // locale.
  const std::string mixed = "AbZz09_\xC4\xE3\xC0\xE0";
  EXPECT_EQ(utils::toLower(mixed), "abzz09_\xC4\xE3\xC0\xE0");
  EXPECT_EQ(utils::toUpper(mixed), "ABZZ09_\xC4\xE3\xC0\xE0");
}

TEST(Trim, RemovesClassicWhiteSpaceAtBothEnds) {
  EXPECT_EQ(utils::trimView(" \t\n\v\f\rab c\r\n"), "ab c");
  EXPECT_EQ(utils::trimView(" \t "), "");
  // The byte 0xA0 is not classic whitespace, so trimming leaves it at both ends.
  EXPECT_EQ(utils::trimView("\xA0x\xA0"), "\xA0x\xA0");
}

}  // namespace
