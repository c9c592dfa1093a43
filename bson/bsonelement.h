#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bsontypes.h"
#include "bson/shared_buffer.h"

namespace bson {

static_assert(std::endian::native == std::endian::little, "BSON numbers are read in place");

class BSONObj;

// One element of a validated document: a view into the document's bytes, valid while that
// document (or a copy sharing its buffer) lives. Objects taken out of it (Obj, embeddedObject)
// share the buffer and so outlive the element.
//
// Unchecked accessors (numberInt, valuestr, embeddedObject ...) never read past the element:
// on an element of another type they give 0, "" or the empty document. Checked accessors
// (Int, String, Obj ...) throw AssertionException 13111 (10065 for Obj).
class BSONElement {
 public:
  // The EOO element, which lookups of absent fields give.
  BSONElement() = default;

  BSONType type() const { return static_cast<BSONType>(static_cast<signed char>(*data_)); }
  bool eoo() const { return *data_ == EOO; }
  const char* fieldName() const { return data_ + 1; }
  std::string_view fieldNameView() const { return {data_ + 1, size_t(fieldNameSize_ - 1)}; }
  // Bytes of the name with its terminating zero.
  int fieldNameSize() const { return fieldNameSize_; }
  // Bytes of the whole element: type byte, name, value.
  int size() const { return totalSize_; }
  const char* rawdata() const { return data_; }
  const char* value() const { return data_ + 1 + fieldNameSize_; }
  int valuesize() const { return totalSize_ - 1 - fieldNameSize_; }

  bool isNumber() const {
    const BSONType t = type();
    return t == NumberDouble || t == NumberInt || t == NumberLong;
  }
  bool isABSONObj() const {
    const BSONType t = type();
    return t == Object || t == bson::Array;
  }

  // Numbers of any numeric type, 0 for other types. A double becomes an integer truncated
  // toward zero; NaN gives 0 and values beyond the target's range saturate. An int64 becomes
  // an int32 by its low 32 bits.
  double number() const { return numberDouble(); }
  double numberDouble() const;
  std::int32_t numberInt() const;
  std::int64_t numberLong() const;
  // True only for a boolean element holding true.
  bool boolean() const { return type() == bson::Bool && *value() != 0; }

  // Text of a string, code or symbol element ("" for other types); valuestrsize counts the
  // terminating zero (0 for other types), str() keeps bytes past an inner zero.
  const char* valuestr() const { return hasString() ? value() + 4 : ""; }
  int valuestrsize() const { return hasString() ? readInt32(value()) : 0; }
  std::string str() const;
  std::string_view strView() const;

  // The embedded document of an object or array element, the empty document otherwise.
  BSONObj embeddedObject() const;
  // As embeddedObject, but throws 10065 "invalid parameter: expected an object (<field>)"
  // for any other type.
  BSONObj embeddedObjectUserCheck() const;

  // Data and length of a binary element; null and 0 for other types.
  const char* binData(int& len) const;
  int binDataType() const { return type() == BinData ? static_cast<unsigned char>(value()[4]) : 0; }

  // Checked accessors: 13111 "field not found, expected type <t>" for EOO, "wrong type for
  // field (<name>) <found> != <t>" for another type.
  const BSONElement& chk(BSONType expected) const {
    if (type() != expected) throwTypeCheck(expected);
    return *this;
  }
  double Double() const { return readDouble(chk(NumberDouble).value()); }
  std::int32_t Int() const { return readInt32(chk(NumberInt).value()); }
  std::int64_t Long() const { return readInt64(chk(NumberLong).value()); }
  bool Bool() const { return *chk(bson::Bool).value() != 0; }
  // The text up to its first zero byte.
  std::string String() const { return std::string(chk(bson::String).value() + 4); }
  BSONObj Obj() const;
  // The elements of an array, in document order.
  std::vector<BSONElement> Array() const;

  static std::int32_t readInt32(const char* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::int64_t readInt64(const char* p) {
    std::int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static double readDouble(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

 private:
  friend class BSONObj;
  friend class BSONObjIterator;

  // The element at data, inside a document whose bytes have been validated (or built here).
  BSONElement(const char* data, SharedBuffer::Holder* owner) : data_(data), owner_(owner) {
    fieldNameSize_ = static_cast<int>(std::strlen(data + 1)) + 1;
    totalSize_ = 1 + fieldNameSize_ + valueSize(*data, data + 1 + fieldNameSize_);
  }

  static int valueSize(char type, const char* value);
  bool hasString() const {
    const BSONType t = type();
    return t == bson::String || t == Code || t == Symbol;
  }
  [[noreturn]] void throwTypeCheck(BSONType expected) const;
  [[noreturn]] static int badType(char type);

  static constexpr char kEOOBytes[2] = {0, 0};

  const char* data_ = kEOOBytes;
  SharedBuffer::Holder* owner_ = nullptr;  // the buffer's holder, null for an unowned view
  int fieldNameSize_ = 1;
  int totalSize_ = 1;
};

inline int BSONElement::valueSize(char type, const char* value) {
  switch (static_cast<unsigned char>(type)) {
    case NumberDouble:
    case Date:
    case Timestamp:
    case NumberLong:
      return 8;
    case bson::String:
    case Code:
    case Symbol:
      return 4 + readInt32(value);
    case Object:
    case bson::Array:
    case CodeWScope:
      return readInt32(value);
    case BinData:
      return 5 + readInt32(value);
    case NumberInt:
      return 4;
    case bson::Bool:
      return 1;
    case jstOID:
      return 12;
    case NumberDecimal:
      return 16;
    case DBRef:
      return 4 + readInt32(value) + 12;
    case RegEx: {
      const size_t pattern = std::strlen(value) + 1;
      return static_cast<int>(pattern + std::strlen(value + pattern) + 1);
    }
    case EOO:
    case Undefined:
    case jstNULL:
    case MaxKey:
    case 0xFF:  // MinKey
      return 0;
    default:
      return badType(type);
  }
}

}  // namespace bson
