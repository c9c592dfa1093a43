#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bson/bson_validator.h"
#include "bson/bsonelement.h"
#include "bson/bsonobjiterator.h"
#include "bson/shared_buffer.h"

namespace bson {

// A BSON document. Copies share one reference-counted buffer, so passing documents around
// and across threads costs no copy of the bytes; the bytes never change once made.
//
// Every document made from outside bytes is validated once, on entry (fromBytes, tryFromBytes,
// viewOf): length prefix within the bytes given, size 1..kMaxObjectSize, every element within
// its document, zero-terminated names (UTF-8 unless FieldNames::kAnyBytes), string lengths and
// terminators, nested sizes, nesting at most kMaxNestingDepth. Readers then walk the bytes without
// further checks.
//
// A view (viewOf, BSONObjBuilder::done) does not own its bytes; getOwned() gives a document
// that does.
class BSONObj {
 public:
  // The empty document (5 bytes).
  BSONObj() = default;
  BSONObj(const BSONObj&) = default;
  BSONObj& operator=(const BSONObj&) = default;
  // A moved-from document is the empty document, never a view of the bytes it gave away.
  BSONObj(BSONObj&& other) noexcept
      : data_(std::exchange(other.data_, kEmptyBytes)), buf_(std::move(other.buf_)) {}
  BSONObj& operator=(BSONObj&& other) noexcept {
    if (this != &other) {
      buf_ = std::move(other.buf_);
      data_ = std::exchange(other.data_, kEmptyBytes);
    }
    return *this;
  }

  // Validates the document at the start of data (its length prefix may be less than size) and
  // copies it into a new buffer. Throws AssertionException: 10334 when the prefix is outside
  // 1..kMaxObjectSize or beyond size, 22 when the content is corrupt.
  static BSONObj fromBytes(const void* data, std::size_t size);
  // As fromBytes, without throwing for bad bytes; names as viewOf takes them.
  static std::optional<BSONObj> tryFromBytes(const void* data, std::size_t size,
                                             FieldNames names = FieldNames::kUtf8);
  // As fromBytes, without a copy: the caller keeps the bytes alive and unchanged. With
  // FieldNames::kAnyBytes a name need not be UTF-8.
  static BSONObj viewOf(const void* data, std::size_t size, FieldNames names = FieldNames::kUtf8);
  // As viewOf, for bytes inside block: the document shares block and keeps it alive, so many
  // documents copied into one block are freed together.
  static BSONObj viewIn(const SharedBuffer& block, const char* data, std::size_t size,
                        FieldNames names = FieldNames::kUtf8);
  // Whether fromBytes would accept the bytes; why (when given) receives the reason.
  static bool isValid(const void* data, std::size_t size, std::string* why = nullptr);

  const char* objdata() const { return data_; }
  int objsize() const { return BSONElement::readInt32(data_); }
  // True for a document of 5 bytes or less, i.e. without elements.
  bool isEmpty() const { return objsize() <= kEmptyObjectSize; }
  int nFields() const;

  // The first element of that name, or the EOO element.
  BSONElement getField(std::string_view name) const;
  BSONElement operator[](std::string_view name) const { return getField(name); }
  bool hasField(std::string_view name) const { return !getField(name).eoo(); }

  BSONObjIterator begin() const { return BSONObjIterator(data_, buf_.holder()); }
  BSONObjIterator end() const { return BSONObjIterator(data_, BSONObjIterator::AtEnd{}); }

  // Whether the document keeps its bytes alive itself (a copy or a shared buffer, not a view).
  bool isOwned() const { return buf_ || data_ == kEmptyBytes; }
  // This document when it owns its bytes, else a copy that does.
  BSONObj getOwned() const;

  // One-line JSON in libbson's legacy form: { "ErrorID" : 200003, "ErrorMsg" : "超时" }.
  // Strings that are not UTF-8 are shown with U+FFFD in place of their bad bytes.
  std::string jsonString() const;
  std::string toString() const { return jsonString(); }

  // Same bytes.
  bool binaryEqual(const BSONObj& other) const;

 private:
  friend class BSONElement;
  friend class BSONObjIterator;
  friend class BSONObjBuilder;
  friend class LegacyJson;

  // A document at data inside buf (or unowned when buf is empty), trusted.
  BSONObj(SharedBuffer buf, const char* data) : data_(data), buf_(std::move(buf)) {}

  static constexpr char kEmptyBytes[5] = {5, 0, 0, 0, 0};

  const char* data_ = kEmptyBytes;
  SharedBuffer buf_;
};

inline BSONObjIterator::BSONObjIterator(const BSONObj& obj)
    : BSONObjIterator(obj.objdata(), obj.buf_.holder()) {}

}  // namespace bson
