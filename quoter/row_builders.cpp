/*
 * Fills records from BSON rows through a per-class table computed at compile time. Each field name
 * maps to a key, the key to a slot in a 1256-entry array, and the slot to the field's setter.
 * buildRecord walks the row once and sets each matched field. Bad or shared keys stop compilation.
 * The explicit instantiations at the end pair with the header's extern templates.
 */
#include "quoter/row_builders.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quoter/field_list.h"
#include "utils/bson_rpc_types.h"

namespace quoter {
namespace {

// The overload is chosen by the field's type; a field of any other type makes set<I> fail to
// compile.
void assignElement(int64_t& field, const bson::BSONElement& e) { field = e.numberLong(); }
void assignElement(int32_t& field, const bson::BSONElement& e) { field = e.numberInt(); }
void assignElement(double& field, const bson::BSONElement& e) { field = e.numberDouble(); }
void assignElement(std::string& field, const bson::BSONElement& e) {
  utils::elementToString(e, &field);
}

template <typename R>
struct RowLayout {
  using Fields = RecordFields<R>;
  static constexpr std::size_t kCount = Fields::kList.size();

  static constexpr std::string_view keyOf(std::string_view name) {
    if (name == "time") return "G";
    // A throw during constant evaluation of kFieldBySlot is a compile error, so "item" alone or
    // any name other than time and item<key> stops the build.
    if (!name.starts_with("item") || name.size() == 4) throw "a row field is time or item<key>";
    return name.substr(4);
  }

  // Keys are decimal numbers below 1000 or single characters: a slot each, so a row element
  // finds its field with one table read.
  static constexpr int kSlots = 1000 + 256;
  // "7" gives 7 and "12" gives 12; "G" gives 1000 plus its byte; "07", "1000" and "ab" give -1.
  static constexpr int slotOf(std::string_view key) {
    if (key.size() == 1 && (key[0] < '0' || key[0] > '9'))
      return 1000 + static_cast<unsigned char>(key[0]);
    if (key.empty() || key.size() > 3 || (key.size() > 1 && key[0] == '0')) return -1;
    int n = 0;
    for (char ch : key) {
      if (ch < '0' || ch > '9') return -1;
      n = n * 10 + (ch - '0');
    }
    return n;
  }

  static constexpr std::array<int16_t, kSlots> kFieldBySlot = [] {
    std::array<int16_t, kSlots> slots{};
    slots.fill(-1);
    for (std::size_t i = 0; i < kCount; ++i) {
      const int slot = slotOf(keyOf(Fields::kList[i].name));
      if (slot < 0) throw "a row key is a number below 1000 or one character";
      // A second field with the same key could never be reached, so it fails the build instead.
      if (slots[slot] >= 0) throw "two fields of one row class share a key";
      slots[slot] = static_cast<int16_t>(i);
    }
    return slots;
  }();

  template <std::size_t I>
  static void set(R& record, const bson::BSONElement& e) {
    assignElement(record.*std::get<I>(Fields::kMembers), e);
  }

  using Setter = void (*)(R&, const bson::BSONElement&);
  static constexpr std::array<Setter, kCount> kSetters =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Setter, kCount>{&set<I>...};
  }
  (std::make_index_sequence<kCount>{});
};

template <typename R>
std::shared_ptr<R> buildRecord(const bson::BSONObj& row) {
  using Layout = RowLayout<R>;
  auto record = std::make_shared<R>();
  std::bitset<Layout::kCount> seen;
  for (const bson::BSONElement& e : row) {
    const int slot = Layout::slotOf(e.fieldNameView());
    if (slot < 0) continue;
    const int field = Layout::kFieldBySlot[slot];
    // A negative entry means the class names no such key; seen skips later elements with the same
    // name, so the first one wins.
    if (field < 0 || seen.test(field)) continue;
    seen.set(field);
    Layout::kSetters[field](*record, e);
  }
  return record;
}

template <typename R>
constexpr bool kBuilderCatches =
    std::is_same_v<R, Notice> || std::is_same_v<R, RealTimeData> ||
    std::is_same_v<R, SgtHgtOwnShareStatistic> || std::is_same_v<R, SgtHgtOwnSharesDetail> ||
    std::is_same_v<R, SnapshotIndex>;

}  // namespace

template <typename R>
std::shared_ptr<QuoterBase> recordFromElement(const bson::BSONObj& row) {
  // Only the kBuilderCatches classes turn an exception such as std::bad_alloc from make_shared
  // into an empty pointer; the other classes pass it on.
  if constexpr (kBuilderCatches<R>) {
    try {
      return buildRecord<R>(row);
    } catch (const std::exception&) {
      return nullptr;
    }
  } else {
    return buildRecord<R>(row);
  }
}

#define QUOTER_DEFINE_ROW_BUILDER(Class) \
  template std::shared_ptr<QuoterBase> recordFromElement<Class>(const bson::BSONObj&);
QUOTER_ROW_CLASSES(QUOTER_DEFINE_ROW_BUILDER)
#undef QUOTER_DEFINE_ROW_BUILDER

}  // namespace quoter
