#include "pymodule_trade/record_bindings.h"

#include <cstring>
#include <string_view>
#include <type_traits>

namespace py = pybind11;

namespace pymodule_trade {
namespace {

using namespace zirediru;

// Accessors copy through memcpy at the field's offset: packed members may sit at any address.
template <typename Record, typename T, std::size_t Offset>
struct Field {
  static T load(const Record& record) {
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(&record) + Offset, sizeof value);
    return value;
  }
  static void store(Record& record, T value) {
    std::memcpy(reinterpret_cast<char*>(&record) + Offset, &value, sizeof value);
  }
};

template <typename Record, typename T, std::size_t Offset>
void bindField(py::class_<Record>& cls, const char* name, Access access) {
  if (name == nullptr) return;
  using F = Field<Record, T, Offset>;
  if constexpr (std::is_same_v<T, boolean>) {
    cls.def_property(
        name, [](const Record& r) { return F::load(r) != 0; },
        [](Record& r, bool value) { F::store(r, value ? 1 : 0); });
  } else if constexpr (std::is_array_v<T>) {
    constexpr std::size_t kWidth = sizeof(T);
    auto get = [](const Record& r) {
      std::string_view value = readText(reinterpret_cast<const char*>(&r) + Offset, kWidth);
      PyObject* str = PyUnicode_DecodeUTF8(value.data(), value.size(), "strict");
      if (str == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::str>(str);
    };
    if (access == Access::RO) {
      cls.def_property_readonly(name, get);
    } else {
      cls.def_property(name, get, [](Record& r, std::string_view value) {
        writeText(reinterpret_cast<char*>(&r) + Offset, kWidth, value);
      });
    }
  } else {
    cls.def_property(name, &F::load, &F::store);
  }
}

#define ZIREDIRU_BIND_MEMBER(offset, width, type, ident, python, access, ...) \
  bindField<Record, type, offsetof(Record, ident)>(cls, #ident, Access::access);
#define ZIREDIRU_BIND_PYTHON(offset, width, type, ident, python, access, ...) \
  bindField<Record, type, offsetof(Record, ident)>(cls, python, Access::access);
#define ZIREDIRU_NOT_BOUND(...)
// Member names first, then Python names: a class's attributes appear in that order.
#define ZIREDIRU_BIND_RECORD(name, cls_name, size)                         \
  {                                                                        \
    using Record = name;                                                   \
    py::class_<Record> cls(module, #cls_name);                             \
    cls.def(py::init<>());                                                 \
    ZIREDIRU_FIELDS_##name(ZIREDIRU_BIND_MEMBER, ZIREDIRU_NOT_BOUND)       \
        ZIREDIRU_FIELDS_##name(ZIREDIRU_BIND_PYTHON, ZIREDIRU_BIND_PYTHON) \
  }
#define ZIREDIRU_BIND_EMPTY(name, cls_name) py::class_<name>(module, #cls_name).def(py::init<>());

}  // namespace

void registerRecordClasses(py::module_& module) {
  ZIREDIRU_RECORDS(ZIREDIRU_BIND_RECORD, ZIREDIRU_BIND_EMPTY)
}

}  // namespace pymodule_trade
