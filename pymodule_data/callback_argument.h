#pragma once

// The callback parameter of the methods that keep a script's callable: a callable or None. Any
// other object fails the call with the binding library's TypeError before the method runs;
// stored, it would have dropped every push unseen.

#include <pybind11/pybind11.h>

namespace pymodule_data {

struct CallbackArgument {
  pybind11::object callable;  // None or a callable
};

}  // namespace pymodule_data

namespace pybind11::detail {

template <>
struct type_caster<pymodule_data::CallbackArgument> {
  PYBIND11_TYPE_CASTER(pymodule_data::CallbackArgument, const_name("Callable[..., object] | None"));
  bool load(handle source, bool) {
    if (!source || (!source.is_none() && PyCallable_Check(source.ptr()) == 0)) return false;
    value.callable = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const pymodule_data::CallbackArgument& source, return_value_policy, handle) {
    return source.callable.inc_ref();
  }
};

}  // namespace pybind11::detail
