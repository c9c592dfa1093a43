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

namespace quoter {

// Data-type ids of the cache request, as the period table and the decoders know them.
namespace data_type {
inline constexpr int32_t kActiveBidDeal = 1008;
inline constexpr int32_t kActiveAskDeal = 1009;
inline constexpr int32_t kL2Quote = 1010;
inline constexpr int32_t kL2QuoteAux = 1011;
inline constexpr int32_t kL2Transaction = 1801;
inline constexpr int32_t kL2Order = 1802;
inline constexpr int32_t kL2Thousand = 1803;
inline constexpr int32_t kL2OrderQueue = 1804;
inline constexpr int32_t kL2TransactionCount = 1806;
inline constexpr int32_t kTransactionCount = 1808;
inline constexpr int32_t kSgtHgtOwnShareStatistic = 2013;
inline constexpr int32_t kSgtHgtOwnSharesDetail = 2014;
inline constexpr int32_t kLiangRongTradeInfo = 2016;
inline constexpr int32_t kHighLowLimitStat = 2017;
inline constexpr int32_t kQuoteAuxLevel1 = 2018;
inline constexpr int32_t kPrivateFundNavInfo = 2020;
inline constexpr int32_t kKLineColumns = 2026;
inline constexpr int32_t kTick = 3000;
inline constexpr int32_t kBar = 3001;
inline constexpr int32_t kRealTime = 3002;
inline constexpr int32_t kSnapshotIndex = 3004;
inline constexpr int32_t kSgtHgtMoneyFlow = 3006;
inline constexpr int32_t kOffsetBalance = 3010;
inline constexpr int32_t kOffsetBalance2 = 3011;
inline constexpr int32_t kBuySell = 4002;
inline constexpr int32_t kMainContract = 5004;
inline constexpr int32_t kFinanceBalanceSheet = 7001;
inline constexpr int32_t kFinanceShareIncome = 7002;
inline constexpr int32_t kFinanceCashFlow = 7003;
inline constexpr int32_t kFinanceCapital = 7004;
inline constexpr int32_t kFinanceShareholder = 7005;
inline constexpr int32_t kFinanceTop10Holder = 7006;
inline constexpr int32_t kFinanceTop10Holder2 = 7007;
inline constexpr int32_t kNotice = 9000;
}  // namespace data_type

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
