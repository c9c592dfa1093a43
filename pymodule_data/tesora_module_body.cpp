#include "pymodule_data/tesora_module_body.h"

#include <exception>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "net/rpc_init.h"
#include "pyboundary/interpreter_lock.h"
#include "pymodule_data/numpy_bridge.h"
#include "pymodule_data/tesora_formulas.h"
#include "pymodule_data/tesora_jobs.h"
#include "pymodule_data/tesora_lifecycle.h"
#include "pymodule_data/tesora_market_data.h"
#include "pymodule_data/tesora_methods.h"
#include "pymodule_data/tesora_object.h"
#include "pymodule_data/tesora_queries.h"
#include "pymodule_data/tesora_subscriptions.h"
#include "utils/crash_dump.h"
#include "utils/gk_error.h"

namespace pymodule_data {

namespace py = pybind11;

namespace {

// Positional-only parameters still need names for pybind11; these are the ones Python shows.
constexpr const char* kParameterNames[] = {"arg0", "arg1", "arg2", "arg3", "arg4",  "arg5",
                                           "arg6", "arg7", "arg8", "arg9", "arg10", "arg11"};

template <typename F, std::size_t... I>
void defineMethod(py::class_<TesoraObject>& cls, const char* name, F&& body,
                  std::index_sequence<I...>) {
  cls.def(name, std::forward<F>(body), py::arg(kParameterNames[I])..., py::pos_only());
}

template <typename Signature>
struct Row;

template <typename R, typename... A>
struct Row<R(A...)> {
  static_assert(sizeof...(A) <= std::size(kParameterNames));

  template <typename Body>
  static void bind(py::class_<TesoraObject>& cls, const char* name, Body body) {
    static_assert(std::is_invocable_r_v<R, Body, TesoraObject&, A...>,
                  "a body's signature is its row's");
    defineMethod(cls, name, body, std::index_sequence_for<A...>{});
  }
};

}  // namespace

void defineTesoraModule(py::module_& module) {
  module.doc() = "Market-data client of the trading terminal.";
  // A crash inside the module leaves a report beside the script instead of vanishing.
  utils::installCrashDumpHandler();
#if PY_VERSION_HEX < 0x03090000
  PyEval_InitThreads();
#endif
  // Clients still alive at exit are stopped then: their threads must not outlive Python.
  pyboundary::installFinalisationGate(&stopLiveClients);
  // GKError has no exception base: it reaches Python as RuntimeError with its {ErrorID,
  // ErrorMsg} document as JSON text.
  py::register_local_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const utils::GKError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.toBson().jsonString().c_str());
    }
  });

  py::class_<TesoraObject> cls(module, "Tesora");
  cls.def(py::init<>());
  using namespace methods;
#define TESORA_BIND_METHOD(name, signature, body) Row<signature>::bind(cls, #name, body);
  TESORA_METHODS(TESORA_BIND_METHOD)
#undef TESORA_BIND_METHOD

  // Keeps the interpreter lock throughout, as a start-up should: nothing else may run meanwhile.
  module.def(
      "rpc_init", [](const std::string& path) { return net::rpcInit(path); }, py::arg("path"),
      py::pos_only(), "Starts the networking engine from a configuration file; 0 once started.");
  module.def(
      "register_create_nparray",
      [](const py::object& func) { return registerCreateNparray(func.ptr()); }, py::arg("func"),
      py::pos_only(),
      "Registers the callable that turns packed buffers into numpy arrays; False when it is "
      "not callable.");
}

}  // namespace pymodule_data
