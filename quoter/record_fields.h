/*
 * Holds X-macro tables: QUOTER_RECORD_CLASSES names each record class, and
 * QUOTER_FIELDS_<Class>(X) expands one X per field, in member order. A consumer defines X, expands
 * a class's rows and gets one fragment per field. To walk every class it passes a C that pastes
 * QUOTER_FIELDS_##ClassName. Editing a row changes every generated form at once: reordering rows
 * reorders members and the order fields are read, and retyping a row changes the member each form
 * reads and writes. PriceVolumeData has rows but is missing from the class list, so a walk over
 * QUOTER_RECORD_CLASSES never expands it.
 */
#pragma once

// The fields of every market-data record class, described once. One row per field after the
// base's `time`, in declaration order:
//
//   X(type, member, compare, key)
//
// The record structs (klinedatadef.h), their field lists (field_list.h) and `differs` are
// generated from these rows; so are the row builders, array packers and file forms that read
// records by field. Types are single tokens (the aliases below) so that rows pass through
// macros. `compare` says how `differs` treats the field:
//   kNone            not compared
//   kExact           compared exactly (integers, strings, whole arrays)
//   kTolerance       doubles, equal when |a - b| <= 1e-5 (a NaN differs); arrays element-wise
//   kExactTop5       the first five elements of an array, exactly
//   kToleranceTop5   the first five elements of an array, within tolerance
//   kCount           the element count of a vector, not its contents
// Classes whose `differs` compares time only (the base rule) mark every field kNone.
//
// `key` is the field's element name in a record document (quote pushes, the dividend reply):
// the member's own name unless the row says otherwise, "" for a field without a name of its
// own. Such a field is `item` followed by the BSON key or payload column that fills it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quoter {

using Doubles5 = std::array<double, 5>;
using Int64s5 = std::array<int64_t, 5>;
using Doubles10 = std::array<double, 10>;
using Int64s10 = std::array<int64_t, 10>;
using Int32Vector = std::vector<int32_t>;
using Int64Vector = std::vector<int64_t>;
using DoubleVector = std::vector<double>;

}  // namespace quoter

// Every class derived from quoter::QuoterBase, as C(ClassName); its rows are
// QUOTER_FIELDS_##ClassName.
#define QUOTER_RECORD_CLASSES(C) \
  C(KLineData)                   \
  C(QuoterAllData)               \
  C(QuoterDepthData)             \
  C(TransactionData)             \
  C(OrderData)                   \
  C(LevelOrderData)              \
  C(LevelThousandData)           \
  C(QuoteAux)                    \
  C(TransactionCount)            \
  C(DividData)                   \
  C(BuySellData)                 \
  C(RealTimeData)                \
  C(ActiveAskDealData)           \
  C(ActiveBidDealData)           \
  C(QuoterOffsetBalance)         \
  C(QuoteAuxLevel1)              \
  C(HighLowLimitStat)            \
  C(LiangRongTradeInfo)          \
  C(PrivateFundNavInfo)          \
  C(MainContract)                \
  C(SgtHgtMoneyFlowInfoData)     \
  C(SgtHgtOwnShareStatistic)     \
  C(SgtHgtOwnSharesDetail)       \
  C(SnapshotIndex)               \
  C(Notice)                      \
  C(FinanceDataCapital)          \
  C(FinanceDataShareholder)      \
  C(FinanceDataTop10Holder)      \
  C(FinanceDataBalanceSheet)     \
  C(FinanceDataCashFlow)         \
  C(FinanceDataShareIncome)

// clang-format off
// KLineData: one bar of any period.
#define QUOTER_FIELDS_KLineData(X) \
  X(double, open, kTolerance, "open") \
  X(double, high, kTolerance, "high") \
  X(double, low, kTolerance, "low") \
  X(double, close, kTolerance, "close") \
  X(int64_t, volume, kExact, "volume") \
  X(double, amount, kNone, "amount") \
  X(double, settelementPrice, kTolerance, "settlementPrice") \
  X(int64_t, openInterest, kExact, "openInterest") \
  X(double, dr, kNone, "dr") \
  X(double, totaldr, kNone, "totaldr") \
  X(double, preClose, kNone, "preClose") \
  X(int32_t, suspendFlag, kNone, "suspendFlag")

// QuoterAllData: a full quote snapshot, five levels.
#define QUOTER_FIELDS_QuoterAllData(X) \
  X(double, lastPrice, kTolerance, "lastPrice") \
  X(double, open, kTolerance, "open") \
  X(double, high, kTolerance, "high") \
  X(double, low, kTolerance, "low") \
  X(double, lastClose, kTolerance, "lastClose") \
  X(double, amount, kTolerance, "amount") \
  X(int64_t, volume, kExact, "volume") \
  X(int64_t, pvolume, kNone, "pvolume") \
  X(int32_t, stockStatus, kNone, "stockStatus") \
  X(int32_t, openInt, kExact, "openInt") \
  X(int64_t, transactionNum, kExact, "transactionNum") \
  X(double, lastSettlementPrice, kTolerance, "lastSettlementPrice") \
  X(double, settlementPrice, kTolerance, "settlementPrice") \
  X(double, pe, kTolerance, "pe") \
  X(Doubles5, askPrice, kTolerance, "askPrice") \
  X(Doubles5, bidPrice, kTolerance, "bidPrice") \
  X(Int64s5, askVol, kExact, "askVol") \
  X(Int64s5, bidVol, kExact, "bidVol") \
  X(double, item28, kNone, "") \
  X(double, item30, kNone, "") \
  X(int64_t, item29, kNone, "")

// QuoterDepthData: a level-2 snapshot, ten levels; only the first five are compared.
#define QUOTER_FIELDS_QuoterDepthData(X) \
  X(double, lastPrice, kTolerance, "lastPrice") \
  X(double, open, kTolerance, "open") \
  X(double, high, kTolerance, "high") \
  X(double, low, kTolerance, "low") \
  X(double, amount, kTolerance, "amount") \
  X(int64_t, volume, kExact, "volume") \
  X(int64_t, pvolume, kNone, "pvolume") \
  X(int32_t, openInt, kExact, "openInt") \
  X(int32_t, stockStatus, kNone, "stockStatus") \
  X(int32_t, transactionNum, kExact, "transactionNum") \
  X(double, lastClose, kTolerance, "lastClose") \
  X(double, lastSettlementPrice, kTolerance, "lastSettlementPrice") \
  X(double, settlementPrice, kTolerance, "settlementPrice") \
  X(double, pe, kTolerance, "pe") \
  X(Doubles10, askPrice, kToleranceTop5, "askPrice") \
  X(Int64s10, askVol, kExactTop5, "askVol") \
  X(Doubles10, bidPrice, kToleranceTop5, "bidPrice") \
  X(Int64s10, bidVol, kExactTop5, "bidVol") \
  X(double, item40, kNone, "") \
  X(double, item42, kNone, "") \
  X(int64_t, item41, kNone, "")

// TransactionData: one trade.
#define QUOTER_FIELDS_TransactionData(X) \
  X(double, price, kNone, "price") \
  X(int64_t, volume, kNone, "volume") \
  X(double, amount, kNone, "amount") \
  X(int32_t, tradeIndex, kNone, "tradeIndex") \
  X(int32_t, buyNo, kExact, "buyNo") \
  X(int32_t, sellNo, kExact, "sellNo") \
  X(int32_t, tradeType, kExact, "tradeType") \
  X(int32_t, tradeFlag, kExact, "tradeFlag") \
  X(int64_t, seq, kNone, "seq")

// OrderData: one order.
#define QUOTER_FIELDS_OrderData(X) \
  X(double, price, kTolerance, "price") \
  X(int64_t, volume, kExact, "volume") \
  X(int64_t, entrustNo, kExact, "entrustNo") \
  X(int32_t, entrustType, kExact, "entrustType") \
  X(int32_t, entrustDirection, kExact, "entrustDirection") \
  X(int64_t, seq, kNone, "seq")

// LevelOrderData: order queue at the best prices.
#define QUOTER_FIELDS_LevelOrderData(X) \
  X(double, bidLevelPrice, kTolerance, "bidLevelPrice") \
  X(Int32Vector, bidLevelVolume, kCount, "bidLevelVolume") \
  X(double, offerLevelPrice, kTolerance, "offerLevelPrice") \
  X(Int32Vector, offerLevelVolume, kCount, "offerLevelVolume") \
  X(int32_t, bidLevelNumber, kNone, "bidLevelNumber") \
  X(int32_t, offLevelNumber, kNone, "offLevelNumber")

// LevelThousandData: thousand-level order book.
#define QUOTER_FIELDS_LevelThousandData(X) \
  X(DoubleVector, bidPrice, kCount, "bidPrice") \
  X(Int32Vector, bidVolume, kCount, "bidVolume") \
  X(DoubleVector, offPrice, kCount, "offPrice") \
  X(Int32Vector, offVolume, kCount, "offVolume") \
  X(double, price, kNone, "price")

// QuoteAux: auxiliary order statistics.
#define QUOTER_FIELDS_QuoteAux(X) \
  X(double, avgBidPrice, kTolerance, "avgBidPrice") \
  X(int64_t, totalBidQuantity, kExact, "totalBidQuantity") \
  X(double, avgOffPrice, kTolerance, "avgOffPrice") \
  X(int64_t, totalOffQuantity, kExact, "totalOffQuantity") \
  X(int64_t, withdrawBidQuantity, kNone, "withdrawBidQuantit") \
  X(double, withdrawBidAmount, kTolerance, "withdrawBidAmount") \
  X(int64_t, withdrawOffQuantity, kNone, "withdrawOffQuantit") \
  X(double, withdrawOffAmount, kTolerance, "withdrawOffAmount")

// TransactionCount: trade-count and money-flow statistics; differs is always true.
#define QUOTER_FIELDS_TransactionCount(X) \
  X(int32_t, bidNumber, kNone, "bidNumber") \
  X(int64_t, bidMostVolume, kNone, "bidMostVolume") \
  X(int64_t, bidBigVolume, kNone, "bidBigVolume") \
  X(int64_t, bidMediumVolume, kNone, "bidMediumVolume") \
  X(int64_t, bidSmallVolume, kNone, "bidSmallVolume") \
  X(int32_t, offNumber, kNone, "offNumber") \
  X(int64_t, offMostVolume, kNone, "offMostVolume") \
  X(int64_t, offBigVolume, kNone, "offBigVolume") \
  X(int64_t, offMediumVolume, kNone, "offMediumVolume") \
  X(int64_t, offSmallVolume, kNone, "offSmallVolume") \
  X(double, bidMostAmount, kNone, "bidMostAmount") \
  X(double, bidBigAmount, kNone, "bidBigAmount") \
  X(double, bidMediumAmount, kNone, "bidMediumAmount") \
  X(double, bidSmallAmount, kNone, "bidSmallAmount") \
  X(double, offMostAmount, kNone, "offMostAmount") \
  X(double, offBigAmount, kNone, "offBigAmount") \
  X(double, offMediumAmount, kNone, "offMediumAmount") \
  X(double, offSmallAmount, kNone, "offSmallAmount") \
  X(double, ddx, kNone, "ddx") \
  X(double, ddy, kNone, "ddy") \
  X(double, ddz, kNone, "ddz") \
  X(int64_t, zjbyNetInflow, kNone, "zjbyNetInflow") \
  X(int64_t, zjbyMost, kNone, "zjbyMost") \
  X(int64_t, zjbyBig, kNone, "zjbyBig") \
  X(int64_t, zjbyMedium, kNone, "zjbyMedium") \
  X(int64_t, zjbySmall, kNone, "zjbySmall") \
  X(int64_t, netOrder, kNone, "netOrder") \
  X(int64_t, netWithdraw, kNone, "netWithdraw") \
  X(int64_t, withdrawBid, kNone, "withdrawBid") \
  X(int64_t, withdrawOff, kNone, "withdrawOff") \
  X(int64_t, unactiveBidMostVolume, kNone, "unactiveBidMostVolume") \
  X(int64_t, unactiveBidBigVolume, kNone, "unactiveBidBigVolume") \
  X(int64_t, unactiveBidMediumVolume, kNone, "unactiveBidMediumVolume") \
  X(int64_t, unactiveBidSmallVolume, kNone, "unactiveBidSmallVolume") \
  X(int64_t, unactiveOffMostVolume, kNone, "unactiveOffMostVolume") \
  X(int64_t, unactiveOffBigVolume, kNone, "unactiveOffBigVolume") \
  X(int64_t, unactiveOffMediumVolume, kNone, "unactiveOffMediumVolume") \
  X(int64_t, unactiveOffSmallVolume, kNone, "unactiveOffSmallVolume") \
  X(double, unactiveBidMostAmount, kNone, "unactiveBidMostAmount") \
  X(double, unactiveBidBigAmount, kNone, "unactiveBidBigAmount") \
  X(double, unactiveBidMediumAmount, kNone, "unactiveBidMediumAmount") \
  X(double, unactiveBidSmallAmount, kNone, "unactiveBidSmallAmount") \
  X(double, unactiveOffMostAmount, kNone, "unactiveOffMostAmount") \
  X(double, unactiveOffBigAmount, kNone, "unactiveOffBigAmount") \
  X(double, unactiveOffMediumAmount, kNone, "unactiveOffMediumAmount") \
  X(double, unactiveOffSmallAmount, kNone, "unactiveOffSmallAmount")

// DividData: one ex-rights or dividend event; time is the ex-date.
#define QUOTER_FIELDS_DividData(X) \
  X(double, interest, kTolerance, "interest") \
  X(double, stockBonus, kTolerance, "stockBonus") \
  X(double, stockGift, kTolerance, "stockGift") \
  X(double, allotNum, kTolerance, "allotNum") \
  X(double, allotPrice, kTolerance, "allotPrice") \
  X(int32_t, gugai, kExact, "gugai") \
  X(double, dr, kTolerance, "dr") \
  X(int64_t, recordDate, kNone, "recordDate")

// Both fields are kExact, so differs reports two records apart when their times or either integer
// differ. item1 is declared before item0: members and field lists follow row order, not the number
// in the name, so swapping these rows swaps the member order every generated form sees. Both keys
// are "", so neither field has an element name of its own in a record document.
#define QUOTER_FIELDS_BuySellData(X) \
  X(int64_t, item1, kExact, "") \
  X(int64_t, item0, kExact, "")

// item0 is compared within 1e-5 and item1 exactly. So item0 values 10.000004 and 10.00001, which
// differ by 6e-6, count as equal, while item1 values 5 and 6 make the records differ. A NaN in
// item0 on either side also makes them differ.
#define QUOTER_FIELDS_RealTimeData(X) \
  X(double, item0, kTolerance, "") \
  X(int64_t, item1, kExact, "")

// ActiveAskDealData: also the layout of ActiveBidDealData.
#define QUOTER_FIELDS_ActiveAskDealData(X) \
  X(double, item0, kTolerance, "") \
  X(int64_t, item1, kExact, "") \
  X(double, item2, kTolerance, "") \
  X(int32_t, item3, kExact, "")

// Expands to ActiveAskDealData's rows, so the two classes share the same four members, types,
// compare rules and keys. Editing those rows changes both classes, and this class cannot gain a
// field without rows of its own here. For differs, item0 and item2 are compared within 1e-5, and
// item1 and item3 exactly.
#define QUOTER_FIELDS_ActiveBidDealData(X) QUOTER_FIELDS_ActiveAskDealData(X)

// Every field is kNone, so differs compares time only: two records with equal time count as the
// same whatever item0 to item3 hold. The types still fix the layout: a double, two int64_t and an
// int32_t, in that order. In the data-type table this class serves both kOffsetBalance and
// kOffsetBalance2, so a change to these rows reaches both ids.
#define QUOTER_FIELDS_QuoterOffsetBalance(X) \
  X(double, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(int64_t, item2, kNone, "") \
  X(int32_t, item3, kNone, "")

// kNone throughout, so differs looks at time only. The types alternate: item0 double, item1
// int64_t, item2 double, item3 int64_t. Changing a row's type changes the member that every
// generated form reads and writes for that field.
#define QUOTER_FIELDS_QuoteAuxLevel1(X) \
  X(double, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(double, item2, kNone, "") \
  X(int64_t, item3, kNone, "")

// One double then three int32_t, all kNone, so differs compares time only. With key "" on every
// row, none of these fields has an element name of its own in a record document.
#define QUOTER_FIELDS_HighLowLimitStat(X) \
  X(double, item0, kNone, "") \
  X(int32_t, item1, kNone, "") \
  X(int32_t, item2, kNone, "") \
  X(int32_t, item3, kNone, "")

// LiangRongTradeInfo: margin-trading statistics.
#define QUOTER_FIELDS_LiangRongTradeInfo(X) \
  X(int64_t, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(int64_t, item2, kNone, "") \
  X(int64_t, item3, kNone, "") \
  X(int64_t, item4, kNone, "") \
  X(int64_t, item5, kNone, "") \
  X(int64_t, item6, kNone, "") \
  X(int64_t, item7, kNone, "")

// Two doubles, both kNone, so differs compares time only. No tolerance rule applies, so even a NaN
// in item0 or item1 does not make two records differ.
#define QUOTER_FIELDS_PrivateFundNavInfo(X) \
  X(double, item0, kNone, "") \
  X(double, item1, kNone, "")

// MainContract: item0 is filled from key "33".
#define QUOTER_FIELDS_MainContract(X) \
  X(std::string, item0, kNone, "")

// SgtHgtMoneyFlowInfoData: numbered in declaration order, not by payload column.
#define QUOTER_FIELDS_SgtHgtMoneyFlowInfoData(X) \
  X(int64_t, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(int64_t, item2, kNone, "") \
  X(int64_t, item3, kNone, "") \
  X(int64_t, item4, kNone, "") \
  X(int64_t, item5, kNone, "") \
  X(int64_t, item6, kNone, "") \
  X(int64_t, item7, kNone, "") \
  X(int64_t, item8, kNone, "") \
  X(int64_t, item9, kNone, "") \
  X(int64_t, item10, kNone, "") \
  X(int64_t, item11, kNone, "") \
  X(int64_t, item12, kNone, "") \
  X(int64_t, item13, kNone, "") \
  X(int64_t, item14, kNone, "") \
  X(int64_t, item15, kNone, "")

// The rows start at item1 and there is no item0 row, so code that names item0 for this class finds
// no such field. One int64_t is followed by three doubles, all kNone, so differs compares time
// only.
#define QUOTER_FIELDS_SgtHgtOwnShareStatistic(X) \
  X(int64_t, item1, kNone, "") \
  X(double, item2, kNone, "") \
  X(double, item3, kNone, "") \
  X(double, item4, kNone, "")

// SgtHgtOwnShareStatistic's rows with a std::string item0 in front: item1 to item4 have the same
// types in the same order. All are kNone, so differs compares time only and the string is never
// compared.
#define QUOTER_FIELDS_SgtHgtOwnSharesDetail(X) \
  X(std::string, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(double, item2, kNone, "") \
  X(double, item3, kNone, "") \
  X(double, item4, kNone, "")

// Nine doubles whose names run backwards from itemz to itemr. Declaration order, not the letters,
// sets member order, so itemz comes first among the rows. All are kNone, so differs compares time
// only.
#define QUOTER_FIELDS_SnapshotIndex(X) \
  X(double, itemz, kNone, "") \
  X(double, itemy, kNone, "") \
  X(double, itemx, kNone, "") \
  X(double, itemw, kNone, "") \
  X(double, itemv, kNone, "") \
  X(double, itemu, kNone, "") \
  X(double, itemt, kNone, "") \
  X(double, items, kNone, "") \
  X(double, itemr, kNone, "")

// item6, an int32_t, is declared first, and item1 to item5, all std::string, follow. Members and
// field lists take this order, so anything that reads fields by position sees item6 first among
// the rows. All are kNone, so differs compares time only, and no change to the five strings ever
// makes two records differ.
#define QUOTER_FIELDS_Notice(X) \
  X(int32_t, item6, kNone, "") \
  X(std::string, item1, kNone, "") \
  X(std::string, item2, kNone, "") \
  X(std::string, item3, kNone, "") \
  X(std::string, item4, kNone, "") \
  X(std::string, item5, kNone, "")

// Two int64_t then three doubles, all kNone. Every finance class here opens with an int64_t item0;
// Capital, Shareholder and Top10Holder also share an int64_t item1 second. Keep that pair in place
// if a form is generated across all of them.
#define QUOTER_FIELDS_FinanceDataCapital(X) \
  X(int64_t, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(double, item2, kNone, "") \
  X(double, item3, kNone, "") \
  X(double, item4, kNone, "")

// Eight fields: int64_t item0 and item1, then six doubles, item2 to item7. Each row is kNone, so
// two records with the same time are equal to differs even when every double differs.
#define QUOTER_FIELDS_FinanceDataShareholder(X) \
  X(int64_t, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(double, item2, kNone, "") \
  X(double, item3, kNone, "") \
  X(double, item4, kNone, "") \
  X(double, item5, kNone, "") \
  X(double, item6, kNone, "") \
  X(double, item7, kNone, "")

// Nine fields of four types: int64_t item0 and item1; std::string item2, item3, item5 and item7;
// doubles item4 and item6; and an int32_t item8 last. The class serves both kFinanceTop10Holder
// and kFinanceTop10Holder2 in the data-type table, so a change to these rows reaches both. All
// rows are kNone.
#define QUOTER_FIELDS_FinanceDataTop10Holder(X) \
  X(int64_t, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(std::string, item2, kNone, "") \
  X(std::string, item3, kNone, "") \
  X(double, item4, kNone, "") \
  X(std::string, item5, kNone, "") \
  X(double, item6, kNone, "") \
  X(std::string, item7, kNone, "") \
  X(int32_t, item8, kNone, "")

// 146 fields: int64_t item0, then item145, also int64_t, out of number order, then item1 to
// item144. Declaration order sets the layout, so item145 is the second member and item1 the third.
// item1 to item110 and item116 to item144 are doubles; item111, item114 and item115 are
// std::string, and item112 and item113 are int32_t. All rows are kNone, so differs compares time
// only, however large the record.
#define QUOTER_FIELDS_FinanceDataBalanceSheet(X) \
  X(int64_t, item0, kNone, "") \
  X(int64_t, item145, kNone, "") \
  X(double, item1, kNone, "") \
  X(double, item2, kNone, "") \
  X(double, item3, kNone, "") \
  X(double, item4, kNone, "") \
  X(double, item5, kNone, "") \
  X(double, item6, kNone, "") \
  X(double, item7, kNone, "") \
  X(double, item8, kNone, "") \
  X(double, item9, kNone, "") \
  X(double, item10, kNone, "") \
  X(double, item11, kNone, "") \
  X(double, item12, kNone, "") \
  X(double, item13, kNone, "") \
  X(double, item14, kNone, "") \
  X(double, item15, kNone, "") \
  X(double, item16, kNone, "") \
  X(double, item17, kNone, "") \
  X(double, item18, kNone, "") \
  X(double, item19, kNone, "") \
  X(double, item20, kNone, "") \
  X(double, item21, kNone, "") \
  X(double, item22, kNone, "") \
  X(double, item23, kNone, "") \
  X(double, item24, kNone, "") \
  X(double, item25, kNone, "") \
  X(double, item26, kNone, "") \
  X(double, item27, kNone, "") \
  X(double, item28, kNone, "") \
  X(double, item29, kNone, "") \
  X(double, item30, kNone, "") \
  X(double, item31, kNone, "") \
  X(double, item32, kNone, "") \
  X(double, item33, kNone, "") \
  X(double, item34, kNone, "") \
  X(double, item35, kNone, "") \
  X(double, item36, kNone, "") \
  X(double, item37, kNone, "") \
  X(double, item38, kNone, "") \
  X(double, item39, kNone, "") \
  X(double, item40, kNone, "") \
  X(double, item41, kNone, "") \
  X(double, item42, kNone, "") \
  X(double, item43, kNone, "") \
  X(double, item44, kNone, "") \
  X(double, item45, kNone, "") \
  X(double, item46, kNone, "") \
  X(double, item47, kNone, "") \
  X(double, item48, kNone, "") \
  X(double, item49, kNone, "") \
  X(double, item50, kNone, "") \
  X(double, item51, kNone, "") \
  X(double, item52, kNone, "") \
  X(double, item53, kNone, "") \
  X(double, item54, kNone, "") \
  X(double, item55, kNone, "") \
  X(double, item56, kNone, "") \
  X(double, item57, kNone, "") \
  X(double, item58, kNone, "") \
  X(double, item59, kNone, "") \
  X(double, item60, kNone, "") \
  X(double, item61, kNone, "") \
  X(double, item62, kNone, "") \
  X(double, item63, kNone, "") \
  X(double, item64, kNone, "") \
  X(double, item65, kNone, "") \
  X(double, item66, kNone, "") \
  X(double, item67, kNone, "") \
  X(double, item68, kNone, "") \
  X(double, item69, kNone, "") \
  X(double, item70, kNone, "") \
  X(double, item71, kNone, "") \
  X(double, item72, kNone, "") \
  X(double, item73, kNone, "") \
  X(double, item74, kNone, "") \
  X(double, item75, kNone, "") \
  X(double, item76, kNone, "") \
  X(double, item77, kNone, "") \
  X(double, item78, kNone, "") \
  X(double, item79, kNone, "") \
  X(double, item80, kNone, "") \
  X(double, item81, kNone, "") \
  X(double, item82, kNone, "") \
  X(double, item83, kNone, "") \
  X(double, item84, kNone, "") \
  X(double, item85, kNone, "") \
  X(double, item86, kNone, "") \
  X(double, item87, kNone, "") \
  X(double, item88, kNone, "") \
  X(double, item89, kNone, "") \
  X(double, item90, kNone, "") \
  X(double, item91, kNone, "") \
  X(double, item92, kNone, "") \
  X(double, item93, kNone, "") \
  X(double, item94, kNone, "") \
  X(double, item95, kNone, "") \
  X(double, item96, kNone, "") \
  X(double, item97, kNone, "") \
  X(double, item98, kNone, "") \
  X(double, item99, kNone, "") \
  X(double, item100, kNone, "") \
  X(double, item101, kNone, "") \
  X(double, item102, kNone, "") \
  X(double, item103, kNone, "") \
  X(double, item104, kNone, "") \
  X(double, item105, kNone, "") \
  X(double, item106, kNone, "") \
  X(double, item107, kNone, "") \
  X(double, item108, kNone, "") \
  X(double, item109, kNone, "") \
  X(double, item110, kNone, "") \
  X(std::string, item111, kNone, "") \
  X(int32_t, item112, kNone, "") \
  X(int32_t, item113, kNone, "") \
  X(std::string, item114, kNone, "") \
  X(std::string, item115, kNone, "") \
  X(double, item116, kNone, "") \
  X(double, item117, kNone, "") \
  X(double, item118, kNone, "") \
  X(double, item119, kNone, "") \
  X(double, item120, kNone, "") \
  X(double, item121, kNone, "") \
  X(double, item122, kNone, "") \
  X(double, item123, kNone, "") \
  X(double, item124, kNone, "") \
  X(double, item125, kNone, "") \
  X(double, item126, kNone, "") \
  X(double, item127, kNone, "") \
  X(double, item128, kNone, "") \
  X(double, item129, kNone, "") \
  X(double, item130, kNone, "") \
  X(double, item131, kNone, "") \
  X(double, item132, kNone, "") \
  X(double, item133, kNone, "") \
  X(double, item134, kNone, "") \
  X(double, item135, kNone, "") \
  X(double, item136, kNone, "") \
  X(double, item137, kNone, "") \
  X(double, item138, kNone, "") \
  X(double, item139, kNone, "") \
  X(double, item140, kNone, "") \
  X(double, item141, kNone, "") \
  X(double, item142, kNone, "") \
  X(double, item143, kNone, "") \
  X(double, item144, kNone, "")

// 111 fields: int64_t item0 and item1, then item110, also int64_t, ahead of item2, so item110 is
// the third member. item2 to item89 and item95 to item109 are doubles. item90 to item94 are a
// string, int32_t, int32_t, string, string run, the same run the balance sheet has at item111 to
// item115. All rows are kNone.
#define QUOTER_FIELDS_FinanceDataCashFlow(X) \
  X(int64_t, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(int64_t, item110, kNone, "") \
  X(double, item2, kNone, "") \
  X(double, item3, kNone, "") \
  X(double, item4, kNone, "") \
  X(double, item5, kNone, "") \
  X(double, item6, kNone, "") \
  X(double, item7, kNone, "") \
  X(double, item8, kNone, "") \
  X(double, item9, kNone, "") \
  X(double, item10, kNone, "") \
  X(double, item11, kNone, "") \
  X(double, item12, kNone, "") \
  X(double, item13, kNone, "") \
  X(double, item14, kNone, "") \
  X(double, item15, kNone, "") \
  X(double, item16, kNone, "") \
  X(double, item17, kNone, "") \
  X(double, item18, kNone, "") \
  X(double, item19, kNone, "") \
  X(double, item20, kNone, "") \
  X(double, item21, kNone, "") \
  X(double, item22, kNone, "") \
  X(double, item23, kNone, "") \
  X(double, item24, kNone, "") \
  X(double, item25, kNone, "") \
  X(double, item26, kNone, "") \
  X(double, item27, kNone, "") \
  X(double, item28, kNone, "") \
  X(double, item29, kNone, "") \
  X(double, item30, kNone, "") \
  X(double, item31, kNone, "") \
  X(double, item32, kNone, "") \
  X(double, item33, kNone, "") \
  X(double, item34, kNone, "") \
  X(double, item35, kNone, "") \
  X(double, item36, kNone, "") \
  X(double, item37, kNone, "") \
  X(double, item38, kNone, "") \
  X(double, item39, kNone, "") \
  X(double, item40, kNone, "") \
  X(double, item41, kNone, "") \
  X(double, item42, kNone, "") \
  X(double, item43, kNone, "") \
  X(double, item44, kNone, "") \
  X(double, item45, kNone, "") \
  X(double, item46, kNone, "") \
  X(double, item47, kNone, "") \
  X(double, item48, kNone, "") \
  X(double, item49, kNone, "") \
  X(double, item50, kNone, "") \
  X(double, item51, kNone, "") \
  X(double, item52, kNone, "") \
  X(double, item53, kNone, "") \
  X(double, item54, kNone, "") \
  X(double, item55, kNone, "") \
  X(double, item56, kNone, "") \
  X(double, item57, kNone, "") \
  X(double, item58, kNone, "") \
  X(double, item59, kNone, "") \
  X(double, item60, kNone, "") \
  X(double, item61, kNone, "") \
  X(double, item62, kNone, "") \
  X(double, item63, kNone, "") \
  X(double, item64, kNone, "") \
  X(double, item65, kNone, "") \
  X(double, item66, kNone, "") \
  X(double, item67, kNone, "") \
  X(double, item68, kNone, "") \
  X(double, item69, kNone, "") \
  X(double, item70, kNone, "") \
  X(double, item71, kNone, "") \
  X(double, item72, kNone, "") \
  X(double, item73, kNone, "") \
  X(double, item74, kNone, "") \
  X(double, item75, kNone, "") \
  X(double, item76, kNone, "") \
  X(double, item77, kNone, "") \
  X(double, item78, kNone, "") \
  X(double, item79, kNone, "") \
  X(double, item80, kNone, "") \
  X(double, item81, kNone, "") \
  X(double, item82, kNone, "") \
  X(double, item83, kNone, "") \
  X(double, item84, kNone, "") \
  X(double, item85, kNone, "") \
  X(double, item86, kNone, "") \
  X(double, item87, kNone, "") \
  X(double, item88, kNone, "") \
  X(double, item89, kNone, "") \
  X(std::string, item90, kNone, "") \
  X(int32_t, item91, kNone, "") \
  X(int32_t, item92, kNone, "") \
  X(std::string, item93, kNone, "") \
  X(std::string, item94, kNone, "") \
  X(double, item95, kNone, "") \
  X(double, item96, kNone, "") \
  X(double, item97, kNone, "") \
  X(double, item98, kNone, "") \
  X(double, item99, kNone, "") \
  X(double, item100, kNone, "") \
  X(double, item101, kNone, "") \
  X(double, item102, kNone, "") \
  X(double, item103, kNone, "") \
  X(double, item104, kNone, "") \
  X(double, item105, kNone, "") \
  X(double, item106, kNone, "") \
  X(double, item107, kNone, "") \
  X(double, item108, kNone, "") \
  X(double, item109, kNone, "")

// 72 fields, item0 to item71 in number order, unlike the other two statement layouts. item0 to
// item2 are int64_t, and item3 to item51 and item57 to item71 are doubles. item52 to item56 are
// the string, int32_t, int32_t, string, string run that the cash-flow and balance-sheet rows also
// carry. All rows are kNone, so differs compares time only.
#define QUOTER_FIELDS_FinanceDataShareIncome(X) \
  X(int64_t, item0, kNone, "") \
  X(int64_t, item1, kNone, "") \
  X(int64_t, item2, kNone, "") \
  X(double, item3, kNone, "") \
  X(double, item4, kNone, "") \
  X(double, item5, kNone, "") \
  X(double, item6, kNone, "") \
  X(double, item7, kNone, "") \
  X(double, item8, kNone, "") \
  X(double, item9, kNone, "") \
  X(double, item10, kNone, "") \
  X(double, item11, kNone, "") \
  X(double, item12, kNone, "") \
  X(double, item13, kNone, "") \
  X(double, item14, kNone, "") \
  X(double, item15, kNone, "") \
  X(double, item16, kNone, "") \
  X(double, item17, kNone, "") \
  X(double, item18, kNone, "") \
  X(double, item19, kNone, "") \
  X(double, item20, kNone, "") \
  X(double, item21, kNone, "") \
  X(double, item22, kNone, "") \
  X(double, item23, kNone, "") \
  X(double, item24, kNone, "") \
  X(double, item25, kNone, "") \
  X(double, item26, kNone, "") \
  X(double, item27, kNone, "") \
  X(double, item28, kNone, "") \
  X(double, item29, kNone, "") \
  X(double, item30, kNone, "") \
  X(double, item31, kNone, "") \
  X(double, item32, kNone, "") \
  X(double, item33, kNone, "") \
  X(double, item34, kNone, "") \
  X(double, item35, kNone, "") \
  X(double, item36, kNone, "") \
  X(double, item37, kNone, "") \
  X(double, item38, kNone, "") \
  X(double, item39, kNone, "") \
  X(double, item40, kNone, "") \
  X(double, item41, kNone, "") \
  X(double, item42, kNone, "") \
  X(double, item43, kNone, "") \
  X(double, item44, kNone, "") \
  X(double, item45, kNone, "") \
  X(double, item46, kNone, "") \
  X(double, item47, kNone, "") \
  X(double, item48, kNone, "") \
  X(double, item49, kNone, "") \
  X(double, item50, kNone, "") \
  X(double, item51, kNone, "") \
  X(std::string, item52, kNone, "") \
  X(int32_t, item53, kNone, "") \
  X(int32_t, item54, kNone, "") \
  X(std::string, item55, kNone, "") \
  X(std::string, item56, kNone, "") \
  X(double, item57, kNone, "") \
  X(double, item58, kNone, "") \
  X(double, item59, kNone, "") \
  X(double, item60, kNone, "") \
  X(double, item61, kNone, "") \
  X(double, item62, kNone, "") \
  X(double, item63, kNone, "") \
  X(double, item64, kNone, "") \
  X(double, item65, kNone, "") \
  X(double, item66, kNone, "") \
  X(double, item67, kNone, "") \
  X(double, item68, kNone, "") \
  X(double, item69, kNone, "") \
  X(double, item70, kNone, "") \
  X(double, item71, kNone, "")

// PriceVolumeData: a layout for the Python field tables only: not a QuoterBase record.
#define QUOTER_FIELDS_PriceVolumeData(X) \
  X(DoubleVector, price, kNone, "price") \
  X(Int64Vector, buyNum, kNone, "buyNum") \
  X(Int64Vector, sellNum, kNone, "sellNum")

// clang-format on
