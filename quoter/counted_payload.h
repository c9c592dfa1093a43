#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bson/bsonobj.h"
#include "quoter/quote_column.h"
#include "quoter/quote_payload.h"
#include "quoter/row_rule.h"

namespace quoter::columns {

// The row count of a counted payload: "SIZE" as int32, `start` when absent.
int32_t countedRows(const bson::BSONObj& payload, int32_t start);

// How a counted decoder reads its row count: `start` rows when "SIZE" is absent; fewer rows
// than `lowerBound` make the decoder return `belowBound` without decoding.
struct RowCountRule {
  int32_t start;
  int32_t lowerBound;
  bool belowBound;
};

// The payload of a counted decoder ("B" present and unpacked) and its declared row count,
// checked against the row rule. declared() is valid when ready(); otherwise result() is what
// the decoder returns.
class CountedPayload {
 public:
  CountedPayload(const bson::BSONObj& reply, RowCountRule rule);

  bool ready() const { return ready_; }
  bool result() const { return result_; }
  // The declared rows: how many entries a per-row column is decoded for.
  std::size_t declared() const { return declared_; }
  const Payload& payload() const { return payload_; }

  // Decodes the named column, of blocks of kind K, for `needed` entries.
  template <BlockKind K>
  bool decode(std::string_view key, std::size_t needed, Column<BlockValue<K>>& c) const {
    return c.template decode<K>(payload_.doc().getField(key), needed);
  }

  // The records to build once the per-row columns are decoded: the declared rows cut to the
  // longest of them (the row rule).
  std::size_t rowsHeld(int64_t longest) const;

 private:
  Payload payload_;
  std::size_t declared_ = 0;
  bool ready_ = false;
  bool result_ = false;
};

}  // namespace quoter::columns
