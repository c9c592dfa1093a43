#pragma once

// The argument forms of the module's methods. pybind11 converts a Python argument into one of
// these before a method body runs and raises TypeError, with the method's signature, when it
// cannot. Every argument is positional-only; client_faces.h gives the names help() shows.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // list arguments

#include <cstdint>
#include <string>
#include <vector>

namespace pymodule_trade::args {

// Sequence numbers and the session id: a negative or too large int, or a non-integer, is
// refused.
using Seq = std::uint64_t;
using SessionId = std::uint64_t;
// A str passes as its UTF-8 bytes, bytes pass unchanged.
using Text = std::string;
using TextList = std::vector<Text>;
// The instance's own record, or nullptr for None; an instance of another class is refused.
template <typename Record>
using RecordRef = const Record*;
// Element by element, None elements as nullptr.
template <typename Record>
using RecordList = std::vector<const Record*>;

// The bytes of one BSON document: bytes or bytearray, or a str, which passes its UTF-8 bytes.
// Any object is taken as it comes and checked by bytesOf, which names the parameter it fills.
struct BsonBytes {
  pybind11::object value;
};

// Its bytes; TypeError "METHOD(): PARAMETER takes bytes of one BSON document, not TYPE".
inline std::string bytesOf(const BsonBytes& argument, const char* method, const char* parameter) {
  PyObject* value = argument.value.ptr();
  if (PyBytes_Check(value)) return {PyBytes_AS_STRING(value), std::size_t(PyBytes_GET_SIZE(value))};
  if (PyByteArray_Check(value)) {
    return {PyByteArray_AS_STRING(value), std::size_t(PyByteArray_GET_SIZE(value))};
  }
  std::string given = Py_TYPE(value)->tp_name;
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(value, &size)) return {text, std::size_t(size)};
    PyErr_Clear();
    given = "a str that UTF-8 cannot encode";
  }
  throw pybind11::type_error(std::string(method) + "(): " + parameter +
                             " takes bytes of one BSON document, not " + given);
}

}  // namespace pymodule_trade::args

// Shown as "bytes" in signatures and the stub.
template <>
struct pybind11::detail::type_caster<pymodule_trade::args::BsonBytes> {
  PYBIND11_TYPE_CASTER(pymodule_trade::args::BsonBytes, const_name("bytes"));
  bool load(handle source, bool) {
    value.value = reinterpret_borrow<object>(source);
    return true;
  }
};
