#include "pymodule_data/column_packer.h"

#include <cxxabi.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/thread/locks.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>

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
    made.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    made.tp_doc = "A column of list addresses that owns the lists.";
    made.tp_base = &PyBytes_Type;
    return made;
  }();
  static bool ready = false;
  if (!ready) {
    if (PyType_Ready(&type) < 0) throw py::error_already_set();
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
  py::object bytes;  // made under the lock; only its unit writes the cells until it is done
};

// Where the unit writes a column, without touching the object.
struct Cells {
  const FieldDescriptor* row;
  std::byte* data;
};

// One job's unit and what it leaves for the calling thread.
struct ColumnUnit {
  se::StockJob* job = nullptr;
  uint64_t entries = 0;
  std::vector<Column> selected;  // in table order
  std::vector<Cells> numbers;    // the same columns, split by kind
  std::vector<Cells> objects;
  std::unique_ptr<char[]> texts;  // entry i's time text at i × kMaxText
  std::unique_ptr<uint8_t[]> textSizes;
};

void packUnit(const FieldTable& table, const FieldDescriptor* timeRow, int64_t periodMs,
              ColumnUnit& unit) {
  enterPackerUnit(*unit.job);
  const quoter::RecordList& records = unit.job->records;
  const uint64_t n = unit.entries;
  std::size_t textBytes = 0;
  if (!checkedBufferSize(n, TimeTextWriter::kMaxText, &textBytes)) throw std::bad_alloc();
  unit.texts.reset(new char[std::max<std::size_t>(textBytes, 1)]);
  unit.textSizes.reset(new uint8_t[std::max<uint64_t>(n, 1)]);
  TimeTextWriter writer(periodMs);
  for (uint64_t i = 0; i < n; ++i) {
    const std::byte* bytes = table.bytesOf(records[i].get());
    for (const Cells& c : unit.numbers) c.row->put(c.data + i * c.row->itemSize, bytes);
    int64_t time = 0;
    if (timeRow != nullptr) timeRow->put(reinterpret_cast<std::byte*>(&time), bytes);
    unit.textSizes[i] =
        static_cast<uint8_t>(writer.write(time, unit.texts.get() + i * TimeTextWriter::kMaxText));
  }
  if (!unit.objects.empty()) {
    inLockedBlocks(n, [&](uint64_t from, uint64_t to) {
      for (uint64_t i = from; i < to; ++i) {
        const std::byte* bytes = table.bytesOf(records[i].get());
        for (const Cells& c : unit.objects) c.row->put(c.data + i * 8, bytes);
      }
    });
  }
  unit.job->packedCount = n;
  quoter::RecordList().swap(unit.job->records);
}

// The job's tuple; needs the interpreter lock.
py::tuple unitTuple(ColumnUnit& unit) {
  PyObject* times = PyList_New(static_cast<Py_ssize_t>(unit.entries));
  if (times == nullptr) throw std::runtime_error("Could not allocate list object!");
  py::list timeList = py::reinterpret_steal<py::list>(times);
  // Records of one time (ticks within a second, trades of one millisecond) share one str: a
  // new object costs far more than comparing a few bytes with the last text.
  const char* previous = nullptr;
  PyObject* previousText = nullptr;
  for (uint64_t i = 0; i < unit.entries; ++i) {
    const char* text = unit.texts.get() + i * TimeTextWriter::kMaxText;
    const uint8_t size = unit.textSizes[i];
    if (previous != nullptr && size == unit.textSizes[i - 1] &&
        std::memcmp(text, previous, size) == 0) {
      Py_INCREF(previousText);
    } else {
      previousText = asciiText(text, size).release().ptr();
    }
    previous = text;
    PyList_SET_ITEM(times, static_cast<Py_ssize_t>(i), previousText);
  }
  unit.texts.reset();
  unit.textSizes.reset();
  py::list fields;
  for (Column& c : unit.selected) {
    fields.append(py::make_tuple(py::str(c.row->name.data(), c.row->name.size()),
                                 py::str(c.row->dtype.data(), c.row->dtype.size()),
                                 std::move(c.bytes)));
  }
  return py::make_tuple(textObject(unit.job->key), std::move(timeList), std::move(fields));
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
  // Every column exists before any unit runs: a size that cannot be had fails here, with
  // nothing posted.
  std::vector<ColumnUnit> units(query.jobs.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    ColumnUnit& unit = units[k];
    unit.job = &query.jobs[k];
    unit.entries = unit.job->records.size();
    for (const FieldDescriptor* row : rows) {
      Cells cells{row, nullptr};
      unit.selected.push_back({row, makeColumn(*row, unit.entries, &cells.data)});
      (row->dtype == "O" ? unit.objects : unit.numbers).push_back(cells);
    }
  }
  if (!units.empty() && !query.ioService) {
    throw std::logic_error("the query's workers are not started");
  }

  std::exception_ptr first;
  std::size_t posted = 0;
  {
    py::gil_scoped_release unlocked;
    try {
      for (ColumnUnit& unit : units) {
        se::StockJob& job = *unit.job;
        {
          boost::unique_lock<boost::shared_mutex> lock(job.mutex);
          job.done = false;
          job.error = nullptr;
        }
        boost::asio::post(*query.ioService, [&table, timeRow, periodMs, &unit] {
          std::exception_ptr error;
          try {
            packUnit(table, timeRow, periodMs, unit);
          } catch (abi::__forced_unwind&) {
            throw;
          } catch (...) {
            error = std::current_exception();
          }
          // Woken under the lock: once the caller sees `done` the unit touches the job no more,
          // so the job may go as soon as the caller has seen it.
          se::StockJob& job = *unit.job;
          boost::unique_lock<boost::shared_mutex> lock(job.mutex);
          job.error = error;
          job.done = true;
          job.condition.notify_all();
        });
        ++posted;
      }
    } catch (...) {
      first = std::current_exception();
    }
    // Every posted unit is waited for, whatever failed: they use the jobs and the columns.
    for (std::size_t k = 0; k < posted; ++k) {
      se::StockJob& job = *units[k].job;
      {
        boost::shared_lock<boost::shared_mutex> lock(job.mutex);
        job.condition.wait(lock, [&job] { return job.done; });
        if (!first) first = job.error;
      }
      if (first) continue;
      // The job's mutex is let go first: no thread waits for the interpreter lock holding one
      // of ours, and a unit seen done touches its job no more.
      const bool ran = pyboundary::withInterpreterLock([&] {
        try {
          result.append(unitTuple(units[k]));
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          first = std::current_exception();
        }
      });
      if (!ran && !first) {
        first = std::make_exception_ptr(std::runtime_error("the interpreter is finalising"));
      }
    }
  }
  if (first) std::rethrow_exception(first);
  return result;
}

}  // namespace pymodule_data
