#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonelement.h"
#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "utils/gk_error.h"

// How the program's value types look in BSON, read and written.
//
// Readers look up the first element of the name and return whether there is one; the target
// changes only as each reader says and is untouched when the field is absent. They never throw
// for a wrong type (bsonToGKError, and readBsonError through it, are the exception). Numbers
// convert as BSONElement::numberInt/numberLong/numberDouble do: a double truncated toward zero
// (NaN 0, out of range saturated), an int64 to int32 by its low 32 bits, other types 0.
//
// Maps travel as flat arrays [key, value, key, value, ...]; an error as {ErrorID, ErrorMsg}.
namespace utils {

using NestedDoubleMap =
    std::map<std::string, std::map<std::string, std::map<std::int64_t, double>>>;

// Named-field readers.
bool readBsonInt(const bson::BSONObj& obj, std::string_view name, std::int32_t* out);
bool readBsonInt64(const bson::BSONObj& obj, std::string_view name, std::int64_t* out);
bool readBsonDouble(const bson::BSONObj& obj, std::string_view name, double* out);
// true only for a boolean element holding true; any other element gives false.
bool readBsonBool(const bson::BSONObj& obj, std::string_view name, bool* out);
// Set only for a string element: its text up to the first zero byte.
bool readBsonString(const bson::BSONObj& obj, std::string_view name, std::string* out);
// As elementToStringVector.
bool readBsonStringVector(const bson::BSONObj& obj, std::string_view name,
                          std::vector<std::string>* out);
// Only for an array: resized to its length, entry i the int32 of element i.
bool readBsonIntVector(const bson::BSONObj& obj, std::string_view name,
                       std::vector<std::int32_t>* out);
// Only for an object or array: the embedded document, sharing obj's buffer (a copy when obj
// is a view), so it stays valid after obj is gone.
bool readBsonObject(const bson::BSONObj& obj, std::string_view name, bson::BSONObj* out);
// Only for an object: as bsonToGKError.
bool readBsonError(const bson::BSONObj& obj, std::string_view name, GKError* out);
// true only for an array, whose elements then replace out; they point into obj's buffer and
// are valid while obj (or a document sharing its buffer) lives.
bool readBsonArray(const bson::BSONObj& obj, std::string_view name,
                   std::vector<bson::BSONElement>* out);

// Element readers.
// For a string element sets the text (up to the first zero byte); otherwise leaves out.
void elementToString(const bson::BSONElement& e, std::string* out);
void elementToInt(const bson::BSONElement& e, std::int32_t* out);
void elementToInt64(const bson::BSONElement& e, std::int64_t* out);
// For a document or array element sets an owned document of it; otherwise leaves out.
void elementToObject(const bson::BSONElement& e, bson::BSONObj* out);
// For an array: resized to its length, entry i set when element i is a string and kept
// otherwise (new entries empty). Other types leave out.
void elementToStringVector(const bson::BSONElement& e, std::vector<std::string>* out);
// For an array: resized to its length, entry i the int64 of element i.
void elementToInt64Vector(const bson::BSONElement& e, std::vector<std::int64_t>* out);
// For [key, value, ...]: inserts each pair as int64; out is not cleared, a key already present
// keeps its value, a last key without a value is ignored.
void elementToInt64Map(const bson::BSONElement& e, std::map<std::int64_t, std::int64_t>* out);
// For [key, value, ...]: as elementToInt64Map with values as doubles. A key element that is
// not a string leaves the previous key in force ("" before the first).
void elementToStringDoubleMap(const bson::BSONElement& e, std::map<std::string, double>* out);
// For an array: resized to its length; entry i becomes (first, second) as int64 when element i
// is an array of exactly two elements and is kept otherwise (new entries (0, 0)).
void elementToInt64PairVector(const bson::BSONElement& e,
                              std::vector<std::pair<std::int64_t, std::int64_t>>* out);

// An empty document leaves target. With "ErrorID": its int32 and the string "ErrorMsg", which
// must be present and a string (else AssertionException 13111, target untouched). Without:
// code 300000 and the document's JSON text.
void bsonToGKError(GKError* target, const bson::BSONObj& obj);

// Writers: each appends one element.
void appendStringVector(bson::BSONObjBuilder& b, std::string_view name,
                        const std::vector<std::string>& values);
void appendInt64Vector(bson::BSONObjBuilder& b, std::string_view name,
                       const std::vector<std::int64_t>& values);
// Flat array of int64, keys ascending.
void appendInt64Map(bson::BSONObjBuilder& b, std::string_view name,
                    const std::map<std::int64_t, std::int64_t>& values);
// Flat array of string keys (byte order) and double values.
void appendStringDoubleMap(bson::BSONObjBuilder& b, std::string_view name,
                           const std::map<std::string, double>& values);
// The flat array [int64 key, double value, ...] as the next entry of an array being built.
void appendInt64DoubleMap(bson::BSONArrayBuilder& b, const std::map<std::int64_t, double>& values);
// [outer key, [inner key, [key, value, ...], ...], ...].
void appendNestedMap(bson::BSONObjBuilder& b, std::string_view name, const NestedDoubleMap& values);
// [[first, second], ...], int64 each.
void appendInt64PairVector(bson::BSONObjBuilder& b, std::string_view name,
                           const std::vector<std::pair<std::int64_t, std::int64_t>>& values);
// {ErrorID: int32, ErrorMsg: string} as an embedded document.
void appendGKError(bson::BSONObjBuilder& b, std::string_view name, const GKError& error);

}  // namespace utils
