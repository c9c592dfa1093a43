#include "quoter/quote_data_decoder.h"

#include <memory>
#include <utility>

#include "quoter/level2_decoders.h"
#include "quoter/market_data_decoders.h"
#include "quoter/quote_columns.h"
#include "utils/payload_codec.h"

namespace quoter {
namespace {

// The by-value decoders fill records in place column by column; only a complete result is
// shared out to the caller's list.
template <typename R, typename Decoder>
bool decodeByValue(Decoder decoder, std::string_view market, std::string_view code,
                   const bson::BSONObj& reply, RecordList& out, double unit) {
  std::vector<R> records;
  if (!decoder(market, code, reply, records, unit)) return false;
  columns::AppendGuard guard(out);
  out.reserve(out.size() + records.size());
  for (R& r : records) out.push_back(std::make_shared<R>(std::move(r)));
  guard.dismiss();
  return true;
}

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

    // Reference data: row-array, compact and wide-block payloads whose decoders are not part
    // of this library yet. Until they are, these types decode to nothing.
    case t::kSgtHgtOwnShareStatistic:
    case t::kSgtHgtOwnSharesDetail:
    case t::kLiangRongTradeInfo:
    case t::kHighLowLimitStat:
    case t::kPrivateFundNavInfo:
    case t::kRealTime:
    case t::kSnapshotIndex:
    case t::kSgtHgtMoneyFlow:
    case t::kOffsetBalance:
    case t::kOffsetBalance2:
    case t::kBuySell:
    case t::kMainContract:
    case t::kFinanceBalanceSheet:
    case t::kFinanceShareIncome:
    case t::kFinanceCashFlow:
    case t::kFinanceCapital:
    case t::kFinanceShareholder:
    case t::kFinanceTop10Holder:
    case t::kFinanceTop10Holder2:
    case t::kNotice:
      return false;

    default:
      return false;
  }
}

}  // namespace quoter
