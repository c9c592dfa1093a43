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

}  // namespace pymodule_trade::args
