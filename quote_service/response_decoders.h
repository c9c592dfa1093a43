#pragma once

// The client's readers of the reply forms, one per form it requests. Each is called once per
// completion with the reply's params, the error document and the first flag; it reads the form's
// keys into values that start at their defaults and calls the callback once, when it is set.
//
// An error is a document of more than 5 bytes, whatever its keys: then nothing is read. A read
// that throws gives {"error": "字段解析错误"} with the values read so far. Decoders never throw
// for their input; only the callback can.

#include <cstdint>

#include "bson/bsonobj.h"
#include "quote_service/reply_forms.h"

namespace verarovur::rpc_Quorle {

// Result defaults a reply does not overwrite.
inline constexpr int64_t kMissingInt64 = INT64_MAX;
inline constexpr double kMissingPriceTick = 1.7976931348623157e308;

// {"error": "字段解析错误"}.
const bson::BSONObj& parseFailureError();
// More than the 5 bytes of the empty document.
inline bool isErrorDocument(const bson::BSONObj& error) { return error.objsize() > 5; }

#define QUOTE_DETAIL_DECODER(form, reader)                                                    \
  QUOTE_IF_CLIENT_##reader(void decode##form(const bson::BSONObj& reply, bson::BSONObj error, \
                                             bool first, const form##Callback& callback);)
QUOTE_REPLY_FORMS(QUOTE_DETAIL_DECODER)
#undef QUOTE_DETAIL_DECODER

}  // namespace verarovur::rpc_Quorle
