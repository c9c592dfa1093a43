#include "pymodule_data/array_packer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "pyboundary/interpreter_lock.h"
#include "pymodule_data/numpy_bridge.h"
#include "pymodule_data/packer_units.h"
#include "utils/forced_unwind.h"
#include "utils/string_utils.h"

namespace pymodule_data {

namespace py = pybind11;

std::vector<std::string> textsOf(py::handle sequence, const char* argument) {
  if (!PyList_Check(sequence.ptr()) && !PyTuple_Check(sequence.ptr())) {
    throw py::type_error(std::string(argument) + " must be a list of str");
  }
  std::vector<std::string> texts;
  for (py::handle item : sequence) {
    if (PyUnicode_Check(item.ptr())) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
      if (text == nullptr) throw py::error_already_set();
      texts.emplace_back(text, static_cast<std::size_t>(size));
    } else if (PyBytes_Check(item.ptr())) {
      texts.emplace_back(PyBytes_AS_STRING(item.ptr()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(item.ptr())));
    } else {
      throw py::type_error(std::string(argument) + " must be a list of str");
    }
  }
  return texts;
}

std::vector<const FieldDescriptor*> selectFields(const FieldTable& table,
                                                 const std::vector<std::string>& names) {
  std::vector<const FieldDescriptor*> fields;
  if (names.empty()) {
    for (const FieldDescriptor& row : table) fields.push_back(&row);
    return fields;
  }
  std::map<std::string, const FieldDescriptor*> byName;
  for (const FieldDescriptor& row : table) byName[utils::toLower(row.name)] = &row;
  for (const std::string& name : names) {
    auto found = byName.find(utils::toLower(name));
    if (found == byName.end()) continue;
    if (std::find(fields.begin(), fields.end(), found->second) == fields.end()) {
      fields.push_back(found->second);
    }
  }
  return fields;
}

py::object textObject(const std::string& text) {
  PyObject* made =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

bool checkedBufferSize(uint64_t rows, uint64_t itemSize, std::size_t* bytes) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(rows, itemSize, &product)) return false;
  // Beyond this no allocation can succeed, and pointer differences would overflow.
  if (product > static_cast<uint64_t>(PTRDIFF_MAX)) return false;
  *bytes = static_cast<std::size_t>(product);
  return true;
}

namespace {

// Row buffers come from malloc, or calloc for rows with "O" cells, and are freed with std::free.
// Not on huge pages: where the kernel must find or make 2 MiB of free memory at the first touch,
// a fault stalled the pack for tens of milliseconds (one 10 MB buffer took 2.5 to 87 ms), which a
// caller cannot foresee; small pages cost a steady few milliseconds more.
std::byte* allocateRows(std::size_t bytes, bool zeroed) {
  // At least one byte: a capsule cannot be made over a null pointer.
  const std::size_t size = std::max<std::size_t>(bytes, 1);
  return static_cast<std::byte*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
}

// One instrument's packed rows; the capsule over `buffer` owns it once made.
struct PackedRows {
  uint64_t rows = 0;
  uint64_t itemSize = 0;
  std::vector<const FieldDescriptor*> fields;
  std::byte* buffer = nullptr;
  // Some row holds "O" cells: only then is there anything to release, and only then must the
  // buffer start zeroed.
  bool lists = false;

  PackedRows() = default;
  PackedRows(const PackedRows&) = delete;
  PackedRows& operator=(const PackedRows&) = delete;
  // Cells of "O" rows are zeroed before packing, so a row a failed pack never reached releases
  // nothing.
  ~PackedRows() {
    std::byte* cell = buffer;
    for (uint64_t i = 0; lists && i < rows && cell != nullptr; ++i) {
      for (const FieldDescriptor* field : fields) {
        field->release(cell);
        cell += field->itemSize;
      }
    }
    std::free(buffer);
  }
};

// The capsule destructor: releases the "O" cells and frees the buffer.
void releaseArrayBuffer(PyObject* capsule) {
  void* context = PyCapsule_GetContext(capsule);
  if (context == nullptr) {
    PyErr_Clear();
    return;
  }
  delete static_cast<PackedRows*>(context);
}

// An instrument's buffer, not yet packed. Rows with "O" cells start zeroed, so a row a failed
// pack never reached releases nothing.
std::unique_ptr<PackedRows> allocatePackedRows(const RowPacker& packer, uint64_t rows) {
  auto packed = std::make_unique<PackedRows>();
  std::size_t bytes = 0;
  if (!checkedBufferSize(rows, packer.rowSize(), &bytes)) throw std::bad_alloc();
  const bool lists = std::any_of(packer.rows().begin(), packer.rows().end(),
                                 [](const FieldDescriptor* row) { return row->dtype == "O"; });
  // Numeric rows overwrite every byte, so only rows with "O" cells pay for zeroing.
  packed->buffer = allocateRows(bytes, lists);
  if (packed->buffer == nullptr) throw std::bad_alloc();
  packed->fields = packer.rows();
  packed->itemSize = packer.rowSize();
  packed->rows = rows;
  packed->lists = lists;
  return packed;
}

// Packs records [from, to) into their rows of `packed`.
void packSlice(const RowPacker& packer, const quoter::RecordList& records, PackedRows& packed,
               uint64_t from, uint64_t to) {
  const auto packFrom = [&](uint64_t first, uint64_t last) {
    for (uint64_t i = first; i < last; ++i) {
      packer.pack(packed.buffer + i * packer.rowSize(), records[i].get());
    }
  };
  if (packed.lists) {
    inLockedBlocks(to - from, [&](uint64_t a, uint64_t b) { packFrom(from + a, from + b); });
  } else {
    packFrom(from, to);
  }
}

// Rows of one instrument beyond this are split into blocks that several threads pack at once,
// each into its own slice of the one buffer: a single large instrument is not left to one core.
constexpr uint64_t kBlockRows = uint64_t{1} << 16;

// One instrument: its buffer, made before any block runs, and handed on once its last block is
// packed.
struct InstrumentRows {
  se::StockJob* job = nullptr;
  std::unique_ptr<PackedRows> rows;
};

struct Block {
  std::size_t instrument;
  uint64_t from, to;
};

// What the units of one call share. After the first error later blocks are skipped.
struct Pack {
  const RowPacker& packer;
  se::RequestData& query;
  PyObject* dict;
  PyObject* dtype;

  Pack(const RowPacker& p, se::RequestData& q, PyObject* d, PyObject* t)
      : packer(p), query(q), dict(d), dtype(t) {}

  std::unique_ptr<InstrumentRows[]> instruments;
  std::vector<Block> blocks;
  std::atomic<bool> failed{false};

  // Every buffer before any block runs: a size that cannot be had fails here, with nothing
  // started. Empty instruments get one empty block, so that they still get their array.
  void allocate() {
    const std::size_t count = query.jobs.size();
    instruments.reset(new InstrumentRows[count]);
    for (std::size_t k = 0; k < count; ++k) {
      InstrumentRows& instrument = instruments[k];
      instrument.job = &query.jobs[k];
      const uint64_t rows = instrument.job->records.size();
      instrument.rows = allocatePackedRows(packer, rows);
      uint64_t from = 0;
      do {
        const uint64_t to = std::min(rows, from + kBlockRows);
        blocks.push_back({k, from, to});
        from = to;
      } while (from < rows);
    }
  }

  // A pool unit.
  void packBlock(std::size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    const Block& block = blocks[i];
    InstrumentRows& instrument = instruments[block.instrument];
    try {
      if (block.from == 0) enterPackerUnit(*instrument.job);
      // Read in place: the job and its records outlive the call, and nothing changes them
      // while it runs. A copy would cost two atomic operations per record.
      packSlice(packer, instrument.job->records, *instrument.rows, block.from, block.to);
    } catch (...) {
      failed = true;
      throw;
    }
  }

  // On the array thread, once block i and every block before it have ended: the instrument's
  // array when i is its last block.
  void blockFinished(std::size_t i) {
    // An instrument's blocks are neighbours, so its last one ending means they all have.
    if (i + 1 < blocks.size() && blocks[i + 1].instrument == blocks[i].instrument) return;
    InstrumentRows& instrument = instruments[blocks[i].instrument];
    underInterpreterLock([&] { makeArray(instrument); });
  }

  // Runs under the interpreter lock.
  void makeArray(InstrumentRows& instrument) {
    std::unique_ptr<PackedRows>& rows = instrument.rows;
    py::object key = textObject(instrument.job->key);
    py::tuple shape = py::make_tuple(static_cast<unsigned long long>(rows->rows));
    py::object capsule = py::reinterpret_steal<py::object>(
        PyCapsule_New(rows->buffer, nullptr, &releaseArrayBuffer));
    if (!capsule) throw py::error_already_set();
    const uint64_t itemSize = rows->itemSize;
    if (PyCapsule_SetContext(capsule.ptr(), rows.get()) != 0) throw py::error_already_set();
    rows.release();
    // Every instrument gets the one descriptor list: a callable may keep the dtype it made
    // from the list for as long as it is handed the same object.
    py::object array = createNumpyArray(shape.ptr(), dtype, capsule.ptr(), itemSize);
    if (array.is_none()) {
      throw std::runtime_error("createNumpyArrayFunc returned None");
    }
    if (PyDict_SetItem(dict, key.ptr(), array.ptr()) != 0) throw py::error_already_set();
  }
};

}  // namespace

py::object packArrayDict(const FieldTable& table, se::RequestData& query,
                         const std::vector<const FieldDescriptor*>& fields) {
  const RowPacker packer(table, fields);
  py::dict dict;
  py::list dtype;
  for (const FieldDescriptor* field : fields) {
    dtype.append(py::make_tuple(py::str(field->name.data(), field->name.size()),
                                py::str(field->dtype.data(), field->dtype.size())));
  }

  Pack pack(packer, query, dict.ptr(), dtype.ptr());
  std::exception_ptr error;
  pyboundary::withoutInterpreterLock([&] {
    try {
      pack.allocate();
      // The array thread waits for the blocks in order and makes each instrument's array as
      // soon as its last block is packed, while later blocks are still being packed.
      query.runOnArrayThread([&pack, &query] {
        query.runOnPool(
            pack.blocks.size(), [&pack](std::size_t i) { pack.packBlock(i); },
            [&pack](std::size_t i) { pack.blockFinished(i); });
      });
    } catch (...) {
      utils::rethrowForcedUnwind();
      error = std::current_exception();
    }
    // Buffers never handed on (after an error) are freed here, without the interpreter lock.
    pack.instruments.reset();
  });
  if (error) std::rethrow_exception(error);
  return dict;
}

}  // namespace pymodule_data
