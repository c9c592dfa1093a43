#pragma once

// Every data-type id of the cache request and of quote pushes, described once. One row per id:
//
//   X(name, id, Record, decode, push, numpy)
//
//   name    the constant in quoter::data_type
//   Record  the quoter class its records are
//   decode  what decodeQuoteData calls, as decode(market, code, reply, out, unit); rows that
//           decode into a vector of their class first name `byValue<decoder>`
//   push    yes: its quote pushes reach a script's callables, read with the layout of Record
//   numpy   yes: a query of this type packs its array and "v4" results with Record's numpy
//           field table (bars then take their own K-line forms for the other results)
//
// decodeQuoteData's dispatch, the push layouts, the module's array tables and the fuzz target's
// type list are generated from these rows, so an id added here reaches all of them. Names used
// in `decode` resolve only where the dispatch is generated (quote_data_decoder.cpp).

#include <cstdint>

// clang-format off
#define QUOTER_DATA_TYPES(X) \
  X(kActiveBidDeal, 1008, ActiveBidDealData, decodeActiveBidDealData, no, no) \
  X(kActiveAskDeal, 1009, ActiveAskDealData, decodeActiveAskDealData, no, no) \
  X(kL2Quote, 1010, QuoterDepthData, byValue<decodeQuoterDepthData>, yes, yes) \
  X(kL2QuoteAux, 1011, QuoteAux, decodeQuoteAux, yes, yes) \
  X(kL2Transaction, 1801, TransactionData, decodeTransactionData, yes, yes) \
  X(kL2Order, 1802, OrderData, decodeOrderData, yes, yes) \
  X(kL2Thousand, 1803, LevelThousandData, decodeLevelThousandData, no, yes) \
  X(kL2OrderQueue, 1804, LevelOrderData, decodeLevelOrderData, yes, yes) \
  X(kL2TransactionCount, 1806, TransactionCount, decodeTransactionCount, no, yes) \
  X(kTransactionCount, 1808, TransactionCount, decodeTransactionCount, yes, yes) \
  X(kSgtHgtOwnShareStatistic, 2013, SgtHgtOwnShareStatistic, decodeSgtHgtOwnShareStatistic, no, no) \
  X(kSgtHgtOwnSharesDetail, 2014, SgtHgtOwnSharesDetail, decodeSgtHgtOwnSharesDetail, no, no) \
  X(kLiangRongTradeInfo, 2016, LiangRongTradeInfo, decodeLiangRongTradeInfo, no, no) \
  X(kHighLowLimitStat, 2017, HighLowLimitStat, decodeHighLowLimitStat, no, no) \
  X(kQuoteAuxLevel1, 2018, QuoteAuxLevel1, decodeQuoteAuxLevel1, no, no) \
  X(kPrivateFundNavInfo, 2020, PrivateFundNavInfo, decodePrivateFundNavInfo, no, no) \
  X(kKLineColumns, 2026, KLineData, decodeKLineColumns, no, no) \
  X(kTick, 3000, QuoterAllData, byValue<decodeQuoterAllData>, yes, yes) \
  X(kBar, 3001, KLineData, byValue<decodeKLineData>, yes, yes) \
  X(kRealTime, 3002, RealTimeData, decodeRealTimeData, no, no) \
  X(kSnapshotIndex, 3004, SnapshotIndex, decodeSnapshotIndex, no, no) \
  X(kSgtHgtMoneyFlow, 3006, SgtHgtMoneyFlowInfoData, decodeSgtHgtMoneyFlowInfoData, no, no) \
  X(kOffsetBalance, 3010, QuoterOffsetBalance, decodeQuoterOffsetBalance, no, no) \
  X(kOffsetBalance2, 3011, QuoterOffsetBalance, decodeQuoterOffsetBalance, no, no) \
  X(kBuySell, 4002, BuySellData, decodeBuySellData, no, no) \
  X(kOrderFlow, 4003, PriceVolumeData, noDecoder, no, yes) \
  X(kMainContract, 5004, MainContract, decodeMainContract, no, no) \
  X(kFinanceBalanceSheet, 7001, FinanceDataBalanceSheet, decodeFinanceData<FinanceDataBalanceSheet>, no, no) \
  X(kFinanceShareIncome, 7002, FinanceDataShareIncome, decodeFinanceData<FinanceDataShareIncome>, no, no) \
  X(kFinanceCashFlow, 7003, FinanceDataCashFlow, decodeFinanceData<FinanceDataCashFlow>, no, no) \
  X(kFinanceCapital, 7004, FinanceDataCapital, decodeFinanceData<FinanceDataCapital>, no, no) \
  X(kFinanceShareholder, 7005, FinanceDataShareholder, decodeFinanceData<FinanceDataShareholder>, no, no) \
  X(kFinanceTop10Holder, 7006, FinanceDataTop10Holder, decodeFinanceData<FinanceDataTop10Holder>, no, no) \
  X(kFinanceTop10Holder2, 7007, FinanceDataTop10Holder, decodeFinanceData<FinanceDataTop10Holder>, no, no) \
  X(kNotice, 9000, Notice, decodeNotice, no, no)
// clang-format on

// A flag column as a switch: QUOTER_IF(flag)(text) keeps text for yes and drops it for no.
#define QUOTER_IF(flag) QUOTER_IF_##flag
#define QUOTER_IF_yes(...) __VA_ARGS__
#define QUOTER_IF_no(...)

namespace quoter::data_type {

#define QUOTER_DATA_TYPE_ID(name, id, Record, decode, push, numpy) \
  inline constexpr int32_t name = id;
QUOTER_DATA_TYPES(QUOTER_DATA_TYPE_ID)
#undef QUOTER_DATA_TYPE_ID

// Ids a query may name (the period table has them) that no decoder serves and no record class
// holds: nothing to generate from, so they stand outside the table, and such a query gives None.
inline constexpr int32_t kWarehouseReceipt = 4015;
inline constexpr int32_t kFutureHolderRank = 5008;
inline constexpr int32_t kInteractiveQa = 7011;

// Every id of the table, in table order.
#define QUOTER_DATA_TYPE_ENTRY(name, id, Record, decode, push, numpy) id,
inline constexpr int32_t kAll[] = {QUOTER_DATA_TYPES(QUOTER_DATA_TYPE_ENTRY)};
#undef QUOTER_DATA_TYPE_ENTRY

}  // namespace quoter::data_type
