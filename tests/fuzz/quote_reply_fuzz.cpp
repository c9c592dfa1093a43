// Bytes as a quote-service reply's params, and as its error document, through every response
// decoder: each must call its callback exactly once and never throw.
#include <cstdint>
#include <cstdlib>

#include "bson/bsonobj.h"
#include "quote_service/response_decoders.h"

namespace {

using namespace verarovur::rpc_Quorle;

void decodeAll(const bson::BSONObj& reply, const bson::BSONObj& error) {
#define QUOTE_FUZZ_DECODE(form, reader)                                                 \
  QUOTE_IF_CLIENT_##reader({                                                            \
    int calls = 0;                                                                      \
    decode##form(reply, error, true, form##Callback([&](const auto&...) { ++calls; })); \
    if (calls != 1) std::abort();                                                       \
  })
  QUOTE_REPLY_FORMS(QUOTE_FUZZ_DECODE)
#undef QUOTE_FUZZ_DECODE
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto accepted = bson::BSONObj::tryFromBytes(data, size, bson::FieldNames::kAnyBytes);
  if (!accepted) return 0;
  decodeAll(*accepted, bson::BSONObj());
  decodeAll(bson::BSONObj(), *accepted);
  return 0;
}
