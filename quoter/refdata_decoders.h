#pragma once

// Decoders of the reference-data payloads: finance statements, main contracts, notices,
// cross-border holdings and money flows, index snapshots, margin figures, price-limit
// statistics, fund values, offset balances, buy/sell and real-time figures. Each takes the
// instrument's market and code (unused), the cache reply, the output list and the price unit
// (read only by the offset-balance and fund-value decoders), appends one record per row and
// returns whether the payload was decoded. On false nothing is appended.
//
// Three payload families:
//   column   "SIZE" rows, time in "G", values in columns "0", "1", ...; an absent column is
//            all zeros; SIZE <= 0 gives true and no records
//   rows     "C" is an array of row objects (the compact form is expanded into it first)
//   counted  "SIZE" rows in the array "ELEMENTS" (the shorter of the two counts)
// Malformed payloads (not one document, a bad block, a count beyond what the payload can
// carry, a "C" that is not an array, a row that is not an object) give false with a warning.

#include <string_view>

#include "bson/bsonobj.h"
#include "quoter/klinedatadef.h"

// The classes decodeFinanceData is built for.
#define QUOTER_FINANCE_CLASSES(C) \
  C(FinanceDataBalanceSheet)      \
  C(FinanceDataShareIncome)       \
  C(FinanceDataCashFlow)          \
  C(FinanceDataCapital)           \
  C(FinanceDataShareholder)       \
  C(FinanceDataTop10Holder)

namespace quoter {

// Column family. Times in "G" are seconds (x 1000) unless noted.
// "G" in milliseconds; item0 = "0" x 0.0001; item1..3 the low 32 bits of "1".."3". Wide blocks.
bool decodeHighLowLimitStat(std::string_view market, std::string_view code,
                            const bson::BSONObj& reply, RecordList& out, double unit);
// item0..7 = "0".."7". Wide blocks.
bool decodeLiangRongTradeInfo(std::string_view market, std::string_view code,
                              const bson::BSONObj& reply, RecordList& out, double unit);
// item0..15 from "0" "1" "2" "3" "8" "9" "a" "b" "4" "5" "6" "7" "c" "d" "e" "f". Wide blocks.
bool decodeSgtHgtMoneyFlowInfoData(std::string_view market, std::string_view code,
                                   const bson::BSONObj& reply, RecordList& out, double unit);
// item0 = "0" x unit; item1, item2 as they stand; item3 the low 32 bits of "3". Narrow blocks.
bool decodeQuoterOffsetBalance(std::string_view market, std::string_view code,
                               const bson::BSONObj& reply, RecordList& out, double unit);
// item0, item1 = "0", "1" x unit. Narrow int32 blocks.
bool decodePrivateFundNavInfo(std::string_view market, std::string_view code,
                              const bson::BSONObj& reply, RecordList& out, double unit);

// Row family. False without "C".
// R is one of the finance classes of the row builders.
template <typename R>
bool decodeFinanceData(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                       RecordList& out, double unit);
// time = "G" as int64 (milliseconds), item0 = the string "33".
bool decodeMainContract(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                        RecordList& out, double unit);
// Compact form; true and no records when the expansion has no "C".
bool decodeBuySellData(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                       RecordList& out, double unit);
bool decodeRealTimeData(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                        RecordList& out, double unit);

// Counted family.
bool decodeNotice(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                  RecordList& out, double unit);
bool decodeSgtHgtOwnShareStatistic(std::string_view market, std::string_view code,
                                   const bson::BSONObj& reply, RecordList& out, double unit);
bool decodeSgtHgtOwnSharesDetail(std::string_view market, std::string_view code,
                                 const bson::BSONObj& reply, RecordList& out, double unit);
bool decodeSnapshotIndex(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                         RecordList& out, double unit);

#define QUOTER_DECLARE_FINANCE_DECODER(Class)                                       \
  extern template bool decodeFinanceData<Class>(std::string_view, std::string_view, \
                                                const bson::BSONObj&, RecordList&, double);
QUOTER_FINANCE_CLASSES(QUOTER_DECLARE_FINANCE_DECODER)
#undef QUOTER_DECLARE_FINANCE_DECODER

}  // namespace quoter
