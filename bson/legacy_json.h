#pragma once

#include <string>

namespace bson {

class BSONObj;

// libbson's legacy one-line JSON of a document, e.g.
// { "ErrorID" : 200003, "ErrorMsg" : "超时" }. libbson refuses names and strings that are not
// UTF-8; such a document is shown with U+FFFD in place of the bad bytes instead.
std::string legacyJsonString(const BSONObj& obj);

}  // namespace bson
