#pragma once

// The compact payload form: "D" lists column descriptors, each column's integers in one
// p4delta delta block with a scale factor, strings in a plain array, array-valued columns with
// per-row item counts. expandPackedBson rebuilds the row-array form {"C": [row, ...]} from it,
// knowing nothing of record classes.
//
// Descriptor: "M" column name (string), "T" type 1..8 (int32), "P" scale (double), "DS" value
// count of "D" and "at", "D" delta block, "at" low parts (type 3), "IS" row count of the item
// counts in "I" (array types), "S" strings (types 4 and 8). A row receives under "M":
//   1 int32 D x P   2 int64 D x P   3 double D x 2^20 + at with "at", else D x P   4 S[i]
//   5 int32 array of D   6 int64 array of D x P   7 double array of D x P   8 array of S
// Scaled integers are truncated toward zero (NaN 0, out-of-range values saturate). The row
// count is the "IS" of the last descriptor with one, else the "DS" of the last value column.

#include <optional>

#include "bson/bsonobj.h"

namespace quoter {

// The reply itself when its payload cannot be unpacked or "D" is an empty array; the payload
// when it has no "D"; else the expansion. nullopt (with a warning) for a payload that is not
// one document, a malformed descriptor or block, counts beyond what the payload can carry,
// item counts that run past their values or strings, or too few strings or item counts for
// the rows. Never throws for bad bytes.
std::optional<bson::BSONObj> expandPackedBson(const bson::BSONObj& reply);

}  // namespace quoter
