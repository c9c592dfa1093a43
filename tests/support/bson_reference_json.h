#pragma once

// libbson's legacy JSON writer, as a reference for our own: what jsonString() gave before it had
// a writer of its own. libbson refuses names and strings that are not UTF-8; such documents are
// written with U+FFFD in place of each bad byte. Header-only, so the fuzz targets can use it.
#include <bson/bson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bson/bsonelement.h"
#include "bson/bsonobj.h"
#include "bson/bsontypes.h"
#include "bson/utf8.h"

namespace testsupport {

namespace reference_detail {

inline void putInt32(std::string& out, std::size_t at, std::size_t value) {
  const auto v = static_cast<std::int32_t>(value);
  std::memcpy(out.data() + at, &v, 4);
}

// An int32-prefixed string; bytes after an inner zero are kept.
inline void repairString(const char* v, std::string& out) {
  const std::size_t at = out.size();
  out.append(4, '\0');
  bson::appendRepairedUtf8(out, v + 4,
                           static_cast<std::size_t>(bson::BSONElement::readInt32(v) - 1));
  out.push_back('\0');
  putInt32(out, at, out.size() - at - 4);
}

// The document at data with every name and text made valid UTF-8.
inline void repairDocument(const char* data, std::string& out) {
  const std::size_t start = out.size();
  out.append(4, '\0');
  const auto size = static_cast<std::size_t>(bson::BSONElement::readInt32(data));
  for (const bson::BSONElement& e : bson::BSONObj::viewOf(data, size)) {
    out.push_back(*e.rawdata());
    bson::appendRepairedUtf8(out, e.fieldName(), e.fieldNameView().size());
    out.push_back('\0');
    const char* v = e.value();
    switch (e.type()) {
      case bson::String:
      case bson::Code:
      case bson::Symbol:
        repairString(v, out);
        break;
      case bson::DBRef:
        repairString(v, out);
        out.append(v + 4 + bson::BSONElement::readInt32(v), 12);
        break;
      case bson::RegEx: {
        const std::size_t pattern = std::strlen(v);
        bson::appendRepairedUtf8(out, v, pattern);
        out.push_back('\0');
        bson::appendRepairedUtf8(out, v + pattern + 1, std::strlen(v + pattern + 1));
        out.push_back('\0');
        break;
      }
      case bson::Object:
      case bson::Array:
        repairDocument(v, out);
        break;
      case bson::CodeWScope: {
        const std::size_t at = out.size();
        out.append(4, '\0');
        repairString(v + 4, out);
        repairDocument(v + 8 + bson::BSONElement::readInt32(v + 4), out);
        putInt32(out, at, out.size() - at);
        break;
      }
      default:
        out.append(v, static_cast<std::size_t>(e.valuesize()));
        break;
    }
  }
  out.push_back('\0');
  putInt32(out, start, out.size() - start);
}

inline std::optional<std::string> libbsonJson(const char* data, std::size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(data), size)) {
    return std::nullopt;
  }
  std::size_t length = 0;
  // Newer libbson deprecates the legacy writer; it is the very form compared against here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  char* text = bson_as_json(&doc, &length);
#pragma GCC diagnostic pop
  if (text == nullptr) return std::nullopt;
  std::string out(text, length);
  bson_free(text);
  return out;
}

}  // namespace reference_detail

// libbson's text of the document, or nullopt when libbson cannot write even its repaired form.
inline std::optional<std::string> libbsonLegacyJson(const bson::BSONObj& obj) {
  const auto size = static_cast<std::size_t>(obj.objsize());
  if (auto text = reference_detail::libbsonJson(obj.objdata(), size)) return text;
  std::string repaired;
  reference_detail::repairDocument(obj.objdata(), repaired);
  return reference_detail::libbsonJson(repaired.data(), repaired.size());
}

// libbson after 1.23 writes an empty nested document or array as "{ }" and "[ ]"; Debian 12's
// writes "{  }" and "[  ]", the form we keep. Texts that differ only there are the same.
inline std::string withSingleSpaceEmpties(std::string text) {
  for (const std::string_view two : {std::string_view("{  }"), std::string_view("[  ]")}) {
    for (std::size_t at = text.find(two); at != std::string::npos; at = text.find(two, at)) {
      text.erase(at + 1, 1);
    }
  }
  return text;
}

// Whether libbson here writes as Debian 12's does (the empties tell), so that our text and its
// text must be equal byte for byte.
inline bool libbsonWritesAsDebian12() {
  static const bool keeps = [] {
    // { "e" : {} }
    const char bytes[] =
        "\x0D\x00\x00\x00\x03"
        "e\x00\x05\x00\x00\x00\x00\x00";
    return reference_detail::libbsonJson(bytes, 13) == std::string(R"({ "e" : {  } })");
  }();
  return keeps;
}

namespace reference_detail {

inline bool holdsOverlongZero(std::string_view text) { return text.find("\xC0\x80") != text.npos; }

// The string of an int32-prefixed string value, inner zero bytes included.
inline std::string_view stringValue(const char* v) {
  return {v + 4, static_cast<std::size_t>(bson::BSONElement::readInt32(v) - 1)};
}

inline bool holdsNewerLibbsonChange(const char* data, int level) {
  const auto size = static_cast<std::size_t>(bson::BSONElement::readInt32(data));
  for (const bson::BSONElement& e : bson::BSONObj::viewOf(data, size)) {
    if (holdsOverlongZero(e.fieldNameView())) return true;
    const char* v = e.value();
    switch (e.type()) {
      case bson::String:
      case bson::Code:
      case bson::Symbol:
      case bson::RegEx:
        if (holdsOverlongZero(e.type() == bson::RegEx ? std::string_view(v) : stringValue(v))) {
          return true;
        }
        break;
      case bson::DBRef: {
        const std::string_view collection = stringValue(v);
        if (collection.find('\0') != collection.npos || holdsOverlongZero(collection)) return true;
        break;
      }
      case bson::Object:
      case bson::Array:
        if (level + 1 >= bson::kMaxNestingDepth || holdsNewerLibbsonChange(v, level + 1)) {
          return true;
        }
        break;
      case bson::CodeWScope:
        if (holdsOverlongZero(stringValue(v + 4)) || level + 1 >= bson::kMaxNestingDepth ||
            holdsNewerLibbsonChange(v + 8 + bson::BSONElement::readInt32(v + 4), level + 1)) {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace reference_detail

// Whether a libbson newer than Debian 12's writes the document otherwise than Debian 12's, other
// than in the spacing of empties. Such a libbson lets the overlong two-byte zero (C0 80) through
// as \u0000 where Debian 12's refuses it as not UTF-8, loses the rest of a DBPointer's text at a
// zero byte inside its collection name, and cuts a document nested as deep as allowed to
// "{ ... }" one level early.
inline bool newerLibbsonWritesOtherwise(const bson::BSONObj& obj) {
  return reference_detail::holdsNewerLibbsonChange(obj.objdata(), 0);
}

// Our text agrees with libbson's: byte for byte on a libbson that writes as Debian 12's does;
// on a newer one, apart from the empties' spacing, for the documents it still writes the same.
// Sets *compared to whether the texts could be compared at all.
inline bool sameAsLibbson(const bson::BSONObj& obj, const std::string& ours,
                          const std::string& theirs, bool* compared = nullptr) {
  if (compared != nullptr) *compared = true;
  if (libbsonWritesAsDebian12()) return ours == theirs;
  if (newerLibbsonWritesOtherwise(obj)) {
    if (compared != nullptr) *compared = false;
    return true;
  }
  return withSingleSpaceEmpties(ours) == withSingleSpaceEmpties(theirs);
}

}  // namespace testsupport
