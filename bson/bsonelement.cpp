/*
 * Reads the values of validated elements: numeric getters convert among double, int32 and int64,
 * string, binary and embedded-document getters find their bytes past the value's length prefix,
 * and checked getters throw AssertionException on a type mismatch. Every read uses the header's
 * readInt32/readInt64/readDouble at offsets from value(), relying on the validation done when the
 * document was made.
 */
#include "bson/bsonelement.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "bson/assertion_exception.h"
#include "bson/bsonobj.h"

namespace bson {

namespace {

// Truncation toward zero, defined for every double: NaN gives 0, out-of-range values saturate.
template <typename Int>
Int truncateDouble(double d) {
  // For int32 this is 2^31, which a double holds exactly, so d >= 2^31 saturates to max while
  // 2147483647.9 still truncates to 2147483647.
  constexpr double kLimit = -static_cast<double>(std::numeric_limits<Int>::min());  // 2^(bits-1)
  // Checked first because every comparison with NaN is false, so NaN would otherwise reach the
  // cast.
  if (std::isnan(d)) return 0;
  if (d >= kLimit) return std::numeric_limits<Int>::max();
  if (d < -kLimit) return std::numeric_limits<Int>::min();  // also -2^31 - 0.5 truncates to it
  return static_cast<Int>(d);
}

}  // namespace

double BSONElement::numberDouble() const {
  switch (type()) {
    case NumberDouble:
      return readDouble(value());
    case NumberInt:
      return readInt32(value());
    case NumberLong:
      return static_cast<double>(readInt64(value()));
    default:
      return 0;
  }
}

std::int32_t BSONElement::numberInt() const {
  switch (type()) {
    case NumberDouble:
      return truncateDouble<std::int32_t>(readDouble(value()));
    case NumberInt:
      return readInt32(value());
    case NumberLong:
      // Going through uint32 keeps the low 32 bits with defined wraparound: 2^32 + 5 gives 5, and
      // 2^31 gives INT32_MIN.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(readInt64(value())));
    default:
      return 0;
  }
}

std::int64_t BSONElement::numberLong() const {
  switch (type()) {
    case NumberDouble:
      return truncateDouble<std::int64_t>(readDouble(value()));
    case NumberInt:
      return readInt32(value());
    case NumberLong:
      return readInt64(value());
    default:
      return 0;
  }
}

std::string BSONElement::str() const { return std::string(strView()); }

std::string_view BSONElement::strView() const {
  if (!hasString()) return {};
  // The length prefix counts the terminating zero, so subtracting 1 gives the text length; a
  // validated string has a prefix of at least 1.
  return std::string_view(value() + 4, static_cast<std::size_t>(readInt32(value()) - 1));
}

BSONObj BSONElement::embeddedObject() const {
  if (!isABSONObj()) return BSONObj();
  // Sharing the owner keeps the parent's buffer alive for the returned document, so it can outlive
  // this element.
  return BSONObj(SharedBuffer::share(owner_), value());
}

BSONObj BSONElement::embeddedObjectUserCheck() const {
  if (!isABSONObj()) {
    throw AssertionException(
        kExpectedObject, fmt::format("invalid parameter: expected an object ({})", fieldName()));
  }
  return BSONObj(SharedBuffer::share(owner_), value());
}

BSONObj BSONElement::Obj() const { return embeddedObjectUserCheck(); }

const char* BSONElement::binData(int& len) const {
  if (type() != BinData) {
    len = 0;
    return nullptr;
  }
  len = readInt32(value());
  // Skips the 4-byte length and the subtype byte.
  return value() + 5;
}

std::vector<BSONElement> BSONElement::Array() const {
  chk(bson::Array);
  std::vector<BSONElement> elements;
  // The embedded document lives in this element's buffer; no reference is needed to walk it.
  BSONObjIterator it(value(), owner_);
  while (it.more()) elements.push_back(it.next());
  return elements;
}

void BSONElement::throwTypeCheck(BSONType expected) const {
  if (eoo()) {
    throw AssertionException(kTypeCheck,
                             fmt::format("field not found, expected type {}", int(expected)));
  }
  throw AssertionException(kTypeCheck, fmt::format("wrong type for field ({}) {} != {}",
                                                   fieldName(), int(type()), int(expected)));
}

int BSONElement::badType(char type) {
  // Declared to return int so valueSize can use it in a return statement; it always throws.
  throw AssertionException(kBadElementType, fmt::format("BSONElement: bad type {}",
                                                        int(static_cast<unsigned char>(type))));
}

}  // namespace bson
