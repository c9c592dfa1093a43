// Packing records through the numpy field tables, against a hand-written loop that copies the
// same members and against memcpy of the output bytes (the ceiling); and building the tick
// table's four lists per row with the interpreter lock taken per list or held throughout.

#include <Python.h>
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "pyboundary/interpreter_lock.h"
#include "pymodule_data/field_table.h"
#include "quoter/field_list.h"

namespace {

using pymodule_data::FieldTable;
using pymodule_data::fieldTable;

// One million records per record type, for every table benchmark.
constexpr std::size_t kRecords = 1'000'000;

// Each record behind its own shared pointer, as the query's record lists hold them.
template <typename R>
const quoter::RecordList& records() {
  // Built once per R on the first call: record i's arithmetic members get i * 64 + n, where n
  // counts those members from 1, so record 2's third one is 131.
  static const quoter::RecordList list = [] {
    quoter::RecordList out;
    out.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      auto record = std::make_shared<R>();
      int n = 0;
      // forEachField visits each member, and the generic lambda is instantiated for each member's
      // type.
      quoter::forEachField(*record, [&](const quoter::FieldInfo&, auto& member) {
        // if constexpr compiles the assignment only for arithmetic members, and only those advance
        // n; list members keep their defaults.
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(member)>>) {
          member = static_cast<std::decay_t<decltype(member)>>(i * 64 + ++n);
        }
      });
      out.push_back(std::move(record));
    }
    return out;
  }();
  return list;
}

template <typename R>
void BM_Table(benchmark::State& state) {
  // The packer is built once from the type's table; rowSize is the width of one packed row.
  const pymodule_data::RowPacker packer(fieldTable<R>());
  const auto& list = records<R>();
  std::vector<std::byte> out(list.size() * packer.rowSize());
  for (auto _ : state) {
    std::byte* dest = out.data();
    for (const auto& record : list) {
      // Each call writes one row and dest moves by rowSize, so the rows lie back to back with no
      // gap.
      packer.pack(dest, record.get());
      dest += packer.rowSize();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}

template <typename T>
std::byte* put(std::byte* dest, const T& value) {
  std::memcpy(dest, &value, sizeof value);
  return dest + sizeof value;
}

void BM_HandWritten_KLineData(benchmark::State& state) {
  const auto& list = records<quoter::KLineData>();
  // 84 bytes per record; the puts below advance dest by each member's size, so this width has to
  // cover all of them.
  std::vector<std::byte> out(list.size() * 84);
  for (auto _ : state) {
    std::byte* dest = out.data();
    for (const auto& record : list) {
      // The list for this type holds only KLineData records, so the downcast matches.
      const auto& k = static_cast<const quoter::KLineData&>(*record);
      dest = put(dest, k.time);
      dest = put(dest, k.open);
      dest = put(dest, k.high);
      dest = put(dest, k.low);
      dest = put(dest, k.close);
      dest = put(dest, k.volume);
      dest = put(dest, k.amount);
      dest = put(dest, k.settelementPrice);
      dest = put(dest, k.openInterest);
      dest = put(dest, k.preClose);
      dest = put(dest, k.suspendFlag);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}

void BM_HandWritten_TransactionCount(benchmark::State& state) {
  const auto& list = records<quoter::TransactionCount>();
  // 368 bytes per record, the width the puts below write.
  std::vector<std::byte> out(list.size() * 368);
  for (auto _ : state) {
    std::byte* dest = out.data();
    for (const auto& record : list) {
      const auto& c = static_cast<const quoter::TransactionCount&>(*record);
      // The table's order is the record's, every member after the base's time.
      dest = put(dest, c.time);
// QUOTER_FIELDS_TransactionCount expands PUT_MEMBER once per field, so members added to that list
// are copied here as well.
#define PUT_MEMBER(type, name, compare, key) dest = put(dest, c.name);
      QUOTER_FIELDS_TransactionCount(PUT_MEMBER)
#undef PUT_MEMBER
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}

template <typename R>
void BM_Memcpy(benchmark::State& state) {
  // The output size of the table benchmark for R, so the figures compare directly.
  const std::size_t size = kRecords * fieldTable<R>().rowSize();
  // from is filled so that its pages are touched before timing begins.
  std::vector<std::byte> from(size, std::byte{1}), to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_Table<quoter::KLineData>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandWritten_KLineData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<quoter::KLineData>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Table<quoter::TransactionCount>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandWritten_TransactionCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<quoter::TransactionCount>)->Unit(benchmark::kMillisecond);

// Tick rows' four list fields, packed by a thread that does not hold the interpreter lock.
constexpr std::size_t kTicks = 100'000;
const char* const kListFields[] = {"askPrice", "bidPrice", "askVol", "bidVol"};

// Only the ask lists are given values; the same tick is packed kTicks times.
void packTickLists(benchmark::State& state, bool holdLock) {
  const FieldTable& table = fieldTable<quoter::QuoterAllData>();
  auto tick = std::make_shared<quoter::QuoterAllData>();
  tick->askPrice = {1.5, 2.5, 3.5, 4.5, 5.5};
  tick->askVol = {100000, 200000, 300000, 400000, 500000};
  // Each field is read from the record's base bytes plus its offset.
  const std::byte* bytes = table.bytesOf(tick.get());
  std::vector<const pymodule_data::FieldDescriptor*> fields;
  for (const char* name : kListFields) fields.push_back(table.find(name));
  // One 8-byte slot per field per tick: 100,000 * 4 * 8 = 3.2 MB.
  std::vector<std::byte> slots(kTicks * fields.size() * 8);
  auto pack = [&] {
    std::byte* slot = slots.data();
    for (std::size_t i = 0; i < kTicks; ++i) {
      for (const auto* field : fields) {
        // Each getter call writes into its 8-byte slot a value that the loop below releases as a
        // Python object.
        field->getter(slot, bytes + field->offset);
        slot += 8;
      }
    }
  };
  for (auto _ : state) {
    // With holdLock the whole pass runs under one acquisition; otherwise pack runs without the
    // lock, as on a worker that has not taken it.
    if (holdLock) {
      pyboundary::withInterpreterLock(pack);
    } else {
      pack();
    }
    // Releasing the 400,000 objects is left out of the timing, and it is done under the lock
    // because it drops Python objects.
    state.PauseTiming();
    pyboundary::withInterpreterLock([&] {
      for (std::size_t at = 0; at < slots.size(); at += 8) {
        pymodule_data::releasePyObject(slots.data() + at);
      }
    });
    state.ResumeTiming();
  }
  // Items are lists built: iterations * 100,000 ticks * 4 fields.
  state.SetItemsProcessed(state.iterations() * kTicks * fields.size());
}

void BM_TickLists_LockPerList(benchmark::State& state) { packTickLists(state, false); }
void BM_TickLists_LockHeld(benchmark::State& state) { packTickLists(state, true); }
BENCHMARK(BM_TickLists_LockPerList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickLists_LockHeld)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // After Py_Initialize the main thread holds the lock; PyEval_SaveThread gives it up and keeps
  // the thread state for the restore below.
  Py_Initialize();
  // The benchmarks run like the packers' workers: on a thread that does not hold the lock.
  PyThreadState* main = PyEval_SaveThread();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The saved thread state takes the lock back before main returns.
  PyEval_RestoreThread(main);
  return 0;
}
