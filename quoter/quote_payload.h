#pragma once

#include <vector>

#include "bson/bsonobj.h"

namespace quoter::columns {

// A reply's payload, unpacked once and read in place. Everything that reads it treats it as
// hostile.
class Payload {
 public:
  Payload() = default;
  Payload(const Payload&) = delete;  // doc_ points into bytes_
  Payload& operator=(const Payload&) = delete;

  // Through readPackedPayload ("Z", else "B" with codec "T").
  bool unpack(const bson::BSONObj& reply);
  // "B" straight through the zlib payload form, without "T" or "Z".
  bool unpackZlib(const bson::BSONObj& reply);

  const bson::BSONObj& doc() const { return doc_; }

 private:
  // False unless the bytes start with one whole, valid document.
  bool parse(bool unpacked);

  std::vector<char> bytes_;
  bson::BSONObj doc_;  // a view of bytes_
};

}  // namespace quoter::columns
