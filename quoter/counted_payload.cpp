/*
 * Unpacks a reply's "B" payload and reads its "SIZE" row count, defaulting to rule.start. It then
 * either settles result() early or stores the declared rows and sets ready(). A missing "B" or a
 * failed unpack leaves both flags false.
 */
#include "quoter/counted_payload.h"

#include "utils/bson_rpc_types.h"

namespace quoter::columns {

int32_t countedRows(const bson::BSONObj& payload, int32_t start) {
  int32_t n = start;
  utils::readBsonInt(payload, "SIZE", &n);
  return n;
}

CountedPayload::CountedPayload(const bson::BSONObj& reply, RowCountRule rule) {
  if (!reply.hasField("B") || !payload_.unpack(reply)) return;
  const int32_t n = countedRows(payload_.doc(), rule.start);
  if (n < rule.lowerBound) {
    result_ = rule.belowBound;
    return;
  }
  // Zero rows count as success with nothing to decode. If payloadRows refuses the count against
  // kMaxRows, ready_ and result_ both stay false.
  if (n == 0) {
    result_ = true;
    return;
  }
  const std::optional<std::size_t> rows = payloadRows(n, kMaxRows, "SIZE");
  if (!rows) return;
  declared_ = *rows;
  ready_ = true;
}

std::size_t CountedPayload::rowsHeld(int64_t longest) const {
  // declared_ passed the rule already, so only the cut applies.
  return payloadRows(static_cast<int64_t>(declared_), longest, "SIZE").value_or(0);
}

}  // namespace quoter::columns
