// Compiled with -ffp-contract=off, like the market-data decoders.
#include "quoter/level2_decoders.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bson/bsonelement.h"
#include "quoter/counted_payload.h"
#include "quoter/field_mapped_decoder.h"
#include "quoter/market_code_registry.h"
#include "quoter/record_block.h"
#include "quoter/wrap_arithmetic.h"
#include "utils/gklog.h"

namespace quoter {
namespace {

using columns::BlockKind;
using columns::Column;
using columns::CountedPayload;

constexpr BlockKind kNarrow = BlockKind::kNarrow64;
using columns::price;
using columns::RecordBlock;
using columns::secondsToMs;
using columns::wrapAdd;
using columns::wrapMul;

// Trades of instruments under either rule are valued at 100 per unit of volume.
constexpr int32_t kHundredPerLotRule = 126;
constexpr int32_t kHundredPerLotRule2 = 100017;

// Positive volumes come in lots of 100; negative ones are shares, sign dropped.
inline int64_t volumeRule(int64_t v) {
  // Negation goes through unsigned arithmetic, so the most negative value has a defined result,
  // which converts back to itself. Examples: 7 becomes 700 and -350 becomes 350.
  return v >= 0 ? wrapMul(v, 100) : static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(v));
}

// Per-row lists laid out back to back: the count column gives each row's number of entries,
// and each of the L list columns holds the entries of all rows in row order.
template <std::size_t L>
class RowLists {
 public:
  // False for a malformed column, a negative count or more entries than one block can hold.
  bool decode(const CountedPayload& p, std::string_view countKey,
              const std::array<std::string_view, L>& listKeys) {
    // The count column is read for every declared row.
    if (!p.decode<kNarrow>(countKey, p.declared(), counts_)) return false;
    int64_t total = 0;
    for (const int64_t c : counts_.stored()) {
      // Checked entry by entry, so the sum cannot overflow.
      if (c < 0 || c > columns::kMaxRows || (total += c) > columns::kMaxRows) {
        GKLOG_AT(utils::kLogWarn, nullptr, "quoter::RowLists::decode",
                 "%1%: count %2% is negative or runs past %3% entries", countKey, c,
                 columns::kMaxRows);
        return false;
      }
    }
    // With no entries, the list columns are not decoded and stay empty; take then returns a count
    // of 0 for every row.
    if (total == 0) return true;
    for (std::size_t k = 0; k < L; ++k) {
      // Each list column is asked for exactly the summed entry count of all rows.
      if (!p.decode<kNarrow>(listKeys[k], static_cast<std::size_t>(total), lists_[k])) return false;
    }
    return true;
  }

  const Column<int64_t>& counts() const { return counts_; }
  const Column<int64_t>& list(std::size_t k) const { return lists_[k]; }
  // The entries [first, first + count) of row `row`; rows are taken in order, once each.
  std::pair<std::size_t, std::size_t> take(std::size_t row) {
    const auto count = static_cast<std::size_t>(counts_[row]);
    const std::size_t first = next_;
    next_ += count;
    return {first, count};
  }

 private:
  Column<int64_t> counts_;
  std::array<Column<int64_t>, L> lists_;
  // Running cursor into the list columns, advanced only by take; one RowLists serves one reply.
  std::size_t next_ = 0;
};

}  // namespace

bool decodeOrderData(std::string_view, std::string_view, const bson::BSONObj& reply,
                     RecordList& out, double unit) {
  const CountedPayload p(reply, {0, 1, true});
  // A payload that is not ready hands back its own result, and out is untouched.
  if (!p.ready()) return p.result();
  const std::size_t n = p.declared();
  Column<int64_t> g, ms, q, price0, volume, entrustNo, type, direction;
  // Every column must decode before any record exists, so a false return leaves out as it was.
  if (!p.decode<kNarrow>("G", n, g) || !p.decode<kNarrow>("0", n, price0) ||
      !p.decode<kNarrow>("1", n, volume) || !p.decode<kNarrow>("2", n, entrustNo) ||
      !p.decode<kNarrow>("3", n, type) || !p.decode<kNarrow>("4", n, direction) ||
      !p.decode<kNarrow>("MS", n, ms) || !p.decode<kNarrow>("Q", n, q))
    return false;
  // The row count is what the payload reports as held for the longest of the decoded columns.
  const std::size_t rows =
      p.rowsHeld(columns::longestColumn(g, ms, q, price0, volume, entrustNo, type, direction));

  // Records are filled inside the block and join out only through appendTo at the end.
  RecordBlock<OrderData> orders(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    OrderData& o = orders[i];
    // Seconds are scaled to milliseconds, then the separate millisecond column is added. For
    // example, g = 10 and ms = 250 give 10250.
    o.time = wrapAdd(secondsToMs(g[i]), ms[i]);
    o.price = price(price0[i], unit);
    o.volume = volumeRule(volume[i]);
    o.entrustNo = entrustNo[i];
    o.entrustType = static_cast<int32_t>(type[i]);
    o.entrustDirection = static_cast<int32_t>(direction[i]);
    o.seq = q[i];
  }
  orders.appendTo(out);
  return true;
}

bool decodeTransactionData(std::string_view market, std::string_view code,
                           const bson::BSONObj& reply, RecordList& out, double unit) {
  const CountedPayload p(reply, {0, 1, true});
  if (!p.ready()) return p.result();
  const std::size_t n = p.declared();
  Column<int64_t> g, ms, q, price0, volume, buyNo, sellNo, flag, type, index;
  if (!p.decode<kNarrow>("G", n, g) || !p.decode<kNarrow>("0", n, price0) ||
      !p.decode<kNarrow>("1", n, volume) || !p.decode<kNarrow>("3", n, buyNo) ||
      !p.decode<kNarrow>("4", n, sellNo) || !p.decode<kNarrow>("5", n, flag) ||
      !p.decode<kNarrow>("6", n, type) || !p.decode<kNarrow>("7", n, index) ||
      !p.decode<kNarrow>("MS", n, ms) || !p.decode<kNarrow>("Q", n, q))
    return false;
  const std::size_t rows = p.rowsHeld(
      columns::longestColumn(g, ms, q, price0, volume, buyNo, sellNo, flag, type, index));
  // The rules depend on the instrument only: asked once, not per row.
  const MarketCodeRegistry* registry = MarketCodeRegistry::instance();
  // With the registry shown, matchRule answers false for every rule, so perLot is false and the
  // amount is the volume times the price.
  const bool perLot = registry->matchRule(kHundredPerLotRule, market, code) ||
                      registry->matchRule(kHundredPerLotRule2, market, code);

  RecordBlock<TransactionData> trades(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    TransactionData& t = trades[i];
    t.time = wrapAdd(secondsToMs(g[i]), ms[i]);
    t.price = price(price0[i], unit);
    t.volume = volumeRule(volume[i]);
    t.buyNo = static_cast<int32_t>(buyNo[i]);
    t.sellNo = static_cast<int32_t>(sellNo[i]);
    t.tradeFlag = static_cast<int32_t>(flag[i]);
    t.tradeType = static_cast<int32_t>(type[i]);
    t.tradeIndex = static_cast<int32_t>(index[i]);
    t.seq = q[i];
    // Uses the already converted volume. For example, a raw volume of 3 becomes 300; at price 10.5
    // the amount is 3150.0, and under a per-lot rule it would be 30000.0.
    t.amount = static_cast<double>(t.volume) * (perLot ? 100.0 : t.price);
  }
  trades.appendTo(out);
  return true;
}

bool decodeLevelOrderData(std::string_view, std::string_view, const bson::BSONObj& reply,
                          RecordList& out, double unit) {
  // These payload rules differ from those of trades and orders.
  const CountedPayload p(reply, {-1, 0, false});
  if (!p.ready()) return p.result();
  const std::size_t n = p.declared();
  RowLists<1> bids, offers;
  Column<int64_t> g, bidPrice, offerPrice, bidNumber, offNumber;
  // The count and list columns are decoded first; any failure returns before a value column or
  // record is touched.
  if (!bids.decode(p, "BL", {"1"}) || !offers.decode(p, "OL", {"3"})) return false;
  if (!p.decode<kNarrow>("G", n, g) || !p.decode<kNarrow>("0", n, bidPrice) ||
      !p.decode<kNarrow>("2", n, offerPrice) || !p.decode<kNarrow>("4", n, bidNumber) ||
      !p.decode<kNarrow>("5", n, offNumber))
    return false;
  // The count columns take part in the row count alongside the value columns.
  const std::size_t rows = p.rowsHeld(columns::longestColumn(
      bids.counts(), offers.counts(), g, bidPrice, offerPrice, bidNumber, offNumber));

  // Each side has its own cursor, so bids and offers must each be taken once per row, in row
  // order.
  const auto volumes = [](RowLists<1>& lists, std::size_t row, std::vector<int32_t>& to) {
    const auto [first, count] = lists.take(row);
    to.reserve(count);
    for (std::size_t j = first; j < first + count; ++j)
      to.push_back(static_cast<int32_t>(lists.list(0)[j]));
  };
  RecordBlock<LevelOrderData> queues(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    LevelOrderData& r = queues[i];
    // Queues carry whole seconds only; there is no millisecond column.
    r.time = secondsToMs(g[i]);
    r.bidLevelPrice = price(bidPrice[i], unit);
    r.offerLevelPrice = price(offerPrice[i], unit);
    volumes(bids, i, r.bidLevelVolume);
    volumes(offers, i, r.offerLevelVolume);
    r.bidLevelNumber = static_cast<int32_t>(bidNumber[i]);
    r.offLevelNumber = static_cast<int32_t>(offNumber[i]);
  }
  queues.appendTo(out);
  return true;
}

bool decodeLevelThousandData(std::string_view, std::string_view, const bson::BSONObj& reply,
                             RecordList& out, double unit) {
  const CountedPayload p(reply, {-1, 0, false});
  if (!p.ready()) return p.result();
  RowLists<2> bids, offers;  // prices, then volumes
  Column<int64_t> g;
  // List "0"/"2" holds raw prices and "1"/"3" holds volumes; entry j of one pairs with entry j of
  // the other.
  if (!bids.decode(p, "BL", {"0", "1"}) || !offers.decode(p, "OL", {"2", "3"}) ||
      !p.decode<kNarrow>("G", p.declared(), g))
    return false;
  const std::size_t rows = p.rowsHeld(columns::longestColumn(bids.counts(), offers.counts(), g));

  const auto levels = [unit](RowLists<2>& lists, std::size_t row, std::vector<double>& prices,
                             std::vector<int32_t>& volumes) {
    // The prices and volumes of a row always come out the same length, because both lists share
    // the row's range.
    const auto [first, count] = lists.take(row);
    prices.reserve(count);
    volumes.reserve(count);
    for (std::size_t j = first; j < first + count; ++j) {
      prices.push_back(price(lists.list(0)[j], unit));
      volumes.push_back(static_cast<int32_t>(lists.list(1)[j]));
    }
  };
  RecordBlock<LevelThousandData> books(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    LevelThousandData& r = books[i];
    r.time = secondsToMs(g[i]);
    levels(bids, i, r.bidPrice, r.bidVolume);
    levels(offers, i, r.offPrice, r.offVolume);
  }
  books.appendTo(out);
  return true;
}

bool decodeTransactionCount(std::string_view, std::string_view, const bson::BSONObj& reply,
                            RecordList& out, double) {
  static constexpr std::array<std::string_view, 3> kHundredths = {"ddx", "ddy", "ddz"};
  // The three listed fields are passed to fieldConversions as the second argument, unlike the
  // other classes.
  constexpr auto kConv = columns::fieldConversions<TransactionCount>(false, kHundredths);
  constexpr columns::CountedRules kRules{BlockKind::kNarrow64, {0, 1, true}, true};
  // Decoding is left to the field-mapped decoder; the price unit is ignored and 0.0 is passed.
  return columns::decodeFieldColumns<TransactionCount, kConv, kRules>(reply, out, 0.0);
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
  // An empty or negative size appends nothing and returns true, but only after all six arrays have
  // passed the Array check.
  if (n <= 0) return true;
  // For example, size 5 with only 4 prices gives 4 rows.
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
    // A record that throws while being filled is dropped; it is pushed only when complete.
    auto r = std::make_shared<LevelThousandData>();
    r->price = prices[i].numberDouble();
    // Times are already in milliseconds and prices are used as stored, with no unit applied.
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
