/*
 * Tests the record helpers: writeText, writeUtf8Text and readText on fixed-size char fields, then
 * packed records filled from raw peer bytes, then the contents of recordTable(). Each text case
 * starts from a known 8-byte field, so the test can see both the bytes that were written and the
 * bytes left as they were.
 */
#include "trading/records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace zirediru {
namespace {

using namespace std::string_view_literals;

// writeText copies the value up to its first NUL and at most n-1 bytes, then writes one NUL and
// leaves the rest of the field alone. For example, "XY" over "ABCDEF\0\0" changes only three
// bytes. A 9-byte value keeps 7 bytes. Plain writeText cuts three 3-byte characters after byte 7,
// in the middle of the third one.
TEST(RecordTextTest, WriteCopiesUpToNulAndAtMostNMinusOneBytesLeavingTheTail) {
  struct Case {
    std::string_view before;  // the field's 8 bytes ahead of the write
    std::string_view value;
    std::string_view after;
  };
  const Case kCases[] = {
      {"\0\0\0\0\0\0\0\0"sv, "ABC"sv, "ABC\0\0\0\0\0"sv},
      {"ABCDEF\0\0"sv, "XY"sv, "XY\0DEF\0\0"sv},
      {"ZZZZZZZZ"sv, "1234567"sv, "1234567\0"sv},
      {"ZZZZZZZZ"sv, "123456789"sv, "1234567\0"sv},
      {"ZZZZZZZZ"sv, "ab\0cd"sv, "ab\0ZZZZZ"sv},
      {"ZZZZZZZZ"sv, ""sv, "\0ZZZZZZZ"sv},
      {"ZZZZZZZZ"sv, "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"sv, "\xe4\xb8\xad\xe4\xb8\xad\xe4\0"sv},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.value));
    std::array<char, 8> field;
    // The array starts uninitialised; copying all 8 bytes of before sets every byte before the
    // write.
    std::memcpy(field.data(), c.before.data(), field.size());
    writeText(field.data(), field.size(), c.value);
    EXPECT_EQ(std::string_view(field.data(), field.size()), c.after);
  }
}

// writeUtf8Text keeps at most n-1 bytes and then backs up to a character boundary. For example,
// "12345" plus a 3-byte character is 8 bytes; 7 would split the character, so only "12345" is kept
// and the NUL goes at index 5. Eight stray continuation bytes lose at most three of the seven,
// which leaves four.
TEST(RecordTextTest, Utf8WriteCutsBeforeTheCharacterThatDoesNotFitWhole) {
  struct Case {
    std::string_view value;
    std::string_view kept;  // of 7 bytes at most, the field being 8
  };
  const Case kCases[] = {
      {"1234567"sv, "1234567"sv},
      {"12345678"sv, "1234567"sv},
      {"12345\u00e9"sv, "12345\u00e9"sv},  // two-byte characters: fits exactly
      {"123456\u00e9"sv, "123456"sv},
      {"1234\u4e2d"sv, "1234\u4e2d"sv},  // three-byte
      {"12345\u4e2d"sv, "12345"sv},
      {"123456\u4e2d"sv, "123456"sv},
      {"\u4e2d\u4e2d\u4e2d"sv, "\u4e2d\u4e2d"sv},
      {"123\U0001f600"sv, "123\U0001f600"sv},  // four-byte
      {"1234\U0001f600"sv, "1234"sv},
      {"12345\U0001f600"sv, "12345"sv},
      {"123456\U0001f600"sv, "123456"sv},
      {"\U0001f600\U0001f600"sv, "\U0001f600"sv},
      {"ab\0\u4e2d\u4e2d\u4e2d"sv, "ab"sv},
      {""sv, ""sv},
      // Not UTF-8: no more than a character's three trailing bytes go.
      {"\x80\x80\x80\x80\x80\x80\x80\x80"sv, "\x80\x80\x80\x80"sv},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.value));
    std::array<char, 8> field;
    field.fill('Z');
    writeUtf8Text(field.data(), field.size(), c.value);
    // The expected field is the kept text, one NUL, and then the untouched 'Z' bytes up to 8.
    std::string after(c.kept);
    after += '\0';
    after.append(field.size() - after.size(), 'Z');
    EXPECT_EQ(std::string_view(field.data(), field.size()), after);
  }
}

// With no NUL, all n bytes are returned, so a full field needs no terminator.
TEST(RecordTextTest, ReadStopsAtFirstNulOrTakesTheWholeField) {
  EXPECT_EQ(readText("XY\0DEF\0\0", 8), "XY"sv);
  EXPECT_EQ(readText("\0BCDEFGH", 8), ""sv);
  EXPECT_EQ(readText("ABCDEFGH", 8), "ABCDEFGH"sv);
}

TEST(RecordLayoutTest, UnalignedAndFlagFieldsReadInPlaceFromPeerBytes) {
  // A peer's bytes, copied into the records the way the queue readers do.
  std::array<unsigned char, sizeof(SMTSecuInfo)> secu{};
  const double rate = 0.0625;
  // The double goes to offset 373, which is not 8-aligned; the check below shows the packed member
  // m_dFareRateNew is read from there.
  std::memcpy(&secu[373], &rate, sizeof rate);
  secu[0] = 2;  // any non-zero byte is true
  SMTSecuInfo info;
  std::memcpy(&info, secu.data(), sizeof info);
  // By value: EXPECT_EQ would bind references to the packed members.
  const double fare = info.m_dFareRateNew;
  EXPECT_EQ(fare, rate);
  EXPECT_NE(info.m_bSuccess, 0);

  std::array<unsigned char, sizeof(OperateSmartAlgoTaskResp)> op{};
  // On a little-endian host, bytes 1 to 4 read as 0x01020304, so m_nTaskId starts unaligned at
  // offset 1.
  op[1] = 0x04, op[2] = 0x03, op[3] = 0x02, op[4] = 0x01;
  OperateSmartAlgoTaskResp resp;
  std::memcpy(&resp, op.data(), sizeof resp);
  const int32 taskId = resp.m_nTaskId;
  // A value-initialised record gives m_eOperator -1 rather than zero, so the default comes from
  // the record itself.
  const int32 defaultOperator = OperateSmartAlgoTaskResp{}.m_eOperator;
  EXPECT_EQ(taskId, 0x01020304);
  EXPECT_EQ(defaultOperator, -1);
}

// The counts pin the whole table: 83 records and 559 fields in all. Entry 2, _WakeUp, has no
// fields, and field 1 of entry 54 defaults to 86400.
TEST(RecordTableTest, HoldsEveryRecordInRegistrationOrder) {
  auto table = recordTable();
  ASSERT_EQ(table.size(), 83u);
  std::size_t fields = 0;
  for (const RecordInfo& record : table) fields += record.fields.size();
  EXPECT_EQ(fields, 559u);
  EXPECT_STREQ(table.front().className, "ConnectReq");
  EXPECT_STREQ(table[2].structName, "_WakeUp");
  EXPECT_TRUE(table[2].fields.empty());
  EXPECT_STREQ(table.back().className, "SubSwitchResp");
  const FieldInfo& period = recordTable()[54].fields[1];
  EXPECT_STREQ(period.member, "m_nPeriod");
  EXPECT_EQ(period.defaultValue, 86400);
}

}  // namespace
}  // namespace zirediru
