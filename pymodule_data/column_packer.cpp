#include "pymodule_data/column_packer.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "pyboundary/interpreter_lock.h"
#include "pymodule_data/array_packer.h"
#include "pymodule_data/packer_units.h"
#include "pymodule_data/time_texts.h"
#include "utils/string_utils.h"

namespace pymodule_data {

namespace py = pybind11;

namespace {

// An "O" column: bytes of 8-byte list addresses that also owns the lists, so that they live
// exactly as long as the column that names them. Python cannot make one; cells never written
// stay zero and own nothing.
void deallocObjectColumn(PyObject* self) {
  const char* cells = PyBytes_AS_STRING(self);
  const Py_ssize_t count = PyBytes_GET_SIZE(self) / 8;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* list = nullptr;
    std::memcpy(&list, cells + i * 8, sizeof list);
    Py_XDECREF(list);
  }
  PyBytes_Type.tp_dealloc(self);
}

// Readied once, under the interpreter lock, and never released: columns may outlive any owner.
PyTypeObject* objectColumnType() {
  static PyTypeObject type = [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    PyTypeObject made{PyVarObject_HEAD_INIT(nullptr, 0)};  // the rest zero
#pragma GCC diagnostic pop
    made.tp_name = "Tesora.ObjectColumn";
    made.tp_basicsize = PyBytes_Type.tp_basicsize;
    made.tp_itemsize = PyBytes_Type.tp_itemsize;
    made.tp_dealloc = &deallocObjectColumn;
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    made.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
    made.tp_flags = Py_TPFLAGS_DEFAULT;
#endif
    made.tp_doc = "A column of list addresses that owns the lists.";
    made.tp_base = &PyBytes_Type;
    return made;
  }();
  static bool ready = false;
  if (!ready) {
    if (PyType_Ready(&type) < 0) throw py::error_already_set();
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    // Before 3.10 no flag says so: a type readied without tp_new inherits bytes', which would
    // let a script make a column of addresses that its end then releases.
    type.tp_new = nullptr;
#endif
    ready = true;
  }
  return &type;
}

// Zero-filled for "O" rows (an unwritten cell owns nothing); otherwise left for the unit.
py::object makeColumn(const FieldDescriptor& row, uint64_t entries, std::byte** data) {
  std::size_t size = 0;
  if (!checkedBufferSize(entries, row.itemSize, &size)) throw std::bad_alloc();
  PyObject* made = nullptr;
  if (row.dtype == "O") {
    py::object args = py::make_tuple(static_cast<Py_ssize_t>(size));
    made = PyBytes_Type.tp_new(objectColumnType(), args.ptr(), nullptr);
  } else {
    made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  }
  if (made == nullptr) throw py::error_already_set();
  *data = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(made));
  return py::reinterpret_steal<py::object>(made);
}

struct Column {
  const FieldDescriptor* row;
  py::object bytes;  // made under the lock; only the job's blocks write the cells
};

// Where a block writes a column, without touching the object.
struct Cells {
  const FieldDescriptor* row;
  std::byte* data;
};

// One job: its columns, made before any block runs, and its list of time texts, made by the
// calling thread block by block.
struct ColumnJob {
  se::StockJob* job = nullptr;
  uint64_t entries = 0;
  std::vector<Column> selected;  // in table order
  std::vector<Cells> numbers;    // the same columns, split by kind
  std::vector<Cells> objects;
  std::atomic<uint64_t> blocksLeft{0};
  py::object times;
  // The last text made, for a run of equal times across blocks.
  char lastText[TimeTextWriter::kMaxText];
  uint8_t lastSize = 0;
  PyObject* lastObject = nullptr;  // borrowed from times
};

// Entries of one job beyond this are split into blocks that several threads pack at once; the
// calling thread makes a block's texts while later blocks are still being packed.
constexpr uint64_t kBlockEntries = uint64_t{1} << 16;

// Entries [from, to) of one job, and the texts its unit wrote for the calling thread.
struct ColumnBlock {
  ColumnJob* job;
  uint64_t from, to;
  std::unique_ptr<char[]> texts;  // entry from + i's text at i × kMaxText
  std::unique_ptr<uint8_t[]> textSizes;
};

void packBlock(const FieldTable& table, const FieldDescriptor* timeRow, int64_t periodMs,
               ColumnBlock& block) {
  ColumnJob& unit = *block.job;
  if (block.from == 0) enterPackerUnit(*unit.job);
  const quoter::RecordList& records = unit.job->records;
  const uint64_t n = block.to - block.from;
  block.texts.reset(new char[std::max<uint64_t>(n, 1) * TimeTextWriter::kMaxText]);
  block.textSizes.reset(new uint8_t[std::max<uint64_t>(n, 1)]);
  TimeTextWriter writer(periodMs);
  for (uint64_t i = block.from; i < block.to; ++i) {
    const std::byte* bytes = table.bytesOf(records[i].get());
    for (const Cells& c : unit.numbers) c.row->put(c.data + i * c.row->itemSize, bytes);
    int64_t time = 0;
    if (timeRow != nullptr) timeRow->put(reinterpret_cast<std::byte*>(&time), bytes);
    const uint64_t at = i - block.from;
    block.textSizes[at] =
        static_cast<uint8_t>(writer.write(time, block.texts.get() + at * TimeTextWriter::kMaxText));
  }
  if (!unit.objects.empty()) {
    inLockedBlocks(n, [&](uint64_t from, uint64_t to) {
      for (uint64_t i = block.from + from; i < block.from + to; ++i) {
        const std::byte* bytes = table.bytesOf(records[i].get());
        for (const Cells& c : unit.objects) c.row->put(c.data + i * 8, bytes);
      }
    });
  }
  // The job's last block to end has seen every other block's reads of the records.
  if (unit.blocksLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    unit.job->packedCount = unit.entries;
    quoter::RecordList().swap(unit.job->records);
    unit.job->recordTimes.reset();
  }
}

// The block's texts into the job's list; needs the interpreter lock.
void addTexts(ColumnBlock& block) {
  ColumnJob& unit = *block.job;
  if (block.from == 0) {
    PyObject* times = PyList_New(static_cast<Py_ssize_t>(unit.entries));
    if (times == nullptr) throw std::runtime_error("Could not allocate list object!");
    unit.times = py::reinterpret_steal<py::object>(times);
  }
  // Records of one time (ticks within a second, trades of one millisecond) share one str: a
  // new object costs far more than comparing a few bytes with the last text.
  for (uint64_t i = block.from; i < block.to; ++i) {
    const char* text = block.texts.get() + (i - block.from) * TimeTextWriter::kMaxText;
    const uint8_t size = block.textSizes[i - block.from];
    if (unit.lastObject != nullptr && size == unit.lastSize &&
        std::memcmp(text, unit.lastText, size) == 0) {
      Py_INCREF(unit.lastObject);
    } else {
      unit.lastObject = asciiText(text, size).release().ptr();
      std::memcpy(unit.lastText, text, size);
      unit.lastSize = size;
    }
    PyList_SET_ITEM(unit.times.ptr(), static_cast<Py_ssize_t>(i), unit.lastObject);
  }
  block.texts.reset();
  block.textSizes.reset();
}

// The job's tuple; needs the interpreter lock.
py::tuple jobTuple(ColumnJob& unit) {
  py::list fields;
  for (Column& c : unit.selected) {
    fields.append(py::make_tuple(py::str(c.row->name.data(), c.row->name.size()),
                                 py::str(c.row->dtype.data(), c.row->dtype.size()),
                                 std::move(c.bytes)));
  }
  return py::make_tuple(textObject(unit.job->key), std::move(unit.times), std::move(fields));
}

}  // namespace

py::list packColumnBytes(const FieldTable& table, se::RequestData& query,
                         const std::vector<std::string>& names) {
  std::set<std::string> selection;
  for (const std::string& name : names) selection.insert(utils::toLower(name));
  std::vector<const FieldDescriptor*> rows;
  for (const FieldDescriptor& row : table) {
    if (names.empty() || selection.count(utils::toLower(row.name)) != 0) rows.push_back(&row);
  }
  const FieldDescriptor* timeRow = table.find("time");
  const int64_t periodMs = query.request.periodMs;

  py::list result;
  // Every column exists before any block runs: a size that cannot be had fails here, with
  // nothing posted. Empty jobs get one empty block, so that they still get their tuple.
  std::unique_ptr<ColumnJob[]> units(new ColumnJob[query.jobs.size()]);
  std::vector<ColumnBlock> blocks;
  for (std::size_t k = 0; k < query.jobs.size(); ++k) {
    ColumnJob& unit = units[k];
    unit.job = &query.jobs[k];
    unit.entries = unit.job->records.size();
    for (const FieldDescriptor* row : rows) {
      Cells cells{row, nullptr};
      unit.selected.push_back({row, makeColumn(*row, unit.entries, &cells.data)});
      (row->dtype == "O" ? unit.objects : unit.numbers).push_back(cells);
    }
    uint64_t from = 0;
    do {
      const uint64_t to = std::min(unit.entries, from + kBlockEntries);
      blocks.push_back({&unit, from, to, nullptr, nullptr});
      unit.blocksLeft.fetch_add(1, std::memory_order_relaxed);
      from = to;
    } while (from < unit.entries);
  }

  pyboundary::withoutInterpreterLock([&] {
    query.runOnPool(
        blocks.size(), [&](std::size_t i) { packBlock(table, timeRow, periodMs, blocks[i]); },
        [&](std::size_t i) {
          ColumnBlock& block = blocks[i];
          underInterpreterLock([&] {
            addTexts(block);
            if (block.to == block.job->entries) result.append(jobTuple(*block.job));
          });
        });
  });
  return result;
}

}  // namespace pymodule_data
