// Test-only module: ThreadRefusal for a Python process, which then meets the thread limit in
// whatever makes a thread from the calling thread on (a client's end, an exit hook, rpc_init).
#include <pybind11/pybind11.h>

#include "tests/support/refused_threads.h"

namespace py = pybind11;

PYBIND11_MODULE(_refused_threads, module) {
  py::class_<testsupport::ThreadRefusal>(module, "ThreadRefusal")
      .def("allow", &testsupport::ThreadRefusal::allow, py::arg("more"))
      .def("refused", &testsupport::ThreadRefusal::refused);
  // None where the kernel hands no calls over. Never destroyed: the watcher uses it.
  module.def("install", &testsupport::ThreadRefusal::install, py::arg("allowed"),
             py::return_value_policy::reference);
}
