/*
 * Reads named fields and elements of BSON documents into ints, strings, vectors, maps and GKError
 * values, and writes them back as array and sub-document elements. Each readBson reader looks the
 * field up with getField and returns false when it is end-of-object. Most of them then hand the
 * element to the matching elementTo converter, which checks the type before touching the target.
 * Maps are read pairwise with a BSONObjIterator from flat key-value arrays, so maps written by
 * appendInt64Map and appendStringDoubleMap read back through elementToInt64Map and
 * elementToStringDoubleMap. No state is kept between calls.
 */
#include "utils/bson_rpc_types.h"

#include <cstddef>

#include "bson/bsonobjiterator.h"
#include "utils/error_bson.h"

namespace utils {

using bson::BSONElement;
using bson::BSONObj;

namespace {

// Number of elements of an array element (an array's keys are not consulted).
std::size_t arrayLength(const BSONElement& e) {
  // The count is of elements, not the largest index key, so an array whose keys are out of order
  // or have gaps still fills entries 0 to n-1 in stored order.
  return static_cast<std::size_t>(e.embeddedObject().nFields());
}

}  // namespace

bool readBsonInt(const BSONObj& obj, std::string_view name, std::int32_t* out) {
  const BSONElement e = obj.getField(name);
  // A missing field returns before the conversion runs, which keeps *out as it was.
  if (e.eoo()) return false;
  elementToInt(e, out);
  return true;
}

bool readBsonInt64(const BSONObj& obj, std::string_view name, std::int64_t* out) {
  const BSONElement e = obj.getField(name);
  if (e.eoo()) return false;
  elementToInt64(e, out);
  return true;
}

bool readBsonDouble(const BSONObj& obj, std::string_view name, double* out) {
  const BSONElement e = obj.getField(name);
  if (e.eoo()) return false;
  *out = e.numberDouble();
  return true;
}

bool readBsonBool(const BSONObj& obj, std::string_view name, bool* out) {
  const BSONElement e = obj.getField(name);
  if (e.eoo()) return false;
  *out = e.boolean();
  return true;
}

bool readBsonString(const BSONObj& obj, std::string_view name, std::string* out) {
  const BSONElement e = obj.getField(name);
  if (e.eoo()) return false;
  elementToString(e, out);
  return true;
}

bool readBsonStringVector(const BSONObj& obj, std::string_view name,
                          std::vector<std::string>* out) {
  const BSONElement e = obj.getField(name);
  if (e.eoo()) return false;
  elementToStringVector(e, out);
  return true;
}

bool readBsonIntVector(const BSONObj& obj, std::string_view name, std::vector<std::int32_t>* out) {
  const BSONElement e = obj.getField(name);
  if (e.eoo()) return false;
  // A present field of another type still returns true but leaves out unchanged, unlike
  // readBsonArray, which reports false.
  if (e.type() == bson::Array) {
    out->resize(arrayLength(e));
    std::size_t i = 0;
    // i stays in range because the vector was resized to the same element count that the loop
    // visits.
    for (const BSONElement& item : e.embeddedObject()) (*out)[i++] = item.numberInt();
  }
  return true;
}

bool readBsonObject(const BSONObj& obj, std::string_view name, BSONObj* out) {
  const BSONElement e = obj.getField(name);
  if (e.eoo()) return false;
  elementToObject(e, out);
  return true;
}

bool readBsonError(const BSONObj& obj, std::string_view name, GKError* out) {
  const BSONElement e = obj.getField(name);
  if (e.eoo()) return false;
  // A field that is not an object still returns true, and target keeps its value.
  if (e.type() == bson::Object) bsonToGKError(out, e.embeddedObject());
  return true;
}

bool readBsonArray(const BSONObj& obj, std::string_view name, std::vector<BSONElement>* out) {
  const BSONElement e = obj.getField(name);
  // There is no separate eoo test: a missing field has type EOO, which is not Array, so absence
  // and a wrong type both give false.
  if (e.type() != bson::Array) return false;
  *out = e.Array();
  return true;
}

void elementToString(const BSONElement& e, std::string* out) {
  if (e.type() == bson::String) *out = e.valuestr();
}

void elementToInt(const BSONElement& e, std::int32_t* out) { *out = e.numberInt(); }

void elementToInt64(const BSONElement& e, std::int64_t* out) { *out = e.numberLong(); }

void elementToObject(const BSONElement& e, BSONObj* out) {
  if (e.isABSONObj()) *out = e.embeddedObject().getOwned();
}

void elementToStringVector(const BSONElement& e, std::vector<std::string>* out) {
  if (e.type() != bson::Array) return;
  out->resize(arrayLength(e));
  std::size_t i = 0;
  for (const BSONElement& item : e.embeddedObject()) elementToString(item, &(*out)[i++]);
}

void elementToInt64Vector(const BSONElement& e, std::vector<std::int64_t>* out) {
  if (e.type() != bson::Array) return;
  out->resize(arrayLength(e));
  std::size_t i = 0;
  for (const BSONElement& item : e.embeddedObject()) (*out)[i++] = item.numberLong();
}

void elementToInt64Map(const BSONElement& e, std::map<std::int64_t, std::int64_t>* out) {
  if (e.type() != bson::Array) return;
  const BSONObj items = e.embeddedObject();
  bson::BSONObjIterator it(items);
  while (it.more()) {
    // Keys and values alternate: [3, 30, 4, 40] inserts 3 to 30 and 4 to 40. Because emplace
    // leaves an existing key alone, [3, 30, 3, 31] keeps 30.
    const std::int64_t key = it.next().numberLong();
    if (!it.more()) break;  // a last key without a value
    out->emplace(key, it.next().numberLong());
  }
}

void elementToStringDoubleMap(const BSONElement& e, std::map<std::string, double>* out) {
  if (e.type() != bson::Array) return;
  const BSONObj items = e.embeddedObject();
  bson::BSONObjIterator it(items);
  std::string key;
  while (it.more()) {
    // key is reused across pairs, so ["a", 1, 5, 2] reads the non-string 5 as "a" again, and
    // emplace then ignores the second pair.
    elementToString(it.next(), &key);
    if (!it.more()) break;
    out->emplace(key, it.next().numberDouble());
  }
}

void elementToInt64PairVector(const BSONElement& e,
                              std::vector<std::pair<std::int64_t, std::int64_t>>* out) {
  if (e.type() != bson::Array) return;
  out->resize(arrayLength(e));
  std::size_t i = 0;
  for (const BSONElement& item : e.embeddedObject()) {
    // The entry is taken before the type checks, so i advances for every element, skipped ones
    // included.
    auto& entry = (*out)[i++];
    if (item.type() != bson::Array) continue;
    const BSONObj pair = item.embeddedObject();
    bson::BSONObjIterator it(pair);
    const BSONElement first = it.next();
    const BSONElement second = it.next();
    if (second.eoo() || it.more()) continue;  // not exactly two elements
    entry = {first.numberLong(), second.numberLong()};
  }
}

void bsonToGKError(GKError* target, const BSONObj& obj) {
  // An empty document is checked first; otherwise it would take the no-ErrorID branch and
  // overwrite target with a generic error.
  if (obj.isEmpty()) return;
  const BSONElement id = obj.getField("ErrorID");
  if (id.eoo()) {
    *target = GKError(kGenericErrorCode, obj.jsonString());
    return;
  }
  // The message is read before target is assigned, so when String() throws for a missing or
  // non-string ErrorMsg the target is left as it was.
  std::string message = obj.getField("ErrorMsg").String();
  *target = GKError(id.numberInt(), std::move(message));
}

void appendStringVector(bson::BSONObjBuilder& b, std::string_view name,
                        const std::vector<std::string>& values) {
  bson::BSONArrayBuilder array(b.subarrayStart(name));
  for (const std::string& v : values) array.append(std::string_view(v));
  array.done();
}

void appendInt64Vector(bson::BSONObjBuilder& b, std::string_view name,
                       const std::vector<std::int64_t>& values) {
  bson::BSONArrayBuilder array(b.subarrayStart(name));
  for (const std::int64_t v : values) array.append(v);
  array.done();
}

void appendInt64Map(bson::BSONObjBuilder& b, std::string_view name,
                    const std::map<std::int64_t, std::int64_t>& values) {
  bson::BSONArrayBuilder array(b.subarrayStart(name));
  // append returns the builder, so key and value land as consecutive elements: {1: 10, 2: 20}
  // gives [1, 10, 2, 20].
  for (const auto& [key, value] : values) array.append(key).append(value);
  array.done();
}

void appendStringDoubleMap(bson::BSONObjBuilder& b, std::string_view name,
                           const std::map<std::string, double>& values) {
  bson::BSONArrayBuilder array(b.subarrayStart(name));
  for (const auto& [key, value] : values) array.append(std::string_view(key)).append(value);
  array.done();
}

void appendInt64DoubleMap(bson::BSONArrayBuilder& b, const std::map<std::int64_t, double>& values) {
  // subarrayStart without a name takes the array's next index as its key, so this adds one entry
  // to b. done closes it before the caller appends more.
  bson::BSONArrayBuilder array(b.subarrayStart());
  for (const auto& [key, value] : values) array.append(key).append(value);
  array.done();
}

void appendNestedMap(bson::BSONObjBuilder& b, std::string_view name,
                     const NestedDoubleMap& values) {
  bson::BSONArrayBuilder outer(b.subarrayStart(name));
  for (const auto& [outerKey, middle] : values) {
    // Each outer key is followed by its own array, and each inner key by its leaves: {"a": {"b":
    // {1: 0.5}}} gives ["a", ["b", [1, 0.5]]].
    outer.append(std::string_view(outerKey));
    bson::BSONArrayBuilder inner(outer.subarrayStart());
    for (const auto& [innerKey, leaves] : middle) {
      inner.append(std::string_view(innerKey));
      appendInt64DoubleMap(inner, leaves);
    }
    // done closes the inner array before the next outer key is appended to the same buffer.
    inner.done();
  }
  outer.done();
}

void appendInt64PairVector(bson::BSONObjBuilder& b, std::string_view name,
                           const std::vector<std::pair<std::int64_t, std::int64_t>>& values) {
  bson::BSONArrayBuilder array(b.subarrayStart(name));
  for (const auto& [first, second] : values) {
    bson::BSONArrayBuilder pair(array.subarrayStart());
    pair.append(first).append(second);
    pair.done();
  }
  array.done();
}

void appendGKError(bson::BSONObjBuilder& b, std::string_view name, const GKError& error) {
  bson::BSONObjBuilder sub(b.subobjStart(name));
  // The field names are the ones bsonToGKError reads, so an error written here reads back with its
  // id and message.
  sub.append("ErrorID", error.getErrorId());
  sub.append("ErrorMsg", std::string_view(error.getErrorMsg()));
  sub.done();
}

}  // namespace utils
