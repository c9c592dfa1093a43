#pragma once

// Field lists of the record classes, generated from the rows of record_fields.h:
//
//   RecordFields<R>::kName      the class name ("KLineData")
//   RecordFields<R>::kList      std::array<FieldInfo, N>: `time` first, then every row
//   RecordFields<R>::kMembers   std::tuple of member pointers, index for index with kList
//   forEachField(record, f)     f(const FieldInfo&, member&) for every field, in order
//   forEachFieldPair(a, b, f)   f(const FieldInfo&, a's member, b's member)
//
// Offsets are from the start of the record object (vtable pointer included), for code that
// copies fields out of raw records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quoter/klinedatadef.h"
#include "quoter/record_fields.h"

namespace quoter {

enum class FieldType : uint8_t {
  kInt32,
  kInt64,
  kDouble,
  kString,
  kDoubles5,
  kInt64s5,
  kDoubles10,
  kInt64s10,
  kInt32Vector,
  kInt64Vector,
  kDoubleVector,
};

enum class Compare : uint8_t { kNone, kExact, kTolerance, kExactTop5, kToleranceTop5, kCount };

template <typename T>
constexpr FieldType fieldTypeOf() {
  if constexpr (std::is_same_v<T, int32_t>) return FieldType::kInt32;
  if constexpr (std::is_same_v<T, int64_t>) return FieldType::kInt64;
  if constexpr (std::is_same_v<T, double>) return FieldType::kDouble;
  if constexpr (std::is_same_v<T, std::string>) return FieldType::kString;
  if constexpr (std::is_same_v<T, Doubles5>) return FieldType::kDoubles5;
  if constexpr (std::is_same_v<T, Int64s5>) return FieldType::kInt64s5;
  if constexpr (std::is_same_v<T, Doubles10>) return FieldType::kDoubles10;
  if constexpr (std::is_same_v<T, Int64s10>) return FieldType::kInt64s10;
  if constexpr (std::is_same_v<T, Int32Vector>) return FieldType::kInt32Vector;
  if constexpr (std::is_same_v<T, Int64Vector>) return FieldType::kInt64Vector;
  if constexpr (std::is_same_v<T, DoubleVector>) return FieldType::kDoubleVector;
}

struct FieldInfo {
  std::string_view name;  // the member's name, which is also its name toward Python
  FieldType type;
  std::string_view typeName;  // as written in the row: "int64_t", "Doubles5", "std::string"
  std::size_t offset;         // from the start of the record object
  std::size_t size;           // sizeof the member
  Compare compare;
  std::string_view key;  // the element carrying it in record documents; empty for none
};

template <typename R>
struct RecordFields;

// offsetof on classes with a vtable is conditionally supported; GCC and Clang support it for
// single non-virtual inheritance, which is all these classes use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

#define QUOTER_FIELD_INFO(type, name, compare, key)                           \
  FieldInfo{#name,        fieldTypeOf<type>(), #type, offsetof(Record, name), \
            sizeof(type), Compare::compare,    key},
#define QUOTER_FIELD_POINTER(type, name, compare, key) , &Record::name

#define QUOTER_DEFINE_RECORD_FIELDS(Class)                                                       \
  template <>                                                                                    \
  struct RecordFields<Class> {                                                                   \
    using Record = Class;                                                                        \
    static constexpr std::string_view kName = #Class;                                            \
    static constexpr std::array kList{                                                           \
        FieldInfo{"time", FieldType::kInt64, "int64_t", offsetof(Record, time), sizeof(int64_t), \
                  Compare::kExact, "time"},                                                      \
        QUOTER_FIELDS_##Class(QUOTER_FIELD_INFO)};                                               \
    static constexpr auto kMembers =                                                             \
        std::make_tuple(&Record::time QUOTER_FIELDS_##Class(QUOTER_FIELD_POINTER));              \
    static_assert(std::tuple_size_v<decltype(kMembers)> == kList.size());                        \
  };

QUOTER_RECORD_CLASSES(QUOTER_DEFINE_RECORD_FIELDS)
QUOTER_DEFINE_RECORD_FIELDS(PriceVolumeData)

#undef QUOTER_DEFINE_RECORD_FIELDS
#undef QUOTER_FIELD_POINTER
#undef QUOTER_FIELD_INFO

#pragma GCC diagnostic pop

template <typename R, typename F>
void forEachField(R& record, F&& f) {
  using Fields = RecordFields<std::remove_const_t<R>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(Fields::kList[I], record.*std::get<I>(Fields::kMembers)), ...);
  }
  (std::make_index_sequence<Fields::kList.size()>{});
}

template <typename R, typename F>
void forEachFieldPair(const R& a, const R& b, F&& f) {
  using Fields = RecordFields<R>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(Fields::kList[I], a.*std::get<I>(Fields::kMembers), b.*std::get<I>(Fields::kMembers)), ...);
  }
  (std::make_index_sequence<Fields::kList.size()>{});
}

}  // namespace quoter
