#include "bson/bson_validator.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "bson/assertion_exception.h"
#include "bson/bsontypes.h"
#include "bson/utf8.h"

namespace bson {

namespace {

std::int64_t readInt32(const char* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A string value: int32 length (terminator included, at least 1), bytes, zero byte.
bool stringFits(const char* v, std::ptrdiff_t avail, std::ptrdiff_t trailer, std::int64_t* size) {
  if (avail < 4) return false;
  const std::int64_t len = readInt32(v);
  if (len < 1 || len > avail - 4 - trailer || v[4 + len - 1] != 0) return false;
  *size = 4 + len + trailer;
  return true;
}

// The first byte at or after key that is zero or above 0x7F, or end. Names are mostly short
// ASCII, for which a call of memchr and a UTF-8 walk cost more than this one pass.
const char* asciiNameEnd(const char* key, const char* end) {
  // Eight bytes at a time while they lie inside the document: a word is passed over when none of
  // its bytes is zero or above 0x7F.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  while (end - key >= 8) {
    std::uint64_t word;
    std::memcpy(&word, key, sizeof word);
    if (((word - kOnes) | word) & kHighs) break;
    key += 8;
  }
  while (key < end && (static_cast<unsigned char>(*key) - 1u) < 0x7Fu) ++key;
  return key;
}

// Value bytes of the types whose values have one size, -1 for the others.
constexpr auto kFixedValueBytes = [] {
  std::array<std::int8_t, 256> sizes{};
  sizes.fill(-1);
  sizes[NumberDouble] = sizes[Date] = sizes[Timestamp] = sizes[NumberLong] = 8;
  sizes[NumberInt] = 4;
  sizes[jstOID] = 12;
  sizes[NumberDecimal] = 16;
  sizes[Undefined] = sizes[jstNULL] = sizes[MaxKey] = sizes[0xFF] = 0;  // 0xFF: MinKey
  return sizes;
}();

}  // namespace

int validateBSON(const char* data, std::size_t size, std::string* why, FieldNames names) {
  if (size < 4) {
    if (why) *why = fmt::format("Invalid BSONObj size: {} bytes hold no length prefix", size);
    return kInvalidObjectSize;
  }
  const std::int64_t total = readInt32(data);
  if (total < kEmptyObjectSize || total > kMaxObjectSize ||
      static_cast<std::uint64_t>(total) > size) {
    if (why) {
      *why = fmt::format(
          "Invalid BSONObj size: {} (0x{:X}) in {} bytes; size must be between 5 and {}", total,
          static_cast<std::uint32_t>(total), size, kMaxObjectSize);
    }
    return kInvalidObjectSize;
  }

  // ends[d] is the terminating zero of the open document at depth d.
  const char* ends[kMaxNestingDepth + 1];
  int depth = 0;
  ends[0] = data + total - 1;
  const char* pos = data + 4;
  const char* problem = nullptr;
  const char* error = nullptr;

  if (*ends[0] != 0) {
    problem = ends[0];
    error = "document does not end with a zero byte";
  }
  while (error == nullptr) {
    const char* end = ends[depth];
    if (pos == end) {
      if (depth == 0) return 0;
      pos = end + 1;
      --depth;
      continue;
    }
    problem = pos;
    const unsigned char type = static_cast<unsigned char>(*pos);
    if (type == EOO) {
      error = "element list ends before its document";
      break;
    }
    const char* key = pos + 1;
    const char* keyEnd = asciiNameEnd(key, end);
    if (keyEnd == end || *keyEnd != 0) {
      // A byte above 0x7F, or the document's end: the general checks decide.
      keyEnd = static_cast<const char*>(std::memchr(keyEnd, 0, end - keyEnd));
      if (keyEnd == nullptr) {
        error = "field name runs past its document";
        break;
      }
      const std::size_t keyLen = static_cast<std::size_t>(keyEnd - key);
      if (names == FieldNames::kUtf8 && !isValidUtf8(key, keyLen)) {
        error = "field name is not UTF-8";
        break;
      }
    }
    const char* v = keyEnd + 1;
    const std::ptrdiff_t avail = end - v;  // value bytes before the terminator
    if (const int fixed = kFixedValueBytes[type]; fixed >= 0) {
      if (fixed > avail) {
        error = "element runs past its document";
        break;
      }
      pos = v + fixed;
      continue;
    }
    std::int64_t vsize = 0;
    switch (type) {
      case Bool:
        if (avail < 1 || static_cast<unsigned char>(*v) > 1) error = "boolean is neither 0 nor 1";
        vsize = 1;
        break;
      case String:
      case Code:
      case Symbol:
        if (!stringFits(v, avail, 0, &vsize)) error = "bad string length or terminator";
        break;
      case DBRef:
        if (!stringFits(v, avail, 12, &vsize)) error = "bad DBPointer";
        break;
      case BinData: {
        const std::int64_t len = avail >= 5 ? readInt32(v) : -1;
        if (len < 0 || len > avail - 5) {
          error = "bad binary length";
        } else if (v[4] == 2 && (len < 4 || readInt32(v + 5) != len - 4)) {
          error = "bad inner length of old binary";
        }
        vsize = 5 + len;
        break;
      }
      case RegEx: {
        const char* pattern = static_cast<const char*>(std::memchr(v, 0, avail));
        const char* options =
            pattern == nullptr
                ? nullptr
                : static_cast<const char*>(std::memchr(pattern + 1, 0, end - pattern - 1));
        if (options == nullptr) {
          error = "regular expression runs past its document";
        } else {
          vsize = options + 1 - v;
        }
        break;
      }
      case Object:
      case Array: {
        const std::int64_t len = avail >= 4 ? readInt32(v) : 0;
        if (len < kEmptyObjectSize || len > avail) {
          error = "bad size of nested document";
        } else if (v[len - 1] != 0) {
          error = "nested document does not end with a zero byte";
        } else if (depth == kMaxNestingDepth) {
          error = "documents nested too deep";
        } else {
          ends[++depth] = v + len - 1;
          pos = v + 4;
        }
        continue;
      }
      case CodeWScope: {
        // int32 total, string, scope document, filling the total exactly.
        const std::int64_t len = avail >= 4 ? readInt32(v) : 0;
        std::int64_t codeSize = 0;
        if (len < 4 + 5 + kEmptyObjectSize || len > avail ||
            !stringFits(v + 4, len - 4 - kEmptyObjectSize, 0, &codeSize)) {
          error = "bad code with scope";
          continue;
        }
        const char* scope = v + 4 + codeSize;
        if (readInt32(scope) != len - 4 - codeSize || v[len - 1] != 0) {
          error = "bad scope of code with scope";
        } else if (depth == kMaxNestingDepth) {
          error = "documents nested too deep";
        } else {
          ends[++depth] = v + len - 1;
          pos = scope + 4;
        }
        continue;
      }
      default:
        error = "unknown element type";
        continue;
    }
    if (error != nullptr) break;
    if (vsize > avail) {
      error = "element runs past its document";
      break;
    }
    pos = v + vsize;
  }
  if (why) *why = fmt::format("Invalid BSON: {} at offset {}", error, problem - data);
  return kInvalidBSON;
}

}  // namespace bson
