/*
 * Checks the record classes' metadata and shared behaviour through their field lists.
 * RecordFields<R> gives each class's name and FieldInfo list, and forEachField walks a record's
 * members together with their FieldInfo. forEveryClass visits a default instance of each class
 * named by QUOTER_RECORD_CLASSES, plus PriceVolumeData. The tests confirm that the lists match the
 * real member offsets, sizes and types, that defaults are zero, and that each field's compare mode
 * agrees with a rule table and with what differs does. Further tests cover volumeValue, file calls
 * of classes without a file form and the base toUISMData conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quoter/field_list.h"
#include "quoter/klinedatadef.h"

namespace quoter {
namespace {

// Zero for numbers, empty for strings, and all-zero elements for arrays and vectors; an empty
// vector counts as zero.
template <typename V>
bool isZero(const V& v) {
  if constexpr (std::is_arithmetic_v<V>) {
    return v == 0;
  } else if constexpr (std::is_same_v<V, std::string>) {
    return v.empty();
  } else {
    for (const auto& e : v)
      if (e != 0) return false;
    return true;
  }
}

// Calls f(record) with a default-constructed record of every class.
template <typename F>
void forEveryClass(F&& f) {
// QUOTER_RECORD_CLASSES expands this macro once per class name, so every listed class is visited
// without being named here; PriceVolumeData is visited separately afterwards.
#define QUOTER_VISIT_CLASS(Class) f(Class{});
  QUOTER_RECORD_CLASSES(QUOTER_VISIT_CLASS)
#undef QUOTER_VISIT_CLASS
  f(PriceVolumeData{});
}

TEST(Records, DefaultsAreZeroExceptTheKLineAdjustmentFactors) {
  forEveryClass([](const auto& record) {
    using R = std::decay_t<decltype(record)>;
    forEachField(record, [&](const FieldInfo& info, const auto& value) {
      SCOPED_TRACE(std::string(RecordFields<R>::kName) + "." + std::string(info.name));
      // Only KLineData's dr and totaldr default to 1.0; every other field of every class must be
      // zero or empty.
      if constexpr (std::is_same_v<R, KLineData>) {
        if (info.name == "dr" || info.name == "totaldr") {
          EXPECT_EQ(value, 1.0);
          return;
        }
      }
      EXPECT_TRUE(isZero(value));
    });
  });
}

// The name each FieldType must report in FieldInfo::typeName; .at() throws for a type missing from
// this map, which fails the test.
const std::map<FieldType, std::string_view> kTypeNames = {
    {FieldType::kInt32, "int32_t"},
    {FieldType::kInt64, "int64_t"},
    {FieldType::kDouble, "double"},
    {FieldType::kString, "std::string"},
    {FieldType::kDoubles5, "Doubles5"},
    {FieldType::kInt64s5, "Int64s5"},
    {FieldType::kDoubles10, "Doubles10"},
    {FieldType::kInt64s10, "Int64s10"},
    {FieldType::kInt32Vector, "Int32Vector"},
    {FieldType::kInt64Vector, "Int64Vector"},
    {FieldType::kDoubleVector, "DoubleVector"}};

TEST(Records, FieldListsDescribeTheMembers) {
  forEveryClass([](const auto& record) {
    using R = std::decay_t<decltype(record)>;
    SCOPED_TRACE(RecordFields<R>::kName);
    std::set<std::string_view> names;
    // Every list must begin with time, which the time-only comparison treats as field 0.
    EXPECT_EQ(RecordFields<R>::kList[0].name, "time");
    forEachField(record, [&](const FieldInfo& info, const auto& member) {
      SCOPED_TRACE(info.name);
      using V = std::decay_t<decltype(member)>;
      // The member's byte offset within the record, measured from the two addresses, must equal
      // the offset stored in the list.
      const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&member) -
                                                   reinterpret_cast<const char*>(&record));
      EXPECT_EQ(info.offset, offset);
      EXPECT_EQ(info.size, sizeof(V));
      EXPECT_EQ(info.type, fieldTypeOf<V>());
      EXPECT_EQ(info.typeName, kTypeNames.at(info.type));
      // insert returns false for a name already seen, so a duplicate name within a class fails.
      EXPECT_TRUE(names.insert(info.name).second) << "duplicate name";
    });
  });
}

TEST(Records, FieldCountsOrderAndTypes) {
  struct Case {
    std::string_view cls;
    std::size_t fields;  // time included
    std::size_t index;
    std::string_view name;
    FieldType type;
  };
  // index is the zero-based position in kList, with time at 0; positions need not follow the item
  // numbers, so several rows check one class.
  const Case kCases[] = {
      {"KLineData", 13, 12, "suspendFlag", FieldType::kInt32},
      {"QuoterAllData", 22, 11, "transactionNum", FieldType::kInt64},
      {"QuoterAllData", 22, 17, "askVol", FieldType::kInt64s5},
      {"QuoterAllData", 22, 20, "item30", FieldType::kDouble},
      {"QuoterDepthData", 22, 10, "transactionNum", FieldType::kInt32},
      {"QuoterDepthData", 22, 16, "askVol", FieldType::kInt64s10},
      {"LevelThousandData", 6, 2, "bidVolume", FieldType::kInt32Vector},
      {"TransactionCount", 47, 46, "unactiveOffSmallAmount", FieldType::kDouble},
      {"BuySellData", 3, 1, "item1", FieldType::kInt64},
      {"SnapshotIndex", 10, 9, "itemr", FieldType::kDouble},
      {"Notice", 7, 1, "item6", FieldType::kInt32},
      {"FinanceDataTop10Holder", 10, 9, "item8", FieldType::kInt32},
      {"FinanceDataBalanceSheet", 147, 2, "item145", FieldType::kInt64},
      {"FinanceDataBalanceSheet", 147, 113, "item111", FieldType::kString},
      {"FinanceDataBalanceSheet", 147, 146, "item144", FieldType::kDouble},
      {"FinanceDataCashFlow", 112, 3, "item110", FieldType::kInt64},
      {"FinanceDataCashFlow", 112, 93, "item91", FieldType::kInt32},
      {"FinanceDataShareIncome", 73, 57, "item56", FieldType::kString},
      {"PriceVolumeData", 4, 2, "buyNum", FieldType::kInt64Vector},
  };
  std::map<std::string_view, std::vector<FieldInfo>> lists;
  forEveryClass([&](const auto& record) {
    using Fields = RecordFields<std::decay_t<decltype(record)>>;
    // Keyed by kName, so two classes sharing a name would collapse into one entry and lower the
    // count below.
    lists[Fields::kName].assign(Fields::kList.begin(), Fields::kList.end());
  });
  // 32 distinct class names, PriceVolumeData included.
  EXPECT_EQ(lists.size(), 32u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.cls) + " " + std::string(c.name));
    const std::vector<FieldInfo>& list = lists[c.cls];
    ASSERT_EQ(list.size(), c.fields);
    EXPECT_EQ(list[c.index].name, c.name);
    EXPECT_EQ(list[c.index].type, c.type);
  }
}

// How each class's `differs` treats its fields: exactly, within tolerance, or not at all.
struct CompareRule {
  // Space-separated field names; an empty string means the class has no fields of that kind.
  std::string_view cls;
  const char* exact;
  const char* tolerance;
  const char* ignored;
};
const CompareRule kCompareRules[] = {
    {"KLineData", "time volume openInterest", "open high low close settelementPrice",
     "amount dr totaldr preClose suspendFlag"},
    {"QuoterAllData", "time volume openInt transactionNum askVol bidVol",
     "lastPrice amount lastSettlementPrice pe open high low settlementPrice lastClose askPrice "
     "bidPrice",
     "pvolume stockStatus item28 item29 item30"},
    {"QuoterDepthData", "time volume openInt transactionNum askVol bidVol",
     "lastPrice amount lastSettlementPrice pe open high low settlementPrice lastClose askPrice "
     "bidPrice",
     "pvolume stockStatus item40 item41 item42"},
    {"TransactionData", "time buyNo sellNo tradeType tradeFlag", "",
     "price volume amount tradeIndex seq"},
    {"OrderData", "time volume entrustNo entrustType entrustDirection", "price", "seq"},
    {"LevelOrderData", "time bidLevelVolume offerLevelVolume", "bidLevelPrice offerLevelPrice",
     "bidLevelNumber offLevelNumber"},
    {"LevelThousandData", "time bidPrice bidVolume offPrice offVolume", "", "price"},
    {"QuoteAux", "time totalBidQuantity totalOffQuantity",
     "avgBidPrice avgOffPrice withdrawBidAmount withdrawOffAmount",
     "withdrawBidQuantity withdrawOffQuantity"},
    {"ActiveAskDealData", "time item1 item3", "item0 item2", ""},
    {"ActiveBidDealData", "time item1 item3", "item0 item2", ""},
    {"BuySellData", "time item1 item0", "", ""},
    {"RealTimeData", "time item1", "item0", ""},
    {"DividData", "time gugai", "interest stockBonus stockGift allotNum allotPrice dr",
     "recordDate"},
};

// Splits on whitespace into a set; an empty text gives an empty set.
std::set<std::string> words(const char* text) {
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

TEST(Records, CompareColumnFollowsTheDiffersRules) {
  std::map<std::string_view, std::vector<FieldInfo>> lists;
  forEveryClass([&](const auto& record) {
    using Fields = RecordFields<std::decay_t<decltype(record)>>;
    lists[Fields::kName].assign(Fields::kList.begin(), Fields::kList.end());
  });
  std::set<std::string_view> ruled;
  for (const CompareRule& rule : kCompareRules) {
    ruled.insert(rule.cls);
    const auto exact = words(rule.exact), tolerance = words(rule.tolerance),
               ignored = words(rule.ignored);
    for (const FieldInfo& info : lists[rule.cls]) {
      const std::string name(info.name);
      SCOPED_TRACE(std::string(rule.cls) + "." + name);
      // Ladders of ten levels compare their first five; vectors compare their counts.
      switch (info.compare) {
        case Compare::kExact:
        case Compare::kExactTop5:
        case Compare::kCount:
          // kExactTop5 and kCount are exact comparisons too, so their fields are listed among the
          // exact names.
          EXPECT_TRUE(exact.count(name));
          break;
        case Compare::kTolerance:
        case Compare::kToleranceTop5:
          EXPECT_TRUE(tolerance.count(name));
          break;
        case Compare::kNone:
          EXPECT_TRUE(ignored.count(name));
          break;
      }
      // The Top5 modes are used exactly for ten-level ladders, and kCount exactly for int32 and
      // double vectors, so an Int64Vector field must use some other mode.
      const bool ladder10 = info.type == FieldType::kDoubles10 || info.type == FieldType::kInt64s10;
      EXPECT_EQ(ladder10,
                info.compare == Compare::kExactTop5 || info.compare == Compare::kToleranceTop5);
      const bool vector =
          info.type == FieldType::kInt32Vector || info.type == FieldType::kDoubleVector;
      EXPECT_EQ(vector, info.compare == Compare::kCount);
    }
  }
  // The other classes compare time only, so their rows mark nothing.
  for (const auto& [cls, list] : lists) {
    // Field 0 is time, which the base rule compares, so only the fields after it are required to
    // be kNone.
    if (ruled.count(cls)) continue;
    for (std::size_t i = 1; i < list.size(); ++i)
      EXPECT_EQ(list[i].compare, Compare::kNone) << cls << "." << list[i].name;
  }
}

// Changes v so that the change is (large) or is not (small) beyond tolerance, at one element.
template <typename V>
void change(V& v, bool large, std::size_t level) {
  if constexpr (std::is_same_v<V, double>) {
    // 2e-5 lies beyond and 5e-6 within the 1e-5 tolerance shown in DiffersEdgeCases; integers and
    // strings change the same way either way, since they have no tolerance.
    v += large ? 2e-5 : 5e-6;
  } else if constexpr (std::is_integral_v<V>) {
    v += 1;
  } else if constexpr (std::is_same_v<V, std::string>) {
    v += "x";
  } else if constexpr (std::is_same_v<V, Int32Vector> || std::is_same_v<V, DoubleVector> ||
                       std::is_same_v<V, Int64Vector>) {
    // Appending one element changes the count, which is what kCount compares.
    v.push_back(0);
  } else {
    // Arrays change only the element at level; the recursion passes level 0, which scalars ignore.
    change(v[level], large, 0);
  }
}

// Each compared field, changed alone, makes two records differ; ignored ones never do.
TEST(Records, DiffersComparesEachFieldAsItsRowSays) {
  forEveryClass([](const auto& prototype) {
    using R = std::decay_t<decltype(prototype)>;
    // TransactionCount is left out because its differs is true even for identical copies, as
    // DiffersEdgeCases shows.
    if constexpr (std::is_base_of_v<QuoterBase, R> && !std::is_same_v<R, TransactionCount>) {
      // Classes without a rule row fall back to comparing time alone.
      const bool own =
          std::any_of(std::begin(kCompareRules), std::end(kCompareRules),
                      [](const CompareRule& r) { return r.cls == RecordFields<R>::kName; });
      for (std::size_t field = 0; field < RecordFields<R>::kList.size(); ++field) {
        for (const bool large : {false, true}) {
          // Levels 0 and 4 lie inside the compared top five; level 5 is the sixth, present only in
          // ten-level ladders.
          for (const std::size_t level : {0u, 4u, 5u}) {
            const auto a = std::make_shared<R>();
            const auto b = std::make_shared<R>(*a);
            Compare compare = Compare::kNone;
            bool changed = false;
            std::size_t index = 0;
            // Walks b's fields and changes only the one at position field, recording its compare
            // mode.
            forEachField(*b, [&](const FieldInfo& info, auto& member) {
              using V = std::decay_t<decltype(member)>;
              if (index++ != field) return;
              compare = info.compare;
              if constexpr (std::is_same_v<V, Doubles5> || std::is_same_v<V, Int64s5>) {
                // Five-level arrays have no element 5, so this combination is skipped and no
                // expectation is checked.
                if (level >= 5) return;
              }
              change(member, large, level);
              changed = true;
            });
            if (!changed) continue;
            const bool isDouble = RecordFields<R>::kList[field].type == FieldType::kDouble ||
                                  RecordFields<R>::kList[field].type == FieldType::kDoubles5 ||
                                  RecordFields<R>::kList[field].type == FieldType::kDoubles10;
            // A double field at level 0 with large false moves by 5e-6 and must not differ even
            // when compared. A ten-level ladder changed at level 5 must not differ, because only
            // the first five levels count.
            bool expected = compare != Compare::kNone;
            if (isDouble && !large) expected = false;
            if ((compare == Compare::kExactTop5 || compare == Compare::kToleranceTop5) &&
                level >= 5)
              expected = false;
            if (!own) expected = field == 0;  // the base rule looks at time only
            SCOPED_TRACE(std::string(RecordFields<R>::kName) + "." +
                         std::string(RecordFields<R>::kList[field].name) + " large " +
                         std::to_string(large) + " level " + std::to_string(level));
            // Both directions are checked, so differs must be symmetric.
            EXPECT_EQ(a->differs(b), expected);
            EXPECT_EQ(b->differs(a), expected);
          }
        }
      }
    }
  });
}

TEST(Records, DiffersEdgeCases) {
  const auto kline = [](int64_t time, double close) {
    auto r = std::make_shared<KLineData>();
    r->time = time;
    r->close = close;
    return r;
  };
  const auto notice = [](int64_t time) {
    auto r = std::make_shared<Notice>();
    r->time = time;
    r->item1 = "unchanged";
    return r;
  };
  // Sets the sixth ask price and the tenth ask volume, both beyond the five compared levels.
  const auto depthWithSixthAsk = [](double price) {
    auto r = std::make_shared<QuoterDepthData>();
    r->askPrice[5] = price;
    r->askVol[9] = static_cast<int64_t>(price);
    return r;
  };
  const auto snapshot = std::make_shared<QuoterAllData>();
  snapshot->time = 2;
  const auto nanClose = kline(1, std::numeric_limits<double>::quiet_NaN());

  struct Case {
    const char* name;
    QuoterPtr self;
    QuoterPtr other;
    bool expected;
  };
  // A class mismatch alone gives false for classes with their own rule, while the time-only base
  // rule compares across classes. A null other gives false, except for TransactionCount, which
  // always reports a difference.
  const Case kCases[] = {
      {"class mismatch is not a difference", kline(1, 0), snapshot, false},
      {"base rule: times differ", notice(1), notice(2), true},
      {"base rule: same time", notice(1), notice(1), false},
      {"base rule: other class, other time", notice(1), snapshot, true},
      {"close within 1e-5", kline(1, 10.0), kline(1, 10.000005), false},
      {"close beyond 1e-5", kline(1, 10.0), kline(1, 10.00002), true},
      {"NaN differs", nanClose, nanClose, true},
      {"sixth ask level is not compared", depthWithSixthAsk(1), depthWithSixthAsk(2), false},
      {"empty other, own rule", kline(1, 0), nullptr, false},
      {"empty other, base rule", notice(1), nullptr, false},
      {"transaction counts always differ", std::make_shared<TransactionCount>(),
       std::make_shared<TransactionCount>(), true},
      {"transaction counts, empty other", std::make_shared<TransactionCount>(), nullptr, true},
      {"same layout, other class", std::make_shared<ActiveAskDealData>(),
       std::make_shared<ActiveBidDealData>(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.self->differs(c.other), c.expected);
  }
}

TEST(Records, VolumeValueIsTheVolumeOfBarsAndSnapshotsOnly) {
  // Sets volume on any record type that has one and returns it as the common pointer type.
  const auto with = [](auto record, int64_t volume) {
    record->volume = volume;
    return QuoterPtr(record);
  };
  struct Case {
    const char* name;
    QuoterPtr record;
    int64_t expected;
  };
  // Only K-lines, snapshots and depth snapshots report their volume; trades and orders have a
  // volume field, but volumeValue gives 0 for them.
  const Case kCases[] = {
      {"bar", with(std::make_shared<KLineData>(), 7), 7},
      {"snapshot", with(std::make_shared<QuoterAllData>(), 8), 8},
      {"depth", with(std::make_shared<QuoterDepthData>(), 9), 9},
      {"trade", with(std::make_shared<TransactionData>(), 5), 0},
      {"order", with(std::make_shared<OrderData>(), 5), 0},
      {"notice", std::make_shared<Notice>(), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record->volumeValue(), c.expected);
  }
}

TEST(Records, FileOperationsOfClassesWithoutAFileForm) {
  const RecordSet set{std::make_shared<Notice>()};
  // Notice and TransactionData have no file form: writing reports -1 and reading leaves the list
  // empty.
  EXPECT_EQ(Notice().writeToFile(nullptr, set, 1000), -1);
  EXPECT_EQ(TransactionData().writeToFile(nullptr, set, 1000), -1);
  EXPECT_EQ(RealTimeData().writeToFile(nullptr, set, 1000), 1);
  RecordList out;
  Notice().readFromFile(nullptr, out, 1000);
  EXPECT_TRUE(out.empty());
}

TEST(Records, BaseColumnConversionGivesTimesAndZeroColumns) {
  RecordList records;
  for (int64_t t : {1000, 2000, 3000}) {
    auto r = std::make_shared<Notice>();
    r->time = t;
    records.push_back(r);
  }
  records.push_back(nullptr);  // skipped: contributes neither a time nor a value
  // A request for two columns, so the conversion works with two value columns.
  const TSMRequest request{{{"0"}, {"1"}}};

  TSMColumns out;
  // Pre-filled output: column 1 already holds 5.0, to show that existing values are kept.
  out.second.resize(2);
  out.second[1] = {5.0};
  // Each non-null record appends its time. Each column then holds one value per time, zero for the
  // base class, so column 0 gets three zeros while column 1 keeps its 5.0 and is filled out to
  // three entries.
  Notice().toUISMData(request, out, records);
  EXPECT_EQ(out.first, (std::vector<int64_t>{1000, 2000, 3000}));
  EXPECT_EQ(out.second[0], (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(out.second[1], (std::vector<double>{5.0, 0, 0}));

  TSMColumns empty;
  // With no records the times stay empty, but the columns are still sized to the request.
  Notice().toUISMData(request, empty, {});
  EXPECT_TRUE(empty.first.empty());
  ASSERT_EQ(empty.second.size(), 2u);
  EXPECT_TRUE(empty.second[0].empty());

  const DividData divid;
  const TransactionData trade;
  const OrderData order;
  // The conversions of these classes leave the output entirely alone, not even sizing the columns.
  for (const QuoterBase* silent :
       {static_cast<const QuoterBase*>(&divid), static_cast<const QuoterBase*>(&trade),
        static_cast<const QuoterBase*>(&order)}) {
    TSMColumns untouched;
    silent->toUISMData(request, untouched, records);
    EXPECT_TRUE(untouched.first.empty());
    EXPECT_TRUE(untouched.second.empty());
  }
}

}  // namespace
}  // namespace quoter
