#include "quoter/row_builders.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "quoter/field_list.h"
#include "utils/bson_rpc_types.h"

namespace quoter {
namespace {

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

  struct Key {
    std::string_view key;
    uint16_t field;
  };

  static constexpr std::string_view keyOf(std::string_view name) {
    if (name == "time") return "G";
    if (!name.starts_with("item") || name.size() == 4) throw "a row field is time or item<key>";
    return name.substr(4);
  }

  // Sorted by key, for one binary search per element of the row.
  static constexpr std::array<Key, kCount> kKeys = [] {
    std::array<Key, kCount> keys{};
    for (std::size_t i = 0; i < kCount; ++i)
      keys[i] = {keyOf(Fields::kList[i].name), static_cast<uint16_t>(i)};
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < kCount; ++i)
      if (keys[i - 1].key == keys[i].key) throw "two fields of one row class share a key";
    return keys;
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
    const std::string_view name = e.fieldNameView();
    const auto it = std::lower_bound(Layout::kKeys.begin(), Layout::kKeys.end(), name,
                                     [](const auto& k, std::string_view n) { return k.key < n; });
    if (it == Layout::kKeys.end() || it->key != name || seen.test(it->field)) continue;
    seen.set(it->field);
    Layout::kSetters[it->field](*record, e);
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
