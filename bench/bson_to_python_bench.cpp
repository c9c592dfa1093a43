// BSON replies and pushes turned into Python objects: the module's converters against pymongo's
// bson.decode (its C extension) over the same bytes, in the same interpreter. Both build dicts,
// lists, str keys, floats and ints; ours gives each record kind its fixed keys and types.
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "client/push_reader.h"
#include "client/record_reader.h"
#include "pymodule_data/record_dicts.h"

namespace {

namespace py = pybind11;

// 100 codes from 600000.SH to 600099.SH, each with three tables of 20 records keyed "0" to "19",
// and each record with 40 double fields: 100 * 3 * 20 * 40 = 240,000 leaf values.
bson::BSONObj financialReply() {
  bson::BSONObjBuilder reply;
  for (int i = 0; i < 100; ++i) {
    bson::BSONObjBuilder tables;
    for (const char* table : {"Balance", "Income", "CashFlow"}) {
      bson::BSONObjBuilder records;
      for (int r = 0; r < 20; ++r) {
        bson::BSONObjBuilder fields;
        // f * 1.5 makes every value a double, and adding r makes the records differ.
        for (int f = 0; f < 40; ++f) fields.append("field_" + std::to_string(f), f * 1.5 + r);
        records.append(std::to_string(r), fields.obj());
      }
      tables.append(table, records.obj());
    }
    reply.append(std::to_string(600000 + i) + ".SH", tables.obj());
  }
  return reply.obj();
}

// The builder is an object keyed "0", "1", ...; callers attach it with appendArray, so it arrives
// as an array, e.g. n = 5 and base = 10.5 give 10.5 to 14.5.
bson::BSONObj array(int n, double base) {
  bson::BSONObjBuilder a;
  for (int i = 0; i < n; ++i) a.append(std::to_string(i), base + i);
  return a.obj();
}

bson::BSONObj intArray(int n) {
  bson::BSONObjBuilder a;
  // The explicit int32_t picks the 32-bit overload, giving 100, 200, ... 500 for n = 5.
  for (int i = 0; i < n; ++i) a.append(std::to_string(i), std::int32_t{100 * (i + 1)});
  return a.obj();
}

// n records of the layout under "0", "1", ...: numbers of each field's kind, five-level lists.
bson::BSONObj records(const se::records::Layout& layout, int n) {
  bson::BSONObjBuilder push;
  for (int r = 0; r < n; ++r) {
    bson::BSONObjBuilder record;
    for (const se::records::Field& f : layout.fields()) {
      switch (f.kind) {
        case se::records::Kind::Int64:
          // Adding r makes each record's 64-bit values differ.
          record.append(f.element, std::int64_t{1704159000000} + r);
          break;
        case se::records::Kind::Int32:
          record.append(f.element, std::int32_t{r});
          break;
        case se::records::Kind::DoubleList:
          record.appendArray(f.element, array(5, 10.5));
          break;
        case se::records::Kind::Int32List:
          record.appendArray(f.element, intArray(5));
          break;
        // Every other kind is written as a double, 10.25 + r.
        default:
          record.append(f.element, 10.25 + r);
      }
    }
    push.append(std::to_string(r), record.obj());
  }
  return push.obj();
}

// Values a decode of doc produces: one per leaf element, lists' entries included.
int64_t leaves(const bson::BSONObj& doc) {
  // Nested objects and arrays are counted through their leaves, e.g. the one tick of onePush gives
  // 12 scalars plus 4 lists of 5, 32 in all.
  int64_t n = 0;
  for (const bson::BSONElement& e : doc) {
    n += (e.type() == bson::Object || e.type() == bson::Array) ? leaves(e.embeddedObject()) : 1;
  }
  return n;
}

// A document paired with its leaf count, which turns time into values per second.
struct Input {
  bson::BSONObj doc;
  int64_t values;
};

const Input& financial() {
  // Built once on the first call; the leaf count is taken here too, so neither is timed.
  static const Input input = [] {
    bson::BSONObj doc = financialReply();
    return Input{doc, leaves(doc)};
  }();
  return input;
}
const Input& ticks() {
  static const Input input = [] {
    // 10,000 records of the tick layout.
    bson::BSONObj doc = records(se::records::kQuoterAllData, 10000);
    return Input{doc, leaves(doc)};
  }();
  return input;
}
const Input& counts() {
  static const Input input = [] {
    bson::BSONObj doc = records(se::records::kTransactionCount, 10000);
    return Input{doc, leaves(doc)};
  }();
  return input;
}

template <typename Convert>
void run(benchmark::State& state, const Input& input, Convert convert) {
  for (auto _ : state) {
    // The object is dropped at the end of each pass, so freeing it is timed with building it.
    py::object made = convert(input.doc);
    benchmark::DoNotOptimize(made.ptr());
  }
  // Items are the document's leaf values, so both converters are rated per value produced.
  state.SetItemsProcessed(state.iterations() * input.values);
  state.SetBytesProcessed(state.iterations() * input.doc.objsize());
}

// Each record of a push becomes a dict, all of them gathered in a list.
template <py::dict (*Convert)(const bson::BSONObj&)>
py::object pushToList(const bson::BSONObj& push) {
  py::list out;
  for (const bson::BSONElement& e : push) {
    // PyList_Append keeps its own reference and the temporary dict is released after the call; a
    // nonzero result means a Python error is set, which is rethrown as a C++ exception.
    if (PyList_Append(out.ptr(), Convert(e.embeddedObject()).ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return out;
}

// One quote push as the bench of pushes sends it: one code, one tick with the fields a tick
// push carries, converted to {code: [dict]} and dropped, as a delivery does with each push.
const Input& onePush() {
  // The code maps to an array holding one record keyed "0", the shape walkQuoteData is given
  // below.
  static const Input input = [] {
    bson::BSONObjBuilder tick;
    tick.append("time", std::int64_t{1704072600000});
    for (const char* name : {"lastPrice", "open", "high", "low", "lastClose", "amount"}) {
      tick.append(name, 10.52);
    }
    tick.append("volume", std::int64_t{14523400});
    tick.append("pvolume", std::int64_t{1452340000});
    tick.append("stockStatus", std::int32_t{3});
    tick.append("openInt", std::int32_t{13});
    tick.append("transactionNum", std::int32_t{23456});
    tick.appendArray("askPrice", array(5, 10.53));
    tick.appendArray("bidPrice", array(5, 10.48));
    tick.appendArray("askVol", intArray(5));
    tick.appendArray("bidVol", intArray(5));
    bson::BSONObjBuilder records;
    records.append("0", tick.obj());
    bson::BSONObjBuilder push;
    push.appendArray("600000.SH", records.obj());
    bson::BSONObj doc = push.obj();
    return Input{doc, leaves(doc)};
  }();
  return input;
}

// walkQuoteData calls the first callback for each code and the second for each record of it, so
// records always names the list of the latest code.
py::object quotePushToDict(const bson::BSONObj& quoteData) {
  const se::records::Layout& layout = se::records::kQuoterAllData;
  py::dict byCode;
  py::list records;
  se::records::walkQuoteData(
      quoteData,
      [&](std::string_view code) {
        // A new list object per code, so reassigning records does not touch the list stored for
        // the previous code.
        records = py::list();
        // The dict holds the same list object as records, so the appends below show up under this
        // code.
        byCode[py::str(code.data(), code.size())] = records;
      },
      [&](const bson::BSONObj& record) {
        records.append(pymodule_data::recordToDict(layout, record));
      });
  return byCode;
}

void runPymongo(benchmark::State& state, const Input& input) {
  // Imported once per benchmark run, outside the timed loop.
  py::module_ bson = py::module_::import("bson");
  // When has_c() is false, bson.decode would be a different decoder from the one this baseline
  // names, so the benchmark is skipped.
  if (!bson.attr("has_c")().cast<bool>()) {
    state.SkipWithError("pymongo's C extension is missing: no baseline");
    return;
  }
  const py::object decode = bson.attr("decode");
  // The bytes object is made once; the lambda ignores its argument and decodes these same bytes on
  // each pass.
  const py::bytes bytes(input.doc.objdata(), static_cast<std::size_t>(input.doc.objsize()));
  run(state, input, [&](const bson::BSONObj&) { return decode(bytes); });
}

void BM_FinancialData_Ours(benchmark::State& state) {
  run(state, financial(), pymodule_data::financialDataToDict);
}
void BM_FinancialData_PymongoDecode(benchmark::State& state) { runPymongo(state, financial()); }
void BM_TickPush_Ours(benchmark::State& state) {
  // pushToList turns each record of the push into one dict through the converter given as its
  // template argument.
  run(state, ticks(), pushToList<pymodule_data::quoterAllDataToDict>);
}
void BM_TickPush_PymongoDecode(benchmark::State& state) { runPymongo(state, ticks()); }
void BM_TransactionCount_Ours(benchmark::State& state) {
  run(state, counts(), pushToList<pymodule_data::transactionCountToDict>);
}
void BM_TransactionCount_PymongoDecode(benchmark::State& state) { runPymongo(state, counts()); }

void BM_OneQuotePush_Ours(benchmark::State& state) { run(state, onePush(), quotePushToDict); }
void BM_OneQuotePush_PymongoDecode(benchmark::State& state) { runPymongo(state, onePush()); }

// The large inputs report in milliseconds; the single push keeps the default unit.
BENCHMARK(BM_FinancialData_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinancialData_PymongoDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickPush_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickPush_PymongoDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransactionCount_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransactionCount_PymongoDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneQuotePush_Ours);
BENCHMARK(BM_OneQuotePush_PymongoDecode);

}  // namespace

int main(int argc, char** argv) {
  // The converters run with the interpreter lock held, as the methods call them.
  py::scoped_interpreter interpreter;
  // The interpreter object lives until main returns, so every benchmark runs inside it.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
