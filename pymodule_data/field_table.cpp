/*
 * Builds, at compile time, one table of packable fields per record class, and packs records into
 * row bytes by those tables. describeAll looks up each named member in RecordFields<R>::kList, and
 * describe turns that member's FieldType into a FieldDescriptor with a type text, a width and
 * copy, fill and release function pointers. The macro at the end gives each class's
 * fieldTable<R>() a static constexpr table over those rows. FieldTable::packRow and
 * RowPacker::pack both call bytesOf first, then either fill every row or copy each one. List rows
 * go through makePyList, which builds the list under the interpreter lock and stores the owning
 * pointer in the slot, and releasePyObject drops that pointer.
 */
#include "pymodule_data/field_table.h"

#include <Python.h>

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "pyboundary/interpreter_lock.h"
#include "quoter/field_list.h"

namespace pymodule_data {

namespace {

using quoter::FieldType;

// N is a template argument, so each instance copies a fixed width with no size check at run time.
template <std::size_t N>
void copyBytes(std::byte* dest, const std::byte* member) {
  std::memcpy(dest, member, N);
}

// The value is part of the type, so each fill (0 or 1 as int32 or int64, and a zero 8-byte null
// reference for "O") is a separate stateless function whose address can sit in a descriptor.
template <typename T, T kValue>
void fillWith(std::byte* dest) {
  const T value = kValue;
  std::memcpy(dest, &value, sizeof value);
}

void fillNaN(std::byte* dest) {
  constexpr uint64_t kQuietNaN = 0x7FF8000000000000ULL;
  std::memcpy(dest, &kQuietNaN, sizeof kQuietNaN);
}

// Numeric rows own nothing; every descriptor made here still gets a non-null release pointer.
void releaseNothing(std::byte*) {}

// The member bytes are read as Source, so the offset from RecordFields must belong to a member of
// exactly that type.
template <typename Source>
void listGetter(std::byte* dest, const std::byte* member) {
  makePyList(dest, *reinterpret_cast<const Source*>(member));
}

// The value a missing record packs as, where it is not the type's standard one.
enum class Fill : uint8_t { kStandard, kOne };

// fill defaults to kStandard, so most table entries are written as just {"name"}.
struct FieldEntry {
  std::string_view name;
  Fill fill = Fill::kStandard;
};

// This is a linear search by exact name; reaching the throw inside a consteval function makes the
// call non-constant, so the build fails.
template <typename R>
consteval std::size_t memberIndex(std::string_view name) {
  const auto& list = quoter::RecordFields<R>::kList;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return i;
  }
  // Not a constant expression: a name that is not a member of R stops the build here.
  throw "field table names a member the record does not have";
}

// Each case replaces d whole. List types get "O", 8 bytes for the pointer, a zero fill (a null
// reference), releasePyObject and plainCopy false. A text member throws, so it cannot be put in a
// table.
consteval FieldDescriptor describe(const quoter::FieldInfo& member, Fill fill) {
  FieldDescriptor d{member.name, "", 0, member.offset, nullptr, nullptr, &releaseNothing, false};
  switch (member.type) {
    case FieldType::kInt64:
      d = {member.name,           "<i8",           8,   member.offset, &copyBytes<8>,
           &fillWith<int64_t, 0>, &releaseNothing, true};
      // Only the fill changes; the getter still copies the stored value.
      if (fill == Fill::kOne) d.fill = &fillWith<int64_t, 1>;
      break;
    case FieldType::kDouble:
      d = {member.name, "<f8", 8, member.offset, &copyBytes<8>, &fillNaN, &releaseNothing, true};
      break;
    case FieldType::kInt32:
      d = {member.name,           "<i4",           4,   member.offset, &copyBytes<4>,
           &fillWith<int32_t, 0>, &releaseNothing, true};
      if (fill == Fill::kOne) d.fill = &fillWith<int32_t, 1>;
      break;
#define PYMODULE_LIST_FIELD(Type)   \
  case FieldType::k##Type:          \
    d = {member.name,               \
         "O",                       \
         8,                         \
         member.offset,             \
         &listGetter<quoter::Type>, \
         &fillWith<uint64_t, 0>,    \
         &releasePyObject,          \
         false};                    \
    break;
      PYMODULE_LIST_FIELD(Doubles5)
      PYMODULE_LIST_FIELD(Int64s5)
      PYMODULE_LIST_FIELD(Doubles10)
      PYMODULE_LIST_FIELD(Int64s10)
      PYMODULE_LIST_FIELD(DoubleVector)
      PYMODULE_LIST_FIELD(Int64Vector)
      PYMODULE_LIST_FIELD(Int32Vector)
#undef PYMODULE_LIST_FIELD
    case FieldType::kString:
      throw "text members have no numpy form";
  }
  // This runs after the switch. For example, a "<f8" member marked kOne, or an "O" member marked
  // kOne, stops the build here.
  if (fill == Fill::kOne && d.dtype != "<i8" && d.dtype != "<i4") {
    throw "only integer fields fill with 1";
  }
  return d;
}

template <typename R, std::size_t N>
consteval std::array<FieldDescriptor, N> describeAll(const FieldEntry (&entries)[N]) {
  // The array is value-initialised because a constant evaluation may not read uninitialised
  // members; each element is then overwritten.
  std::array<FieldDescriptor, N> rows{};
  for (std::size_t i = 0; i < N; ++i) {
    rows[i] =
        describe(quoter::RecordFields<R>::kList[memberIndex<R>(entries[i].name)], entries[i].fill);
  }
  return rows;
}

// This gives a non-null result only for classes derived from QuoterBase. Otherwise bytesOf returns
// null for every record, so each row packs as its fill.
template <typename R>
constexpr const std::type_info* recordTypeOf() {
  if constexpr (std::is_base_of_v<quoter::QuoterBase, R>) {
    return &typeid(R);
  } else {
    return nullptr;
  }
}

// The tables, each in the order of a result that takes every field. Tick and level-2 rows
// differ from the records' order; neither takes the records' unnamed trailing members.
// clang-format off
constexpr FieldEntry kQuoterAllData[] = {
    {"time"}, {"lastPrice"}, {"open"}, {"high"}, {"low"}, {"lastClose"}, {"amount"},
    {"volume"}, {"pvolume"}, {"stockStatus"}, {"openInt"}, {"lastSettlementPrice"},
    {"askPrice"}, {"bidPrice"}, {"askVol"}, {"bidVol"}, {"settlementPrice"},
    {"transactionNum"}};
// A missing bar packs as the placeholder bars a query inserts: open interest and suspended 1.
constexpr FieldEntry kKLineData[] = {
    {"time"}, {"open"}, {"high"}, {"low"}, {"close"}, {"volume"}, {"amount"},
    {"settelementPrice"}, {"openInterest", Fill::kOne}, {"preClose"},
    {"suspendFlag", Fill::kOne}};
constexpr FieldEntry kQuoterDepthData[] = {
    {"time"}, {"lastPrice"}, {"open"}, {"high"}, {"low"}, {"amount"}, {"volume"}, {"pvolume"},
    {"openInt"}, {"stockStatus"}, {"transactionNum"}, {"lastClose"}, {"lastSettlementPrice"},
    {"settlementPrice"}, {"pe"}, {"askPrice"}, {"bidPrice"}, {"askVol"}, {"bidVol"}};
constexpr FieldEntry kOrderData[] = {
    {"time"}, {"price"}, {"volume"}, {"entrustNo"}, {"entrustType"}, {"entrustDirection"},
    {"seq"}};
constexpr FieldEntry kTransactionData[] = {
    {"time"}, {"price"}, {"volume"}, {"amount"}, {"tradeIndex"}, {"buyNo"}, {"sellNo"},
    {"tradeType"}, {"tradeFlag"}, {"seq"}};
constexpr FieldEntry kQuoteAux[] = {
    {"time"}, {"avgBidPrice"}, {"totalBidQuantity"}, {"avgOffPrice"}, {"totalOffQuantity"},
    {"withdrawBidQuantity"}, {"withdrawBidAmount"}, {"withdrawOffQuantity"},
    {"withdrawOffAmount"}};
constexpr FieldEntry kLevelOrderData[] = {
    {"time"}, {"bidLevelPrice"}, {"bidLevelVolume"}, {"offerLevelPrice"},
    {"offerLevelVolume"}, {"bidLevelNumber"}, {"offLevelNumber"}};
constexpr FieldEntry kLevelThousandData[] = {
    {"time"}, {"bidPrice"}, {"bidVolume"}, {"offPrice"}, {"offVolume"}};
constexpr FieldEntry kPriceVolumeData[] = {{"time"}, {"price"}, {"buyNum"}, {"sellNum"}};
constexpr FieldEntry kTransactionCount[] = {
    {"time"}, {"bidNumber"}, {"bidMostVolume"}, {"bidBigVolume"}, {"bidMediumVolume"},
    {"bidSmallVolume"}, {"offNumber"}, {"offMostVolume"}, {"offBigVolume"},
    {"offMediumVolume"}, {"offSmallVolume"}, {"bidMostAmount"}, {"bidBigAmount"},
    {"bidMediumAmount"}, {"bidSmallAmount"}, {"offMostAmount"}, {"offBigAmount"},
    {"offMediumAmount"}, {"offSmallAmount"}, {"ddx"}, {"ddy"}, {"ddz"}, {"zjbyNetInflow"},
    {"zjbyMost"}, {"zjbyBig"}, {"zjbyMedium"}, {"zjbySmall"}, {"netOrder"}, {"netWithdraw"},
    {"withdrawBid"}, {"withdrawOff"}, {"unactiveBidMostVolume"}, {"unactiveBidBigVolume"},
    {"unactiveBidMediumVolume"}, {"unactiveBidSmallVolume"}, {"unactiveOffMostVolume"},
    {"unactiveOffBigVolume"}, {"unactiveOffMediumVolume"}, {"unactiveOffSmallVolume"},
    {"unactiveBidMostAmount"}, {"unactiveBidBigAmount"}, {"unactiveBidMediumAmount"},
    {"unactiveBidSmallAmount"}, {"unactiveOffMostAmount"}, {"unactiveOffBigAmount"},
    {"unactiveOffMediumAmount"}, {"unactiveOffSmallAmount"}};
// clang-format on

// Builds a list of `values` into dest under the interpreter lock; `make` makes one element.
template <typename Values, typename Make>
void buildList(std::byte* dest, const Values& values, Make make) {
  PyObject* list = nullptr;
  // The lock is held for the whole build: PyList_New and every element creation.
  pyboundary::withInterpreterLock([&] {
    list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    Py_ssize_t i = 0;
    // The loop stops once list is null, which also covers a failed PyList_New.
    for (auto it = values.begin(); list != nullptr && it != values.end(); ++it, ++i) {
      PyObject* item = make(*it);
      if (item == nullptr) {
        Py_CLEAR(list);  // frees the elements made so far; unset slots are null
      } else {
        PyList_SET_ITEM(list, i, item);
      }
    }
    if (list == nullptr) {
      // The caller hears of it as one exception; no Python error is left pending.
      PyErr_Clear();
      throw std::runtime_error("Could not allocate list object!");
    }
  });
  // This runs only on success, because the throw leaves the lambda before it; a failed build
  // leaves dest untouched.
  std::memcpy(dest, &list, sizeof list);
}

PyObject* toPython(double value) { return PyFloat_FromDouble(value); }
PyObject* toPython(int64_t value) { return PyLong_FromLongLong(value); }
// An int32 widens to Py_ssize_t without loss.
PyObject* toPython(int32_t value) { return PyLong_FromSsize_t(value); }

}  // namespace

// One overload per list type; each element is converted by the matching toPython overload.
#define PYMODULE_DEFINE_MAKE_LIST(Type)                                  \
  void makePyList(std::byte* dest, const quoter::Type& values) {         \
    buildList(dest, values, [](auto value) { return toPython(value); }); \
  }
PYMODULE_DEFINE_MAKE_LIST(Doubles5)
PYMODULE_DEFINE_MAKE_LIST(Int64s5)
PYMODULE_DEFINE_MAKE_LIST(Doubles10)
PYMODULE_DEFINE_MAKE_LIST(Int64s10)
PYMODULE_DEFINE_MAKE_LIST(DoubleVector)
PYMODULE_DEFINE_MAKE_LIST(Int64Vector)
PYMODULE_DEFINE_MAKE_LIST(Int32Vector)
#undef PYMODULE_DEFINE_MAKE_LIST

void releasePyObject(std::byte* slot) {
  PyObject* object = nullptr;
  // The slot lies inside a byte buffer, so the pointer is read with memcpy rather than a cast.
  std::memcpy(&object, slot, sizeof object);
  // A null slot, such as one written by a fill, needs no lock and no decref.
  if (object == nullptr) return;
  pyboundary::withInterpreterLockInDestructor([&] { Py_DECREF(object); });
}

const FieldDescriptor* FieldTable::find(std::string_view name) const {
  for (const auto& row : rows_) {
    // The match is exact and case-sensitive; the first row of that name wins.
    if (row.name == name) return &row;
  }
  return nullptr;
}

uint64_t FieldTable::rowSize() const {
  uint64_t size = 0;
  // For example, two "<i8" rows and one "<i4" row give 20 bytes.
  for (const auto& row : rows_) size += row.itemSize;
  return size;
}

const std::byte* FieldTable::bytesOf(const quoter::QuoterBase* record) const {
  // The comparison is against the exact class, so a subclass of the table's class also packs as
  // missing.
  if (record == nullptr || recordType_ == nullptr || typeid(*record) != *recordType_) {
    return nullptr;
  }
  // Every table class derives from QuoterBase alone, so the object starts where its base does.
  return reinterpret_cast<const std::byte*>(record);
}

void FieldTable::packRow(std::byte* dest, const quoter::QuoterBase* record) const {
  const std::byte* bytes = bytesOf(record);
  if (bytes == nullptr) {
    // Even a missing record advances dest by each row's itemSize, so the caller's buffer must hold
    // rowSize() bytes.
    for (const auto& row : rows_) {
      row.fill(dest);
      dest += row.itemSize;
    }
    return;
  }
  for (const auto& row : rows_) {
    row.put(dest, bytes);
    dest += row.itemSize;
  }
}

RowPacker::RowPacker(const FieldTable& table, std::vector<const FieldDescriptor*> rows)
    : table_(table), rows_(std::move(rows)) {
  for (const FieldDescriptor* row : rows_) {
    rowSize_ += row->itemSize;
    // A non-plain row gets its own step at its own offset and width, and it ends any run of merged
    // copies.
    if (!row->plainCopy) {
      steps_.push_back({row->offset, row->itemSize, row});
    } else if (!steps_.empty() && steps_.back().getter == nullptr &&
               steps_.back().from + steps_.back().size == row->offset) {
      steps_.back().size += row->itemSize;
    } else {
      steps_.push_back({row->offset, row->itemSize, nullptr});
    }
  }
}

RowPacker::RowPacker(const FieldTable& table)
    : RowPacker(table, [&] {
        std::vector<const FieldDescriptor*> all;
        for (const auto& row : table) all.push_back(&row);
        return all;
      }()) {}

void RowPacker::pack(std::byte* dest, const quoter::QuoterBase* record) const {
  const std::byte* bytes = table_.bytesOf(record);
  // A missing record walks rows_, not steps_, because a merged step has no single fill.
  if (bytes == nullptr) {
    for (const FieldDescriptor* row : rows_) {
      row->fill(dest);
      dest += row->itemSize;
    }
    return;
  }
  for (const Step& step : steps_) {
    if (step.getter != nullptr) {
      step.getter->getter(dest, bytes + step.from);
    } else if (step.size > 128) {
      std::memcpy(dest, bytes + step.from, step.size);
    } else {
      // A short run: word copies beat a call to memcpy with a variable size.
      std::size_t i = 0;
      // Merged sizes are sums of 8s and 4s, so what is left after the 8-byte copies is 0 or 4
      // bytes. For example, 20 bytes takes two 8-byte copies and one 4-byte tail.
      for (; i + 8 <= step.size; i += 8) std::memcpy(dest + i, bytes + step.from + i, 8);
      if (i < step.size) std::memcpy(dest + i, bytes + step.from + i, 4);
    }
    dest += step.size;
  }
}

// Both statics are constexpr, so each table is built during compilation. The function returns a
// reference to that one object, and the entry list is the k##Class array above.
#define PYMODULE_DEFINE_FIELD_TABLE(Class)                                            \
  template <>                                                                         \
  const FieldTable& fieldTable<quoter::Class>() {                                     \
    static constexpr auto kRows = describeAll<quoter::Class>(k##Class);               \
    static constexpr FieldTable kTable{#Class, recordTypeOf<quoter::Class>(), kRows}; \
    return kTable;                                                                    \
  }
// This expands to one specialisation for each class listed in PYMODULE_FIELD_TABLE_CLASSES.
PYMODULE_FIELD_TABLE_CLASSES(PYMODULE_DEFINE_FIELD_TABLE)
#undef PYMODULE_DEFINE_FIELD_TABLE

}  // namespace pymodule_data
