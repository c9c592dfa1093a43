#pragma once

// Decoders of the quote, bar and depth payloads. Each takes the instrument's market and code,
// the cache reply, an output list and the price unit, and returns whether the payload was
// decoded; on false nothing is appended.
//
// Counted payloads give the row count in "SIZE", the time in column "G" (seconds) and the
// values in columns "0", "1", ... in the order of the record's fields. Numbered payloads (ticks,
// bars, depth) give the row count in "L" and every column, the time included, under its
// decimal number; the by-value decoders of those fill a vector of records that
// decodeQuoteData then shares out.

#include <string_view>
#include <vector>

#include "bson/bsonobj.h"
#include "quoter/klinedatadef.h"

namespace quoter {

bool decodeActiveBidDealData(std::string_view market, std::string_view code,
                             const bson::BSONObj& reply, RecordList& out, double unit);
bool decodeActiveAskDealData(std::string_view market, std::string_view code,
                             const bson::BSONObj& reply, RecordList& out, double unit);
bool decodeQuoteAux(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                    RecordList& out, double unit);
// Wide blocks; "G" holds milliseconds.
bool decodeQuoteAuxLevel1(std::string_view market, std::string_view code,
                          const bson::BSONObj& reply, RecordList& out, double unit);
// Bars from int32 columns: low in "2", open, high and close as offsets from it.
bool decodeKLineColumns(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                        RecordList& out, double unit);

// By value: out is filled only when the result is true.
bool decodeKLineData(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                     std::vector<KLineData>& out, double unit);
bool decodeQuoterAllData(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                         std::vector<QuoterAllData>& out, double unit);
// Unpacks "B" as a zlib payload whatever "T" says.
bool decodeQuoterDepthData(std::string_view market, std::string_view code,
                           const bson::BSONObj& reply, std::vector<QuoterDepthData>& out,
                           double unit);

}  // namespace quoter
