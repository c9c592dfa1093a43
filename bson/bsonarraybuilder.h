#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bson/bsonobjbuilder.h"

namespace bson {

// Builds an array: a document whose keys are "0", "1", ... in order, given as it appends.
// Same buffers and rules as BSONObjBuilder:
//
//   BSONArrayBuilder rows(b.subarrayStart("rows"));
//   rows.append(std::int64_t{1}).append("a");
//   BSONObjBuilder row(rows.subobjStart());
class BSONArrayBuilder {
 public:
  explicit BSONArrayBuilder(int initialSize = 512) : b_(initialSize) {}
  explicit BSONArrayBuilder(TrivialAllocator& allocator, int initialSize = 512)
      : b_(allocator, initialSize) {}
  explicit BSONArrayBuilder(BufBuilder& buf) : b_(buf) {}

  BSONArrayBuilder& append(std::int32_t value) { return put(value); }
  BSONArrayBuilder& append(long value) { return put(value); }
  BSONArrayBuilder& append(long long value) { return put(value); }
  BSONArrayBuilder& append(double value) { return put(value); }
  BSONArrayBuilder& append(bool value) { return put(value); }
  BSONArrayBuilder& append(std::string_view value) { return put(value); }
  BSONArrayBuilder& append(const char* value) { return put(std::string_view(value)); }
  BSONArrayBuilder& append(const BSONObj& value) { return put(value); }
  // The element's value as the next entry; an EOO element appends nothing.
  BSONArrayBuilder& append(const BSONElement& e) {
    if (e.eoo()) return *this;
    b_.appendAs(e, nextName());
    return advance();
  }
  BSONArrayBuilder& appendArray(const BSONObj& array) {
    b_.appendArray(nextName(), array);
    return advance();
  }
  BSONArrayBuilder& appendNull() {
    b_.appendNull(nextName());
    return advance();
  }
  BSONArrayBuilder& appendBinData(int len, int subtype, const void* data) {
    b_.appendBinData(nextName(), len, subtype, data);
    return advance();
  }

  // The next entry as a nested object or array, written by a builder on the returned buffer.
  BufBuilder& subobjStart() {
    BufBuilder& buf = b_.subobjStart(nextName());
    advance();
    return buf;
  }
  BufBuilder& subarrayStart() {
    BufBuilder& buf = b_.subarrayStart(nextName());
    advance();
    return buf;
  }

  BSONObj done() { return b_.done(); }
  BSONObj obj() { return b_.obj(); }
  BSONObj arr() { return b_.obj(); }
  int len() const { return b_.len(); }
  // Entries so far.
  int arrSize() const { return index_; }

 private:
  template <typename T>
  BSONArrayBuilder& put(const T& value) {
    b_.append(nextName(), value);
    return advance();
  }
  std::string_view nextName() {
    const auto result = std::to_chars(name_, name_ + sizeof name_, index_);
    return std::string_view(name_, static_cast<std::size_t>(result.ptr - name_));
  }
  BSONArrayBuilder& advance() {
    ++index_;
    return *this;
  }

  BSONObjBuilder b_;
  int index_ = 0;
  char name_[12];
};

}  // namespace bson
