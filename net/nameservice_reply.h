#pragma once

// The reply fields of the name service. Each reader sets its target only when the reply holds
// the field, and returns whether it does; a field of another type reads as stated.

#include <map>
#include <string>
#include <vector>

#include "bson/bsonobj.h"
#include "net/bson_flat_map.h"
#include "utils/bson_rpc_types.h"

namespace net::nameservice {

// "success": true only for a boolean true; an int 1 is false.
inline bool readSuccess(const bson::BSONObj& reply, bool* success) {
  return utils::readBsonBool(reply, "success", success);
}

// "address": taken only from a string; another type leaves the target.
inline bool readAddress(const bson::BSONObj& reply, std::string* address) {
  return utils::readBsonString(reply, "address", address);
}

// "servers": an array of strings, resized to the array; entries that are not strings are kept.
inline bool readServers(const bson::BSONObj& reply, std::vector<std::string>* servers) {
  return utils::readBsonStringVector(reply, "servers", servers);
}

// "tags": the flat map [tag, value, ...] added to the target; anything but an array leaves it.
inline bool readTags(const bson::BSONObj& reply, std::map<std::string, std::string>* tags) {
  const bson::BSONElement e = reply.getField("tags");
  if (e.eoo()) return false;
  readFlatStringMap(e, tags);
  return true;
}

}  // namespace net::nameservice
