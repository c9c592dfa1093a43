#pragma once

// The interpreter the module's C++ tests run in: started once, on first use, by the thread that
// runs the tests, which keeps the interpreter lock between tests. It is never finalised, so
// threads a test leaves behind never meet a dying interpreter.

#include <pybind11/embed.h>

#include <cstdlib>

namespace pymodule_test {

inline void startInterpreter() {
  static const bool started = [] {
    // Objects in the C heap, where LeakSanitizer follows pointers: in Python's own arenas
    // everything they point to would look lost.
    setenv("PYTHONMALLOC", "malloc", 0);
    pybind11::initialize_interpreter();
    // The reference numpy callable lives with the test support code.
    pybind11::module_::import("sys").attr("path").attr("insert")(0, TESORA_TEST_SUPPORT_DIR);
    return true;
  }();
  (void)started;
}

inline long refCount(const pybind11::handle& object) { return Py_REFCNT(object.ptr()); }

}  // namespace pymodule_test
