/*
 * Verifies at compile time that each record struct built from the table has the printed offsets,
 * widths, total size, alignment of 1, standard layout and trivial copyability, and that only text
 * fields are marked read-only. Then it builds a constexpr field list for each record and one
 * record table that holds them in the order ZIREDIRU_RECORDS lists them. recordTable() exposes
 * that table.
 */
#include "trading/records.h"

namespace zirediru {
namespace {

// The layout as the table prints it, checked against what the compiler lays out: a wrong
// offset, width or size in the table fails here rather than at the terminal.
#define ZIREDIRU_CHECK_FIELD(offset, width, type, ident, python, access, ...)           \
  static_assert(offsetof(Record, ident) == (offset), "offset of " #ident);              \
  static_assert(sizeof(Record::ident) == (width), "width of " #ident);                  \
  static_assert(Access::access == Access::RW || fieldTypeOf<type>() == FieldType::Text, \
                "only text fields are read-only: " #ident);
// Each record gets its own check_ namespace so the alias Record that ZIREDIRU_CHECK_FIELD names
// stays distinct per record. Named and unnamed fields get the same checks, since both declare a
// member under ident. The size assertion directly follows the field checks because each field
// check ends in its own semicolon.
#define ZIREDIRU_CHECK_RECORD(name, cls, size)                                                \
  namespace check_##name {                                                                    \
    using Record = ::zirediru::name;                                                          \
    ZIREDIRU_FIELDS_##name(ZIREDIRU_CHECK_FIELD, ZIREDIRU_CHECK_FIELD) static_assert(         \
        sizeof(Record) == (size), "size of " #name);                                          \
    static_assert(alignof(Record) == 1, "alignment of " #name);                               \
    static_assert(std::is_standard_layout_v<Record> && std::is_trivially_copyable_v<Record>); \
  }
// Field-less records are declared with a single unused byte, so a size of 1 is all there is to
// check.
#define ZIREDIRU_CHECK_EMPTY(name, cls) static_assert(sizeof(name) == 1, "size of " #name);

ZIREDIRU_RECORDS(ZIREDIRU_CHECK_RECORD, ZIREDIRU_CHECK_EMPTY)

#define ZIREDIRU_FIELD_INFO(offset, width, type, ident, python, access, ...) \
  FieldInfo{#ident,                                                          \
            python,                                                          \
            offset,                                                          \
            width,                                                           \
            fieldTypeOf<type>(),                                             \
            Access::access == Access::RO,                                    \
            int64{__VA_ARGS__}},
#define ZIREDIRU_UNNAMED_FIELD_INFO(offset, width, type, ident, python, access, ...)               \
  FieldInfo{                                                                                       \
      nullptr,           python, offset, width, fieldTypeOf<type>(), Access::access == Access::RO, \
      int64{__VA_ARGS__}},
#define ZIREDIRU_FIELD_LIST(name, cls, size) \
  constexpr FieldInfo kFields_##name[] = {   \
      ZIREDIRU_FIELDS_##name(ZIREDIRU_FIELD_INFO, ZIREDIRU_UNNAMED_FIELD_INFO)};
#define ZIREDIRU_NO_FIELD_LIST(name, cls)

ZIREDIRU_RECORDS(ZIREDIRU_FIELD_LIST, ZIREDIRU_NO_FIELD_LIST)

#define ZIREDIRU_RECORD_INFO(name, cls, size) RecordInfo{#name, #cls, size, kFields_##name},
#define ZIREDIRU_EMPTY_RECORD_INFO(name, cls) RecordInfo{#name, #cls, 1, {}},

constexpr RecordInfo kRecords[] = {
    ZIREDIRU_RECORDS(ZIREDIRU_RECORD_INFO, ZIREDIRU_EMPTY_RECORD_INFO)};

}  // namespace

// One-byte records appear here with size 1 and an empty fields span, so callers iterating fields
// must handle zero entries.
std::span<const RecordInfo> recordTable() { return kRecords; }

}  // namespace zirediru
