#include "pymodule_data/kline_packers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "pyboundary/interpreter_lock.h"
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

namespace {

// Axis times beyond this are split into blocks that several threads write at once, both for one
// instrument's cells and for the header's texts.
constexpr uint64_t kAxisBlock = uint64_t{1} << 16;

// Axis times [from, to) as texts, written by a pool unit for the calling thread.
struct TextBlock {
  uint64_t from, to;
  std::unique_ptr<char[]> texts;  // time from + i's text at i × kMaxText
  std::unique_ptr<uint8_t[]> sizes;
};

// Axis times [from, to) of one instrument's cells.
struct CellBlock {
  uint64_t instrument, from, to;
};

// The "v2" arrays and, when `times` is given, the axis texts into it: the texts are written on
// the pool with the cells, and the calling thread makes each block's str objects while the
// cells are still being written.
py::dict packKLineV2Into(se::RequestData& query, const std::vector<std::string>& names,
                         py::list* times) {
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
  const uint64_t axis = query.timeAxis.size();
  std::size_t cellCount = 0;
  if (!checkedBufferSize(instruments, axis, &cellCount)) throw std::bad_alloc();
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

  std::vector<TextBlock> texts;
  if (times != nullptr) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(axis));
    if (list == nullptr) throw std::runtime_error("Could not allocate list object!");
    *times = py::reinterpret_steal<py::list>(list);
    for (uint64_t from = 0; from < axis; from += kAxisBlock) {
      texts.push_back({from, std::min(axis, from + kAxisBlock), nullptr, nullptr});
    }
  }
  // Every instrument gets a block, also over an empty axis.
  std::vector<CellBlock> cells;
  for (uint64_t k = 0; k < instruments; ++k) {
    uint64_t from = 0;
    do {
      cells.push_back({k, from, std::min(axis, from + kAxisBlock)});
      from += kAxisBlock;
    } while (from < axis);
  }
  const auto writeTexts = [&](TextBlock& block) {
    const uint64_t n = block.to - block.from;
    block.texts.reset(new char[n * TimeTextWriter::kMaxText]);
    block.sizes.reset(new uint8_t[n]);
    TimeTextWriter writer(query.request.periodMs);
    for (uint64_t i = 0; i < n; ++i) {
      block.sizes[i] = static_cast<uint8_t>(writer.write(
          query.timeAxis[block.from + i], block.texts.get() + i * TimeTextWriter::kMaxText));
    }
  };
  const auto writeCells = [&](const CellBlock& block) {
    se::StockJob& job = query.jobs[block.instrument];
    if (block.from == 0) enterPackerUnit(job);
    for (uint64_t i = block.from; i < block.to; ++i) {
      const quoter::QuoterBase* record = i < job.records.size() ? job.records[i].get() : nullptr;
      const std::byte* bytes = table.bytesOf(record);
      const uint64_t cell = block.instrument * axis + i;
      for (const FieldBuffer& f : fields) {
        const FieldDescriptor& field = *f.cells->field;
        field.put(f.cells->buffer + cell * field.itemSize, bytes);
      }
    }
  };
  const auto makeTexts = [&](TextBlock& block) {
    for (uint64_t i = block.from; i < block.to; ++i) {
      const std::size_t at = i - block.from;
      PyList_SET_ITEM(times->ptr(), static_cast<Py_ssize_t>(i),
                      asciiText(block.texts.get() + at * TimeTextWriter::kMaxText, block.sizes[at])
                          .release()
                          .ptr());
    }
    block.texts.reset();
    block.sizes.reset();
  };
  // Bar fields are numbers: the cells are written without touching Python.
  pyboundary::withoutInterpreterLock([&] {
    query.runOnPool(
        texts.size() + cells.size(),
        [&](std::size_t i) {
          if (i < texts.size()) {
            writeTexts(texts[i]);
          } else {
            writeCells(cells[i - texts.size()]);
          }
        },
        [&](std::size_t i) {
          if (i >= texts.size()) return;
          underInterpreterLock([&] { makeTexts(texts[i]); });
        });
  });

  py::dict result;
  py::tuple shape = py::make_tuple(instruments, axis);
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

}  // namespace

py::dict packKLineV2(se::RequestData& query, const std::vector<std::string>& names) {
  return packKLineV2Into(query, names, nullptr);
}

py::list klineV2Result(se::RequestData& query, const std::vector<std::string>& names) {
  py::list codes;
  for (const std::string& code : query.codes()) codes.append(textObject(code));
  py::list times;
  py::dict arrays = packKLineV2Into(query, names, &times);
  py::list header;
  header.append(codes);
  header.append(times);
  py::list result;
  result.append(header);
  result.append(arrays);
  return result;
}

}  // namespace pymodule_data
