#include "quoter/quote_data_decoder.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "quoter/level2_decoders.h"
#include "quoter/market_data_decoders.h"
#include "quoter/record_block.h"
#include "quoter/refdata_decoders.h"
#include "utils/gklog.h"
#include "utils/payload_codec.h"

namespace quoter {
namespace {

// The by-value decoders fill records in place column by column; only a complete result is
// shared out to the caller's list. Each pointer shares ownership of the one decoded block
// rather than a copy of its record: a second copy of every record would double the memory
// of a large reply at its peak.
template <typename R, typename Decoder>
bool decodeByValue(Decoder decoder, std::string_view market, std::string_view code,
                   const bson::BSONObj& reply, RecordList& out, double unit) {
  std::vector<R> records;
  if (!decoder(market, code, reply, records, unit)) return false;
  columns::RecordBlock<R>(std::move(records)).appendTo(out);
  return true;
}

bool decodeType(std::string_view market, std::string_view code, int32_t dataType,
                const bson::BSONObj& reply, RecordList& out, double unit);

}  // namespace

bool readPackedPayload(const bson::BSONObj& reply, std::vector<char>& bytes) {
  int length = 0;
  if (const bson::BSONElement z = reply.getField("Z"); !z.eoo()) {
    if (z.type() != bson::BinData) return false;
    const char* data = z.binData(length);
    return utils::zlibUnpack(data, static_cast<std::size_t>(length), bytes, -1);
  }
  const bson::BSONElement b = reply.getField("B");
  if (b.type() != bson::BinData) return false;
  const char* data = b.binData(length);
  return utils::unpackPayload(data, static_cast<std::size_t>(length), bytes, -1,
                              reply.getField("T").numberInt());
}

bool decodeQuoteData(std::string_view market, std::string_view code, int32_t dataType,
                     const bson::BSONObj& reply, RecordList& out, double priceUnit) {
  // Presence only: decoders check the types.
  if (!reply.hasField("B") || !reply.hasField("T")) return false;
  double unit = priceUnit;
  if (const bson::BSONElement pt = reply.getField("PT"); !pt.eoo()) unit = pt.numberDouble();
  try {
    return decodeType(market, code, dataType, reply, out, unit);
  } catch (const std::bad_alloc&) {
    // The decoders' guards have taken back what they appended.
  } catch (const std::length_error&) {
  }
  GKLOG_AT(utils::kLogWarn, nullptr, "quoter::decodeQuoteData",
           "data type %1%: out of memory while decoding %2%.%3%", dataType, code, market);
  return false;
}

namespace {

bool decodeType(std::string_view market, std::string_view code, int32_t dataType,
                const bson::BSONObj& reply, RecordList& out, double unit) {
  namespace t = data_type;
  switch (dataType) {
    case t::kActiveBidDeal:
      return decodeActiveBidDealData(market, code, reply, out, unit);
    case t::kActiveAskDeal:
      return decodeActiveAskDealData(market, code, reply, out, unit);
    case t::kL2Quote:
      return decodeByValue<QuoterDepthData>(decodeQuoterDepthData, market, code, reply, out, unit);
    case t::kL2QuoteAux:
      return decodeQuoteAux(market, code, reply, out, unit);
    case t::kL2Transaction:
      return decodeTransactionData(market, code, reply, out, unit);
    case t::kL2Order:
      return decodeOrderData(market, code, reply, out, unit);
    case t::kL2Thousand:
      return decodeLevelThousandData(market, code, reply, out, unit);
    case t::kL2OrderQueue:
      return decodeLevelOrderData(market, code, reply, out, unit);
    case t::kL2TransactionCount:
    case t::kTransactionCount:
      return decodeTransactionCount(market, code, reply, out, unit);
    case t::kQuoteAuxLevel1:
      return decodeQuoteAuxLevel1(market, code, reply, out, unit);
    case t::kKLineColumns:
      return decodeKLineColumns(market, code, reply, out, unit);
    case t::kTick:
      return decodeByValue<QuoterAllData>(decodeQuoterAllData, market, code, reply, out, unit);
    case t::kBar:
      return decodeByValue<KLineData>(decodeKLineData, market, code, reply, out, unit);

    case t::kSgtHgtOwnShareStatistic:
      return decodeSgtHgtOwnShareStatistic(market, code, reply, out, unit);
    case t::kSgtHgtOwnSharesDetail:
      return decodeSgtHgtOwnSharesDetail(market, code, reply, out, unit);
    case t::kLiangRongTradeInfo:
      return decodeLiangRongTradeInfo(market, code, reply, out, unit);
    case t::kHighLowLimitStat:
      return decodeHighLowLimitStat(market, code, reply, out, unit);
    case t::kPrivateFundNavInfo:
      return decodePrivateFundNavInfo(market, code, reply, out, unit);
    case t::kRealTime:
      return decodeRealTimeData(market, code, reply, out, unit);
    case t::kSnapshotIndex:
      return decodeSnapshotIndex(market, code, reply, out, unit);
    case t::kSgtHgtMoneyFlow:
      return decodeSgtHgtMoneyFlowInfoData(market, code, reply, out, unit);
    case t::kOffsetBalance:
    case t::kOffsetBalance2:
      return decodeQuoterOffsetBalance(market, code, reply, out, unit);
    case t::kBuySell:
      return decodeBuySellData(market, code, reply, out, unit);
    case t::kMainContract:
      return decodeMainContract(market, code, reply, out, unit);
    case t::kFinanceBalanceSheet:
      return decodeFinanceData<FinanceDataBalanceSheet>(market, code, reply, out, unit);
    case t::kFinanceShareIncome:
      return decodeFinanceData<FinanceDataShareIncome>(market, code, reply, out, unit);
    case t::kFinanceCashFlow:
      return decodeFinanceData<FinanceDataCashFlow>(market, code, reply, out, unit);
    case t::kFinanceCapital:
      return decodeFinanceData<FinanceDataCapital>(market, code, reply, out, unit);
    case t::kFinanceShareholder:
      return decodeFinanceData<FinanceDataShareholder>(market, code, reply, out, unit);
    case t::kFinanceTop10Holder:
    case t::kFinanceTop10Holder2:
      return decodeFinanceData<FinanceDataTop10Holder>(market, code, reply, out, unit);
    case t::kNotice:
      return decodeNotice(market, code, reply, out, unit);

    default:
      return false;
  }
}

}  // namespace
}  // namespace quoter
