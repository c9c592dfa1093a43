#pragma once

// Decoders of the level-2 payloads: trades, orders, order queues, the deep book and trade
// counts. All read counted payloads ("SIZE", time column "G" in seconds, value columns); they
// append to the caller's list, never clear it, and on false append nothing.
//
// Order queues and the deep book add count columns "BL" and "OL" (bid and offer entries per
// row) and list columns holding every row's entries back to back.

#include <string_view>

#include "bson/bsonobj.h"
#include "quoter/klinedatadef.h"

namespace quoter {

bool decodeTransactionData(std::string_view market, std::string_view code,
                           const bson::BSONObj& reply, RecordList& out, double unit);
bool decodeOrderData(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                     RecordList& out, double unit);
bool decodeLevelOrderData(std::string_view market, std::string_view code,
                          const bson::BSONObj& reply, RecordList& out, double unit);
bool decodeLevelThousandData(std::string_view market, std::string_view code,
                             const bson::BSONObj& reply, RecordList& out, double unit);
// Data types 1806 and 1808; no price unit applies.
bool decodeTransactionCount(std::string_view market, std::string_view code,
                            const bson::BSONObj& reply, RecordList& out, double unit);

// The deep book in its plain form (a reply whose "version" is "v2"): arrays "size", "price",
// "timeTag" (ms), "bidPrice", "bidVolume", "offPrice", "offVolume" in the reply itself, prices
// as they stand. Throws bson::AssertionException 13111 when one of the six arrays, or a row of
// the four ladder arrays, is absent or not an array; rows before such a row stay appended.
// Rows stop at the shortest array.
bool decodeLevelThousandV2(RecordList& out, const bson::BSONObj& reply);

}  // namespace quoter
