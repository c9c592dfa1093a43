#include "bson/legacy_json.h"

#include <bson/bson.h>

#include <cstring>
#include <optional>

#include "bson/bsonobj.h"
#include "bson/utf8.h"

namespace bson {

namespace {

std::optional<std::string> render(const char* data, std::size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(data), size)) {
    return std::nullopt;
  }
  std::size_t length = 0;
  char* text = bson_as_json(&doc, &length);
  if (text == nullptr) return std::nullopt;
  std::string out(text, length);
  bson_free(text);
  return out;
}

void putInt32(std::string& out, std::size_t at, std::size_t value) {
  const std::int32_t v = static_cast<std::int32_t>(value);
  std::memcpy(out.data() + at, &v, 4);
}

// libbson shows nothing deeper than this; below it bytes are copied as they are.
constexpr int kRepairDepth = 256;

}  // namespace

// Rewrites a document with every name and text made valid UTF-8, for libbson's JSON writer.
class LegacyJson {
 public:
  static void repairDocument(const char* data, std::string& out, int depth) {
    const std::size_t start = out.size();
    if (depth > kRepairDepth) {
      out.append(data, static_cast<std::size_t>(BSONElement::readInt32(data)));
      return;
    }
    out.append(4, '\0');
    for (const BSONElement& e : BSONObj(SharedBuffer(), data)) {
      out.push_back(*e.rawdata());
      appendRepairedUtf8(out, e.fieldName(), e.fieldNameView().size());
      out.push_back('\0');
      const char* v = e.value();
      switch (e.type()) {
        case String:
        case Code:
        case Symbol:
          repairString(v, out);
          break;
        case DBRef:
          repairString(v, out);
          out.append(v + 4 + BSONElement::readInt32(v), 12);
          break;
        case RegEx: {
          const std::size_t pattern = std::strlen(v);
          appendRepairedUtf8(out, v, pattern);
          out.push_back('\0');
          appendRepairedUtf8(out, v + pattern + 1, std::strlen(v + pattern + 1));
          out.push_back('\0');
          break;
        }
        case Object:
        case Array:
          repairDocument(v, out, depth + 1);
          break;
        case CodeWScope: {
          const std::size_t at = out.size();
          out.append(4, '\0');
          repairString(v + 4, out);
          repairDocument(v + 8 + BSONElement::readInt32(v + 4), out, depth + 1);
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

 private:
  // An int32-prefixed string; bytes after an inner zero are kept (libbson shows them as \u0000).
  static void repairString(const char* v, std::string& out) {
    const std::size_t at = out.size();
    out.append(4, '\0');
    appendRepairedUtf8(out, v + 4, static_cast<std::size_t>(BSONElement::readInt32(v) - 1));
    out.push_back('\0');
    putInt32(out, at, out.size() - at - 4);
  }
};

std::string legacyJsonString(const BSONObj& obj) {
  if (auto text = render(obj.objdata(), static_cast<std::size_t>(obj.objsize()))) return *text;
  std::string repaired;
  repaired.reserve(static_cast<std::size_t>(obj.objsize()) + 64);
  LegacyJson::repairDocument(obj.objdata(), repaired, 0);
  if (auto text = render(repaired.data(), repaired.size())) return *text;
  return "{ ... }";  // not reached: the repaired document holds only what libbson shows
}

}  // namespace bson
