#include "pymodule_data/kline_packers.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "pymodule_data/array_packer.h"
#include "pymodule_data/field_table.h"
#include "pymodule_data/numpy_bridge.h"
#include "pymodule_data/packer_units.h"
#include "pymodule_data/time_texts.h"
#include "utils/string_utils.h"

namespace pymodule_data {

namespace py = pybind11;

namespace {

constexpr std::array<const char*, 12> kKLineKeys = {"time",         "stime",    "open",
                                                    "high",         "low",      "close",
                                                    "volume",       "amount",   "settelementPrice",
                                                    "openInterest", "preClose", "suspendFlag"};

// One field's cells; the capsule over `buffer` owns it once made.
struct FieldBufferContext {
  uint64_t cells = 0;
  const FieldDescriptor* field = nullptr;
  std::byte* buffer = nullptr;

  FieldBufferContext() = default;
  FieldBufferContext(const FieldBufferContext&) = delete;
  FieldBufferContext& operator=(const FieldBufferContext&) = delete;
  ~FieldBufferContext() {
    // Only "O" cells hold anything to release; a pass over numbers would cost a call per cell.
    const bool objects = field != nullptr && field->dtype == "O";
    for (uint64_t i = 0; objects && i < cells && buffer != nullptr; ++i) {
      field->release(buffer + i * field->itemSize);
    }
    std::free(buffer);
  }
};

void releaseFieldBuffer(PyObject* capsule) {
  void* context = PyCapsule_GetContext(capsule);
  if (context == nullptr) {
    PyErr_Clear();
    return;
  }
  delete static_cast<FieldBufferContext*>(context);
}

struct FieldBuffer {
  std::string name;
  const FieldDescriptor* field;
  std::unique_ptr<FieldBufferContext> cells;
};

}  // namespace

py::dict klinesToDict(const quoter::RecordList& records, int64_t periodMs) {
  std::array<py::list, kKLineKeys.size()> lists;
  TimeTextWriter writer(periodMs);
  for (const quoter::QuoterPtr& record : records) {
    const auto* bar = dynamic_cast<const quoter::KLineData*>(record.get());
    if (bar == nullptr) continue;
    const py::object values[] = {
        py::int_(bar->time),         timeText(writer, bar->time), py::float_(bar->open),
        py::float_(bar->high),       py::float_(bar->low),        py::float_(bar->close),
        py::int_(bar->volume),       py::float_(bar->amount),     py::float_(bar->settelementPrice),
        py::int_(bar->openInterest), py::float_(bar->preClose),   py::int_(bar->suspendFlag)};
    for (std::size_t k = 0; k < lists.size(); ++k) lists[k].append(values[k]);
  }
  py::dict result;
  for (std::size_t k = 0; k < lists.size(); ++k) result[kKLineKeys[k]] = lists[k];
  return result;
}

py::dict packKLineDict(const se::RequestData& query) {
  py::dict result;
  for (const se::StockJob& job : query.jobs) {
    result[textObject(job.key)] = klinesToDict(job.records, query.request.periodMs);
  }
  return result;
}

py::dict packKLineV2(se::RequestData& query, const std::vector<std::string>& names) {
  const FieldTable& table = fieldTable<quoter::KLineData>();
  std::vector<FieldBuffer> fields;
  if (names.empty()) {
    for (const FieldDescriptor& row : table) {
      fields.push_back({std::string(row.name), &row, nullptr});
    }
  } else {
    std::map<std::string, const FieldDescriptor*> byName;
    for (const FieldDescriptor& row : table) byName[utils::toLower(row.name)] = &row;
    for (const std::string& name : names) {
      auto found = byName.find(utils::toLower(name));
      bool seen = false;
      for (const FieldBuffer& f : fields) seen = seen || f.name == name;
      if (found != byName.end() && !seen) fields.push_back({name, found->second, nullptr});
    }
  }
  const uint64_t instruments = query.jobs.size();
  const uint64_t times = query.timeAxis.size();
  std::size_t cellCount = 0;
  if (!checkedBufferSize(instruments, times, &cellCount)) throw std::bad_alloc();
  for (FieldBuffer& f : fields) {
    f.cells = std::make_unique<FieldBufferContext>();
    f.cells->field = f.field;
    std::size_t bytes = 0;
    if (!checkedBufferSize(cellCount, f.cells->field->itemSize, &bytes)) throw std::bad_alloc();
    // At least one byte: a capsule cannot be made over a null pointer. Every cell is written
    // before the buffer is seen, so only "O" cells (released on failure) start zeroed.
    const std::size_t size = std::max<std::size_t>(bytes, 1);
    f.cells->buffer =
        static_cast<std::byte*>(f.field->dtype == "O" ? std::calloc(size, 1) : std::malloc(size));
    if (f.cells->buffer == nullptr) throw std::bad_alloc();
    f.cells->cells = cellCount;
  }

  std::unordered_map<const se::StockJob*, uint64_t> indexOf;
  for (const se::StockJob& job : query.jobs) indexOf.emplace(&job, indexOf.size());
  {
    // Bar fields are numbers: the rows are written without touching Python.
    py::gil_scoped_release unlocked;
    query.runOnPool([&](se::StockJob& job) {
      enterPackerUnit(job);
      const uint64_t k = indexOf.at(&job);
      for (uint64_t i = 0; i < times; ++i) {
        const quoter::QuoterBase* record = i < job.records.size() ? job.records[i].get() : nullptr;
        const std::byte* bytes = table.bytesOf(record);
        for (const FieldBuffer& f : fields) {
          const FieldDescriptor& field = *f.cells->field;
          field.put(f.cells->buffer + (k * times + i) * field.itemSize, bytes);
        }
      }
    });
  }

  py::dict result;
  py::tuple shape = py::make_tuple(instruments, times);
  for (FieldBuffer& f : fields) {
    const FieldDescriptor& field = *f.cells->field;
    py::object capsule = py::reinterpret_steal<py::object>(
        PyCapsule_New(f.cells->buffer, nullptr, &releaseFieldBuffer));
    if (!capsule || PyCapsule_SetContext(capsule.ptr(), f.cells.get()) != 0) {
      throw py::error_already_set();
    }
    f.cells.release();
    py::object array = createNumpyArray(shape.ptr(), field.dtype, capsule.ptr(), field.itemSize);
    if (array.is_none()) throw std::runtime_error("createNumpyArrayFunc returned None");
    result[textObject(f.name)] = array;
  }
  return result;
}

py::list klineV2Result(se::RequestData& query, const std::vector<std::string>& names) {
  py::list codes;
  for (const std::string& code : query.codes()) codes.append(textObject(code));
  py::list times;
  TimeTextWriter writer(query.request.periodMs);
  for (int64_t ms : query.timeAxis) times.append(timeText(writer, ms));
  py::list header;
  header.append(codes);
  header.append(times);
  py::list result;
  result.append(header);
  result.append(packKLineV2(query, names));
  return result;
}

}  // namespace pymodule_data
