/*
 * Builds one repeatable sample payload per quote data type, for use by tests, the benchmark and
 * fuzz seeds. A single Generator, seeded once, supplies every column. The values of each sample
 * therefore depend on the seed, the row count and the exact order in which the columns are drawn.
 * quotePayloadSamples builds each column list and tags it with its data type. Some payloads are
 * headed by an "L" row count and others, through counted, by a "SIZE" row count. Ladder and list
 * layouts take the lengths of their extra columns from the level count or from the count columns
 * drawn just before them.
 */
#include "tests/support/quote_payload_samples.h"

#include <algorithm>
#include <random>
#include <string>

#include "bson/bsonobjbuilder.h"
#include "quoter/quote_data_decoder.h"
#include "tests/support/quote_payload_builder.h"

namespace testsupport {
namespace {

using Values = std::vector<int64_t>;

// Every method draws from the one mt19937_64 engine seeded here. Adding, removing or reordering a
// draw anywhere therefore shifts every value drawn after it, in this sample and in all later ones.
class Generator {
 public:
  // rows_ is the length every helper gives a column when no explicit count is passed.
  Generator(std::size_t rows, uint64_t seed) : rows_(rows), rng_(seed) {}

  std::size_t rows() const { return rows_; }

  // Seconds from 2023-11-14, one to five apart.
  Values times() {
    Values v;
    // Each step adds a draw of 1 to 5, so the values strictly increase. The first value lies
    // between 1700000001 and 1700000005.
    int64_t t = 1700000000;
    for (std::size_t i = 0; i < rows_; ++i) v.push_back(t += uniform(1, 5));
    return v;
  }
  // A random walk of price units around 10.00 at unit 0.01.
  Values prices() {
    Values v;
    // The walk starts at 1000 and moves by a draw of -3 to 3 on each row.
    int64_t p = 1000;
    // std::max holds every price at 1 or more. For example, from 2 a step of -3 gives 1, not -1.
    for (std::size_t i = 0; i < rows_; ++i)
      v.push_back(p = std::max<int64_t>(1, p + uniform(-3, 3)));
    return v;
  }
  Values uniforms(int64_t lo, int64_t hi, std::size_t count = 0) {
    Values v;
    // A count of 0 stands for rows_. So uniforms(0, 9) gives one value per row, while uniforms(0,
    // 9, 30) gives 30 values whatever the row count.
    for (std::size_t i = 0; i < (count ? count : rows_); ++i) v.push_back(uniform(lo, hi));
    return v;
  }
  int64_t uniform(int64_t lo, int64_t hi) {
    // Both bounds are inclusive. The distribution is rebuilt on every call, so all state lives in
    // rng_.
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }

 private:
  std::size_t rows_;
  std::mt19937_64 rng_;
};

bson::BSONObj counted(Generator& g, const std::vector<QuoteColumn>& columns,
                      BlockForm form = BlockForm::kNarrow64) {
  // The row count goes into the "SIZE" field as int32. Most callers keep kNarrow64; only the
  // level-1 aux sample passes kWide64 and the kline sample passes kNarrow32.
  return quotePayload("SIZE", static_cast<int32_t>(g.rows()), columns, form);
}

// Columns 0 to 14 and the ladder of ticks (levels 5) and depth (levels 10).
std::vector<QuoteColumn> snapshotColumns(Generator& g, int levels) {
  // The fixed columns are drawn in exactly this order, and keys 1 and 8 are not among them. Each
  // entry consumes its draws before the next entry is built.
  std::vector<QuoteColumn> c = {{"0", g.times()},
                                {"2", g.prices()},
                                {"3", g.uniforms(0, 1000000)},
                                {"4", g.uniforms(900, 1100)},
                                {"5", g.uniforms(0, 5000)},
                                {"6", g.prices()},
                                {"7", g.uniforms(0, 100000)},
                                {"9", g.uniforms(0, 5000)},
                                {"10", g.prices()},
                                {"11", g.prices()},
                                {"12", g.prices()},
                                {"13", g.prices()},
                                {"14", g.prices()}};
  // Adds 2 * levels per-row columns after key 14. With levels 5 the keys run from 15 to 24; with
  // levels 10 they run from 15 to 34.
  for (int k = 15; k < 15 + 2 * levels; ++k) c.push_back({std::to_string(k), g.uniforms(0, 50000)});
  // The next key holds rows * 2 * levels values in 0..3, one for each ladder entry of each row.
  // For example, 4 rows with levels 5 give key 25 with 40 values.
  c.push_back({std::to_string(15 + 2 * levels),
               g.uniforms(0, 3, g.rows() * static_cast<std::size_t>(2 * levels))});
  return c;
}

// Count column and the list length it implies.
Values counts(Generator& g, int64_t most, std::size_t* total) {
  // One count in 0..most is drawn per row, and *total receives their sum. For example, counts 2, 0
  // and 5 give 7, which callers pass as the length of a list column.
  Values v = g.uniforms(0, most);
  *total = 0;
  for (int64_t x : v) *total += static_cast<std::size_t>(x);
  return v;
}

}  // namespace

std::vector<QuotePayloadSample> quotePayloadSamples(std::size_t rows, uint64_t seed) {
  namespace dt = quoter::data_type;
  // One generator serves all samples, so each sample's values also depend on every draw made for
  // the samples before it.
  Generator g(rows, seed);
  std::vector<QuotePayloadSample> out;

  // The levels-5 snapshot ends at key 25, and the tick-only columns 26 to 30 follow it.
  std::vector<QuoteColumn> tick = snapshotColumns(g, 5);
  for (int k = 26; k <= 30; ++k) tick.push_back({std::to_string(k), g.uniforms(0, 999)});
  out.push_back({"tick", dt::kTick, quotePayload("L", static_cast<int32_t>(rows), tick)});

  // Three values per row in 0..20, drawn before any of the bar's own columns.
  Values ohlc = g.uniforms(0, 20, 3 * rows);
  out.push_back({"bar", dt::kBar,
                 quotePayload("L", static_cast<int32_t>(rows),
                              {{"0", g.times()},
                               {"2", g.prices()},
                               {"3", ohlc},
                               {"4", g.uniforms(0, 1000000)},
                               {"5", g.uniforms(900, 1100)},
                               {"6", g.uniforms(0, 5000)},
                               {"7", g.prices()},
                               {"8", g.uniforms(0, 99)},
                               {"9", g.uniforms(-10, 10)},
                               {"10", g.uniforms(0, 1)}})});

  // The levels-10 snapshot fills keys 15 to 35, and the depth-only columns 36 to 42 follow it.
  std::vector<QuoteColumn> depth = snapshotColumns(g, 10);
  for (int k = 36; k <= 42; ++k) depth.push_back({std::to_string(k), g.uniforms(0, 99999)});
  out.push_back({"depth", dt::kL2Quote, quotePayload("L", static_cast<int32_t>(rows), depth)});

  // counted gives the payload a "SIZE" row count in the default kNarrow64 block form.
  out.push_back({"transaction", dt::kL2Transaction,
                 counted(g, {{"G", g.times()},
                             {"MS", g.uniforms(0, 999)},
                             {"0", g.prices()},
                             {"1", g.uniforms(-500, 500)},
                             {"3", g.uniforms(0, 1 << 30)},
                             {"4", g.uniforms(0, 1 << 30)},
                             {"5", g.uniforms(66, 83)},
                             {"6", g.uniforms(0, 1)},
                             {"7", g.uniforms(0, 1 << 30)},
                             {"Q", g.uniforms(0, 1 << 30)}})});

  out.push_back({"order", dt::kL2Order,
                 counted(g, {{"G", g.times()},
                             {"MS", g.uniforms(0, 999)},
                             {"0", g.prices()},
                             {"1", g.uniforms(-500, 500)},
                             {"2", g.uniforms(0, 1 << 30)},
                             {"3", g.uniforms(0, 2)},
                             {"4", g.uniforms(1, 2)},
                             {"Q", g.uniforms(0, 1 << 30)}})});

  // Each counts call resets its total to zero before summing, so these two variables can be reused
  // for the next sample.
  std::size_t bids = 0, offers = 0;
  // The count columns are drawn first, because their sums set how many values the list columns
  // take.
  Values bl = counts(g, 10, &bids), ol = counts(g, 10, &offers);
  // Columns "1" and "3" are drawn with the bid and offer totals as their value counts, not the row
  // count.
  out.push_back({"order queue", dt::kL2OrderQueue,
                 counted(g, {{"G", g.times()},
                             {"BL", bl},
                             {"OL", ol},
                             {"0", g.prices()},
                             {"1", g.uniforms(1, 9999, bids)},
                             {"2", g.prices()},
                             {"3", g.uniforms(1, 9999, offers)},
                             {"4", g.uniforms(0, 50)},
                             {"5", g.uniforms(0, 50)}})});

  // The same layout as the order queue, but with counts of up to 20 per row.
  bl = counts(g, 20, &bids);
  ol = counts(g, 20, &offers);
  out.push_back({"thousand", dt::kL2Thousand,
                 counted(g, {{"G", g.times()},
                             {"BL", bl},
                             {"OL", ol},
                             {"0", g.uniforms(900, 1000, bids)},
                             {"1", g.uniforms(1, 9999, bids)},
                             {"2", g.uniforms(1000, 1100, offers)},
                             {"3", g.uniforms(1, 9999, offers)}})});

  // Each of these 46 keys gets one column of values in -5000..100000, in the order listed.
  static const char* const kCountKeys[] = {
      "0", "1", "2", "3", "4",  "5",  "6",  "7",  "8",  "9",  "a",  "b",  "c",  "d", "e", "f",
      "g", "h", "i", "j", "k",  "l",  "m",  "n",  "o",  "p",  "q",  "r",  "s",  "t", "u", "v",
      "w", "x", "y", "z", "00", "01", "02", "03", "04", "05", "06", "07", "08", "09"};
  std::vector<QuoteColumn> transactionCount = {{"G", g.times()}};
  for (const char* key : kCountKeys) transactionCount.push_back({key, g.uniforms(-5000, 100000)});
  out.push_back({"transaction count", dt::kL2TransactionCount, counted(g, transactionCount)});

  // Eight per-row columns follow the time column.
  std::vector<QuoteColumn> aux = {{"G", g.times()}};
  for (const char* key : {"0", "1", "2", "3", "4", "5", "6", "7"})
    aux.push_back({key, g.uniforms(0, 100000)});
  out.push_back({"quote aux", dt::kL2QuoteAux, counted(g, aux)});

  // Both samples have the same layout and differ only in name and type. The bid sample is drawn
  // first.
  for (const int32_t type : {dt::kActiveBidDeal, dt::kActiveAskDeal}) {
    out.push_back({type == dt::kActiveBidDeal ? "active bid deal" : "active ask deal", type,
                   counted(g, {{"G", g.times()},
                               {"0", g.prices()},
                               {"1", g.uniforms(0, 100000)},
                               {"2", g.prices()},
                               {"3", g.uniforms(0, 100)}})});
  }

  Values ms = g.times();
  // Seconds become milliseconds plus a random remainder. Because consecutive seconds differ by at
  // least 1, the results still strictly increase: t*1000+999 is less than (t+1)*1000.
  for (int64_t& t : ms) t = t * 1000 + g.uniform(0, 999);
  out.push_back({"quote aux level1", dt::kQuoteAuxLevel1,
                 counted(g,
                         {{"G", ms},
                          {"0", g.prices()},
                          {"1", g.uniforms(0, 100000)},
                          {"2", g.prices()},
                          {"3", g.uniforms(0, 100000)}},
                         BlockForm::kWide64)});

  // This is the only sample written in the kNarrow32 block form.
  out.push_back({"kline columns", dt::kKLineColumns,
                 counted(g,
                         {{"G", g.times()},
                          {"0", g.uniforms(0, 20)},
                          {"1", g.uniforms(0, 20)},
                          {"2", g.prices()},
                          {"3", g.uniforms(0, 20)},
                          {"4", g.uniforms(0, 20)}},
                         BlockForm::kNarrow32)});
  return out;
}

}  // namespace testsupport
