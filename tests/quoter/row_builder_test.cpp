/*
 * Tests the per-class row builders that turn one BSON document into a typed record through
 * quoter::recordFromElement. A generic check walks each class's fields with forEachField, writes a
 * distinct value under each field's key and compares the built record with forEachFieldPair. It
 * runs for every class in QUOTER_ROW_CLASSES. Further cases pin the key layout of two reference
 * classes, how element types convert to field types, and that keys with no field are ignored.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "bson/bsonobjbuilder.h"
#include "quoter/field_list.h"
#include "quoter/row_builders.h"

namespace {

using quoter::FieldInfo;

template <typename R>
std::shared_ptr<R> build(const bson::BSONObj& row) {
  // Both the builder's result and the downcast are checked, and the class name in the failure
  // message shows which class built the wrong type.
  std::shared_ptr<quoter::QuoterBase> base = quoter::recordFromElement<R>(row);
  EXPECT_NE(base, nullptr);
  auto record = std::dynamic_pointer_cast<R>(base);
  EXPECT_NE(record, nullptr) << quoter::RecordFields<R>::kName;
  return record;
}

// Every field of R is reached by its own key: a distinct value per field, written with the
// element type the field takes, comes back in that field and nowhere else.
template <typename R>
void expectEveryKeyFillsItsField() {
  SCOPED_TRACE(std::string(quoter::RecordFields<R>::kName));
  bson::BSONObjBuilder b;
  int64_t next = 1000;
  R expected;
  quoter::forEachField(expected, [&](const FieldInfo& f, auto& member) {
    using T = std::remove_reference_t<decltype(member)>;
    // A field's key is its name without the first four characters, so item145 reads key 145; time
    // is the exception and reads G.
    const std::string key = f.name == "time" ? "G" : std::string(f.name.substr(4));
    // next rises once per field, so no two fields share a value, and a key landing in the wrong
    // field shows up as a mismatch.
    ++next;
    if constexpr (std::is_same_v<T, std::string>) {
      member = "text" + std::to_string(next);
      b.append(key, member);
    } else if constexpr (std::is_same_v<T, double>) {
      member = static_cast<double>(next) + 0.25;
      b.append(key, member);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      member = static_cast<int32_t>(next);
      b.append(key, member);
    } else {
      // Any other field type is written as a long long. Scaling by 1000000007 pushes the values
      // past the int32 range, so a field narrowed to 32 bits would not match.
      member = next * 1000000007LL;
      b.append(key, static_cast<long long>(member));
    }
  });
  const auto got = build<R>(b.obj());
  ASSERT_NE(got, nullptr);
  quoter::forEachFieldPair(*got, expected, [](const FieldInfo& f, const auto& a, const auto& c) {
    EXPECT_EQ(a, c) << f.name;
  });
}

TEST(RowBuilder, EveryKeyFillsItsField) {
#define QUOTER_CHECK_ROW_CLASS(Class) expectEveryKeyFillsItsField<quoter::Class>();
  // Expands to one expectEveryKeyFillsItsField call for each class listed by QUOTER_ROW_CLASSES.
  QUOTER_ROW_CLASSES(QUOTER_CHECK_ROW_CLASS)
#undef QUOTER_CHECK_ROW_CLASS
}

// The keys and types of the reference layouts, as the service sends them.
TEST(RowBuilder, KeysLandInTheNamedFields) {
  bson::BSONObjBuilder b;
  b.append("G", 1700000000000LL)
      .append("0", 20231231LL)
      .append("145", 7LL)
      .append("1", 1.5)
      .append("110", 2.5)
      .append("111", "cny")
      .append("112", int32_t{3})
      .append("116", 4.5)
      .append("144", 5.5);
  const auto sheet = build<quoter::FinanceDataBalanceSheet>(b.obj());
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->time, 1700000000000);
  EXPECT_EQ(sheet->item0, 20231231);
  EXPECT_EQ(sheet->item145, 7);
  EXPECT_EQ(sheet->item1, 1.5);
  EXPECT_EQ(sheet->item110, 2.5);
  EXPECT_EQ(sheet->item111, "cny");
  EXPECT_EQ(sheet->item112, 3);
  EXPECT_EQ(sheet->item116, 4.5);
  EXPECT_EQ(sheet->item144, 5.5);
  // Key 2 was not sent, so item2 keeps its 0.0 default.
  EXPECT_EQ(sheet->item2, 0.0);

  bson::BSONObjBuilder s;
  s.append("z", 1.0).append("r", 9.0).append("0", 5.0);
  const auto snapshot = build<quoter::SnapshotIndex>(s.obj());
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->itemz, 1.0);
  EXPECT_EQ(snapshot->itemr, 9.0);
  // itemy was not sent and stays 0.0; the key 0 sent alongside does not fill it.
  EXPECT_EQ(snapshot->itemy, 0.0);
}

TEST(RowBuilder, ConvertsElementTypesByTarget) {
  struct Case {
    const char* name;
    bson::BSONObj row;
    int64_t time;
    int32_t item8;  // FinanceDataTop10Holder int32
    double item4;   // double
    const char* item2;
  };
  auto row = [](auto fill) {
    bson::BSONObjBuilder b;
    fill(b);
    return b.obj();
  };
  // G given as a string reads 0 for time, and doubles truncate toward zero, so -2.9 becomes -2.
  // 4294967297 stored into an int32 keeps the low 32 bits, giving 1. With duplicate keys, the
  // first value wins.
  const Case kCases[] = {
      {"empty row: defaults", bson::BSONObj(), 0, 0, 0.0, ""},
      {"G double", row([](auto& b) { b.append("G", 1.6e12); }), 1600000000000, 0, 0.0, ""},
      {"G string", row([](auto& b) { b.append("G", "1600000000000"); }), 0, 0, 0.0, ""},
      {"G int32 widened", row([](auto& b) { b.append("G", int32_t{-5}); }), -5, 0, 0.0, ""},
      {"doubles truncate toward zero", row([](auto& b) { b.append("G", -2.9).append("8", 7.9); }),
       -2, 7, 0.0, ""},
      {"int64 into int32: low 32 bits", row([](auto& b) { b.append("8", 4294967297LL); }), 0, 1,
       0.0, ""},
      {"int32 into double", row([](auto& b) { b.append("4", int32_t{-3}); }), 0, 0, -3.0, ""},
      {"int64 into double", row([](auto& b) { b.append("4", 9LL); }), 0, 0, 9.0, ""},
      {"number into string stays empty", row([](auto& b) { b.append("2", int32_t{5}); }), 0, 0, 0.0,
       ""},
      {"bool reads as 0", row([](auto& b) { b.append("G", true).append("4", true); }), 0, 0, 0.0,
       ""},
      {"string up to its first NUL",
       row([](auto& b) { b.append("2", std::string_view("ab\0cd", 5)); }), 0, 0, 0.0, "ab"},
      {"first of two equal keys",
       row([](auto& b) { b.append("4", 1.0).append("4", 2.0).append("2", "x").append("2", "y"); }),
       0, 0, 1.0, "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = build<quoter::FinanceDataTop10Holder>(c.row);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->time, c.time);
    EXPECT_EQ(r->item8, c.item8);
    EXPECT_EQ(r->item4, c.item4);
    EXPECT_EQ(r->item2, c.item2);
    // Fields written in no case must stay at their defaults.
    EXPECT_EQ(r->item0, 0);
    EXPECT_EQ(r->item6, 0.0);
  }
}

TEST(RowBuilder, KeysOutsideTheClassAreIgnored) {
  bson::BSONObjBuilder b;
  // Keys 01, 1000, 99 and the empty key match no Notice field. The comparison below shows that
  // only keys 1 and 6 changed the record.
  b.append("0", "ignored").append("01", "no key").append("1000", "no key").append("", "no key");
  b.append("1", "title").append("6", int32_t{4}).append("99", 1.0);
  const auto notice = build<quoter::Notice>(b.obj());
  ASSERT_NE(notice, nullptr);
  quoter::Notice expected;
  expected.item1 = "title";
  expected.item6 = 4;
  quoter::forEachFieldPair(*notice, expected, [](const FieldInfo& f, const auto& a, const auto& c) {
    EXPECT_EQ(a, c) << f.name;
  });
}

}  // namespace
