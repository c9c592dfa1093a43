#pragma once

// A document handed in by a script as bytes is sent only when it is one whole, valid document
// within those bytes.

#include <string_view>

#include "bson/bsonobj.h"

namespace se {

// A copy of the document that bytes hold, its length prefix within bytes. Throws the BSON
// library's AssertionException (10334 for a bad length prefix, 22 for corrupt content).
inline bson::BSONObj wholeDocumentOf(std::string_view bytes) {
  return bson::BSONObj::fromBytes(bytes.data(), bytes.size());
}

}  // namespace se
