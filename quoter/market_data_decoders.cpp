// Compiled with -ffp-contract=off: `low + v * unit` must give the same bits on every machine.
#include "quoter/market_data_decoders.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "quoter/append_guard.h"
#include "quoter/field_mapped_decoder.h"
#include "quoter/market_code_registry.h"
#include "quoter/quote_column.h"
#include "quoter/quote_payload.h"
#include "quoter/row_rule.h"
#include "quoter/wrap_arithmetic.h"

namespace quoter {
namespace {

using columns::BlockKind;
using columns::Column;
using columns::CountedRules;
using columns::Payload;
using columns::price;
using columns::secondsToMs;
using columns::wrapAdd;
using columns::wrapMul;

// Prices with absolute value at most this are 0 from the second ladder level on.
constexpr double kLadderZero = 0.00001;
// Ladder prices are raw doubles, without unit, for instruments under this rule.
constexpr int32_t kRawLadderRule = 100005;
// Market "GI" bar times from this value on stand for times before 1970.
constexpr int64_t kGiWrapFrom = 1956499200;
constexpr int64_t kGiWrap = 4294967295;

// Rows whose records are filled together: every column's rule runs over them while they stay
// in L1, instead of each column sweeping all the records of a large reply.
constexpr std::size_t kTileRows = 32;

using Slice = columns::ColumnSlice<int64_t>;

// The numbered procedure: column k under the decimal text of k, applied in increasing k by
// apply(k, slice, records) to each run of kTileRows records; width(k) values per row. The
// columns present are found and their value counts read before any record exists, so the
// rows allocated are those the columns hold (the row rule), not the count alone. Every column
// is decoded before the first record is filled; within a row the columns still apply in
// increasing k. Records are complete only when it returns true, and only then land in out.
template <typename R, typename Width, typename Apply>
bool decodeNumbered(const Payload& payload, int columnCount, std::vector<R>& out, Width width,
                    Apply apply) {
  const bson::BSONElement l = payload.doc().getField("L");
  if (l.eoo()) return true;
  const int32_t n = l.numberInt();
  if (n <= 0) return false;
  std::vector<bson::BSONElement> present(static_cast<std::size_t>(columnCount));
  int64_t longest = 0;
  for (int k = 0; k < columnCount; ++k) {
    char key[12];
    const auto [end, ec] = std::to_chars(key, key + sizeof key, k);
    const bson::BSONElement e = payload.doc().getField(std::string_view(key, end - key));
    if (e.eoo()) continue;
    const std::ptrdiff_t count = columns::blockValueCount<BlockKind::kNarrow64>(e);
    if (count < 0) return false;
    longest = std::max(longest, columns::rowsOfValues(count, static_cast<int64_t>(width(k))));
    present[static_cast<std::size_t>(k)] = e;
  }
  const std::optional<std::size_t> rows = columns::payloadRows(n, longest, "L");
  if (!rows) return false;
  std::vector<Column<int64_t>> decoded(static_cast<std::size_t>(columnCount));
  std::vector<int> applied;
  for (int k = 0; k < columnCount; ++k) {
    const bson::BSONElement& e = present[static_cast<std::size_t>(k)];
    if (e.eoo()) continue;
    if (!decoded[static_cast<std::size_t>(k)].decode<BlockKind::kNarrow64>(e, *rows * width(k)))
      return false;
    applied.push_back(k);
  }
  std::vector<R> records;
  records.reserve(*rows);
  const R prototype{};
  for (std::size_t first = 0; first < *rows; first += kTileRows) {
    // Made a tile at a time, so that a record is set in cache just before its columns fill it
    // rather than in a pass of its own over the whole reply; and copied from a default
    // record, since the constructor's zeroing (a string store per record) costs more.
    records.insert(records.end(), std::min(kTileRows, *rows - first), prototype);
    const std::span<R> tile(records.data() + first, records.size() - first);
    for (int k : applied)
      apply(k, Slice(decoded[static_cast<std::size_t>(k)].stored(), first * width(k)), tile);
  }
  if (out.empty()) {
    out.swap(records);
  } else {
    out.insert(out.end(), std::make_move_iterator(records.begin()),
               std::make_move_iterator(records.end()));
  }
  return true;
}

// Ten ladder entries per row for five levels (twenty for ten): bids, then asks. Without the
// raw rule the entries are int32 price steps from the last price, level by level; a level
// with neither step nor volume is 0.
template <std::size_t L, typename R>
void applyLadder(const Slice& c, std::span<R> records, double unit, bool raw) {
  if (raw) {
    for (std::size_t r = 0; r < records.size(); ++r) {
      R& q = records[r];
      const std::size_t at = r * 2 * L;
      for (std::size_t j = 0; j < L; ++j) {
        q.bidPrice[j] = static_cast<double>(c[at + j]);
        q.askPrice[j] = static_cast<double>(c[at + L + j]);
      }
    }
    return;
  }
  const auto level = [unit](std::size_t j, int64_t entry, int64_t volume, double from,
                            bool bid) -> double {
    const auto d = static_cast<int32_t>(entry);
    if (d == 0 && volume == 0) return 0;
    const double step = price(d, unit);
    double p = bid ? from - step : from + step;
    if (j >= 1 && std::fabs(p) <= kLadderZero) p = 0;
    return p;
  };
  // Level by level across the rows: each level of a row waits on the level before it, so the
  // rows, which are independent, are what keeps the arithmetic busy.
  for (std::size_t j = 0; j < L; ++j) {
    for (std::size_t r = 0; r < records.size(); ++r) {
      R& q = records[r];
      const std::size_t at = r * 2 * L;
      q.bidPrice[j] =
          level(j, c[at + j], q.bidVol[j], j == 0 ? q.lastPrice : q.bidPrice[j - 1], true);
      q.askPrice[j] =
          level(j, c[at + L + j], q.askVol[j], j == 0 ? q.lastPrice : q.askPrice[j - 1], false);
    }
  }
}

// f(record, value) for every row of a one-value-per-row column; rows past the block's values
// get 0.
template <typename R, typename F>
void eachRow(std::span<R> records, const Slice& c, F f) {
  const std::span<const int64_t> values = c.stored();
  const std::size_t stored = std::min(values.size(), records.size());
  for (std::size_t r = 0; r < stored; ++r) f(records[r], values[r]);
  for (std::size_t r = stored; r < records.size(); ++r) f(records[r], int64_t{0});
}

// Columns 0 to 14, the 2L ladder volumes and the ladder prices, which ticks and depth share.
// False for a column outside them.
template <std::size_t L, typename R>
bool applySnapshotColumn(int k, const Slice& c, std::span<R> q, double unit, bool rawLadder) {
  constexpr int kVolumes = 15;
  constexpr int kLadder = kVolumes + 2 * static_cast<int>(L);
  switch (k) {
    case 0:
      eachRow(q, c, [&](R& s, int64_t v) { s.time = secondsToMs(v); });
      return true;
    case 2:
      eachRow(q, c, [&](R& s, int64_t v) { s.lastPrice = price(v, unit); });
      return true;
    case 3:
      eachRow(q, c, [&](R& s, int64_t v) { s.volume = v; });
      return true;
    case 4:
      eachRow(q, c, [&](R& s, int64_t v) {
        s.amount = (static_cast<double>(s.volume) * unit) * static_cast<double>(v);
      });
      return true;
    case 5:
      eachRow(q, c, [&](R& s, int64_t v) { s.openInt = static_cast<int32_t>(v); });
      return true;
    case 6:
      eachRow(q, c, [&](R& s, int64_t v) { s.lastSettlementPrice = price(v, unit); });
      return true;
    case 7:  // int64 in ticks, int32 in depth
      eachRow(q, c, [&](R& s, int64_t v) {
        s.transactionNum = static_cast<decltype(s.transactionNum)>(v);
      });
      return true;
    case 9:
      eachRow(q, c, [&](R& s, int64_t v) { s.pe = price(v, unit); });
      return true;
    case 10:
      eachRow(q, c, [&](R& s, int64_t v) { s.open = price(v, unit); });
      return true;
    case 11:
      eachRow(q, c, [&](R& s, int64_t v) { s.high = price(v, unit); });
      return true;
    case 12:
      eachRow(q, c, [&](R& s, int64_t v) { s.low = price(v, unit); });
      return true;
    case 13:
      eachRow(q, c, [&](R& s, int64_t v) { s.settlementPrice = price(v, unit); });
      return true;
    case 14:
      eachRow(q, c, [&](R& s, int64_t v) { s.lastClose = price(v, unit); });
      return true;
    default:
      break;
  }
  if (k >= kVolumes && k < kLadder) {
    const int offset = k - kVolumes;  // even: bid of level offset / 2; odd: ask
    const auto level = static_cast<std::size_t>(offset / 2);
    if (offset % 2 == 0) {
      eachRow(q, c, [&](R& s, int64_t v) { s.bidVol[level] = v; });
    } else {
      eachRow(q, c, [&](R& s, int64_t v) { s.askVol[level] = v; });
    }
    return true;
  }
  if (k == kLadder) {
    applyLadder<L>(c, q, unit, rawLadder);
    return true;
  }
  return false;
}

bool matchesRawLadderRule(std::string_view market, std::string_view code) {
  return MarketCodeRegistry::instance()->matchRule(kRawLadderRule, market, code);
}

constexpr CountedRules kActiveDealRules{BlockKind::kNarrow64, {-1, 0, false}, true};
constexpr CountedRules kQuoteAuxRules{BlockKind::kNarrow64, {0, 1, true}, true};
constexpr CountedRules kQuoteAuxLevel1Rules{BlockKind::kWide64, {0, 1, true}, false};

}  // namespace

bool decodeActiveBidDealData(std::string_view, std::string_view, const bson::BSONObj& reply,
                             RecordList& out, double unit) {
  constexpr auto kConv = columns::fieldConversions<ActiveBidDealData>(true);
  return columns::decodeFieldColumns<ActiveBidDealData, kConv, kActiveDealRules>(reply, out, unit);
}

bool decodeActiveAskDealData(std::string_view, std::string_view, const bson::BSONObj& reply,
                             RecordList& out, double unit) {
  constexpr auto kConv = columns::fieldConversions<ActiveAskDealData>(true);
  return columns::decodeFieldColumns<ActiveAskDealData, kConv, kActiveDealRules>(reply, out, unit);
}

bool decodeQuoteAux(std::string_view, std::string_view, const bson::BSONObj& reply, RecordList& out,
                    double unit) {
  constexpr auto kConv = columns::fieldConversions<QuoteAux>(true);
  return columns::decodeFieldColumns<QuoteAux, kConv, kQuoteAuxRules>(reply, out, unit);
}

bool decodeQuoteAuxLevel1(std::string_view, std::string_view, const bson::BSONObj& reply,
                          RecordList& out, double unit) {
  constexpr auto kConv = columns::fieldConversions<QuoteAuxLevel1>(true);
  return columns::decodeFieldColumns<QuoteAuxLevel1, kConv, kQuoteAuxLevel1Rules>(reply, out, unit);
}

bool decodeKLineColumns(std::string_view, std::string_view, const bson::BSONObj& reply,
                        RecordList& out, double unit) {
  // "4" carries nothing the bar keeps; it is still checked like the others.
  static constexpr std::array<std::string_view, 5> kKeys = {"0", "1", "2", "3", "4"};
  return columns::decodeColumnRows<KLineData, BlockKind::kNarrow32>(
      reply, out, {0, 1, true}, std::span(kKeys),
      [unit](KLineData& bar, int32_t time, const auto& v, std::size_t i) {
        bar.time = int64_t{time} * 1000;
        bar.low = price(v[2][i], unit);
        bar.open = bar.low + price(v[0][i], unit);
        bar.high = bar.low + price(v[1][i], unit);
        bar.close = bar.low + price(v[3][i], unit);
      });
}

bool decodeKLineData(std::string_view market, std::string_view, const bson::BSONObj& reply,
                     std::vector<KLineData>& out, double unit) {
  if (!reply.hasField("B")) return false;
  Payload payload;
  if (!payload.unpack(reply)) return false;
  const bool gi = market == "GI";
  const auto width = [](int k) -> std::size_t { return k == 3 ? 3 : 1; };
  const auto apply = [&](int k, const Slice& c, std::span<KLineData> bars) {
    switch (k) {
      case 0:
        eachRow(bars, c, [&](KLineData& b, int64_t v) {
          b.time = secondsToMs(gi && v >= kGiWrapFrom ? wrapAdd(v, -kGiWrap) : v);
        });
        break;
      case 2:
        eachRow(bars, c, [&](KLineData& b, int64_t v) { b.low = price(v, unit); });
        break;
      case 3:
        for (std::size_t r = 0; r < bars.size(); ++r) {
          KLineData& b = bars[r];
          b.open = b.low + price(c[3 * r], unit);
          b.high = b.low + price(c[3 * r + 1], unit);
          b.close = b.low + price(c[3 * r + 2], unit);
        }
        break;
      case 4:
        eachRow(bars, c, [&](KLineData& b, int64_t v) { b.volume = v; });
        break;
      case 5:
        eachRow(bars, c, [&](KLineData& b, int64_t v) {
          b.amount = (static_cast<double>(b.volume) * unit) * static_cast<double>(v);
        });
        break;
      case 6:
        eachRow(bars, c, [&](KLineData& b, int64_t v) { b.openInterest = v; });
        break;
      case 7:
        eachRow(bars, c, [&](KLineData& b, int64_t v) { b.settelementPrice = price(v, unit); });
        break;
      case 8:
        eachRow(bars, c, [&](KLineData& b, int64_t v) { b.amount += price(v, unit); });
        break;
      case 9:
        eachRow(bars, c, [&](KLineData& b, int64_t v) { b.preClose = b.low + price(v, unit); });
        break;
      case 10:
        eachRow(bars, c, [&](KLineData& b, int64_t v) { b.suspendFlag = static_cast<int32_t>(v); });
        break;
      default:  // 1: not used
        break;
    }
  };
  return decodeNumbered(payload, 11, out, width, apply);
}

bool decodeQuoterAllData(std::string_view market, std::string_view code, const bson::BSONObj& reply,
                         std::vector<QuoterAllData>& out, double unit) {
  if (!reply.hasField("B")) return false;
  Payload payload;
  if (!payload.unpack(reply)) return false;
  constexpr std::size_t kLevels = 5;
  constexpr int kLadder = 15 + 2 * kLevels;
  // Asked once per call: the answer depends on the instrument only.
  const bool raw = matchesRawLadderRule(market, code);
  const auto width = [](int k) -> std::size_t { return k == kLadder ? 2 * kLevels : 1; };
  const auto apply = [&](int k, const Slice& c, std::span<QuoterAllData> q) {
    if (applySnapshotColumn<kLevels>(k, c, q, unit, raw)) return;
    switch (k) {
      case 26:  // milliseconds within the second
        eachRow(q, c, [&](QuoterAllData& s, int64_t v) { s.time = wrapAdd(s.time, v); });
        break;
      case 27:
        eachRow(q, c, [&](QuoterAllData& s, int64_t v) { s.amount += price(v, unit); });
        break;
      case 28:
        eachRow(q, c, [&](QuoterAllData& s, int64_t v) { s.item28 = price(v, unit); });
        break;
      case 29:
        eachRow(q, c, [&](QuoterAllData& s, int64_t v) { s.item29 = v; });
        break;
      case 30:
        eachRow(q, c, [&](QuoterAllData& s, int64_t v) { s.item30 = price(v, unit); });
        break;
      default:  // 1 and 8: not used
        break;
    }
  };
  return decodeNumbered(payload, 31, out, width, apply);
}

bool decodeQuoterDepthData(std::string_view market, std::string_view code,
                           const bson::BSONObj& reply, std::vector<QuoterDepthData>& out,
                           double unit) {
  if (!reply.hasField("B")) return false;
  Payload payload;
  if (!payload.unpackZlib(reply)) return false;
  constexpr std::size_t kLevels = 10;
  constexpr int kLadder = 15 + 2 * kLevels;
  // Asked once per call: the answer depends on the instrument only.
  const bool raw = matchesRawLadderRule(market, code);
  const auto width = [](int k) -> std::size_t { return k == kLadder ? 2 * kLevels : 1; };
  const auto apply = [&](int k, const Slice& c, std::span<QuoterDepthData> q) {
    if (applySnapshotColumn<kLevels>(k, c, q, unit, raw)) return;
    switch (k) {
      case 36:
        eachRow(q, c,
                [&](QuoterDepthData& s, int64_t v) { s.stockStatus = static_cast<int32_t>(v); });
        break;
      case 37:  // low part
        eachRow(q, c, [&](QuoterDepthData& s, int64_t v) { s.pvolume = v; });
        break;
      case 38:  // high part, carried over a negative low part in 32 bits
        eachRow(q, c, [&](QuoterDepthData& s, int64_t v) {
          uint32_t high = static_cast<uint32_t>(v);
          if (s.pvolume < 0) high += 1;
          s.pvolume = wrapAdd(s.pvolume, wrapMul(static_cast<int32_t>(high), int64_t{1} << 32));
        });
        break;
      case 39:
        eachRow(q, c, [&](QuoterDepthData& s, int64_t v) { s.amount += price(v, unit); });
        break;
      case 40:
        eachRow(q, c, [&](QuoterDepthData& s, int64_t v) { s.item40 = price(v, unit); });
        break;
      case 41:
        eachRow(q, c, [&](QuoterDepthData& s, int64_t v) { s.item41 = v; });
        break;
      case 42:
        eachRow(q, c, [&](QuoterDepthData& s, int64_t v) { s.item42 = price(v, unit); });
        break;
      default:  // 1 and 8: not used
        break;
    }
  };
  return decodeNumbered(payload, 43, out, width, apply);
}

}  // namespace quoter
