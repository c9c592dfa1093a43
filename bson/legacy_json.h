#pragma once

#include <string>

namespace bson {

class BSONObj;

// The one-line JSON text of a document, e.g. { "ErrorID" : 200003, "ErrorMsg" : "超时" }, in
// the legacy form that Debian 12's libbson writes, byte for byte: it reaches users in error
// texts and results, so it must not change with the library version. Names and strings that
// are not UTF-8 show U+FFFD in place of each bad byte. Numbers ignore the process locale.
std::string legacyJsonString(const BSONObj& obj);

}  // namespace bson
