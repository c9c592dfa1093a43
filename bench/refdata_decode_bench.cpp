// Reference rows per second through decodeQuoteData for a finance row array, counted notices,
// money-flow columns and compact buy/sell figures, against, in the same run and on the same
// payloads, the bare reading of those payloads: every row element's value read once, or every
// column block decoded once.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "quoter/field_list.h"
#include "quoter/p4delta.h"
#include "quoter/quote_data_decoder.h"
#include "tests/support/compact_payload_builder.h"
#include "tests/support/quote_payload_builder.h"

namespace {

// Every payload below holds this many rows: BM_DecodeReference checks the record count against it,
// and both benchmarks report items processed as iterations times this number.
constexpr std::size_t kRows = 2048;
namespace dt = quoter::data_type;

// One benchmark case: the name becomes the label, dataType goes to decodeQuoteData, payload is
// what BM_ReadPayload walks, and reply is the payload wrapped by quotePayloadReply, which is what
// the decoder receives.
struct Prepared {
  const char* name;
  int32_t dataType;
  bson::BSONObj payload;
  bson::BSONObj reply;
};

// A balance-sheet row with every field filled by its own key.
bson::BSONObj balanceSheetRow(int64_t i) {
  bson::BSONObjBuilder b;
  for (const quoter::FieldInfo& f : quoter::RecordFields<quoter::FinanceDataBalanceSheet>::kList) {
    // The "time" field is keyed "G"; every other field is keyed by its name with the first four
    // characters dropped.
    const std::string key = f.name == "time" ? "G" : std::string(f.name.substr(4));
    switch (f.type) {
      case quoter::FieldType::kString:
        b.append(key, "CNY");
        break;
      case quoter::FieldType::kInt32:
        b.append(key, static_cast<int32_t>(i));
        break;
      case quoter::FieldType::kInt64:
        b.append(key, static_cast<long long>(1700000000000 + i));
        break;
      // Every field type other than string, int32 and int64 is filled as a double equal to the row
      // index times 1.25, so row 4 gives 5.0.
      default:
        b.append(key, static_cast<double>(i) * 1.25);
    }
  }
  return b.obj();
}

const std::vector<Prepared>& prepared() {
  // Built once, on the first call, and shared by both benchmarks. The order of the add calls fixes
  // each case's index: 0 finance rows, 1 notices, 2 money flow, 3 buy/sell.
  static const std::vector<Prepared> all = [] {
    std::vector<Prepared> out;
    auto add = [&](const char* name, int32_t type, const bson::BSONObj& payload) {
      out.push_back({name, type, payload, testsupport::quotePayloadReply(payload)});
    };
    {
      bson::BSONObjBuilder b;
      bson::BSONArrayBuilder c(b.subarrayStart("C"));
      for (std::size_t i = 0; i < kRows; ++i) c.append(balanceSheetRow(static_cast<int64_t>(i)));
      c.done();
      add("finance rows", dt::kFinanceBalanceSheet, b.obj());
    }
    {
      bson::BSONObjBuilder b;
      // SIZE carries the row count next to the ELEMENTS array of row objects.
      b.append("SIZE", static_cast<int32_t>(kRows));
      bson::BSONArrayBuilder e(b.subarrayStart("ELEMENTS"));
      for (std::size_t i = 0; i < kRows; ++i) {
        bson::BSONObjBuilder row(e.subobjStart());
        row.append("G", static_cast<long long>(1700000000000 + i))
            .append("1", "Announcement of the annual general meeting")
            .append("2", "https://example.invalid/notice")
            .append("3", "meeting")
            .append("4", "SH600000")
            .append("5", "board")
            .append("6", static_cast<int32_t>(i));
      }
      e.done();
      add("notices counted", dt::kNotice, b.obj());
    }
    {
      std::vector<testsupport::QuoteColumn> columns;
      for (const char* key :
           {"G", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f"}) {
        std::vector<int64_t> values(kRows);
        for (std::size_t i = 0; i < kRows; ++i)
          values[i] = 1700000000 + static_cast<int64_t>(i * 60 + key[0]);
        columns.push_back({key, values});
      }
      add("money flow columns", dt::kSgtHgtMoneyFlow,
          testsupport::quotePayload("SIZE", kRows, columns, testsupport::BlockForm::kWide64));
    }
    {
      std::vector<int64_t> times(kRows), buy(kRows), sell(kRows);
      for (std::size_t i = 0; i < kRows; ++i) {
        times[i] = 1700000000 + static_cast<int64_t>(i) * 60;
        buy[i] = 1000 + static_cast<int64_t>(i % 97);
        sell[i] = 2000 - static_cast<int64_t>(i % 89);
      }
      add("buy/sell compact", dt::kBuySell,
          testsupport::compactPayload(
              {{"G", 2, 1000.0, times}, {"0", 2, 1.0, buy}, {"1", 2, 1.0, sell}}));
    }
    return out;
  }();
  return all;
}

void BM_DecodeReference(benchmark::State& state) {
  const Prepared& p = prepared()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(p.name);
  quoter::RecordList out;
  for (auto _ : state) {
    // Cleared each pass so that records do not pile up across iterations; the count check after
    // the loop therefore sees only the last pass's output.
    out.clear();
    if (!quoter::decodeQuoteData("SH", "600000", p.dataType, p.reply, out, 0.01))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() != kRows) state.SkipWithError("wrong record count");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}

// Walks sub-objects and arrays recursively. A binary field named "D" goes through the delta
// decoder into delta, and any other binary field through the wide 64-bit decoder into wide.
// Strings add their length and all other elements their numeric value. The returned sum keeps
// every read observable to DoNotOptimize.
double readAll(const bson::BSONObj& doc, std::vector<int64_t>& wide, std::vector<int32_t>& delta) {
  double sum = 0;
  for (const bson::BSONElement& e : doc) {
    if (e.isABSONObj()) {
      sum += readAll(e.embeddedObject(), wide, delta);
    } else if (e.type() == bson::BinData) {
      int length = 0;
      const auto* block = reinterpret_cast<const uint8_t*>(e.binData(length));
      const bool deltaBlock = e.fieldNameView() == "D";
      sum += static_cast<double>(deltaBlock
                                     ? p4delta::p4DecodeDeltaBlock(block, block + length, delta)
                                     : p4delta::p4DecodeWideBlock64(block, block + length, wide));
    } else if (e.type() == bson::String) {
      sum += static_cast<double>(e.strView().size());
    } else {
      sum += e.numberDouble();
    }
  }
  return sum;
}

// The payload document read in place, without records: the floor of any decoder.
void BM_ReadPayload(benchmark::State& state) {
  const Prepared& p = prepared()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(p.name);
  // The decode buffers are allocated once, outside the timed loop, and reused by every readAll
  // call.
  std::vector<int64_t> wide(kRows);
  std::vector<int32_t> delta(kRows);
  for (auto _ : state) benchmark::DoNotOptimize(readAll(p.payload, wide, delta));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}

// DenseRange(0, 3) runs arguments 0 through 3, one per prepared case; a fifth case would need the
// range widened in both registrations.
BENCHMARK(BM_DecodeReference)->DenseRange(0, 3);
BENCHMARK(BM_ReadPayload)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
