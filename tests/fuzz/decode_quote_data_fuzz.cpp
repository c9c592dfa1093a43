// Random bytes as the payload of a cache reply, through decodeQuoteData for every data type,
// and as a plain deep-book reply. A decoder that refuses must leave the list as it was.
// TESORA_FUZZ_PAYLOAD=deflate sends the payload compressed (see quote_decode_fuzz.h); run
// that mode with an RSS limit, e.g. -rss_limit_mb=768.

#include <cstddef>
#include <cstdint>

#include "tests/support/quote_decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto reply = testsupport::fuzzCacheReply(data, size);
  if (!reply) return 0;
  testsupport::decodeAsEveryQuoteType(*reply);
  testsupport::decodeAsDeepBook(data, size);
  return 0;
}
