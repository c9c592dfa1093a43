#pragma once

#include <cstdint>

namespace bson {

// Element type bytes as they stand on the wire.
enum BSONType : int {
  MinKey = -1,  // stored as 0xFF
  EOO = 0,
  NumberDouble = 1,
  String = 2,
  Object = 3,
  Array = 4,
  BinData = 5,
  Undefined = 6,
  jstOID = 7,
  Bool = 8,
  Date = 9,
  jstNULL = 10,
  RegEx = 11,
  DBRef = 12,
  Code = 13,
  Symbol = 14,
  CodeWScope = 15,
  NumberInt = 16,
  Timestamp = 17,
  NumberLong = 18,
  NumberDecimal = 19,
  MaxKey = 127,
};

// A document is 1..kMaxObjectSize bytes (128 MiB plus 128 KiB); anything else is the
// invalid-size error.
inline constexpr int kMaxObjectSize = 0x8020000;

// Documents from outside nest at most this deep, so recursive readers have a bounded stack.
inline constexpr int kMaxNestingDepth = 200;

// The smallest document: length prefix and terminator.
inline constexpr int kEmptyObjectSize = 5;

}  // namespace bson
