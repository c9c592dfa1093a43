#pragma once

// Maps that travel as flat arrays [key, value, key, value, ...] with text keys, read the way
// every flat map of the system is read: the target is not cleared, a key already present keeps
// its earlier value, a key element that is not a string leaves the previous key in force (the
// empty text before the first), and a last key without a value is ignored.

#include <map>
#include <string>
#include <utility>

#include "bson/bsonelement.h"
#include "bson/bsonobj.h"
#include "bson/bsonobjiterator.h"
#include "utils/bson_rpc_types.h"

namespace net {

// Calls insert(key, value element) for each pair of an array element; anything else is skipped.
template <typename Insert>
void forEachFlatPair(const bson::BSONElement& e, Insert&& insert) {
  if (e.type() != bson::Array) return;
  const bson::BSONObj items = e.embeddedObject();
  bson::BSONObjIterator it(items);
  std::string key;
  while (it.more()) {
    utils::elementToString(it.next(), &key);
    if (!it.more()) break;
    insert(key, it.next());
  }
}

// A value element that is not a string gives the empty text.
inline void readFlatStringMap(const bson::BSONElement& e, std::map<std::string, std::string>* out) {
  forEachFlatPair(e, [out](const std::string& key, const bson::BSONElement& value) {
    if (out->count(key) != 0) return;
    std::string text;
    utils::elementToString(value, &text);
    out->emplace(key, std::move(text));
  });
}

}  // namespace net
