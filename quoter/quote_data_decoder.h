#pragma once

// The one entry through which the quote service's cache replies become records: reply checks,
// the price unit, payload unpacking, and the decoder chosen by data type.
//
// A reply carries "B" (binary, the compressed payload), "T" (int32 codec of "B"), optionally
// "PT" (price unit, replaces the caller's) and "Z" (zlib payload form, used instead of "B").
// Decoders append to the caller's list and never clear it; on failure they return false and
// append nothing.

#include <cstdint>
#include <string_view>
#include <vector>

#include "bson/bsonobj.h"
#include "quoter/klinedatadef.h"
#include "quoter/quote_data_types.h"

namespace quoter {

// market: upper-case market code ("SH"); code: the instrument without the market. False for a
// reply without "B" or "T", an unknown data type, or what the type's decoder refuses. The
// price unit is the reply's "PT" when present (0 when "PT" is not a number).
bool decodeQuoteData(std::string_view market, std::string_view code, int32_t dataType,
                     const bson::BSONObj& reply, RecordList& out, double priceUnit);

// The unpacked payload of a reply into bytes: "Z" through the zlib payload form, else "B"
// with codec "T" (0 when absent). False when neither is present, the one used is not a binary
// element, or unpacking fails.
bool readPackedPayload(const bson::BSONObj& reply, std::vector<char>& bytes);

}  // namespace quoter
