/*
 * Tests the functions that write topology records and request statistics into BSON and read them
 * back. Writers add one named sub-document or array, and the tests check its exact field order and
 * BSON types through `layoutOf`. Readers take each field on its own: a missing field keeps its
 * default, and a field of the wrong type is converted or skipped. Lists and maps are read from
 * arrays that may hold entries of the wrong type, and those tests show which entries are taken,
 * kept or dropped.
 */
#include "net/log_center_records.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "bson/bsonobjiterator.h"

namespace {

using bson::BSONObj;
using bson::BSONObjBuilder;
using Layout = std::vector<std::pair<std::string, int>>;  // key, BSON type

// Runs the callback on a fresh builder and returns the finished object, so each test can describe
// a document inline in a lambda.
BSONObj build(const std::function<void(BSONObjBuilder&)>& fill) {
  BSONObjBuilder b;
  fill(b);
  return b.obj();
}

// Lists each top-level element as its name and numeric BSON type code, in document order, so one
// equality checks names, order and types together. For an array the names are the positions "0",
// "1" and so on.
Layout layoutOf(const BSONObj& doc) {
  Layout out;
  for (const bson::BSONElement& e : doc) out.emplace_back(e.fieldName(), int(e.type()));
  return out;
}

// These are the BSON type codes for double, UTF-8 string, embedded document, array and 32-bit
// integer.
constexpr int kDouble = 1, kString = 2, kObject = 3, kArray = 4, kInt = 16;

// Every field gets a value that differs from its default, so a reader that skipped a field would
// fail the comparison. The delay 0.25 is exact in binary, so comparing it with EXPECT_EQ is sound.
net::CTopoInfoPtr sampleTopo() {
  auto t = boost::make_shared<net::CTopoInfo>();
  t->m_strServer = "quote";
  t->m_strclient = "robot";
  t->m_dDelay = 0.25;
  t->m_strStatus = "断开";
  t->m_nTime = 1700000000;
  return t;
}

// Each numeric field gets a distinct value from 0.5 to 10, so two fields swapped on write or on
// read would show as a mismatch.
net::CReqStatisPtr sampleStatis(const std::string& name) {
  auto r = boost::make_shared<net::CReqStatis>();
  r->m_strRequest = name;
  r->m_dMaxTime = 1.5;
  r->m_dMinTime = 0.5;
  r->m_dAvgTime = 1;
  r->m_dCurrentTime = 2;
  r->m_dTotalTime = 3;
  r->m_dSpeed = 4;
  r->m_dCurrentTraffic = 5;
  r->m_dTotalTraffic = 6;
  r->m_nCurrentNum = 7;
  r->m_nTotalNum = 8;
  r->m_nErrorNum = 9;
  r->m_nTime = 10;
  return r;
}

// Uses EXPECT rather than ASSERT, so every field that differs is reported, not only the first.
void expectSameTopo(const net::CTopoInfo& a, const net::CTopoInfo& b) {
  EXPECT_EQ(a.m_strServer, b.m_strServer);
  EXPECT_EQ(a.m_strclient, b.m_strclient);
  EXPECT_EQ(a.m_dDelay, b.m_dDelay);
  EXPECT_EQ(a.m_strStatus, b.m_strStatus);
  EXPECT_EQ(a.m_nTime, b.m_nTime);
}

TEST(LogCenterRecords, TopoInfoIsWrittenInFieldOrderAndReadBack) {
  const BSONObj doc = build([](auto& b) { net::appendTopoInfo(b, "topoInfoPtr", sampleTopo()); });
  ASSERT_EQ(layoutOf(doc), (Layout{{"topoInfoPtr", kObject}}));
  const BSONObj inner = doc["topoInfoPtr"].embeddedObject();
  // The field order must match the struct's order, and m_nTime goes out as a 32-bit int rather
  // than a double.
  EXPECT_EQ(layoutOf(inner), (Layout{{"m_strServer", kString},
                                     {"m_strclient", kString},
                                     {"m_dDelay", kDouble},
                                     {"m_strStatus", kString},
                                     {"m_nTime", kInt}}));
  expectSameTopo(*net::readTopoInfo(inner), *sampleTopo());
}

TEST(LogCenterRecords, ReqStatisListIsAnArrayOfDocumentsInListOrder) {
  // The null entry sits in the middle, so the test also shows that it does not shift the entries
  // after it.
  const net::ReqStatisList reports{sampleStatis("first"), nullptr, sampleStatis("third")};
  const BSONObj doc = build([&](auto& b) { net::appendReqStatisList(b, "reports", reports); });
  ASSERT_EQ(layoutOf(doc), (Layout{{"reports", kArray}}));
  const BSONObj array = doc["reports"].embeddedObject();
  // The null pointer still takes a slot, as an empty document, so positions in the array match
  // positions in the list.
  ASSERT_EQ(layoutOf(array), (Layout{{"0", kObject}, {"1", kObject}, {"2", kObject}}));
  const Layout statisLayout{
      {"m_strRequest", kString}, {"m_dMaxTime", kDouble},        {"m_dMinTime", kDouble},
      {"m_dAvgTime", kDouble},   {"m_dCurrentTime", kDouble},    {"m_dTotalTime", kDouble},
      {"m_dSpeed", kDouble},     {"m_dCurrentTraffic", kDouble}, {"m_dTotalTraffic", kDouble},
      {"m_nCurrentNum", kInt},   {"m_nTotalNum", kInt},          {"m_nErrorNum", kInt},
      {"m_nTime", kInt}};
  EXPECT_EQ(layoutOf(array["0"].embeddedObject()), statisLayout);
  EXPECT_TRUE(array["1"].embeddedObject().isEmpty());  // the empty pointer
  // Reading the entry after the null one shows that values kept both their position and their
  // contents.
  const net::CReqStatisPtr back = net::readReqStatis(array["2"].embeddedObject());
  const net::CReqStatisPtr want = sampleStatis("third");
  EXPECT_EQ(back->m_strRequest, "third");
  EXPECT_EQ(back->m_dMaxTime, want->m_dMaxTime);
  EXPECT_EQ(back->m_dMinTime, want->m_dMinTime);
  EXPECT_EQ(back->m_dAvgTime, want->m_dAvgTime);
  EXPECT_EQ(back->m_dCurrentTime, want->m_dCurrentTime);
  EXPECT_EQ(back->m_dTotalTime, want->m_dTotalTime);
  EXPECT_EQ(back->m_dSpeed, want->m_dSpeed);
  EXPECT_EQ(back->m_dCurrentTraffic, want->m_dCurrentTraffic);
  EXPECT_EQ(back->m_dTotalTraffic, want->m_dTotalTraffic);
  EXPECT_EQ(back->m_nCurrentNum, want->m_nCurrentNum);
  EXPECT_EQ(back->m_nTotalNum, want->m_nTotalNum);
  EXPECT_EQ(back->m_nErrorNum, want->m_nErrorNum);
  EXPECT_EQ(back->m_nTime, want->m_nTime);
}

TEST(LogCenterRecords, EmptyInputsWriteEmptyContainers) {
  const BSONObj doc = build([](auto& b) {
    // A null record and an empty list still write their field, as an empty document and an empty
    // array.
    net::appendTopoInfo(b, "topoInfoPtr", nullptr);
    net::appendReqStatisList(b, "reports", {});
  });
  ASSERT_EQ(layoutOf(doc), (Layout{{"topoInfoPtr", kObject}, {"reports", kArray}}));
  EXPECT_TRUE(doc["topoInfoPtr"].embeddedObject().isEmpty());
  EXPECT_TRUE(doc["reports"].embeddedObject().isEmpty());
}

TEST(LogCenterRecords, TopoInfoReaderKeepsDefaultsAndConvertsAsTheFieldReaders) {
  constexpr double kMaxDouble = std::numeric_limits<double>::max();
  struct Case {
    const char* what;
    BSONObj doc;
    net::CTopoInfo expected;
  };
  // The expected values follow the struct's field order: server, client, delay, status, time. A
  // missing delay stays at the largest double and a missing time at INT_MAX. An int 3 read as the
  // delay becomes 3.0, and a double 2.9 read as the time becomes 2. An int in a text field leaves
  // the text empty, while text in the time field reads as 0.
  const Case kCases[] = {
      {"empty document keeps every default", BSONObj(), {"", "", kMaxDouble, "", 2147483647}},
      {"no delay nor time",
       build([](auto& b) { b.append("m_strServer", "quote").append("m_strStatus", "x"); }),
       {"quote", "", kMaxDouble, "x", 2147483647}},
      {"numbers of other types convert",
       build([](auto& b) { b.append("m_dDelay", 3).append("m_nTime", 2.9); }),
       {"", "", 3.0, "", 2}},
      {"a text that is not a string stays empty, a number that is one reads 0",
       build([](auto& b) { b.append("m_strclient", 12).append("m_nTime", "12"); }),
       {"", "", kMaxDouble, "", 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    expectSameTopo(*net::readTopoInfo(c.doc), c.expected);
  }
}

TEST(LogCenterRecords, TopoListTakesOnlyDocumentsAndKeepsOtherEntries) {
  const BSONObj reply = build([](auto& b) {
    bson::BSONArrayBuilder a(b.subarrayStart("topoInfoPtrs"));
    a.append(build([](auto& d) { d.append("m_strServer", "one"); }));
    a.append(3);
    a.append(build([](auto& d) { d.append("m_strServer", "three"); }));
  });
  net::TopoInfoList fresh;
  // Reading into an empty list gives one slot per array entry. The int entry becomes a null
  // pointer, and a document missing its fields gets defaults, such as m_nTime at INT_MAX.
  net::readTopoInfoList(reply["topoInfoPtrs"], &fresh);
  ASSERT_EQ(fresh.size(), 3u);
  ASSERT_TRUE(fresh[0] && fresh[2]);
  EXPECT_EQ(fresh[0]->m_strServer, "one");
  EXPECT_EQ(fresh[0]->m_nTime, 2147483647);
  EXPECT_FALSE(fresh[1]);
  EXPECT_EQ(fresh[2]->m_strServer, "three");

  const net::CTopoInfoPtr kept = sampleTopo();
  // The five-slot list shrinks to three. Slot 1 lines up with the int entry, so its earlier
  // pointer is kept rather than cleared.
  net::TopoInfoList earlier{nullptr, kept, nullptr, nullptr, nullptr};
  net::readTopoInfoList(reply["topoInfoPtrs"], &earlier);
  ASSERT_EQ(earlier.size(), 3u);
  EXPECT_EQ(earlier[1], kept);

  net::TopoInfoList untouched{kept};
  // A field that is not an array leaves the list's size and contents exactly as they were.
  net::readTopoInfoList(build([](auto& b) { b.append("topoInfoPtrs", 1); })["topoInfoPtrs"],
                        &untouched);
  EXPECT_EQ(untouched, net::TopoInfoList{kept});
}

TEST(LogCenterRecords, ReqStatisMapIsReadFromFlatPairs) {
  auto statis = [](const char* name) {
    return build([name](auto& d) { d.append("m_strRequest", name).append("m_nTime", 5); });
  };
  // The array alternates a key with a list of records. The int 7 is not text, so the current key
  // stays the empty one and "unnamed" lands under "". The list after the repeated "quote" is
  // dropped. "trade" followed by text that is not a list gets an empty entry. The last key,
  // "dangling", has no value after it and adds nothing, which leaves three keys.
  const BSONObj reply = build([&](auto& b) {
    bson::BSONArrayBuilder a(b.subarrayStart("reports"));
    a.append(7);  // a key that is not text: the empty one stays in force
    {
      bson::BSONArrayBuilder l(a.subarrayStart());
      l.append(statis("unnamed"));
    }
    a.append("quote");
    {
      bson::BSONArrayBuilder l(a.subarrayStart());
      l.append(statis("q1")).append(statis("q2"));
    }
    a.append("quote");  // repeated: the first list stays
    {
      bson::BSONArrayBuilder l(a.subarrayStart());
      l.append(statis("ignored"));
    }
    a.append("trade").append("not a list");
    a.append("dangling");
  });
  net::ReqStatisMap reports;
  net::readReqStatisMap(reply["reports"], &reports);
  ASSERT_EQ(reports.size(), 3u);
  ASSERT_EQ(reports.at("").size(), 1u);
  EXPECT_EQ(reports.at("")[0]->m_strRequest, "unnamed");
  ASSERT_EQ(reports.at("quote").size(), 2u);
  EXPECT_EQ(reports.at("quote")[0]->m_strRequest, "q1");
  EXPECT_EQ(reports.at("quote")[1]->m_strRequest, "q2");
  EXPECT_EQ(reports.at("quote")[1]->m_nTime, 5);
  EXPECT_TRUE(reports.at("trade").empty());
  EXPECT_EQ(reports.count("dangling"), 0u);
}

}  // namespace
