#pragma once

// The fixed-size records that the trading client and the terminal exchange through the queues:
// packed, little-endian structs of namespace zirediru, made from trading/record_table.h, and a
// table that describes them for the Python classes, the tests and the test terminal.
//
// Packed members are never bound to references or pointers: read and write them by value or
// through memcpy. One-byte flags are integers here, so a peer's byte 2 is never loaded into a
// C++ bool.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "trading/record_table.h"

namespace zirediru {

using int32 = std::int32_t;
using int64 = std::int64_t;
// Any non-zero byte reads as true; writers store 1 or 0.
using boolean = std::uint8_t;
// N bytes holding a NUL-terminated byte string of at most N-1 bytes.
template <std::size_t N>
using text = char[N];

enum class Access : std::uint8_t { RW, RO };

#define ZIREDIRU_DECLARE_FIELD(offset, width, type, ident, python, access, ...) \
  type ident{__VA_ARGS__};
#define ZIREDIRU_DECLARE_RECORD(name, cls, size)                           \
  struct name {                                                            \
    ZIREDIRU_FIELDS_##name(ZIREDIRU_DECLARE_FIELD, ZIREDIRU_DECLARE_FIELD) \
  };
#define ZIREDIRU_DECLARE_EMPTY(name, cls) \
  struct name {                           \
    std::uint8_t unused{};                \
  };

#pragma pack(push, 1)
ZIREDIRU_RECORDS(ZIREDIRU_DECLARE_RECORD, ZIREDIRU_DECLARE_EMPTY)
#pragma pack(pop)

#undef ZIREDIRU_DECLARE_EMPTY
#undef ZIREDIRU_DECLARE_RECORD
#undef ZIREDIRU_DECLARE_FIELD

enum class FieldType : std::uint8_t { Int32, Int64, Double, Bool, Text };

template <typename T>
constexpr FieldType fieldTypeOf() {
  if constexpr (std::is_same_v<T, int32>) return FieldType::Int32;
  if constexpr (std::is_same_v<T, int64>) return FieldType::Int64;
  if constexpr (std::is_same_v<T, double>) return FieldType::Double;
  if constexpr (std::is_same_v<T, boolean>) return FieldType::Bool;
  if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_extent_t<T>, char>);
    return FieldType::Text;
  }
}

struct FieldInfo {
  const char* member;  // nullptr: bound under its Python name only
  const char* python;  // nullptr: bound under its member name only
  std::uint32_t offset;
  std::uint32_t width;
  FieldType type;
  bool readOnly;
  std::int64_t defaultValue;
};

struct RecordInfo {
  const char* structName;
  const char* className;
  std::uint32_t size;
  std::span<const FieldInfo> fields;  // empty for the one-byte records
};

// Every record, in the order the module registers their classes.
std::span<const RecordInfo> recordTable();

// Stores `value` into a text field of `n` bytes: its bytes up to its first NUL and at most n-1
// of them, then one NUL. The bytes behind that NUL keep what they held and travel with the
// record. The cut counts bytes and may split a multi-byte UTF-8 sequence: bytes pass as given.
inline void writeText(char* field, std::size_t n, std::string_view value) {
  std::size_t length = value.find('\0');
  if (length == std::string_view::npos) length = value.size();
  if (length > n - 1) length = n - 1;
  std::memcpy(field, value.data(), length);
  field[length] = '\0';
}

// The longest prefix of UTF-8 `text` of at most `limit` bytes that ends between characters:
// a character that does not fit whole is left out whole.
inline std::string_view wholeCharacters(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // While the first byte left out continues a character, the byte before it goes too, up to
  // the character's lead byte (at most three back); text that is not UTF-8 loses no more.
  while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

// writeText for UTF-8 text (a Python str, a BSON string): a longer text is cut at the last whole
// character that fits, so the field reads back as the text's own prefix.
inline void writeUtf8Text(char* field, std::size_t n, std::string_view value) {
  writeText(field, n, wholeCharacters(value, n - 1));
}

// The text of a field of `n` bytes: up to its first NUL, or all n bytes when it holds none.
inline std::string_view readText(const char* field, std::size_t n) {
  const void* nul = std::memchr(field, '\0', n);
  return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : n};
}

}  // namespace zirediru
