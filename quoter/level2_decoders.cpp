// Compiled with -ffp-contract=off, like the market-data decoders.
#include "quoter/level2_decoders.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bson/bsonelement.h"
#include "quoter/field_mapped_decoder.h"
#include "quoter/market_code_registry.h"
#include "quoter/quote_columns.h"
#include "utils/gklog.h"

namespace quoter {
namespace {

using columns::BlockKind;
using columns::Column;
using columns::CountedPayload;
using columns::price;
using columns::secondsToMs;
using columns::wrapAdd;
using columns::wrapMul;

// Trades of instruments under either rule are valued at 100 per unit of volume.
constexpr int32_t kHundredPerLotRule = 126;
constexpr int32_t kHundredPerLotRule2 = 100017;

// Positive volumes come in lots of 100; negative ones are shares, sign dropped.
inline int64_t volumeRule(int64_t v) {
  return v >= 0 ? wrapMul(v, 100) : static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(v));
}

// The count column `key` (entries per row) and its total. False for a malformed column, a
// negative count or a total no list column can hold.
bool decodeCounts(const CountedPayload& p, std::string_view key, Column<int64_t>& counts,
                  std::size_t* total) {
  const std::size_t rows = p.rows();
  if (!p.decode(key, rows, counts)) return false;
  int64_t sum = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const int64_t c = counts[i];
    if (c < 0) {
      GKLOG_AT(utils::kLogWarn, nullptr, "quoter::decodeCounts", "%1% of row %2% is negative: %3%",
               key, i, c);
      return false;
    }
    // Checked entry by entry, so the sum cannot overflow.
    if (!p.payload().holds(c, key) || !p.payload().holds(sum += c, key)) return false;
  }
  *total = static_cast<std::size_t>(sum);
  return true;
}

}  // namespace

bool decodeOrderData(std::string_view, std::string_view, const bson::BSONObj& reply,
                     RecordList& out, double unit) {
  const CountedPayload p(reply, BlockKind::kNarrow64, {0, 1, true});
  if (!p.ready()) return p.result();
  const std::size_t n = p.rows();
  Column<int64_t> g, ms, q, price0, volume, entrustNo, type, direction;
  if (!p.decode("G", n, g) || !p.decode("0", n, price0) || !p.decode("1", n, volume) ||
      !p.decode("2", n, entrustNo) || !p.decode("3", n, type) || !p.decode("4", n, direction) ||
      !p.decode("MS", n, ms) || !p.decode("Q", n, q))
    return false;

  columns::AppendGuard guard(out);
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    auto o = std::make_shared<OrderData>();
    o->time = wrapAdd(secondsToMs(g[i]), ms[i]);
    o->price = price(price0[i], unit);
    o->volume = volumeRule(volume[i]);
    o->entrustNo = entrustNo[i];
    o->entrustType = static_cast<int32_t>(type[i]);
    o->entrustDirection = static_cast<int32_t>(direction[i]);
    o->seq = q[i];
    out.push_back(std::move(o));
  }
  guard.dismiss();
  return true;
}

bool decodeTransactionData(std::string_view market, std::string_view code,
                           const bson::BSONObj& reply, RecordList& out, double unit) {
  const CountedPayload p(reply, BlockKind::kNarrow64, {0, 1, true});
  if (!p.ready()) return p.result();
  const std::size_t n = p.rows();
  Column<int64_t> g, ms, q, price0, volume, buyNo, sellNo, flag, type, index;
  if (!p.decode("G", n, g) || !p.decode("0", n, price0) || !p.decode("1", n, volume) ||
      !p.decode("3", n, buyNo) || !p.decode("4", n, sellNo) || !p.decode("5", n, flag) ||
      !p.decode("6", n, type) || !p.decode("7", n, index) || !p.decode("MS", n, ms) ||
      !p.decode("Q", n, q))
    return false;
  // The rules depend on the instrument only: asked once, not per row.
  const MarketCodeRegistry* registry = MarketCodeRegistry::instance();
  const bool perLot = registry->matchRule(kHundredPerLotRule, market, code) ||
                      registry->matchRule(kHundredPerLotRule2, market, code);

  columns::AppendGuard guard(out);
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    auto t = std::make_shared<TransactionData>();
    t->time = wrapAdd(secondsToMs(g[i]), ms[i]);
    t->price = price(price0[i], unit);
    t->volume = volumeRule(volume[i]);
    t->buyNo = static_cast<int32_t>(buyNo[i]);
    t->sellNo = static_cast<int32_t>(sellNo[i]);
    t->tradeFlag = static_cast<int32_t>(flag[i]);
    t->tradeType = static_cast<int32_t>(type[i]);
    t->tradeIndex = static_cast<int32_t>(index[i]);
    t->seq = q[i];
    t->amount = static_cast<double>(t->volume) * (perLot ? 100.0 : t->price);
    out.push_back(std::move(t));
  }
  guard.dismiss();
  return true;
}

bool decodeLevelOrderData(std::string_view, std::string_view, const bson::BSONObj& reply,
                          RecordList& out, double unit) {
  const CountedPayload p(reply, BlockKind::kNarrow64, {-1, 0, false});
  if (!p.ready()) return p.result();
  const std::size_t n = p.rows();
  Column<int64_t> bl, ol, g, bidPrice, offerPrice, bidNumber, offNumber, bidList, offerList;
  std::size_t bidTotal = 0, offerTotal = 0;
  if (!decodeCounts(p, "BL", bl, &bidTotal) || !decodeCounts(p, "OL", ol, &offerTotal))
    return false;
  if (!p.decode("G", n, g) || !p.decode("0", n, bidPrice) || !p.decode("2", n, offerPrice) ||
      !p.decode("4", n, bidNumber) || !p.decode("5", n, offNumber) ||
      (bidTotal != 0 && !p.decode("1", bidTotal, bidList)) ||
      (offerTotal != 0 && !p.decode("3", offerTotal, offerList)))
    return false;

  columns::AppendGuard guard(out);
  out.reserve(out.size() + n);
  std::size_t bidAt = 0, offerAt = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = std::make_shared<LevelOrderData>();
    r->time = secondsToMs(g[i]);
    r->bidLevelPrice = price(bidPrice[i], unit);
    r->offerLevelPrice = price(offerPrice[i], unit);
    const auto bids = static_cast<std::size_t>(bl[i]);
    const auto offers = static_cast<std::size_t>(ol[i]);
    r->bidLevelVolume.reserve(bids);
    for (std::size_t j = 0; j < bids; ++j)
      r->bidLevelVolume.push_back(static_cast<int32_t>(bidList[bidAt + j]));
    r->offerLevelVolume.reserve(offers);
    for (std::size_t j = 0; j < offers; ++j)
      r->offerLevelVolume.push_back(static_cast<int32_t>(offerList[offerAt + j]));
    r->bidLevelNumber = static_cast<int32_t>(bidNumber[i]);
    r->offLevelNumber = static_cast<int32_t>(offNumber[i]);
    bidAt += bids;
    offerAt += offers;
    out.push_back(std::move(r));
  }
  guard.dismiss();
  return true;
}

bool decodeLevelThousandData(std::string_view, std::string_view, const bson::BSONObj& reply,
                             RecordList& out, double unit) {
  const CountedPayload p(reply, BlockKind::kNarrow64, {-1, 0, false});
  if (!p.ready()) return p.result();
  const std::size_t n = p.rows();
  Column<int64_t> bl, ol, g, bidPrices, bidVolumes, offPrices, offVolumes;
  std::size_t bidTotal = 0, offTotal = 0;
  if (!decodeCounts(p, "BL", bl, &bidTotal) || !decodeCounts(p, "OL", ol, &offTotal)) return false;
  if (!p.decode("G", n, g) ||
      (bidTotal != 0 &&
       (!p.decode("0", bidTotal, bidPrices) || !p.decode("1", bidTotal, bidVolumes))) ||
      (offTotal != 0 &&
       (!p.decode("2", offTotal, offPrices) || !p.decode("3", offTotal, offVolumes))))
    return false;

  columns::AppendGuard guard(out);
  out.reserve(out.size() + n);
  std::size_t bidAt = 0, offAt = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = std::make_shared<LevelThousandData>();
    r->time = secondsToMs(g[i]);
    const auto bids = static_cast<std::size_t>(bl[i]);
    const auto offers = static_cast<std::size_t>(ol[i]);
    r->bidPrice.reserve(bids);
    r->bidVolume.reserve(bids);
    for (std::size_t j = bidAt; j < bidAt + bids; ++j) {
      r->bidPrice.push_back(price(bidPrices[j], unit));
      r->bidVolume.push_back(static_cast<int32_t>(bidVolumes[j]));
    }
    r->offPrice.reserve(offers);
    r->offVolume.reserve(offers);
    for (std::size_t j = offAt; j < offAt + offers; ++j) {
      r->offPrice.push_back(price(offPrices[j], unit));
      r->offVolume.push_back(static_cast<int32_t>(offVolumes[j]));
    }
    bidAt += bids;
    offAt += offers;
    out.push_back(std::move(r));
  }
  guard.dismiss();
  return true;
}

bool decodeTransactionCount(std::string_view, std::string_view, const bson::BSONObj& reply,
                            RecordList& out, double) {
  static constexpr std::array<std::string_view, 3> kHundredths = {"ddx", "ddy", "ddz"};
  constexpr auto kConv = columns::fieldConversions<TransactionCount>(false, kHundredths);
  constexpr columns::CountedRules kRules{BlockKind::kNarrow64, {0, 1, true}, true};
  return columns::decodeFieldColumns<TransactionCount, kConv>(reply, out, 0.0, kRules);
}

bool decodeLevelThousandV2(RecordList& out, const bson::BSONObj& reply) {
  const int32_t n = reply.getField("size").numberInt();
  // Taken, and type-checked, before the first record is made.
  const std::vector<bson::BSONElement> prices = reply.getField("price").Array();
  const std::vector<bson::BSONElement> times = reply.getField("timeTag").Array();
  const std::vector<bson::BSONElement> bidPrices = reply.getField("bidPrice").Array();
  const std::vector<bson::BSONElement> bidVolumes = reply.getField("bidVolume").Array();
  const std::vector<bson::BSONElement> offPrices = reply.getField("offPrice").Array();
  const std::vector<bson::BSONElement> offVolumes = reply.getField("offVolume").Array();
  if (n <= 0) return true;
  const std::size_t rows =
      std::min({static_cast<std::size_t>(n), prices.size(), times.size(), bidPrices.size(),
                bidVolumes.size(), offPrices.size(), offVolumes.size()});

  const auto doubles = [](const bson::BSONElement& row, std::vector<double>& to) {
    const std::vector<bson::BSONElement> items = row.Array();
    to.reserve(items.size());
    for (const bson::BSONElement& e : items) to.push_back(e.numberDouble());
  };
  const auto ints = [](const bson::BSONElement& row, std::vector<int32_t>& to) {
    const std::vector<bson::BSONElement> items = row.Array();
    to.reserve(items.size());
    for (const bson::BSONElement& e : items) to.push_back(e.numberInt());
  };
  out.reserve(out.size() + rows);
  for (std::size_t i = 0; i < rows; ++i) {
    auto r = std::make_shared<LevelThousandData>();
    r->price = prices[i].numberDouble();
    r->time = times[i].numberLong();
    doubles(bidPrices[i], r->bidPrice);
    ints(bidVolumes[i], r->bidVolume);
    doubles(offPrices[i], r->offPrice);
    ints(offVolumes[i], r->offVolume);
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace quoter
