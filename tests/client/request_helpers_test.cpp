/*
 * Checks the free helpers used to build requests: the period and adjust-type name tables, the
 * parsing of digit-only date texts into epoch milliseconds, the formatting of an instant by period
 * length, the split of an instrument key at its last dot, and the typed BSON field getters. Most
 * tests are tables of cases, each named under SCOPED_TRACE, with outputs pre-filled so that a
 * refused input can be seen to leave them unwritten. The formatting test runs two disabled tests
 * in child processes with a chosen TZ, because the zone is read once per process.
 */
#include "client/request_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "tests/support/child_process.h"

namespace se {
namespace {

TEST(PeriodTable, NamesAreUniqueAndLookupsAreExact) {
  std::set<std::string_view> names;
  // insert(...).second is false for a name already seen, so any duplicate row fails and is named
  // in the message.
  for (const auto& row : periodTable) EXPECT_TRUE(names.insert(row.name).second) << row.name;

  struct Case {
    const char* name;
    bool found;
    int64_t periodMs;
    int32_t dataType;
  };
  // Lookups are exact: a different letter case, a leading space or an empty name is not found.
  const Case kCases[] = {
      {"1d", true, 86400000, 3001},
      {"tick", true, 0, 3000},
      {"1mon", true, 2592000000, 3001},
      {"1y", true, 31536000000, 3001},
      {"l2thousand", true, 86400000, 1803},
      {"orderflow1h", true, 3600000, 4003},
      {"interactiveqa", true, 86400000, 7011},
      {"1D", false, -1, -1},
      {" 1d", false, -1, -1},
      {"", false, -1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both outputs start at -1, the value the refused cases expect, so a failed lookup is shown to
    // write neither.
    int64_t periodMs = -1;
    int32_t dataType = -1;
    EXPECT_EQ(lookupPeriod(c.name, periodMs, dataType), c.found);
    EXPECT_EQ(periodMs, c.periodMs);
    EXPECT_EQ(dataType, c.dataType);
  }
}

TEST(AdjustTypeTable, MapsTheFiveNamesOnly) {
  const std::pair<const char*, int32_t> kCases[] = {
      {"none", 0},       {"front", 1},  {"back", 2},    {"front_ratio", 3},
      {"back_ratio", 4}, {"Front", -1}, {"front ", -1}, {"", -1}};
  for (const auto& [name, expected] : kCases) {
    SCOPED_TRACE(name);
    int32_t type = -1;
    // A name counts as found when its expected type is not negative; the refused names expect -1,
    // which is what type started with.
    EXPECT_EQ(lookupAdjustType(name, type), expected >= 0);
    EXPECT_EQ(type, expected);
  }
}

TEST(ParseDateTimeText, ClampsFieldsAndReadsUtc8) {
  struct Case {
    const char* text;
    bool endOfDay;
    int64_t expected;
  };
  // Expected values are epoch milliseconds read at UTC+8. Fields out of range are clamped rather
  // than refused: a day past the month's end becomes its last day, and a day or month of 0 becomes
  // 1. In the 12:60:99 case, minute and second each become 59, so the result is 12*3600+59*60+59
  // seconds after midnight.
  const Case kCases[] = {
      {"20240101", false, 1704038400000},
      {"20240101", true, 1704124799999},
      {"20240101235959", true, 1704124799000},
      {"20230229", false, 1677513600000},  // 2023-02-28
      {"20240231", false, 1709136000000},  // 2024-02-29
      {"21000229", false, 4107427200000},  // 2100-02-28: not a leap year
      {"20001231", false, 978192000000},
      {"00000000", false, -2209017600000},  // 1900-01-01 00:00
      {"99991399", false, 4133865600000},   // 2100-12-31
      {"20240101240000", false, 1704124800000},
      {"20240101126099", false, 1704038400000 + (12 * 3600 + 59 * 60 + 59) * 1000LL},
      {"20240100", false, 1704038400000},  // day 0 becomes 1
      {"20240001", false, 1704038400000},  // month 0 becomes 1
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    int64_t ms = 0;
    EXPECT_TRUE(parseDateTimeText(c.text, c.endOfDay, ms));
    EXPECT_EQ(ms, c.expected);
  }
  // Hour 24 is not clamped like minutes and seconds. It rolls over to the next day's midnight,
  // checked here against that day parsed directly.
  int64_t next = 0;
  ASSERT_TRUE(parseDateTimeText("20240102", false, next));
  int64_t hour24 = 0;
  ASSERT_TRUE(parseDateTimeText("20240101240000", false, hour24));
  EXPECT_EQ(hour24, next);
}

TEST(ParseDateTimeText, RefusesOtherTextsAndLeavesTheOutput) {
  // Only texts of exactly 8 or 14 digits pass. Separators, lengths of 7, 12 or 13, a letter, an
  // empty text or a leading space are all refused.
  for (const char* text :
       {"2024-01-01", "2024010", "202401011230", "2024010a", "", " 20240101", "2024010112300"}) {
    SCOPED_TRACE(text);
    // 42 is a sentinel that shows a refusal leaves the output unwritten.
    int64_t ms = 42;
    EXPECT_FALSE(parseDateTimeText(text, true, ms));
    EXPECT_EQ(ms, 42);
  }
}

// Formats of one instant in the zone that the parent chose; run in a child process because the
// zone is read once per process.
void expectFormats(const char* tick, const char* minute, const char* day) {
  // Period 0 appends the millisecond count after a dot without padding: 5 ms gives .5 and 50 ms
  // gives .50.
  EXPECT_EQ(formatTimeByPeriod(1704038400005, 0), tick);
  EXPECT_EQ(formatTimeByPeriod(1704038400050, 0), std::string(minute) + ".50");
  // Any period from one minute up to one millisecond short of a day prints to the second.
  EXPECT_EQ(formatTimeByPeriod(1704038400005, 60000), minute);
  EXPECT_EQ(formatTimeByPeriod(1704038400005, 86399999), minute);
  // Periods of a day or longer print the date alone.
  EXPECT_EQ(formatTimeByPeriod(1704038400005, 86400000), day);
  EXPECT_EQ(formatTimeByPeriod(1704038400005, 604800000), day);
  // A negative period gives an empty string.
  EXPECT_EQ(formatTimeByPeriod(1704038400005, -1), "");
}

// Disabled so the ordinary run skips it. FollowsTheMachineZone runs it in a child with TZ=CST-8,
// where the instant falls at midnight.
TEST(FormatTimeByPeriodChild, DISABLED_InUtc8) {
  expectFormats("20240101000000.5", "20240101000000", "20240101");
}

// In UTC the same instant is eight hours earlier, on the day before.
TEST(FormatTimeByPeriodChild, DISABLED_InUtc) {
  expectFormats("20231231160000.5", "20231231160000", "20231231");
}

TEST(FormatTimeByPeriod, FollowsTheMachineZone) {
  const std::pair<const char*, const char*> kZones[] = {
      {"TZ=CST-8", "FormatTimeByPeriodChild.DISABLED_InUtc8"},
      {"TZ=UTC0", "FormatTimeByPeriodChild.DISABLED_InUtc"}};
  for (const auto& [zone, test] : kZones) {
    SCOPED_TRACE(zone);
    // Each child runs one disabled test with the given environment entry, and its output is
    // printed when it did not report one passed test.
    const auto child = testsupport::runTestInChild(test, {zone});
    EXPECT_TRUE(child.passedOneTest()) << child.output;
  }
}

TEST(SplitInstrumentKey, SplitsAtTheLastDot) {
  struct Case {
    const char* key;
    bool ok;
    const char* market;
    const char* code;
  };
  // The market is the part after the last dot, upper-cased, and the code is everything before it.
  // A trailing dot gives an empty market, and a key with no dot is refused, leaving the pre-filled
  // m and c.
  const Case kCases[] = {
      {"600000.sh", true, "SH", "600000"}, {"IF2401.CFFEX", true, "CFFEX", "IF2401"},
      {"x.y.z", true, "Z", "x.y"},         {"600000.", true, "", "600000"},
      {"600000", false, "m", "c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    std::string market = "m";
    std::string code = "c";
    EXPECT_EQ(splitInstrumentKey(c.key, market, code), c.ok);
    EXPECT_EQ(market, c.market);
    EXPECT_EQ(code, c.code);
  }
}

TEST(BsonGetters, AcceptOnlyTheirTypes) {
  bson::BSONObjBuilder b;
  b.append("d", 2.9);
  b.append("neg", -2.9);
  // 4294967297 is 2^32+1. The int32 getter keeps only the low 32 bits, giving 1, while the int64
  // getter keeps the whole value.
  b.append("big", 4294967297LL);
  b.append("i", int32_t{-7});
  b.append("s", "text");
  b.append("flag", true);
  b.append("d", 5.0);  // a second field of one name is never read
  const bson::BSONObj obj = b.obj();

  struct Case {
    const char* field;
    bool intOk;
    int32_t asInt;
    int64_t asInt64;
  };
  // Doubles are truncated toward zero for both widths, so 2.9 gives 2 and -2.9 gives -2. Strings,
  // booleans and missing fields are refused and keep the 99 sentinel.
  const Case kCases[] = {
      {"d", true, 2, 2},          {"neg", true, -2, -2}, {"big", true, 1, 4294967297LL},
      {"i", true, -7, -7},        {"s", false, 99, 99},  {"flag", false, 99, 99},
      {"missing", false, 99, 99},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    int32_t i = 99;
    int64_t l = 99;
    EXPECT_EQ(getBsonInt(i, obj, c.field), c.intOk);
    EXPECT_EQ(getBsonInt64(l, obj, c.field), c.intOk);
    EXPECT_EQ(i, c.asInt);
    EXPECT_EQ(l, c.asInt64);
  }

  // A number field is refused like a missing one, and the output stays untouched in both cases.
  std::string s = "untouched";
  EXPECT_FALSE(getBsonString(s, obj, "i"));
  EXPECT_FALSE(getBsonString(s, obj, "missing"));
  EXPECT_EQ(s, "untouched");
  EXPECT_TRUE(getBsonString(s, obj, "s"));
  EXPECT_EQ(s, "text");
}

TEST(BsonGetters, StringStopsAtItsFirstNul) {
  bson::BSONObjBuilder b;
  // The length of 5 keeps the embedded NUL in the stored value. Reading it back yields only the
  // bytes before that NUL.
  b.append("s", std::string_view("ab\0cd", 5));
  std::string s;
  EXPECT_TRUE(getBsonString(s, b.obj(), "s"));
  EXPECT_EQ(s, "ab");
}

}  // namespace
}  // namespace se
