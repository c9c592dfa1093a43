/*
 * Tests packColumnBytes, the "v4" packer, and cross-checks it against the structured-array and bar
 * packers. For each instrument it returns a tuple of key, time texts, and (name, dtype, bytes)
 * columns. entriesOf copies that Python result into plain structs. fixtureRecord and expectedCell
 * build records whose numeric members all differ, and work out the exact bytes each cell must
 * hold, including fills for missing records. The fixture pins the time zone before starting the
 * worker pool and registers the reference callable; TearDown clears the unit hook and the
 * callable. Further tests cover time-text sharing, block splitting, object columns, unit failures
 * and release of the interpreter lock.
 */
#include "pymodule_data/column_packer.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/request_helpers.h"
#include "pymodule_data/array_packer.h"
#include "pymodule_data/kline_packers.h"
#include "pymodule_data/numpy_bridge.h"
#include "pymodule_data/packer_units.h"
#include "quoter/field_list.h"
#include "tests/support/embedded_python.h"
#include "tests/support/scoped_time_zone.h"

namespace pymodule_data {
namespace {

namespace py = pybind11;

// askPrice gets five values, so object columns have lists to pack.
quoter::QuoterPtr tick(int64_t time, double lastPrice, int64_t volume) {
  auto record = std::make_shared<quoter::QuoterAllData>();
  record->time = time;
  record->lastPrice = lastPrice;
  record->volume = volume;
  record->askPrice = {1.5, 2.5, 3.5, 4.5, 5.5};
  return record;
}

// One packed column as read back, its raw bytes copied out of the bytes object.
struct Field {
  std::string name, dtype;
  std::string bytes;
};

struct Entry {
  std::string key;
  std::vector<std::string> times;
  std::vector<Field> fields;
};

// Each item is (key, times, [(name, dtype, bytes), ...]). Casting copies every part, so the
// entries outlive the Python result.
std::vector<Entry> entriesOf(const py::list& result) {
  std::vector<Entry> entries;
  for (py::handle item : result) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    Entry e{t[0].cast<std::string>(), t[1].cast<std::vector<std::string>>(), {}};
    for (py::handle f : t[2]) {
      py::tuple field = py::reinterpret_borrow<py::tuple>(f);
      e.fields.push_back({field[0].cast<std::string>(), field[1].cast<std::string>(),
                          std::string(field[2].cast<py::bytes>())});
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

class ColumnPackerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
  void SetUp() override {
    reference = py::module_::import("numpy_reference").attr("create_nparray");
    ASSERT_TRUE(registerCreateNparray(reference.ptr()));
    query.startWorkers();
  }
  void TearDown() override {
    packerUnitHook = nullptr;
    registerCreateNparray(Py_None);
  }

  se::StockJob& addJob(const std::string& key, quoter::RecordList records) {
    se::StockJob& job = query.jobs.emplace_back();
    job.key = key;
    job.records = std::move(records);
    return job;
  }
  py::list pack(const std::vector<std::string>& names) {
    return packColumnBytes(fieldTable<quoter::QuoterAllData>(), query, names);
  }

  // Bar and tick texts are local: the data's own zone, set before the pool starts.
  testsupport::ScopedTimeZone zone{"Asia/Shanghai"};
  py::object reference;
  // Declared after zone, so the query starts its workers under the pinned zone and is destroyed
  // before the zone is restored.
  se::RequestData query;
};

// Every numeric member of a fixture record gets its own value: seed × 1000 + position.
template <typename R>
quoter::QuoterPtr fixtureRecord(int seed) {
  auto record = std::make_shared<R>();
  // n counts every field, numeric or not, so each value stays tied to the field's position in
  // forEachField's order.
  int n = 0;
  quoter::forEachField(*record, [&](const quoter::FieldInfo&, auto& member) {
    using T = std::decay_t<decltype(member)>;
    ++n;
    if constexpr (std::is_floating_point_v<T>) {
      // Seed 2, third field: 2003.25 for a floating member, 2003 for an integral one.
      member = seed * 1000 + n + 0.25;
    } else if constexpr (std::is_integral_v<T>) {
      member = static_cast<T>(seed * 1000 + n);
    }
  });
  return record;
}

template <typename T>
void append(std::string& out, T value) {
  // Appends the value's bytes in host order, as the packed cells hold them.
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// What one cell of field `name` must hold, from the record's member (or the fill of a missing
// record), in the width `dtype` names; the member's C++ type must agree with that width.
template <typename R>
std::string expectedCell(const quoter::QuoterBase* record, std::string_view name,
                         std::string_view dtype) {
  std::string out;
  if (record == nullptr) {
    // For bars, openInterest and suspendFlag fill with 1; every other integer field fills with 0.
    const bool one =
        std::is_same_v<R, quoter::KLineData> && (name == "openInterest" || name == "suspendFlag");
    // A missing double gets this 8-byte pattern. A dtype not listed, such as an object cell, adds
    // no bytes.
    if (dtype == "<f8") append(out, uint64_t{0x7FF8000000000000});
    if (dtype == "<i8") append(out, int64_t{one});
    if (dtype == "<i4") append(out, int32_t{one});
    return out;
  }
  // Only the member named by name adds bytes. The EXPECT_EQ checks that the table's dtype agrees
  // with the member's C++ width.
  quoter::forEachField(static_cast<const R&>(*record),
                       [&](const quoter::FieldInfo& info, const auto& member) {
                         using T = std::decay_t<decltype(member)>;
                         if (info.name != name) return;
                         if constexpr (std::is_same_v<T, double>) {
                           EXPECT_EQ(dtype, "<f8") << name;
                           append(out, member);
                         } else if constexpr (std::is_same_v<T, int64_t>) {
                           EXPECT_EQ(dtype, "<i8") << name;
                           append(out, member);
                         } else if constexpr (std::is_same_v<T, int32_t>) {
                           EXPECT_EQ(dtype, "<i4") << name;
                           append(out, member);
                         }
                       });
  return out;
}

// Two instruments, three entries, one of them missing: the structured arrays and the "v4"
// columns hold exactly the members' bytes and the fills.
template <typename R>
void checkExactBytes(se::RequestData& query) {
  const FieldTable& table = fieldTable<R>();
  SCOPED_TRACE(std::string(table.recordName()));
  query.jobs.clear();
  // The null in a checks fills in both layouts; b gives a second key.
  const quoter::RecordList a = {fixtureRecord<R>(1), nullptr, fixtureRecord<R>(2)};
  const quoter::RecordList b = {fixtureRecord<R>(3)};
  for (const auto& [key, records] : {std::pair{"A.SH", a}, std::pair{"B.SZ", b}}) {
    se::StockJob& job = query.jobs.emplace_back();
    job.key = key;
    job.records = records;
  }
  std::vector<std::string> names;
  std::vector<const FieldDescriptor*> rows;
  for (const FieldDescriptor& row : table) {
    // Object columns are skipped, since their cells are pointers and not values that can be
    // compared byte for byte.
    if (row.dtype == "O") continue;
    names.emplace_back(row.name);
    rows.push_back(&row);
  }
  // Both packers get the same rows. The array concatenates cells row by row, while each column
  // concatenates one field down all the records.
  py::dict arrays = packArrayDict(table, query, rows);
  py::list columns = packColumnBytes(table, query, names);
  const std::vector<Entry> entries = entriesOf(columns);
  ASSERT_EQ(entries.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const quoter::RecordList& records = k == 0 ? a : b;
    std::string expectedRows;
    for (const quoter::QuoterPtr& record : records) {
      for (const FieldDescriptor* row : rows)
        expectedRows += expectedCell<R>(record.get(), row->name, row->dtype);
    }
    EXPECT_EQ(std::string(arrays[py::str(entries[k].key)].attr("tobytes")().cast<py::bytes>()),
              expectedRows);
    ASSERT_EQ(entries[k].fields.size(), rows.size());
    // One time text per entry, missing entries included.
    EXPECT_EQ(entries[k].times.size(), records.size());
    for (std::size_t f = 0; f < rows.size(); ++f) {
      std::string expectedColumn;
      for (const quoter::QuoterPtr& record : records)
        expectedColumn += expectedCell<R>(record.get(), rows[f]->name, rows[f]->dtype);
      EXPECT_EQ(entries[k].fields[f].bytes, expectedColumn) << rows[f]->name;
      EXPECT_EQ(entries[k].fields[f].dtype, rows[f]->dtype);
    }
  }
}

TEST_F(ColumnPackerTest, EveryRecordTypePacksItsMembersAndFillsExactly) {
  // Order-flow rows are never records (no decoder makes them): that kind is always empty.
#define CHECK_EXACT_BYTES(Class)                                        \
  if constexpr (std::is_base_of_v<quoter::QuoterBase, quoter::Class>) { \
    checkExactBytes<quoter::Class>(query);                              \
  }
  // The class list macro expands CHECK_EXACT_BYTES once per table class. if constexpr drops any
  // class that is not a QuoterBase record.
  PYMODULE_FIELD_TABLE_CLASSES(CHECK_EXACT_BYTES)
#undef CHECK_EXACT_BYTES
}

TEST_F(ColumnPackerTest, SelectionIsOneColumnPerRowInTableOrderAndTimesAlwaysCome) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> fields;
  };
  // Columns follow table order whatever the names' order, and each table row comes once. Time
  // texts come even when no column is selected.
  const Case kCases[] = {
      {{"LASTPRICE", "lastprice"}, {"lastPrice"}},
      {{"volume", "nope", "Time", "lastPrice"}, {"time", "lastPrice", "volume"}},
      {{"nope"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fields.size());
    query.jobs.clear();
    addJob("600000.SH", {tick(1704159003000, 10.5, 7), tick(1704159006005, 10.75, 9)});
    const std::vector<Entry> entries = entriesOf(pack(c.names));
    ASSERT_EQ(entries.size(), 1u);
    // Texts are local to the pinned zone, with the millisecond count appended unpadded: 0 ms gives
    // ".0", 6005 ms gives "06.5", and 100 ms gives ".100" below.
    EXPECT_EQ(entries[0].times, (std::vector<std::string>{"20240102093003.0", "20240102093006.5"}));
    std::vector<std::string> names;
    for (const Field& f : entries[0].fields) names.push_back(f.name);
    EXPECT_EQ(names, c.fields);
    for (const Field& f : entries[0].fields) {
      if (f.name != "lastPrice") continue;
      EXPECT_EQ(f.dtype, "<f8");
      const double expected[] = {10.5, 10.75};
      ASSERT_EQ(f.bytes.size(), sizeof expected);
      EXPECT_EQ(std::memcmp(f.bytes.data(), expected, sizeof expected), 0);
    }
  }
  query.jobs.clear();
  addJob("600000.SH", {tick(1, 1, 1)});
  const std::vector<Entry> all = entriesOf(pack({}));
  const FieldTable& table = fieldTable<quoter::QuoterAllData>();
  ASSERT_EQ(all[0].fields.size(), table.size());
  // An empty name list gives every table row as a column, in table order.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(all[0].fields[i].name, table[i].name);
}

TEST_F(ColumnPackerTest, EqualTimesInARunShareOneText) {
  const int64_t t = 1704159003000;
  // Two equal times, two nulls, one later time, then the first time twice again.
  addJob("600000.SH", {tick(t, 1, 1), tick(t, 2, 2), nullptr, nullptr, tick(t + 100, 3, 3),
                       tick(t, 4, 4), tick(t, 5, 5)});
  py::list times = pack({"time"})[0].cast<py::tuple>()[1];
  const std::vector<std::string> texts = times.cast<std::vector<std::string>>();
  // A missing entry's text is time zero formatted in the pinned zone.
  const std::string at = "20240102093003.0", missing = "19700101080000.0";
  EXPECT_EQ(texts,
            (std::vector<std::string>{at, at, missing, missing, "20240102093003.100", at, at}));
  // Neighbours that are equal share the object; a text seen again later is made again.
  const bool kSame[] = {true, false, true, false, false, true};
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    EXPECT_EQ(times[i].is(times[i + 1]), kSame[i]) << i;
  }
}

TEST_F(ColumnPackerTest, ALargeJobPacksInBlocksExactlyAndSharesTextsAcrossThem) {
  // Several threads pack a job this long, each a run of entries; runs of three equal times
  // cross the run boundaries.
  constexpr int kEntries = 140000;
  const int64_t t = 1704159003000;
  quoter::RecordList records;
  for (int i = 0; i < kEntries; ++i) {
    // Each group of three entries shares one time, and the groups are 7 ms apart. Every 9999th
    // entry from index 5 on is null.
    records.push_back(i % 9999 == 5 ? nullptr : tick(t + i / 3 * 7, i * 0.5, i));
  }
  addJob("600000.SH", records);
  addJob("000001.SZ", {tick(t, 1, 1)});
  const py::list result = pack({"time", "volume"});
  ASSERT_EQ(py::len(result), 2u);
  const py::tuple first = result[0];
  const py::list times = first[1];
  ASSERT_EQ(py::len(times), static_cast<std::size_t>(kEntries));
  std::string time, volume;
  for (int i = 0; i < kEntries; ++i) {
    const quoter::QuoterBase* record = records[i].get();
    const int64_t ms = record ? record->time : 0;
    ASSERT_EQ(times[i].cast<std::string>(), se::formatTimeByPeriod(ms, 0)) << i;
    append(time, ms);
    append(volume, record ? static_cast<const quoter::QuoterAllData*>(record)->volume : 0);
  }
  // 65535 = 3 × 21845 opens a group of three, and 131071 is the second of one. Each pair therefore
  // has equal times and must share one text across the boundary.
  for (const int i : {65535, 131071}) {  // the last entry of a run and the first of the next
    EXPECT_TRUE(times[i].is(times[i + 1])) << i;
  }
  const std::vector<Entry> entries = entriesOf(result);
  ASSERT_EQ(entries[0].fields.size(), 2u);
  EXPECT_TRUE(entries[0].fields[0].bytes == time);
  EXPECT_TRUE(entries[0].fields[1].bytes == volume);
  EXPECT_EQ(entries[1].key, "000001.SZ");
  EXPECT_EQ(entries[1].times.size(), 1u);
  // Packing empties each job's records and keeps their count in packedCount.
  EXPECT_TRUE(query.jobs[0].records.empty());
  EXPECT_EQ(query.jobs[0].packedCount, static_cast<uint64_t>(kEntries));
}

TEST_F(ColumnPackerTest, EmptyJobsAndEmptyQueriesGiveEmptyColumns) {
  EXPECT_EQ(py::len(pack({})), 0u);  // no job: nothing posted
  // A job with no records still gives an entry with its key, no times, and one empty column per
  // name.
  addJob("600000", {});
  const std::vector<Entry> entries = entriesOf(pack({"time", "askPrice", "volume"}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "600000");
  EXPECT_TRUE(entries[0].times.empty());
  ASSERT_EQ(entries[0].fields.size(), 3u);
  for (const Field& f : entries[0].fields) EXPECT_TRUE(f.bytes.empty()) << f.name;
}

TEST_F(ColumnPackerTest, ListsLiveExactlyAsLongAsTheirColumn) {
  addJob("600000.SH", {tick(1, 1, 1), nullptr, tick(2, 2, 2)});
  py::list result = pack({"askPrice"});
  // The dtype "O" marks an object column, whose bytes are PyObject pointers, 8 per entry.
  py::tuple field = result[0].cast<py::tuple>()[2].cast<py::list>()[0].cast<py::tuple>();
  EXPECT_EQ(field[1].cast<std::string>(), "O");
  const std::string cells = field[2].cast<py::bytes>();
  ASSERT_EQ(cells.size(), 24u);
  std::vector<py::object> lists;
  for (int i = 0; i < 3; ++i) {
    PyObject* list = nullptr;
    // Reads each pointer from the copied bytes; the copy holds no reference of its own.
    std::memcpy(&list, cells.data() + i * 8, 8);
    if (i == 1) {
      EXPECT_EQ(list, nullptr);  // the missing record
      continue;
    }
    ASSERT_TRUE(list != nullptr && PyList_Check(list));
    EXPECT_EQ(Py_REFCNT(list), 1);  // the column's alone
    lists.push_back(py::reinterpret_borrow<py::object>(list));
  }
  EXPECT_EQ(lists[0].cast<std::vector<double>>(), (std::vector<double>{1.5, 2.5, 3.5, 4.5, 5.5}));
  // Dropping the tuple and the result frees the column, which releases its references, leaving
  // only the test's.
  field = py::tuple();
  result = py::list();
  for (const py::object& list : lists) EXPECT_EQ(pymodule_test::refCount(list), 1);
  // A plain copy of the bytes owns nothing.
  EXPECT_EQ(py::type::of(py::bytes(cells)).ptr(), reinterpret_cast<PyObject*>(&PyBytes_Type));
}

TEST_F(ColumnPackerTest, ObjectColumnsCannotBeMadeFromPython) {
  addJob("600000.SH", {tick(1, 1, 1)});
  py::object column =
      pack({"askPrice"})[0].cast<py::tuple>()[2].cast<py::list>()[0].cast<py::tuple>()[2];
  // The column passes as bytes, but its type refuses a call from Python, so pointer bytes cannot
  // be forged into an object column.
  EXPECT_TRUE(py::isinstance<py::bytes>(column));
  py::object type = py::type::of(column);
  EXPECT_THROW(type(py::bytes("\x01\x00\x00\x00\x00\x00\x00\x00", 8)), py::error_already_set);
}

// A unit that throws ends every packer in one exception, once every unit has finished.
TEST_F(ColumnPackerTest, AThrowingUnitRaisesOnceAfterEveryUnitHasFinished) {
  // Static, so the hook lambda can use it without capturing anything.
  static std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    auto bar = std::make_shared<quoter::KLineData>();
    bar->time = 60000;
    addJob("60000" + std::to_string(i) + ".SH", {bar});
  }
  query.timeAxis = {60000};
  // Only 600001.SH throws. The other seven sleep, then count themselves, so a count of 7 shows
  // each ran to its end before the error surfaced.
  packerUnitHook = [](const se::StockJob& job) {
    if (job.key == "600001.SH") throw std::runtime_error("unit failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++finished;
  };
  // An empty list selects every field for all three packers.
  const std::vector<std::string> all;
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case kCases[] = {
      {"v4", [&] { packColumnBytes(fieldTable<quoter::KLineData>(), query, all); }},
      {"v2", [&] { packKLineV2(query, all); }},
      {"arrays",
       [&] {
         const FieldTable& table = fieldTable<quoter::KLineData>();
         packArrayDict(table, query, selectFields(table, all));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    finished = 0;
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unit failed");
    }
    if (std::string(c.name) != "arrays") {
      // The pool packers wait for every unit; the array packer skips work after the first error.
      EXPECT_EQ(finished.load(), 7);
    }
    // The packers empty job records as they go, so each job gets a bar back before the next case.
    for (se::StockJob& job : query.jobs) {
      if (job.records.empty()) {
        auto bar = std::make_shared<quoter::KLineData>();
        bar->time = 60000;
        job.records = {bar};
      }
    }
  }
}

TEST_F(ColumnPackerTest, PythonThreadsRunWhileALargeResultIsPacked) {
  quoter::RecordList records;
  // 400000 ticks, enough for the pack to take measurable time.
  for (int i = 0; i < 400000; ++i) records.push_back(tick(1704159000000 + i, i, i));
  py::dict scope;
  py::exec(R"(
import threading
count = [0]
stop = threading.Event()
def spin():
    while not stop.is_set():
        count[0] += 1
worker = threading.Thread(target=spin)
worker.start()
)",
           scope);
  py::list count = scope["count"];
  const FieldTable& table = fieldTable<quoter::QuoterAllData>();
  const std::vector<std::string> names = {"time", "lastPrice", "volume"};
  // The packer releases the interpreter lock; between the two reads nothing else does.
  for (const bool columns : {false, true}) {
    SCOPED_TRACE(columns ? "v4" : "arrays");
    query.jobs.clear();
    addJob("600000.SH", records);
    const int64_t before = count[0].cast<int64_t>();
    py::object result = columns
                            ? py::object(packColumnBytes(table, query, names))
                            : py::object(packArrayDict(table, query, selectFields(table, names)));
    const int64_t after = count[0].cast<int64_t>();
    // A rise in the count shows the spinning Python thread ran during the pack, which needs the
    // interpreter lock released.
    EXPECT_GT(after, before);
    EXPECT_EQ(py::len(result), 1u);
  }
  // Stops the spinner and joins it, so no Python thread outlives the test.
  py::exec("stop.set(); worker.join()", scope);
}

}  // namespace
}  // namespace pymodule_data
