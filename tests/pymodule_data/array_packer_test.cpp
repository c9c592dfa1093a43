/*
 * Tests the packer that turns per-instrument record lists into numpy structured arrays, and the
 * bar packers built on it. Arrays are made through a Python callable registered with
 * registerCreateNparray. Each test fills a RequestData with StockJobs and packs a field selection
 * through packArrayDict, packKLineV2 or klineV2Result. It then compares shapes, values or raw
 * bytes against records packed by hand. SetUp registers the numpy_reference callable and starts
 * the query's worker pool; TearDown clears the unit hook and registers None, so tests can swap
 * callables and hooks freely. Several tests also check that no thread outlives a pack, and which
 * thread does which work.
 */
#include "pymodule_data/array_packer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/request_helpers.h"
#include "pymodule_data/kline_packers.h"
#include "pymodule_data/numpy_bridge.h"
#include "pymodule_data/packer_units.h"
#include "tests/support/embedded_python.h"
#include "tests/support/process_files.h"

namespace pymodule_data {
namespace {

namespace py = pybind11;

// The process's threads. The packers join theirs before they return: a count taken after one is
// read through testsupport::countOnceAt, as joined threads leave /proc a moment later.
int threadCount() {
  // Each entry of /proc/self/task that does not start with a dot is one thread of the process.
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// Sets only the three fields the packing tests read; every other field keeps its default.
quoter::QuoterPtr tick(int64_t time, double lastPrice, int64_t volume) {
  auto record = std::make_shared<quoter::QuoterAllData>();
  record->time = time;
  record->lastPrice = lastPrice;
  record->volume = volume;
  return record;
}

class ArrayPackerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
  // The reference callable must be registered before any pack. startWorkers gives the query the
  // pool that packs are spread across.
  void SetUp() override {
    reference = py::module_::import("numpy_reference").attr("create_nparray");
    ASSERT_TRUE(registerCreateNparray(reference.ptr()));
    query.startWorkers();
  }
  void TearDown() override {
    // Clearing the hook and the callable keeps one test's recording functions from reaching the
    // next test.
    packerUnitHook = nullptr;
    registerCreateNparray(Py_None);
  }

  se::StockJob& addJob(const std::string& key, quoter::RecordList records) {
    se::StockJob& job = query.jobs.emplace_back();
    job.key = key;
    job.records = std::move(records);
    return job;
  }
  py::dict pack(const std::vector<std::string>& names) {
    const FieldTable& table = fieldTable<quoter::QuoterAllData>();
    return packArrayDict(table, query, selectFields(table, names));
  }

  py::object reference;
  se::RequestData query;
};

TEST(ArrayPackerSizes, ProductsAreCheckedIn64Bits) {
  struct Case {
    uint64_t rows, itemSize;
    bool fits;
    uint64_t bytes;
  };
  // The product rows × itemSize is checked in 64 bits. 15300000 × 140 = 2142000000 is past the
  // signed 32-bit limit but fits. 2^61 × 8 = 2^64 overflows, as does the maximum × 2, so both
  // report no fit and their byte count is not read.
  const Case kCases[] = {
      {15300000, 140, true, 2142000000ull},  // beyond 2^31 - 1: one instrument of l2quote rows
      {40000000, 140, true, 5600000000ull}, {0, 140, true, 0},
      {uint64_t{1} << 61, 8, false, 0},     {std::numeric_limits<uint64_t>::max(), 2, false, 0},
  };
  for (const Case& c : kCases) {
    std::size_t bytes = 0;
    EXPECT_EQ(checkedBufferSize(c.rows, c.itemSize, &bytes), c.fits) << c.rows;
    if (c.fits) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST_F(ArrayPackerTest, SelectionMatchesNamesWithoutCaseAndTakesEachRowOnce) {
  const FieldTable& table = fieldTable<quoter::QuoterAllData>();
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> selected;
  };
  // Names match the table without regard to case, and each table row is taken once however many
  // names hit it. Unknown names are dropped. The order follows the names given, so "volume" comes
  // before "time".
  const Case kCases[] = {
      {{"LASTPRICE"}, {"lastPrice"}},
      {{"time", "TIME"}, {"time"}},
      {{"volume", "nope", "Time"}, {"volume", "time"}},
      {{"nope"}, {}},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> selected;
    for (const FieldDescriptor* row : selectFields(table, c.names))
      selected.emplace_back(row->name);
    EXPECT_EQ(selected, c.selected);
  }
  // An empty name list selects every row of the table.
  EXPECT_EQ(selectFields(table, {}).size(), table.size());
}

TEST_F(ArrayPackerTest, RowsHoldValuesFillsAndMissingClassesAsFills) {
  auto other = std::make_shared<quoter::TransactionData>();
  other->time = 99;
  // Four entries: two records, a null, and a record of another class. The second job is empty and
  // must still get an array of zero rows.
  addJob("600000.SH", {tick(1000, 10.5, 7), nullptr, other, tick(3000, 10.75, 9)});
  addJob("000001.SZ", {});
  const int threadsBefore = threadCount();
  py::dict result = pack({"time", "lastPrice", "volume"});
  EXPECT_EQ(testsupport::countOnceAt(threadsBefore, threadCount), threadsBefore);
  ASSERT_EQ(result.size(), 2u);
  py::object array = result["600000.SH"];
  // Each row is 24 bytes: three 8-byte fields, time, lastPrice and volume.
  EXPECT_EQ(array.attr("dtype").attr("itemsize").cast<int>(), 24);
  ASSERT_EQ(array.attr("shape").cast<py::tuple>()[0].cast<int>(), 4);
  py::list rows = array.attr("tolist")();
  EXPECT_EQ(rows[0].cast<py::tuple>()[1].cast<double>(), 10.5);
  EXPECT_EQ(rows[3].cast<py::tuple>()[2].cast<int64_t>(), 9);
  for (int i : {1, 2}) {  // a missing entry and a record of another class both pack as fills
    py::tuple row = rows[i];
    EXPECT_EQ(row[0].cast<int64_t>(), 0) << i;
    EXPECT_TRUE(std::isnan(row[1].cast<double>())) << i;
  }
  EXPECT_EQ(result["000001.SZ"].attr("shape").cast<py::tuple>()[0].cast<int>(), 0);
}

TEST_F(ArrayPackerTest, ListCellsDieWithTheirArray) {
  addJob("600000.SH", {tick(1000, 10.5, 7)});
  py::dict result = pack({"askPrice"});
  // askPrice is an object field, so the cell is a Python list held by the array's buffer.
  py::object cell = result["600000.SH"].attr("__getitem__")(0).attr("__getitem__")(0);
  ASSERT_TRUE(py::isinstance<py::list>(cell));
  EXPECT_EQ(pymodule_test::refCount(cell), 2);  // ours and the buffer's
  result = py::dict();
  // The collection makes sure the array and its buffer are gone before the count is read again,
  // leaving only the test's handle.
  py::module_::import("gc").attr("collect")();
  EXPECT_EQ(pymodule_test::refCount(cell), 1);
}

TEST_F(ArrayPackerTest, CallableFailuresRaiseOnceAfterEveryBufferIsFreed) {
  py::dict scope;
  scope["reference"] = reference;
  // second_raises fails on its second call, after one array has been made. returns_none hands back
  // no array. None as the callable leaves none registered. Each case must surface as one
  // exception.
  py::exec(R"(
made = []
def second_raises(shape, dtype, capsule, item_size):
    made.append(shape)
    if len(made) == 2:
        raise KeyError("second")
    return reference(shape, dtype, capsule, item_size)
def returns_none(*args):
    return None
)",
           scope);
  struct Case {
    const char* callable;
    PyObject* type;
  };
  const Case kCases[] = {{"second_raises", PyExc_KeyError},
                         {"returns_none", PyExc_RuntimeError},
                         {nullptr, PyExc_RuntimeError}};
  // Twenty one-row instruments, so the callable runs many times per pack and a failure strikes
  // part way through.
  for (int i = 0; i < 20; ++i) addJob("60000" + std::to_string(i) + ".SH", {tick(1, 1, 1)});
  for (const Case& c : kCases) {
    registerCreateNparray(c.callable ? scope[c.callable].ptr() : Py_None);
    const int threadsBefore = threadCount();
    // The error may come back as the Python exception itself, or, for the RuntimeError cases, as a
    // C++ runtime_error.
    try {
      pack({});
      ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(c.type)) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.type, PyExc_RuntimeError) << e.what();
    }
    EXPECT_EQ(testsupport::countOnceAt(threadsBefore, threadCount), threadsBefore);
  }
  // Only the first case appends to made. Two shapes mean that after the second call raised, the
  // packer called the callable for no further instrument.
  EXPECT_EQ(py::len(scope["made"]), 2u);
}

TEST_F(ArrayPackerTest, BuffersOfSeveralMegabytesHoldEveryRowExactly) {
  // 24-byte rows: buffers of several MiB, on both sides of 4 MiB.
  for (const std::size_t rows : {std::size_t{174762}, std::size_t{174763}, std::size_t{300001}}) {
    SCOPED_TRACE(rows);
    query.jobs.clear();
    quoter::RecordList records;
    for (std::size_t i = 0; i < rows; ++i) {
      // Every thousandth entry, from index 7 on, is null, so fills land all through the buffer.
      records.push_back(i % 1000 == 7 ? nullptr : tick(static_cast<int64_t>(i), 0.5 * i, 3 * i));
    }
    addJob("600000.SH", records);
    const FieldTable& table = fieldTable<quoter::QuoterAllData>();
    // The expected bytes come from a RowPacker over the same selection, one row at a time. The
    // check therefore shows that buffering and threads change no byte; it does not test the layout
    // itself.
    const RowPacker packer(table, selectFields(table, {"time", "lastPrice", "volume"}));
    std::string expected(rows * packer.rowSize(), '\0');
    for (std::size_t i = 0; i < rows; ++i) {
      packer.pack(reinterpret_cast<std::byte*>(expected.data()) + i * packer.rowSize(),
                  records[i].get());
    }
    py::dict result = pack({"time", "lastPrice", "volume"});
    const std::string bytes = py::bytes(result["600000.SH"].attr("tobytes")());
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);
  }
}

TEST_F(ArrayPackerTest, ListCellsOfALargeInstrumentAreWholeOnEverySlice) {
  // Several threads pack one instrument this long, each its own run of rows.
  constexpr int kRows = 140000;
  quoter::RecordList records;
  for (int i = 0; i < kRows; ++i) {
    auto record = std::make_shared<quoter::QuoterAllData>();
    record->time = i;
    record->askPrice[0] = i;
    // Every 9999th entry from index 1 is null. Every row is checked, so a list cell torn at a
    // slice boundary would show.
    records.push_back(i % 9999 == 1 ? nullptr : record);
  }
  addJob("600000.SH", records);
  py::list rows = pack({"time", "askPrice"})["600000.SH"].attr("tolist")();
  ASSERT_EQ(py::len(rows), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    py::tuple row = rows[i];
    if (i % 9999 == 1) {
      // A missing record's object cell packs as None.
      ASSERT_TRUE(row[1].is_none()) << i;
    } else {
      ASSERT_EQ(row[0].cast<int64_t>(), i);
      ASSERT_EQ(row[1].cast<std::vector<double>>().at(0), i) << i;
    }
  }
}

// The callable's contract: a list of (name, type text) pairs for every instrument, and the same
// list object for every instrument of one call, so that a callable may keep what it made of it.
TEST_F(ArrayPackerTest, EveryInstrumentGetsTheOneDescriptorList) {
  py::dict scope;
  scope["reference"] = reference;
  py::exec(R"(
seen = []
def recording(shape, dtype, capsule, item_size):
    seen.append(dtype)
    return reference(shape, dtype, capsule, item_size)
)",
           scope);
  for (int i = 0; i < 6; ++i) addJob("60000" + std::to_string(i) + ".SH", {tick(i, i, i)});
  registerCreateNparray(scope["recording"].ptr());
  py::dict result = pack({"time", "lastPrice"});
  py::list seen = scope["seen"];
  ASSERT_EQ(py::len(seen), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const py::object descr = seen[i];
    // The same list object, not an equal copy, for each call.
    EXPECT_TRUE(descr.is(seen[0])) << i;
    EXPECT_TRUE(py::type::of(descr).is(py::type::of(py::list()))) << i;
    // The descriptor keeps the selected names' order and pairs each with a numpy type string of
    // 8-byte width.
    EXPECT_EQ(py::repr(descr).cast<std::string>(), "[('time', '<i8'), ('lastPrice', '<f8')]");
  }
  for (auto item : result) {
    py::list rows = item.second.attr("tolist")();
    // Keys are "60000" plus one digit, so character 5 is the index. The first row's time equals it
    // only if each array went to its own key.
    const int i = std::stoi(item.first.cast<std::string>().substr(5, 1));
    EXPECT_EQ(rows[0].cast<py::tuple>()[0].cast<int64_t>(), i);
  }
}

// Names of the threads that ran packer units. Several pool threads add to it at once, hence the
// mutex.
std::mutex unitThreadsMutex;
std::set<std::string> unitThreads;

void recordUnitThread(const se::StockJob&) {
  // Linux thread names fit in 16 bytes with the terminator, the size pthread_getname_np is given.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::lock_guard<std::mutex> lock(unitThreadsMutex);
  unitThreads.insert(name);
}

TEST_F(ArrayPackerTest, RowsArePackedOnTheQueryPoolAndArraysMadeOnItsArrayThread) {
  py::dict scope;
  scope["reference"] = reference;
  py::exec(R"(
import threading
makers = set()
def recording(shape, dtype, capsule, item_size):
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
        makers.add(comm.read().strip())
    return reference(shape, dtype, capsule, item_size)
)",
           scope);
  registerCreateNparray(scope["recording"].ptr());
  // One instrument of several blocks among small ones.
  quoter::RecordList large;
  // 300000 rows make one instrument span several blocks, so its units run on several pool threads
  // alongside the eight one-row instruments.
  for (int i = 0; i < 300000; ++i) large.push_back(tick(i, i, i));
  for (int i = 0; i < 8; ++i) addJob("60000" + std::to_string(i) + ".SH", {tick(i, i, i)});
  addJob("large.SH", large);
  unitThreads.clear();
  packerUnitHook = &recordUnitThread;
  const int threadsBefore = threadCount();
  // Exactly one array thread runs before the pack, so any thread name the callable records can be
  // checked against it.
  ASSERT_EQ(testsupport::threadsNamed("dov_py_0"), 1);
  py::dict result = pack({"time"});
  EXPECT_EQ(testsupport::countOnceAt(threadsBefore, threadCount), threadsBefore);
  EXPECT_EQ(py::len(result), 9u);
  // Every array was made on that one thread, whose name the callable read from its comm entry.
  EXPECT_EQ(scope["makers"].cast<std::set<std::string>>(), std::set<std::string>{"dov_py_0"});
  const int workers = se::RequestData::workerCount();
  // Each unit thread is named "dov_" plus an index below the pool's worker count.
  for (const std::string& name : unitThreads) {
    EXPECT_EQ(name.rfind("dov_", 0), 0u) << name;
    EXPECT_LT(std::stoi(name.substr(4)), workers) << name;
  }
  EXPECT_FALSE(unitThreads.empty());
}

// A KLineData bar with only time, close and volume set.
quoter::QuoterPtr bar(int64_t time, double close, int64_t volume) {
  auto record = std::make_shared<quoter::KLineData>();
  record->time = time;
  record->close = close;
  record->volume = volume;
  return record;
}

TEST_F(ArrayPackerTest, BarCellsAreInstrumentMajorAndShortListsEndInFills) {
  // Three axis times. Job a has a null in the middle, b has one bar, and c has a fourth bar past
  // the axis.
  query.timeAxis = {10, 20, 30};
  addJob("a", {bar(10, 1.5, 1), nullptr, bar(30, 3.5, 3)});
  addJob("b", {bar(10, 7.5, 7)});  // shorter than the axis
  addJob("c", {bar(10, 8.5, 8), bar(20, 9.5, 9), bar(30, 1.0, 1), bar(40, 2.0, 2)});
  py::dict result = packKLineV2(query, {"Volume", "openInterest"});
  py::bytes volume = result["Volume"].attr("tobytes")();
  // Instrument-major: a's three volumes (the null as 0), then b's one value and two fills, then
  // c's first three. c's bar at time 40 is cut off by the axis length.
  const std::vector<int64_t> expected = {1, 0, 3, 7, 0, 0, 8, 9, 1};
  ASSERT_EQ(py::len(volume), expected.size() * 8);
  EXPECT_EQ(std::memcmp(std::string(volume).data(), expected.data(), expected.size() * 8), 0);
  py::list interest = result["openInterest"].attr("tolist")();
  // openInterest fills with 1, not 0, so b's row is its own value 0 and then 1, 1.
  EXPECT_EQ(interest[1].cast<std::vector<int64_t>>(), (std::vector<int64_t>{0, 1, 1}));
  // Shape is instruments by axis times: 3 × 3.
  EXPECT_EQ(result["Volume"].attr("shape").cast<std::vector<int>>(), (std::vector<int>{3, 3}));
}

TEST_F(ArrayPackerTest, ALongAxisIsWrittenInBlocksWithItsTexts) {
  // Several threads write an axis this long, cells and texts alike, each a run of times.
  constexpr int64_t kTimes = 140000;
  // Times step by 60000 ms, matching the periodMs set below, so each axis text is formatted for
  // that period.
  const int64_t start = 1704159060000;
  quoter::RecordList a, b;
  for (int64_t i = 0; i < kTimes; ++i) {
    query.timeAxis.push_back(start + i * 60000);
    a.push_back(i % 9999 == 5 ? nullptr : bar(start + i * 60000, 0.5 * i, i));
    if (i < 70000) b.push_back(bar(start + i * 60000, 1.0, 2 * i));  // shorter than the axis
  }
  addJob("a", a);
  addJob("b", b);
  query.request.periodMs = 60000;
  // The result's first item is a header whose second element holds one text per axis time. The
  // second item is the dict of field arrays.
  py::list result = klineV2Result(query, {"volume"});
  const py::list header = result[0];
  const std::vector<std::string> texts = header[1].cast<std::vector<std::string>>();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kTimes));
  for (int64_t i = 0; i < kTimes; ++i) {
    ASSERT_EQ(texts[i], se::formatTimeByPeriod(start + i * 60000, 60000)) << i;
  }
  // a's volume is i except the fills at i % 9999 == 5. b's is 2i for its first 70000 times, then
  // fills.
  std::vector<int64_t> expected;
  for (int64_t i = 0; i < kTimes; ++i) expected.push_back(i % 9999 == 5 ? 0 : i);
  for (int64_t i = 0; i < kTimes; ++i) expected.push_back(i < 70000 ? 2 * i : 0);
  const std::string bytes = py::bytes(result[1].cast<py::dict>()["volume"].attr("tobytes")());
  ASSERT_EQ(bytes.size(), expected.size() * 8);
  EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), bytes.size()), 0);
}

}  // namespace
}  // namespace pymodule_data
