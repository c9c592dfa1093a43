// Random bytes as the stored payload of a cache reply, through decodeQuoteData for every data
// type, and as a plain deep-book reply. A decoder that refuses must leave the list as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bson/assertion_exception.h"
#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "quoter/level2_decoders.h"
#include "quoter/quote_data_decoder.h"

namespace {

namespace dt = quoter::data_type;

constexpr int32_t kTypes[] = {
    dt::kActiveBidDeal,
    dt::kActiveAskDeal,
    dt::kL2Quote,
    dt::kL2QuoteAux,
    dt::kL2Transaction,
    dt::kL2Order,
    dt::kL2Thousand,
    dt::kL2OrderQueue,
    dt::kL2TransactionCount,
    dt::kTransactionCount,
    dt::kSgtHgtOwnShareStatistic,
    dt::kSgtHgtOwnSharesDetail,
    dt::kLiangRongTradeInfo,
    dt::kHighLowLimitStat,
    dt::kQuoteAuxLevel1,
    dt::kPrivateFundNavInfo,
    dt::kKLineColumns,
    dt::kTick,
    dt::kBar,
    dt::kRealTime,
    dt::kSnapshotIndex,
    dt::kSgtHgtMoneyFlow,
    dt::kOffsetBalance,
    dt::kOffsetBalance2,
    dt::kBuySell,
    dt::kMainContract,
    dt::kFinanceBalanceSheet,
    dt::kFinanceShareIncome,
    dt::kFinanceCashFlow,
    dt::kFinanceCapital,
    dt::kFinanceShareholder,
    dt::kFinanceTop10Holder,
    dt::kFinanceTop10Holder2,
    dt::kNotice,
    4003,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  bson::BSONObjBuilder b;
  b.appendBinData("B", static_cast<int>(size), 0, data);
  b.append("T", int32_t{9});
  const bson::BSONObj reply = b.obj();
  const auto sentinel = std::make_shared<quoter::QuoterBase>();
  quoter::RecordList out;
  for (const int32_t type : kTypes) {
    out.assign(1, sentinel);
    // "GI" takes the bar decoder's wrap rule.
    if (!quoter::decodeQuoteData("GI", "000001", type, reply, out, 0.01) &&
        (out.size() != 1 || out[0] != sentinel))
      std::abort();
  }
  if (const auto plain = bson::BSONObj::tryFromBytes(data, size)) {
    out.clear();
    try {
      quoter::decodeLevelThousandV2(out, *plain);
    } catch (const bson::AssertionException&) {
      // a missing or mistyped array: the documented failure
    }
  }
  return 0;
}
