// Test-only module over the record classes of trelvan: the bytes of an instance, instances
// made from bytes the way replies reach the callbacks, and the record table; and a look at
// SIGBUS handlers, for the queue-cut tests. Two further entry points fail while registering,
// for the import errors of the shared module entry.
#include <pybind11/pybind11.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "pyboundary/python_module_init.h"
#include "pymodule_trade/binding_arguments.h"
#include "pymodule_trade/record_bindings.h"
#include "trading/records.h"

namespace py = pybind11;

namespace {

struct Codec {
  const zirediru::RecordInfo* info;
  py::handle (*type)();
  py::bytes (*bytesOf)(py::handle);
  py::object (*fromBytes)(const char*);
};

template <typename Record>
py::handle typeOf() {
  return py::type::of<Record>();
}

template <typename Record>
py::bytes bytesOf(py::handle instance) {
  const Record& record = instance.cast<const Record&>();
  return py::bytes(reinterpret_cast<const char*>(&record), sizeof record);
}

template <typename Record>
py::object fromBytes(const char* data) {
  Record record;
  std::memcpy(&record, data, sizeof record);
  return pymodule_trade::newRecordObject(record);
}

#define PROBE_CODEC(name, cls, ...) \
  {nullptr, &typeOf<zirediru::name>, &bytesOf<zirediru::name>, &fromBytes<zirediru::name>},

Codec kCodecs[] = {ZIREDIRU_RECORDS(PROBE_CODEC, PROBE_CODEC)};

const Codec& codecOfClass(py::handle cls) {
  for (const Codec& codec : kCodecs) {
    if (codec.type().is(cls)) return codec;
  }
  throw py::type_error("not a trading record class");
}

const Codec& codecOfInstance(py::handle instance) {
  return codecOfClass(py::type::handle_of(instance));
}

std::string_view viewOf(const py::bytes& data) {
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) throw py::error_already_set();
  return {buffer, static_cast<std::size_t>(length)};
}

// A SIGBUS handler that returns without curing anything, as a careless library's would: a
// fault it is handed comes straight back.
void returningSigbusHandler(int) {}

const char* kTypeNames[] = {"int32", "int64", "double", "bool", "text"};

py::object nameOrNone(const char* name) {
  return name ? py::object(py::str(name)) : py::object(py::none());
}

void defineProbe(py::module_& module) {
  py::module_::import("trelvan");
  auto table = zirediru::recordTable();
  for (std::size_t i = 0; i < table.size(); ++i) kCodecs[i].info = &table[i];

  module.def("bytes_of", [](py::handle record) { return codecOfInstance(record).bytesOf(record); });
  module.def("from_bytes", [](py::handle cls, py::bytes data) {
    const Codec& codec = codecOfClass(cls);
    std::string_view bytes = viewOf(data);
    if (bytes.size() != codec.info->size) throw py::value_error("wrong record size");
    return codec.fromBytes(bytes.data());
  });
  // Back-to-back records, as a list reply carries them, into a list of new instances.
  module.def("list_from_bytes", [](py::handle cls, py::bytes data) {
    const Codec& codec = codecOfClass(cls);
    std::string_view bytes = viewOf(data);
    const std::size_t size = codec.info->size;
    if (bytes.size() % size != 0) throw py::value_error("not a whole number of records");
    py::list list(bytes.size() / size);
    for (std::size_t i = 0; i < bytes.size() / size; ++i) {
      list[i] = codec.fromBytes(bytes.data() + i * size);
    }
    return list;
  });
  // The argument forms of the client's methods, echoed back as bytes (None for no record).
  namespace args = pymodule_trade::args;
  using Order = zirediru::_OrderStockReq;
  using Param = zirediru::ModelStrategyCmdStockParam;
  auto recordBytes = [](const auto* record) -> py::object {
    if (record == nullptr) return py::none();
    return py::bytes(reinterpret_cast<const char*>(record), sizeof *record);
  };
  module.def("pass_seq", [](args::Seq seq) { return seq; });
  module.def("pass_text", [](const args::Text& text) { return py::bytes(text); });
  module.def("pass_texts", [](const args::TextList& texts) {
    py::list list;
    for (const auto& text : texts) list.append(py::bytes(text));
    return list;
  });
  module.def("pass_order",
             [recordBytes](args::Seq, args::RecordRef<Order> order) { return recordBytes(order); });
  // A request method's arguments and its copy of the record, and nothing else: the baseline of
  // the request benchmark.
  module.def("order_noop", [](args::Seq seq, args::RecordRef<Order> order) -> args::Seq {
    Order copy{};
    if (order != nullptr) copy = *order;
    asm volatile("" : : "r"(&copy) : "memory");
    return seq;
  });
  module.def("pass_params", [recordBytes](args::Seq, const args::RecordList<Param>& params) {
    py::list list;
    for (const Param* param : params) list.append(recordBytes(param));
    return list;
  });
  // The SIGBUS disposition in force, as an address (0 default, 1 ignore), so that a test can
  // wait for the queues' guard to take first place back from a handler it installed.
  module.def("sigbus_handler", [] {
    struct sigaction current = {};
    ::sigaction(SIGBUS, nullptr, &current);
    return reinterpret_cast<std::uintptr_t>(current.sa_handler);
  });
  module.def("install_returning_sigbus_handler", [] {
    struct sigaction action = {};
    action.sa_handler = returningSigbusHandler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
  // [(class name, struct name, size, [(member, python, offset, width, type, read_only,
  //   default), ...]), ...] in registration order.
  module.def("records", [table] {
    py::list records;
    for (const zirediru::RecordInfo& record : table) {
      py::list fields;
      for (const zirediru::FieldInfo& f : record.fields) {
        fields.append(py::make_tuple(nameOrNone(f.member), nameOrNone(f.python), f.offset, f.width,
                                     kTypeNames[static_cast<int>(f.type)], f.readOnly,
                                     f.defaultValue));
      }
      records.append(
          py::make_tuple(record.className, record.structName, record.size, std::move(fields)));
    }
    return records;
  });
}

PyModuleDef probeDef;
PyModuleDef pythonErrorDef;
PyModuleDef otherErrorDef;

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_trading_probe() {
  return pyboundary::initExtensionModule("trading_probe", &probeDef, defineProbe);
}

// Loaded from this file under their own names by the import tests.
extern "C" PYBIND11_EXPORT PyObject* PyInit_probe_python_error() {
  return pyboundary::initExtensionModule("probe_python_error", &pythonErrorDef, [](py::module_&) {
    py::module_::import("no_such_module_for_the_probe");
  });
}

extern "C" PYBIND11_EXPORT PyObject* PyInit_probe_other_error() {
  return pyboundary::initExtensionModule("probe_other_error", &otherErrorDef, [](py::module_&) {
    throw std::runtime_error("registration refused");
  });
}
