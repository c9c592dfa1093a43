/*
 * Checks text conversion between GBK, UTF-8 and wide strings. The in-place conversions return 0 on
 * success and -1 on failure, and leave the text untouched when they fail; the copying forms then
 * return their input. The wide conversions stop at the first zero, give an empty string on failure
 * or for an unknown encoding, drop one leading byte order mark, and put a question mark for each
 * character with no GBK form. Each thread converts on its own.
 */
#include "utils/text_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(TextCodec, GbkAndUtf8ConvertBothWays) {
  struct Case {
    std::string gbk;
    std::string utf8;
  };
  // Each case is converted in place both ways and by both copying forms, so every pair must map
  // exactly onto each other.
  const Case kCases[] = {
      {"\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},  // 你好
      {"abc 123", "abc 123"},
      {"", ""},
      // One GBK byte becoming three UTF-8 bytes: a buffer of twice the input would not do.
      {std::string(5, '\x80'), std::string("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
                                           "\xE2\x82\xAC")},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.utf8);
    std::string text = c.gbk;
    // Success is reported as 0, and the text is replaced by its UTF-8 form.
    EXPECT_EQ(utils::gbkToUtf8(text), 0);
    EXPECT_EQ(text, c.utf8);
    EXPECT_EQ(utils::utf8ToGbk(text), 0);
    EXPECT_EQ(text, c.gbk);
    EXPECT_EQ(utils::gbkToUtf8Copy(c.gbk), c.utf8);
    EXPECT_EQ(utils::utf8ToGbkCopy(c.utf8), c.gbk);
  }
}

TEST(TextCodec, FailedConversionLeavesTheText) {
  struct Case {
    std::string text;
    bool fromGbk;
  };
  const Case kCases[] = {
      {"\xC4\xE3\xC4", true},                   // lone lead byte at the end
      {"ok\xFF", true},                         // no GBK byte
      {"\xF0\x9F\x98\x80", false},              // U+1F600 has no GBK form
      {"\xE4\xBD", false},                      // truncated UTF-8
      {"\xC0\xAF", false},                      // overlong UTF-8
      {"\xE4\xBD\xA0\xF0\x9F\x98\x80", false},  // one good character does not save the rest
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string text = c.text;
    EXPECT_EQ(c.fromGbk ? utils::gbkToUtf8(text) : utils::utf8ToGbk(text), -1);
    EXPECT_EQ(text, c.text);
    // The copying forms cannot report failure, so they hand back the input unchanged.
    EXPECT_EQ(c.fromGbk ? utils::gbkToUtf8Copy(c.text) : utils::utf8ToGbkCopy(c.text), c.text);
  }
}

TEST(TextCodec, WideTextHoldsCodePoints) {
  EXPECT_EQ(utils::ansiToWide("\xC4\xE3\xBA\xC3!"), L"\u4F60\u597D!");
  EXPECT_EQ(utils::wideToAnsi(L"\u4F60\u597D!"), "\xC4\xE3\xBA\xC3!");
  EXPECT_EQ(utils::ansiToWide(""), L"");
  EXPECT_EQ(utils::wideToAnsi(L""), "");
  // A lone lead byte fails, and the wide form answers with an empty string, unlike the copying
  // forms.
  EXPECT_EQ(utils::ansiToWide("\xC4"), L"");  // failed conversion
}

TEST(TextCodec, WideTextEndsAtTheFirstZero) {
  // The narrow and the in-place conversions keep bytes after a zero, but the wide conversions drop
  // everything from it on.
  EXPECT_EQ(utils::ansiToWide(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(utils::wideToAnsi(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(utils::wideToAnsi(std::wstring(L"\0cd", 3)), "");
}

TEST(TextCodec, OneLeadingByteOrderMarkIsDropped) {
  EXPECT_EQ(utils::narrowToWide("\xEF\xBB\xBFx", "UTF-8"), L"x");
  // Only the first mark is dropped; a second one, or one not at the start, stays as U+FEFF.
  EXPECT_EQ(utils::narrowToWide("\xEF\xBB\xBF\xEF\xBB\xBFx", "UTF-8"), L"\uFEFFx");
  EXPECT_EQ(utils::narrowToWide("x\xEF\xBB\xBF", "UTF-8"), L"x\uFEFF");
}

TEST(TextCodec, CharactersWithoutGbkFormBecomeQuestionMarks) {
  const wchar_t kText[] = {L'a', 0x1F600, L'b', 0xD800, 0x110000, L'\u4F60', 0};
  EXPECT_EQ(utils::wideToAnsi(kText), "a?b??\xC4\xE3");
}

TEST(TextCodec, UnknownEncodingGivesEmptyText) {
  EXPECT_EQ(utils::narrowToWide("abc", "NO-SUCH-ENCODING"), L"");
  EXPECT_EQ(utils::wideToNarrow(L"abc", "NO-SUCH-ENCODING"), "");
}

TEST(TextCodec, ThreadsConvertIndependently) {
  // Each thread has its own converters; a shared one would mix states under load.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads each make 2000 round trips both ways; any wrong result is counted, not asserted,
  // so it can be checked after join.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 2000; ++i) {
        if (utils::gbkToUtf8Copy("\xC4\xE3\xBA\xC3") != "\xE4\xBD\xA0\xE5\xA5\xBD") ++wrong;
        if (utils::utf8ToGbkCopy("\xE4\xBD\xA0") != "\xC4\xE3") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TextCodec, NativePathIsTheUtf8Path) {
  // The native form of a UTF-8 path is the same bytes, with no conversion.
  EXPECT_EQ(utils::toNativePath("/data/\xE4\xBD\xA0\xE5\xA5\xBD.cfg"),
            "/data/\xE4\xBD\xA0\xE5\xA5\xBD.cfg");
}

}  // namespace
