/*
 * Fills a Payload from a reply. Both unpack paths write the unpacked bytes into bytes_ and pass
 * their success to parse. parse views bytes_ as a BSON document in place, without a copy. Any
 * failure is logged and returns false.
 */
#include "quoter/quote_payload.h"

#include <cstddef>

#include "bson/assertion_exception.h"
#include "quoter/quote_data_decoder.h"
#include "utils/gklog.h"
#include "utils/payload_codec.h"

namespace quoter::columns {

bool Payload::unpack(const bson::BSONObj& reply) { return parse(readPackedPayload(reply, bytes_)); }

bool Payload::unpackZlib(const bson::BSONObj& reply) {
  const bson::BSONElement b = reply.getField("B");
  if (b.type() != bson::BinData) return false;
  int length = 0;
  const char* data = b.binData(length);
  return parse(utils::zlibUnpack(data, static_cast<std::size_t>(length), bytes_, -1));
}

bool Payload::parse(bool unpacked) {
  if (!unpacked) {
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::Payload::parse", "payload cannot be unpacked");
    return false;
  }
  try {
    // If viewOf throws, the assignment never happens, so callers must act on the false return and
    // not on doc_.
    doc_ = bson::BSONObj::viewOf(bytes_.data(), bytes_.size());
  } catch (const bson::AssertionException& e) {
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::Payload::parse",
             "payload of %1% bytes is not a BSON document: %2%", bytes_.size(), e.what());
    return false;
  }
  return true;
}

}  // namespace quoter::columns
