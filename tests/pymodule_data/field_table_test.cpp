/*
 * Tests FieldTable, the per-record description of a packed row, and the Python list helpers it
 * relies on. Each table lists named fields with a dtype code and an item size, and a row is those
 * fields laid end to end, so a field's offset is the sum of the sizes before it. packRow and
 * RowPacker write a record into such a row: numeric fields as raw values and "O" fields as new
 * Python list references that release must later drop. For that reason every test that packs lists
 * ends by releasing them. One embedded interpreter serves the suite, and some tests hand the GIL
 * to other threads or make Python's allocator fail.
 */
#include "pymodule_data/field_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "pyboundary/interpreter_lock.h"
#include "quoter/field_list.h"
#include "tests/support/embedded_python.h"

namespace pymodule_data {
namespace {

namespace py = pybind11;

// Starts the embedded interpreter once for the whole suite, before any test builds a Python list.
class FieldTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
};

// memcpy reads a T at any offset, including offsets that are not multiples of sizeof(T), such as
// QuoterAllData's openInt at 76.
template <typename T>
T readAt(const std::vector<std::byte>& row, std::size_t position) {
  T value;
  std::memcpy(&value, row.data() + position, sizeof value);
  return value;
}

// Borrows rather than steals the list in an "O" slot, so the slot keeps its own reference and a
// later releaseRow can still drop it; this is why a taken list counts 2.
py::object takeSlot(const std::vector<std::byte>& row, std::size_t position) {
  return py::reinterpret_borrow<py::object>(readAt<PyObject*>(row, position));
}

// Position of `name` in a row that takes every field.
std::size_t positionOf(const FieldTable& table, std::string_view name) {
  std::size_t position = 0;
  for (const auto& row : table) {
    if (row.name == name) return position;
    position += row.itemSize;
  }
  // An unknown name fails the test but still returns 0, so the caller's checks keep running.
  ADD_FAILURE() << name << " is not in " << table.recordName();
  return 0;
}

// Calls release on every field at the same running offsets positionOf uses; for an "O" cell this
// drops the list reference packRow stored, so a row is released once.
void releaseRow(const FieldTable& table, std::vector<std::byte>& row) {
  std::size_t position = 0;
  for (const auto& field : table) {
    field.release(row.data() + position);
    position += field.itemSize;
  }
}

// One expected table: its fields as a space-separated name:dtype string in table order, and the
// total row size, the sum of the item sizes.
struct TableCase {
  const FieldTable& table;
  const char* fields;  // "name:dtype" in table order
  uint64_t rowSize;
};

TEST_F(FieldTableTest, TablesHoldTheirFieldsInOrderWithTypesAndRowSizes) {
  // Row sizes follow from the dtypes, e.g. KLineData has ten 8-byte fields and one <i4, so 10*8 +
  // 4 = 84.
  const TableCase kCases[] = {
      {fieldTable<quoter::QuoterAllData>(),
       "time:<i8 lastPrice:<f8 open:<f8 high:<f8 low:<f8 lastClose:<f8 amount:<f8 volume:<i8 "
       "pvolume:<i8 stockStatus:<i4 openInt:<i4 lastSettlementPrice:<f8 askPrice:O bidPrice:O "
       "askVol:O bidVol:O settlementPrice:<f8 transactionNum:<i8",
       136},
      {fieldTable<quoter::KLineData>(),
       "time:<i8 open:<f8 high:<f8 low:<f8 close:<f8 volume:<i8 amount:<f8 "
       "settelementPrice:<f8 openInterest:<i8 preClose:<f8 suspendFlag:<i4",
       84},
      {fieldTable<quoter::QuoterDepthData>(),
       "time:<i8 lastPrice:<f8 open:<f8 high:<f8 low:<f8 amount:<f8 volume:<i8 pvolume:<i8 "
       "openInt:<i4 stockStatus:<i4 transactionNum:<i4 lastClose:<f8 lastSettlementPrice:<f8 "
       "settlementPrice:<f8 pe:<f8 askPrice:O bidPrice:O askVol:O bidVol:O",
       140},
      {fieldTable<quoter::OrderData>(),
       "time:<i8 price:<f8 volume:<i8 entrustNo:<i8 entrustType:<i4 entrustDirection:<i4 "
       "seq:<i8",
       48},
      {fieldTable<quoter::TransactionData>(),
       "time:<i8 price:<f8 volume:<i8 amount:<f8 tradeIndex:<i4 buyNo:<i4 sellNo:<i4 "
       "tradeType:<i4 tradeFlag:<i4 seq:<i8",
       60},
      {fieldTable<quoter::QuoteAux>(),
       "time:<i8 avgBidPrice:<f8 totalBidQuantity:<i8 avgOffPrice:<f8 totalOffQuantity:<i8 "
       "withdrawBidQuantity:<i8 withdrawBidAmount:<f8 withdrawOffQuantity:<i8 "
       "withdrawOffAmount:<f8",
       72},
      {fieldTable<quoter::LevelOrderData>(),
       "time:<i8 bidLevelPrice:<f8 bidLevelVolume:O offerLevelPrice:<f8 offerLevelVolume:O "
       "bidLevelNumber:<i4 offLevelNumber:<i4",
       48},
      {fieldTable<quoter::LevelThousandData>(),
       "time:<i8 bidPrice:O bidVolume:O offPrice:O offVolume:O", 40},
      {fieldTable<quoter::PriceVolumeData>(), "time:<i8 price:O buyNum:O sellNum:O", 32},
      {fieldTable<quoter::TransactionCount>(),
       "time:<i8 bidNumber:<i4 bidMostVolume:<i8 bidBigVolume:<i8 bidMediumVolume:<i8 "
       "bidSmallVolume:<i8 offNumber:<i4 offMostVolume:<i8 offBigVolume:<i8 "
       "offMediumVolume:<i8 offSmallVolume:<i8 bidMostAmount:<f8 bidBigAmount:<f8 "
       "bidMediumAmount:<f8 bidSmallAmount:<f8 offMostAmount:<f8 offBigAmount:<f8 "
       "offMediumAmount:<f8 offSmallAmount:<f8 ddx:<f8 ddy:<f8 ddz:<f8 zjbyNetInflow:<i8 "
       "zjbyMost:<i8 zjbyBig:<i8 zjbyMedium:<i8 zjbySmall:<i8 netOrder:<i8 netWithdraw:<i8 "
       "withdrawBid:<i8 withdrawOff:<i8 unactiveBidMostVolume:<i8 unactiveBidBigVolume:<i8 "
       "unactiveBidMediumVolume:<i8 unactiveBidSmallVolume:<i8 unactiveOffMostVolume:<i8 "
       "unactiveOffBigVolume:<i8 unactiveOffMediumVolume:<i8 unactiveOffSmallVolume:<i8 "
       "unactiveBidMostAmount:<f8 unactiveBidBigAmount:<f8 unactiveBidMediumAmount:<f8 "
       "unactiveBidSmallAmount:<f8 unactiveOffMostAmount:<f8 unactiveOffBigAmount:<f8 "
       "unactiveOffMediumAmount:<f8 unactiveOffSmallAmount:<f8",
       368},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.table.recordName()));
    std::string actual;
    std::map<std::string, std::string> folded;
    for (const auto& row : c.table) {
      if (!actual.empty()) actual += ' ';
      actual += std::string(row.name) + ":" + std::string(row.dtype);
      // Item size is 4 for <i4 and 8 for every other code, "O" included, whose cell holds one
      // PyObject pointer.
      EXPECT_EQ(row.itemSize, row.dtype == "<i4" ? 4u : 8u) << row.name;
      // numpy refuses a structured dtype with one name twice; no table comes near it.
      std::string lower(row.name);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Names are compared lower-cased, so two fields that differ only in case also fail here.
      EXPECT_TRUE(folded.emplace(lower, std::string(row.name)).second) << row.name;
    }
    // Comparing the joined string checks names, order and dtypes at once; a missing or extra field
    // shows as a diff of the whole list.
    EXPECT_EQ(actual, c.fields);
    EXPECT_EQ(c.table.rowSize(), c.rowSize);
  }

  // Offsets are worked from the sizes: in QuoterAllData the <i4 fields stockStatus at 72 and
  // openInt at 76 end at 80, so after lastSettlementPrice askPrice starts at 88.
  const struct {
    const FieldTable& table;
    const char* name;
    std::size_t position;
  } kPositions[] = {
      {fieldTable<quoter::KLineData>(), "volume", 40},
      {fieldTable<quoter::KLineData>(), "settelementPrice", 56},
      {fieldTable<quoter::KLineData>(), "openInterest", 64},
      {fieldTable<quoter::KLineData>(), "suspendFlag", 80},
      {fieldTable<quoter::QuoterAllData>(), "askPrice", 88},
      {fieldTable<quoter::QuoterAllData>(), "askVol", 104},
      {fieldTable<quoter::QuoterAllData>(), "settlementPrice", 120},
      {fieldTable<quoter::QuoterAllData>(), "transactionNum", 128},
  };
  for (const auto& p : kPositions) EXPECT_EQ(positionOf(p.table, p.name), p.position) << p.name;
  // find returns null for a name the table does not hold, such as "price" in a table whose price
  // lists are named bidPrice and offPrice.
  EXPECT_EQ(fieldTable<quoter::KLineData>().find("dr"), nullptr);
  EXPECT_EQ(fieldTable<quoter::LevelThousandData>().find("price"), nullptr);
}

// Gives every member of a record its own value: no two fields, and no two elements, alike.
struct DistinctValues {
  int n = 0;
  std::map<std::string, std::vector<double>> byName;  // every value as a double, in order
  // n counts fields in visiting order; arithmetic members get n*1000 + 0.25 if floating and n*1000
  // + 7 if integer, so a double visited third gets 3000.25.
  template <typename T>
  void operator()(const quoter::FieldInfo& info, T& member) {
    ++n;
    auto& values = byName[std::string(info.name)];
    if constexpr (std::is_arithmetic_v<T>) {
      member = static_cast<T>(n * 1000 + (std::is_floating_point_v<T> ? 0.25 : 7));
      // time overrides the pattern with one fixed value above 32 bits, so a time cut to 32 bits
      // would not match.
      if (info.name == "time") member = static_cast<T>(1700000000123LL);
      values.push_back(static_cast<double>(member));
    } else if constexpr (std::is_same_v<T, std::string>) {
      // Strings record no expected values; byName still gets an empty entry for them above.
      member = "x";
    } else {
      // Resizable containers get 1 to 3 elements by n % 3, so list lengths differ between fields;
      // fixed-size arrays keep their own length.
      if constexpr (requires { member.resize(0); }) member.resize(n % 3 + 1);
      for (std::size_t i = 0; i < member.size(); ++i) {
        // Negative, to show that 32-bit volumes keep their sign.
        member[i] = static_cast<std::decay_t<decltype(member[0])>>(-(n * 100 + int(i)) - 0.5);
        // Integer elements lose the .5 toward zero, e.g. n = 13, i = 1 gives -1301.5, stored as
        // -1301; the stored value, not the formula, is recorded.
        values.push_back(static_cast<double>(member[i]));
      }
    }
  }
};

template <typename R>
void expectRowCopiesEveryField() {
  const FieldTable& table = fieldTable<R>();
  SCOPED_TRACE(std::string(table.recordName()));
  auto record = std::make_shared<R>();
  DistinctValues values;
  quoter::forEachField(*record, values);
  std::vector<std::byte> row(table.rowSize());
  table.packRow(row.data(), record.get());
  std::size_t position = 0;
  for (const auto& field : table) {
    // at throws if a table field was never visited by forEachField, so a table field the record
    // lacks fails the test.
    const auto& expected = values.byName.at(std::string(field.name));
    if (field.dtype == "<i8") {
      // Scalar fields compare against their single recorded value; the doubles are exact because
      // every value used is far below 2^53.
      EXPECT_EQ(readAt<int64_t>(row, position), static_cast<int64_t>(expected[0])) << field.name;
    } else if (field.dtype == "<i4") {
      EXPECT_EQ(readAt<int32_t>(row, position), static_cast<int32_t>(expected[0])) << field.name;
    } else if (field.dtype == "<f8") {
      EXPECT_EQ(readAt<double>(row, position), expected[0]) << field.name;
    } else {
      py::list list = takeSlot(row, position);
      ASSERT_EQ(list.size(), expected.size()) << field.name;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // List elements must be Python floats for fields whose name contains Price or equals
        // price, and ints for all others.
        const bool isFloat = py::isinstance<py::float_>(list[i]);
        EXPECT_EQ(isFloat,
                  field.name.find("Price") != std::string_view::npos || field.name == "price")
            << field.name;
        EXPECT_EQ(list[i].cast<double>(), expected[i]) << field.name << "[" << i << "]";
      }
      EXPECT_EQ(pymodule_test::refCount(list), 2);  // the slot's and ours
    }
    position += field.itemSize;
  }
  // Drops the slot references; without this each list built here would leak.
  releaseRow(table, row);
}

TEST_F(FieldTableTest, GettersCopyEachFieldOfTheirRecord) {
  expectRowCopiesEveryField<quoter::QuoterAllData>();
  expectRowCopiesEveryField<quoter::KLineData>();
  expectRowCopiesEveryField<quoter::QuoterDepthData>();
  expectRowCopiesEveryField<quoter::OrderData>();
  expectRowCopiesEveryField<quoter::TransactionData>();
  expectRowCopiesEveryField<quoter::QuoteAux>();
  expectRowCopiesEveryField<quoter::LevelOrderData>();
  expectRowCopiesEveryField<quoter::LevelThousandData>();
  expectRowCopiesEveryField<quoter::TransactionCount>();
}

template <typename R>
void expectPackerMatchesFieldByField(std::vector<std::string_view> names) {
  const FieldTable& table = fieldTable<R>();
  auto record = std::make_shared<R>();
  DistinctValues values;
  quoter::forEachField(*record, values);
  std::vector<const FieldDescriptor*> rows;
  // Names pick fields in any order, so the packer must follow the requested order rather than
  // table order; an empty list means every field in table order.
  for (auto name : names) rows.push_back(table.find(name));
  if (names.empty()) {
    for (const auto& row : table) rows.push_back(&row);
  }
  // The packer may merge copies of neighbouring fields, e.g. open and high at 8 and 16 in
  // KLineData, yet must give the same bytes as putting each field alone.
  const RowPacker packer(table, rows);
  // Each case runs with the record and again with null, so the fill values for a missing record
  // are compared as well.
  for (const quoter::QuoterBase* source : {static_cast<quoter::QuoterBase*>(record.get()),
                                           static_cast<quoter::QuoterBase*>(nullptr)}) {
    // Numeric rows are packed into buffers that are not zeroed first: every byte is written.
    std::vector<std::byte> expected, actual(packer.rowSize(), std::byte{0xEE});
    for (const FieldDescriptor* row : rows) {
      std::vector<std::byte> cell(row->itemSize);
      // put reads through table.bytesOf(source), the same source pack receives, null included.
      row->put(cell.data(), table.bytesOf(source));
      expected.insert(expected.end(), cell.begin(), cell.end());
    }
    packer.pack(actual.data(), source);
    EXPECT_EQ(actual, expected) << table.recordName() << (source ? "" : " missing");
  }
}

// Every case here picks numeric fields only, so the rows hold no list references and need no
// release.
TEST_F(FieldTableTest, PackerMergesCopiesWithoutChangingTheRow) {
  expectPackerMatchesFieldByField<quoter::KLineData>({});
  expectPackerMatchesFieldByField<quoter::KLineData>({"suspendFlag", "close", "low", "time"});
  expectPackerMatchesFieldByField<quoter::KLineData>({"open", "high", "preClose", "volume"});
  expectPackerMatchesFieldByField<quoter::TransactionCount>({});
  expectPackerMatchesFieldByField<quoter::QuoterAllData>({"settlementPrice", "transactionNum"});
  expectPackerMatchesFieldByField<quoter::OrderData>({});
  expectPackerMatchesFieldByField<quoter::TransactionData>({});
  expectPackerMatchesFieldByField<quoter::QuoteAux>({});
}

// Formats count bytes starting at from in memory order as uppercase pairs, so a little-endian 1 of
// four bytes reads "01 00 00 00".
std::string hex(const std::vector<std::byte>& bytes, std::size_t from, std::size_t count) {
  std::ostringstream out;
  for (std::size_t i = from; i < from + count; ++i) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned>(bytes[i]);
    out << (i > from ? " " : "") << kDigits[b >> 4] << kDigits[b & 15];
  }
  return out.str();
}

TEST_F(FieldTableTest, MissingRecordsAndRecordsOfAnotherClassPackAsFills) {
  const FieldTable& bars = fieldTable<quoter::KLineData>();
  const auto trade = std::make_shared<quoter::TransactionData>();
  trade->time = 5;
  trade->price = 1.5;
  // A null record and a record of another class must both give the same fill row.
  for (const quoter::QuoterBase* record :
       {static_cast<quoter::QuoterBase*>(nullptr), static_cast<quoter::QuoterBase*>(trade.get())}) {
    SCOPED_TRACE(record == nullptr ? "missing" : "another class");
    // The 0xEE prefill exposes any byte packRow leaves unwritten.
    std::vector<std::byte> row(bars.rowSize(), std::byte{0xEE});
    bars.packRow(row.data(), record);
    const std::string kZero = "00 00 00 00 00 00 00 00";
    const std::string kNaN = "00 00 00 00 00 00 F8 7F";
    EXPECT_EQ(hex(row, 0, 8), kZero);  // time
    // These offsets are KLineData's <f8 fields, open through preClose, which fill with the kNaN
    // pattern; integer fields fill with 0, or with 1 for openInterest and suspendFlag.
    for (std::size_t p : {8, 16, 24, 32, 48, 56, 72}) EXPECT_EQ(hex(row, p, 8), kNaN) << p;
    EXPECT_EQ(hex(row, 40, 8), kZero);                      // volume
    EXPECT_EQ(hex(row, 64, 8), "01 00 00 00 00 00 00 00");  // openInterest
    EXPECT_EQ(hex(row, 80, 4), "01 00 00 00");              // suspendFlag
  }

  // The tick table's lists fill as null references, which release leaves alone.
  const FieldTable& ticks = fieldTable<quoter::QuoterAllData>();
  std::vector<std::byte> row(ticks.rowSize(), std::byte{0xEE});
  // A TransactionData is not a tick, so askPrice at 88 gets a null pointer and stockStatus at 72 a
  // zero.
  ticks.packRow(row.data(), trade.get());
  EXPECT_EQ(readAt<PyObject*>(row, 88), nullptr);
  EXPECT_EQ(readAt<int32_t>(row, 72), 0);  // stockStatus
  releaseRow(ticks, row);

  // The order-flow layout is never a record, so every record packs as missing.
  const FieldTable& flows = fieldTable<quoter::PriceVolumeData>();
  std::vector<std::byte> flowRow(flows.rowSize(), std::byte{0xEE});
  flows.packRow(flowRow.data(), trade.get());
  EXPECT_EQ(hex(flowRow, 0, 8), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(readAt<PyObject*>(flowRow, 8), nullptr);
}

TEST_F(FieldTableTest, ListsKeepEveryElementAndTheirSign) {
  // Starts zeroed; each makePyList overwrites all eight bytes with a new list reference.
  std::array<std::byte, 8> slot{};
  const auto expectList = [&](const char* repr) {
    // Stealing takes over the slot's reference, so the list is freed when list leaves the lambda
    // and nothing carries into the next case.
    py::object list = py::reinterpret_steal<py::object>(
        readAt<PyObject*>(std::vector<std::byte>(slot.begin(), slot.end()), 0));
    EXPECT_EQ(py::repr(list).cast<std::string>(), repr);
    EXPECT_EQ(pymodule_test::refCount(list), 1);  // the slot's, now ours
  };
  // Fixed-size arrays give lists of their full length with zeroed elements, and an empty vector
  // gives an empty list.
  makePyList(slot.data(), quoter::Doubles5{});
  expectList("[0.0, 0.0, 0.0, 0.0, 0.0]");
  makePyList(slot.data(), quoter::Int64s10{});
  expectList("[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
  makePyList(slot.data(), quoter::Int32Vector{});
  expectList("[]");
  // The lowest int32 is written as -2147483647 - 1 because the literal 2147483648 does not fit an
  // int.
  makePyList(slot.data(), quoter::Int32Vector{-5, 2147483647, -2147483647 - 1});
  expectList("[-5, 2147483647, -2147483648]");
  makePyList(slot.data(), quoter::Int64Vector{-(int64_t{1} << 40)});
  expectList("[-1099511627776]");
}

TEST_F(FieldTableTest, ReleaseFreesTheListAndItsElements) {
  std::array<std::byte, 8> slot{};
  makePyList(slot.data(), quoter::DoubleVector{1.5, 2.5});
  PyObject* list = nullptr;
  std::memcpy(&list, slot.data(), sizeof list);
  py::object element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, 0));
  // The count of 2 is the list's reference plus element's own.
  EXPECT_EQ(pymodule_test::refCount(element), 2);
  // Releasing drops only the list's reference and leaves the pointer in the slot, so a slot must
  // be released once.
  releasePyObject(slot.data());
  EXPECT_EQ(pymodule_test::refCount(element), 1);
  EXPECT_NE(readAt<PyObject*>(std::vector<std::byte>(slot.begin(), slot.end()), 0), nullptr)
      << "release changes no bytes";
}

TEST_F(FieldTableTest, ReleaseOfAFilledSlotNeedsNoInterpreterLock) {
  // This thread holds the lock throughout; a release that asked for it would wait.
  std::array<std::byte, 8> slot{};
  auto done = std::async(std::launch::async, [&] { releasePyObject(slot.data()); });
  // Waiting at most 5 seconds keeps a release that blocks on the GIL from hanging the suite.
  const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    // On timeout the GIL is given up so a waiting release can finish; the std::async future would
    // otherwise block in its destructor while this thread still holds the lock.
    py::gil_scoped_release release;
    done.wait();
  }
  EXPECT_TRUE(returned);
}

TEST_F(FieldTableTest, ListsAreBuiltOnThreadsWithoutTheLock) {
  auto tick = std::make_shared<quoter::QuoterAllData>();
  // Integer initialisers are stored as doubles, so the list reprs as floats.
  tick->askPrice = {1, 2, 3, 4, 5};
  const FieldTable& table = fieldTable<quoter::QuoterAllData>();
  std::vector<std::byte> row(table.rowSize());
  {
    // The main thread gives up the GIL and a plain thread packs, so packRow and later releaseRow
    // must work from a thread that does not hold it.
    py::gil_scoped_release release;
    std::thread([&] { table.packRow(row.data(), tick.get()); }).join();
  }
  // askPrice is the first "O" field of QuoterAllData, at offset 88.
  EXPECT_EQ(py::repr(takeSlot(row, 88)).cast<std::string>(), "[1.0, 2.0, 3.0, 4.0, 5.0]");
  {
    py::gil_scoped_release release;
    std::thread([&] { releaseRow(table, row); }).join();
  }
}

TEST_F(FieldTableTest, NoPythonWorkOnceTheInterpreterFinalises) {
  std::array<std::byte, 8> built{};
  // Built before the flag is set; borrowing it gives list a second reference, so the count is 2.
  makePyList(built.data(), quoter::DoubleVector{1.5});
  py::object list = py::reinterpret_borrow<py::object>(
      readAt<PyObject*>(std::vector<std::byte>(built.begin(), built.end()), 0));

  // While marked finalising, makePyList is expected to store null instead of a list and
  // releasePyObject to leave the reference alone.
  pyboundary::markInterpreterFinalising(true);
  // Only byte 0 is 0xEE, so reading null back shows makePyList wrote all eight bytes.
  std::array<std::byte, 8> slot{std::byte{0xEE}};
  makePyList(slot.data(), quoter::DoubleVector{1.5});
  const PyObject* stored = readAt<PyObject*>(std::vector<std::byte>(slot.begin(), slot.end()), 0);
  releasePyObject(built.data());
  const long countWhileFinalising = pymodule_test::refCount(list);
  pyboundary::markInterpreterFinalising(false);

  EXPECT_EQ(stored, nullptr);
  EXPECT_EQ(countWhileFinalising, 2);
  // Now unmarked, the release drops the slot's reference, leaving only list's.
  releasePyObject(built.data());
  EXPECT_EQ(pymodule_test::refCount(list), 1);
}

// An object allocator that fails from the n-th request on, to reach the paths Python's
// allocation failures take.
class FailingAllocator {
 public:
  // Saves the current object-domain allocator and installs one whose ctx is this, so the object
  // must live while installed; the destructor puts the saved allocator back.
  explicit FailingAllocator(int failFrom) : failFrom_(failFrom) {
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &real_);
    PyMemAllocatorEx mine{this, &FailingAllocator::malloc, &FailingAllocator::calloc,
                          &FailingAllocator::realloc, &FailingAllocator::free};
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &mine);
  }
  ~FailingAllocator() { PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &real_); }

 private:
  static FailingAllocator* self(void* ctx) { return static_cast<FailingAllocator*>(ctx); }
  // calls_ counts every request, calloc and realloc included; request number failFrom and all
  // later ones return null, e.g. failFrom 2 lets only the first succeed.
  bool fails() { return ++calls_ >= failFrom_; }
  static void* malloc(void* ctx, size_t size) {
    return self(ctx)->fails() ? nullptr : self(ctx)->real_.malloc(self(ctx)->real_.ctx, size);
  }
  static void* calloc(void* ctx, size_t n, size_t size) {
    return self(ctx)->fails() ? nullptr : self(ctx)->real_.calloc(self(ctx)->real_.ctx, n, size);
  }
  static void* realloc(void* ctx, void* p, size_t size) {
    return self(ctx)->fails() ? nullptr : self(ctx)->real_.realloc(self(ctx)->real_.ctx, p, size);
  }
  // free always forwards, so memory handed out before the failures start still goes back to the
  // real allocator.
  static void free(void* ctx, void* p) { self(ctx)->real_.free(self(ctx)->real_.ctx, p); }

  PyMemAllocatorEx real_{};
  int failFrom_;
  int calls_ = 0;
};

TEST_F(FieldTableTest, ListThatCannotBeBuiltThrowsAndStoresNothing) {
  // Large values: small ints are shared, these are allocated one by one.
  const quoter::Int64Vector values{int64_t{1} << 40, int64_t{1} << 41, int64_t{1} << 42};
  // Each value makes a different allocation request fail, reaching failure at different points
  // while the list and its elements are built.
  for (int failFrom : {1, 2, 3}) {
    SCOPED_TRACE(failFrom);
    std::array<std::byte, 8> slot{std::byte{0xEE}};
    std::string error;
    {
      // The real allocator comes back at the end of this block, before any check allocates Python
      // objects.
      FailingAllocator failing(failFrom);
      try {
        makePyList(slot.data(), values);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    }
    // On each failure the slot keeps its 0xEE byte and no Python error stays pending, so the
    // failure shows only as the C++ exception.
    EXPECT_EQ(error, "Could not allocate list object!");
    EXPECT_EQ(slot[0], std::byte{0xEE});
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

}  // namespace
}  // namespace pymodule_data
