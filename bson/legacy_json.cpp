#include "bson/legacy_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bson/bsonobj.h"
#include "bson/utf8.h"

namespace bson {

namespace {

// Containers nested deeper than this are shown as "{ ... }", as libbson does.
constexpr int kMaxShownDepth = 200;

constexpr char kHex[] = "0123456789abcdef";

std::uint32_t readUint32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t readUint64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Quotes and backslashes escaped, the six short escapes, other control characters (and zero
// bytes inside a string) as \u00XX; everything else as it is. Text that is not UTF-8 cannot go
// into JSON, so each bad byte becomes U+FFFD first.
void appendEscaped(std::string& out, std::string_view text) {
  std::string repaired;
  if (!isValidUtf8(text.data(), text.size())) {
    appendRepairedUtf8(repaired, text.data(), text.size());
    text = repaired;
  }
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

// Shortest round trip is not the form: 20 significant digits as printf's %.20g gives them in
// the C locale, with ".0" after a plain integer so that 3.0 stays apart from 3.
void appendDouble(std::string& out, double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 20);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find_first_not_of("0123456789-") == std::string_view::npos) out += ".0";
}

void appendOid(std::string& out, const char* v) {
  for (int i = 0; i < 12; ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

void appendBase64(std::string& out, const unsigned char* p, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t group = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const std::uint32_t group = (p[i] << 16) | (two ? p[i + 1] << 8 : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += two ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
}

// Options in the order "ilmsux", each once; other letters are not shown.
void appendRegexOptions(std::string& out, std::string_view options) {
  for (const char c : std::string_view("ilmsux")) {
    if (options.find(c) != std::string_view::npos) out += c;
  }
}

// IEEE 754-2008 decimal128 (binary integer significand) as text: plain notation for exponents
// up to 0 with at most six leading zeros after the point, scientific otherwise. A significand
// in the 11 form is above the largest one allowed and counts as zero.
void appendDecimal128(std::string& out, const char* v) {
  const std::uint64_t low = readUint64(v);
  const std::uint64_t high = readUint64(v + 8);
  const unsigned combination = static_cast<unsigned>(high >> 58) & 0x1F;
  if (combination == 31) {
    out += "NaN";
    return;
  }
  const std::size_t start = out.size();
  if (high >> 63) out += '-';
  if (combination == 30) {
    out += "Infinity";
    return;
  }
  int exponent;
  unsigned __int128 significand = 0;
  if ((combination >> 3) == 3) {
    exponent = static_cast<int>((high >> 47) & 0x3FFF) - 6176;
  } else {
    exponent = static_cast<int>((high >> 49) & 0x3FFF) - 6176;
    significand =
        (static_cast<unsigned __int128>(high & ((std::uint64_t{1} << 49) - 1)) << 64) | low;
  }
  char digits[40];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + static_cast<int>(significand % 10));
    significand /= 10;
  } while (significand != 0);
  // Most significant first.
  std::reverse(digits, digits + count);

  // The written text never grows past these lengths (sign included), which cuts the last digit
  // of the rare 35-digit significand.
  constexpr std::size_t kScientificLimit = 36;
  constexpr std::size_t kPlainLimit = 43;
  const auto written = [&] { return out.size() - start; };
  const int scientificExponent = count - 1 + exponent;
  if (scientificExponent < -6 || exponent > 0) {
    out += digits[0];
    if (count > 1) out += '.';
    for (int i = 1; i < count && written() < kScientificLimit; ++i) out += digits[i];
    out += 'E';
    if (scientificExponent >= 0) out += '+';
    appendInt(out, scientificExponent);
  } else if (exponent == 0) {
    for (int i = 0; i < count && written() < kScientificLimit; ++i) out += digits[i];
  } else {
    const int point = count + exponent;  // digits before the decimal point
    int i = 0;
    if (point > 0) {
      for (; i < point && written() < kPlainLimit; ++i) out += digits[i];
    } else {
      out += '0';
    }
    out += '.';
    for (int zeros = point; zeros < 0; ++zeros) out += '0';
    for (; i < count && written() < kPlainLimit; ++i) out += digits[i];
  }
}

}  // namespace

// Friend of BSONObj: walks nested documents in place, without copying them.
class LegacyJson {
 public:
  // The elements of the document at data; depth counts the containers around it.
  static void appendDocument(std::string& out, const char* data, int depth, bool isArray) {
    out += isArray ? "[ " : "{ ";
    bool first = true;
    for (const BSONElement& e : BSONObj(SharedBuffer(), data)) {
      if (!first) out += ", ";
      first = false;
      if (!isArray) {
        appendQuoted(out, e.fieldNameView());
        out += " : ";
      }
      appendValue(out, e, depth);
    }
    out += isArray ? " ]" : " }";
  }

  // A whole document: libbson writes an empty one with a single space, unlike an empty
  // nested one.
  static void appendTopLevel(std::string& out, const char* data) {
    if (readUint32(data) <= 5) {
      out += "{ }";
    } else {
      appendDocument(out, data, 0, false);
    }
  }

 private:
  static void appendValue(std::string& out, const BSONElement& e, int depth) {
    const char* v = e.value();
    switch (e.type()) {
      case NumberDouble:
        appendDouble(out, BSONElement::readDouble(v));
        break;
      case String:
      case Symbol:
        appendQuoted(out, stringValue(v));
        break;
      case Object:
      case Array:
        if (depth >= kMaxShownDepth) {
          out += "{ ... }";
        } else {
          appendDocument(out, v, depth + 1, e.type() == Array);
        }
        break;
      case BinData: {
        const auto subtype = static_cast<unsigned char>(v[4]);
        auto size = static_cast<std::size_t>(BSONElement::readInt32(v));
        const char* bytes = v + 5;
        if (subtype == 2) {  // the old binary form repeats the length inside
          size = static_cast<std::size_t>(BSONElement::readInt32(bytes));
          bytes += 4;
        }
        out += "{ \"$binary\" : \"";
        appendBase64(out, reinterpret_cast<const unsigned char*>(bytes), size);
        out += "\", \"$type\" : \"";
        out += kHex[subtype >> 4];
        out += kHex[subtype & 0xF];
        out += "\" }";
        break;
      }
      case Undefined:
        out += "{ \"$undefined\" : true }";
        break;
      case jstOID:
        out += "{ \"$oid\" : \"";
        appendOid(out, v);
        out += "\" }";
        break;
      case Bool:
        out += *v != 0 ? "true" : "false";
        break;
      case Date:
        out += "{ \"$date\" : ";
        appendInt(out, BSONElement::readInt64(v));
        out += " }";
        break;
      case jstNULL:
        out += "null";
        break;
      case RegEx: {
        const std::string_view pattern(v);
        out += "{ \"$regex\" : ";
        appendQuoted(out, pattern);
        out += ", \"$options\" : \"";
        appendRegexOptions(out, std::string_view(v + pattern.size() + 1));
        out += "\" }";
        break;
      }
      case DBRef: {
        // The collection name ends at its first zero byte; the ObjectId follows the string.
        out += "{ \"$ref\" : ";
        appendQuoted(out, std::string_view(v + 4));
        out += ", \"$id\" : \"";
        appendOid(out, v + 4 + BSONElement::readInt32(v));
        out += "\" }";
        break;
      }
      case Code:
        out += "{ \"$code\" : ";
        appendQuoted(out, stringValue(v));
        out += " }";
        break;
      case CodeWScope:
        // The scope is written as a document of its own, its depth counted afresh.
        out += "{ \"$code\" : ";
        appendQuoted(out, stringValue(v + 4));
        out += ", \"$scope\" : ";
        appendTopLevel(out, v + 8 + BSONElement::readInt32(v + 4));
        out += " }";
        break;
      case NumberInt:
        appendInt(out, BSONElement::readInt32(v));
        break;
      case Timestamp:
        out += "{ \"$timestamp\" : { \"t\" : ";
        appendInt(out, readUint32(v + 4));
        out += ", \"i\" : ";
        appendInt(out, readUint32(v));
        out += " } }";
        break;
      case NumberLong:
        appendInt(out, BSONElement::readInt64(v));
        break;
      case NumberDecimal:
        out += "{ \"$numberDecimal\" : \"";
        appendDecimal128(out, v);
        out += "\" }";
        break;
      case MaxKey:
        out += "{ \"$maxKey\" : 1 }";
        break;
      case MinKey:
        out += "{ \"$minKey\" : 1 }";
        break;
      default:  // not reached: documents are validated when they come in
        break;
    }
  }

  // An int32-prefixed string, bytes after an inner zero included.
  static std::string_view stringValue(const char* v) {
    return {v + 4, static_cast<std::size_t>(BSONElement::readInt32(v) - 1)};
  }
};

std::string legacyJsonString(const BSONObj& obj) {
  std::string out;
  out.reserve(static_cast<std::size_t>(obj.objsize()) * 2);
  LegacyJson::appendTopLevel(out, obj.objdata());
  return out;
}

}  // namespace bson
