// get_market_data3's packer stage: decoded records already in a query, packed into the default
// structured arrays (level-2 transactions, ticks), the "v2" and dict bar results and the "v4"
// columns, with the reference numpy callable in an embedded interpreter. Baselines in the same
// run: the same numpy result made by numpy from prebuilt Python lists of the same values, and
// memcpy of the output bytes (the ceiling). Arguments: records N, instruments I.

#include <Python.h>
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/request_data.h"
#include "client/request_helpers.h"
#include "pymodule_data/array_packer.h"
#include "pymodule_data/column_packer.h"
#include "pymodule_data/kline_packers.h"
#include "pymodule_data/numpy_bridge.h"
#include "pymodule_data/time_texts.h"
#include "quoter/quote_data_decoder.h"
#include "tests/support/quote_payload_builder.h"
#include "tests/support/quote_payload_samples.h"

namespace {

namespace py = pybind11;
using pymodule_data::FieldDescriptor;
using pymodule_data::FieldTable;
using pymodule_data::fieldTable;

constexpr std::size_t kDistinct = 20000;  // some samples hold several values per record
constexpr std::size_t kMaxRecords = 1000000;

// kMaxRecords distinct records of R: the sample's kDistinct decoded records, then copies of
// them shifted by whole days, so that no two records share an object.
template <typename R>
const quoter::RecordList& records(const char* sample) {
  static const quoter::RecordList all = [sample] {
    quoter::RecordList decoded;
    for (const auto& s : testsupport::quotePayloadSamples(kDistinct, 7)) {
      if (std::string(s.name) != sample) continue;
      if (!quoter::decodeQuoteData("SH", "600000", s.dataType,
                                   testsupport::quotePayloadReply(s.payload), decoded, 0.01)) {
        throw std::runtime_error("decode failed");
      }
    }
    quoter::RecordList out;
    out.reserve(kMaxRecords);
    for (std::size_t i = 0; out.size() < kMaxRecords; ++i) {
      auto copy = std::make_shared<R>(static_cast<const R&>(*decoded[i % decoded.size()]));
      copy->time += static_cast<int64_t>(i / decoded.size()) * 86400000;
      out.push_back(std::move(copy));
    }
    return out;
  }();
  return all;
}

const quoter::RecordList& ticks() { return records<quoter::QuoterAllData>("tick"); }
const quoter::RecordList& transactions() { return records<quoter::TransactionData>("transaction"); }

// 1m bars on one axis: instrument k's bar i at axis time i.
const quoter::RecordList& bars() {
  static const quoter::RecordList all = [] {
    quoter::RecordList out;
    for (std::size_t i = 0; i < kMaxRecords; ++i) {
      auto bar = std::make_shared<quoter::KLineData>();
      bar->time = 1704159060000 + static_cast<int64_t>(i) * 60000;
      bar->open = bar->close = 10.0 + static_cast<double>(i % 100) / 100;
      bar->high = bar->open + 0.5;
      bar->low = bar->open - 0.5;
      bar->volume = static_cast<int64_t>(i % 1000);
      bar->amount = static_cast<double>(bar->volume) * bar->close;
      out.push_back(std::move(bar));
    }
    return out;
  }();
  return all;
}

// A loaded query of N records over I instruments; bars on a common axis of N / I times.
struct Query {
  se::RequestData data;
  Query(const quoter::RecordList& source, int64_t n, int64_t instruments, int64_t periodMs) {
    data.request.periodMs = periodMs;
    data.startWorkers();
    fill(source, n, instruments);
  }
  void fill(const quoter::RecordList& source, int64_t n, int64_t instruments) {
    data.jobs.clear();
    data.timeAxis.clear();
    const int64_t each = n / instruments;
    for (int64_t k = 0; k < instruments; ++k) {
      se::StockJob& job = data.jobs.emplace_back();
      job.key = std::to_string(600000 + k) + ".SH";
      const bool shared = data.request.periodMs == 60000;  // bars: the same times for all
      const auto from = source.begin() + (shared ? 0 : k * each);
      job.records.assign(from, from + each);
    }
    for (int64_t i = 0; i < each && data.request.periodMs == 60000; ++i) {
      data.timeAxis.push_back(source[static_cast<std::size_t>(i)]->time);
    }
  }
};

std::vector<const FieldDescriptor*> numericRows(const FieldTable& table) {
  std::vector<const FieldDescriptor*> rows;
  for (const FieldDescriptor& row : table) {
    if (row.dtype != "O") rows.push_back(&row);
  }
  return rows;
}

std::vector<std::string> namesOf(const std::vector<const FieldDescriptor*>& rows) {
  std::vector<std::string> names;
  for (const FieldDescriptor* row : rows) names.emplace_back(row->name);
  return names;
}

uint64_t rowSize(const std::vector<const FieldDescriptor*>& rows) {
  uint64_t size = 0;
  for (const FieldDescriptor* row : rows) size += row->itemSize;
  return size;
}

enum class Kind { kTransactions, kTicks, kTicksWithLists };

struct KindInfo {
  const quoter::RecordList& (*source)();
  const FieldTable& table;
  bool lists;
};

KindInfo kindInfo(Kind kind) {
  switch (kind) {
    case Kind::kTransactions:
      return {&transactions, fieldTable<quoter::TransactionData>(), false};
    case Kind::kTicks:
      return {&ticks, fieldTable<quoter::QuoterAllData>(), false};
    case Kind::kTicksWithLists:
      return {&ticks, fieldTable<quoter::QuoterAllData>(), true};
  }
  throw std::logic_error("kind");
}

std::vector<const FieldDescriptor*> rowsOf(const KindInfo& info) {
  if (!info.lists) return numericRows(info.table);
  std::vector<const FieldDescriptor*> rows;
  for (const FieldDescriptor& row : info.table) rows.push_back(&row);
  return rows;
}

void setCounters(benchmark::State& state, uint64_t bytes) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Default structured arrays.
void BM_Arrays(benchmark::State& state, Kind kind) {
  const KindInfo info = kindInfo(kind);
  const auto rows = rowsOf(info);
  Query query(info.source(), state.range(0), state.range(1), 0);
  for (auto _ : state) {
    py::dict result = pymodule_data::packArrayDict(info.table, query.data, rows);
    benchmark::DoNotOptimize(result.ptr());
  }
  setCounters(state, state.range(0) * rowSize(rows));
}

// The same dict made by numpy from a prebuilt list of tuples per instrument.
void BM_ArraysFromLists(benchmark::State& state, Kind kind) {
  const KindInfo info = kindInfo(kind);
  const auto rows = rowsOf(info);
  Query query(info.source(), state.range(0), state.range(1), 0);
  py::dict packed = pymodule_data::packArrayDict(info.table, query.data, rows);
  py::module_ np = py::module_::import("numpy");
  std::vector<std::pair<py::object, py::object>> lists;  // (key, list of tuples)
  py::object dtype;
  for (auto item : packed) {
    lists.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                       item.second.attr("tolist")());
    dtype = item.second.attr("dtype");
  }
  packed = py::dict();
  for (auto _ : state) {
    py::dict result;
    for (const auto& [key, list] : lists) result[key] = np.attr("array")(list, dtype);
    benchmark::DoNotOptimize(result.ptr());
  }
  setCounters(state, state.range(0) * rowSize(rows));
}

// "v4" columns of the same selection; the records are released by each call, so every
// iteration starts from a loaded query (reloading it is not timed).
void BM_Columns(benchmark::State& state, Kind kind) {
  const KindInfo info = kindInfo(kind);
  const auto names = namesOf(rowsOf(info));
  Query query(info.source(), state.range(0), state.range(1), 0);
  for (auto _ : state) {
    state.PauseTiming();
    query.fill(info.source(), state.range(0), state.range(1));
    state.ResumeTiming();
    // Freed inside the timed loop, as in every other packer benchmark: a user pays for it.
    py::list result = pymodule_data::packColumnBytes(info.table, query.data, names);
    benchmark::DoNotOptimize(result.ptr());
  }
  setCounters(state, state.range(0) * rowSize(rowsOf(info)));
}

// The same columns made by numpy from a prebuilt list per field and instrument, and the time
// texts from a prebuilt list of str (copied, as a list must be made).
void BM_ColumnsFromLists(benchmark::State& state, Kind kind) {
  const KindInfo info = kindInfo(kind);
  const auto rows = rowsOf(info);
  Query query(info.source(), state.range(0), state.range(1), 0);
  py::list packed = pymodule_data::packColumnBytes(info.table, query.data, namesOf(rows));
  py::module_ np = py::module_::import("numpy");
  struct Instrument {
    py::list times;
    std::vector<std::pair<py::object, py::object>> fields;  // (dtype, values)
  };
  std::vector<Instrument> instruments;
  for (auto entry : packed) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
    Instrument instrument{t[1].cast<py::list>(), {}};
    for (auto f : t[2]) {
      py::tuple field = py::reinterpret_borrow<py::tuple>(f);
      py::object values = np.attr("frombuffer")(field[2], field[1]).attr("tolist")();
      instrument.fields.emplace_back(field[1], values);
    }
    instruments.push_back(std::move(instrument));
  }
  packed = py::list();
  for (auto _ : state) {
    py::list result;
    for (const Instrument& instrument : instruments) {
      py::list fields;
      for (const auto& [dtype, values] : instrument.fields) {
        fields.append(np.attr("array")(values, dtype).attr("tobytes")());
      }
      result.append(py::make_tuple(py::list(instrument.times), fields));
    }
    benchmark::DoNotOptimize(result.ptr());
  }
  setCounters(state, state.range(0) * rowSize(rows));
}

// The time texts of "v4" alone: the writer over N times and one str each.
void BM_TimeTexts(benchmark::State& state) {
  const quoter::RecordList& source = ticks();
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<char> texts(n * pymodule_data::TimeTextWriter::kMaxText);
  std::vector<uint8_t> sizes(n);
  for (auto _ : state) {
    pymodule_data::TimeTextWriter writer(0);
    for (std::size_t i = 0; i < n; ++i) {
      sizes[i] = static_cast<uint8_t>(writer.write(
          source[i]->time, texts.data() + i * pymodule_data::TimeTextWriter::kMaxText));
    }
    py::list list(n);
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* text = PyUnicode_New(sizes[i], 127);
      std::memcpy(PyUnicode_1BYTE_DATA(text),
                  texts.data() + i * pymodule_data::TimeTextWriter::kMaxText, sizes[i]);
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), text);
    }
    benchmark::DoNotOptimize(list.ptr());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The texts alone: the writer with its kept offset, against the shared formatter.
void BM_TimeTextWriter(benchmark::State& state) {
  const quoter::RecordList& source = ticks();
  const auto n = static_cast<std::size_t>(state.range(0));
  char text[pymodule_data::TimeTextWriter::kMaxText];
  for (auto _ : state) {
    pymodule_data::TimeTextWriter writer(0);
    for (std::size_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(writer.write(source[i]->time, text));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FormatTimeByPeriod(benchmark::State& state) {
  const quoter::RecordList& source = ticks();
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(se::formatTimeByPeriod(source[i]->time, 0));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_KLineV2(benchmark::State& state) {
  Query query(bars(), state.range(0), state.range(1), 60000);
  for (auto _ : state) {
    py::list result = pymodule_data::klineV2Result(query.data, {});
    benchmark::DoNotOptimize(result.ptr());
  }
  setCounters(state, state.range(0) * fieldTable<quoter::KLineData>().rowSize());
}

// The "v2" arrays made by numpy from a prebuilt (instruments × times) list per field, and the
// header from prebuilt lists.
void BM_KLineV2FromLists(benchmark::State& state) {
  Query query(bars(), state.range(0), state.range(1), 60000);
  py::list packed = pymodule_data::klineV2Result(query.data, {});
  py::module_ np = py::module_::import("numpy");
  py::list header = packed[0];
  std::vector<std::pair<py::object, py::object>> fields;  // (name, (values, dtype))
  for (auto item : packed[1].cast<py::dict>()) {
    fields.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                        py::make_tuple(item.second.attr("tolist")(), item.second.attr("dtype")));
  }
  packed = py::list();
  for (auto _ : state) {
    py::dict arrays;
    for (const auto& [name, values] : fields) {
      arrays[name] = np.attr("array")(values[py::int_(0)], values[py::int_(1)]);
    }
    py::list result;
    result.append(py::make_tuple(py::list(header[0]), py::list(header[1])));
    result.append(arrays);
    benchmark::DoNotOptimize(result.ptr());
  }
  setCounters(state, state.range(0) * fieldTable<quoter::KLineData>().rowSize());
}

void BM_KLineDict(benchmark::State& state) {
  Query query(bars(), state.range(0), state.range(1), 60000);
  for (auto _ : state) {
    py::dict result = pymodule_data::packKLineDict(query.data);
    benchmark::DoNotOptimize(result.ptr());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The ceiling: the output bytes copied once.
void BM_Memcpy(benchmark::State& state, Kind kind) {
  const uint64_t bytes = state.range(0) * rowSize(rowsOf(kindInfo(kind)));
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, bytes);
}

// The floor of a packer that writes a fresh buffer: the allocation, its first touch by one copy,
// and its freeing. Beside BM_Memcpy (a warm buffer), it shows how much of the gap is new pages.
void BM_MemcpyFresh(benchmark::State& state, Kind kind) {
  const uint64_t bytes = state.range(0) * rowSize(rowsOf(kindInfo(kind)));
  std::vector<char> from(bytes, 1);
  for (auto _ : state) {
    char* to = static_cast<char*>(std::malloc(bytes));
    if (to == nullptr) {
      state.SkipWithError("malloc failed");
      break;
    }
    std::memcpy(to, from.data(), bytes);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
    std::free(to);
  }
  setCounters(state, bytes);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10000, 100000, 1000000}) {
    for (int64_t instruments : {1, 100}) b->Args({n, instruments});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Ticks with their list fields: a list object per record and field, so smaller sizes only.
void listSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10000, 100000}) {
    for (int64_t instruments : {1, 100}) b->Args({n, instruments});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Ten records: what is left is starting the pools.
void startUp(benchmark::internal::Benchmark* b) {
  b->Args({10, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_Arrays, transactions, Kind::kTransactions)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Arrays, startup, Kind::kTransactions)->Apply(startUp);
BENCHMARK_CAPTURE(BM_ArraysFromLists, transactions, Kind::kTransactions)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Memcpy, transactions, Kind::kTransactions)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MemcpyFresh, transactions, Kind::kTransactions)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Arrays, ticks_numeric, Kind::kTicks)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ArraysFromLists, ticks_numeric, Kind::kTicks)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Memcpy, ticks_numeric, Kind::kTicks)->Apply(sizes);
BENCHMARK_CAPTURE(BM_MemcpyFresh, ticks_numeric, Kind::kTicks)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Arrays, ticks_all, Kind::kTicksWithLists)->Apply(listSizes);
BENCHMARK_CAPTURE(BM_ArraysFromLists, ticks_all, Kind::kTicksWithLists)->Apply(listSizes);
BENCHMARK(BM_KLineV2)->Apply(sizes);
BENCHMARK(BM_KLineV2FromLists)->Apply(sizes);
BENCHMARK(BM_KLineDict)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Columns, transactions, Kind::kTransactions)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Columns, startup, Kind::kTransactions)->Apply(startUp);
BENCHMARK_CAPTURE(BM_ColumnsFromLists, transactions, Kind::kTransactions)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Columns, ticks_numeric, Kind::kTicks)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ColumnsFromLists, ticks_numeric, Kind::kTicks)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Columns, ticks_all, Kind::kTicksWithLists)->Apply(listSizes);
BENCHMARK(BM_TimeTexts)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimeTextWriter)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatTimeByPeriod)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Time texts are local times of the data's zone.
  setenv("TZ", "Asia/Shanghai", 0);
  tzset();
  // numpy's BLAS threads would otherwise spin on the cores the packers are measured on; it reads
  // this once, when it loads.
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  py::scoped_interpreter interpreter;
  py::module_::import("sys").attr("path").attr("insert")(0, TESORA_TEST_SUPPORT_DIR);
  py::object create = py::module_::import("numpy_reference").attr("create_nparray");
  pymodule_data::registerCreateNparray(create.ptr());
  std::printf("CPUs for the pools: %d (hardware threads %u)\n", se::RequestData::workerCount(),
              std::thread::hardware_concurrency());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pymodule_data::registerCreateNparray(Py_None);
  return 0;
}
