#include "pymodule_data/tesora_module_body.h"

#include <array>
#include <cstddef>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "client/async_caller.h"
#include "net/rpc_init.h"
#include "pyboundary/collected_type.h"
#include "pyboundary/delivery.h"
#include "pyboundary/forked_child.h"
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

template <typename F, std::size_t... I>
void defineMethod(py::class_<TesoraObject>& cls, const char* name, F&& body, const char* doc,
                  const std::array<const char*, sizeof...(I)>& names, std::index_sequence<I...>) {
  cls.def(name, std::forward<F>(body), py::arg(names[I])..., py::pos_only(), doc);
}

template <typename Signature>
struct Row;

template <typename R, typename... A>
struct Row<R(A...)> {
  static constexpr std::size_t kArity = sizeof...(A);

  template <typename Body>
  static void bind(py::class_<TesoraObject>& cls, const char* name, Body body, const char* doc,
                   const std::array<const char*, kArity>& names) {
    static_assert(std::is_invocable_r_v<R, Body, TesoraObject&, A...>,
                  "a body's signature is its row's");
    // shutdown is the one method a forked child may call on its parent's client (a no-op).
    const bool anyProcess = std::string_view(name) == "shutdown";
    defineMethod(
        cls, name,
        [body, anyProcess](TesoraObject& self, A... arguments) -> R {
          if (!anyProcess) self.made.check("Tesora");
          return body(self, std::forward<A>(arguments)...);
        },
        doc, names, std::index_sequence_for<A...>{});
  }
};

template <typename... Names>
constexpr std::size_t countOf(Names...) {
  return sizeof...(Names);
}

// Blocking calls keep the interpreter lock, so the script's Ctrl-C handler runs only here,
// between the slices of their wait. Worker threads leave signals to the script's thread.
bool signalPending() { return PyGILState_Check() && PyErr_CheckSignals() != 0; }

// The module's exit hook. faulthandler, enabled before the import, puts back the default action
// over the crash reporter when it is disabled, and goes in front of that default when enabled
// again: pytest does so as its run ends, a script may too. The reporter takes its place back
// first, so that a crash in the rest of the exit (stopping the clients, a __del__ as modules are
// freed, heap corruption found as they are) is reported.
void endOfScript() {
  utils::retakeCrashDumpHandlerPlace();
  stopLiveClients();
}

// Python waits for the script's non-daemon threads before it runs the atexit hooks, and pytest
// has disabled faulthandler by then (and enabled it again, when it was on before the run): the
// reporter takes its place back as that wait begins, so that such a thread's crash is reported.
// threading's hook is private (3.9 on): where it is missing, or raises because shutdown has
// begun (an import from an atexit hook), the exit hook's retake is the first, as it was.
void retakeBeforeThreadsAreJoined() {
  try {
    py::module_::import("threading").attr("_register_atexit")(py::cpp_function([] {
      utils::retakeCrashDumpHandlerPlace();
    }));
  } catch (const py::error_already_set&) {
    // Dropped with the exception object: nothing is left pending.
  }
}

}  // namespace

void defineTesoraModule(py::module_& module) {
  module.doc() = "Market-data client of the trading terminal.";
  // A crash inside the module leaves a report beside the script instead of vanishing.
  utils::installCrashDumpHandler();
  retakeBeforeThreadsAreJoined();
#if PY_VERSION_HEX < 0x03090000
  PyEval_InitThreads();
#endif
  // Clients still alive at exit are stopped then: their threads must not outlive Python.
  pyboundary::installFinalisationGate(&endOfScript);
  // A callable's report is made with what the module takes now, whatever the script does later.
  pyboundary::prepareReports();
  // A child forked inside a callable waits at its end for the threads it started.
  pyboundary::adoptForkingThreadsAsMain();
  // GKError has no exception base: it reaches Python as RuntimeError with its {ErrorID,
  // ErrorMsg} document as JSON text.
  py::register_local_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const utils::GKError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.toBson().jsonString().c_str());
    } catch (const se::WaitInterrupted&) {
      // The handler's exception (KeyboardInterrupt, or whatever it raised) is still pending.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
  se::waitInterruptCheck = &signalPending;

  py::class_<TesoraObject> cls(
      module, "Tesora", pyboundary::collectedType<TesoraObject>(),
      "A client of the terminal's quote service: init, load_config, connect, then requests; "
      "shutdown ends the connection. Without init, requests work but no callback ever hears from "
      "the service.\n\n"
      "A failed request raises RuntimeError with the JSON text of its error document: the "
      "client's own {\"ErrorID\", \"ErrorMsg\"} (200000 not connected; 200003 time-out, whose "
      "text is \"超时\" or \"timeout\": match on ErrorID), the service's {\"error\": {...}} "
      "(e.g. \"not logined\"), or the network's {\"error id\", \"error\", \"isNetError\": "
      "true}. subscribe_quote and subscribe_whole_quote raise the service's message alone when "
      "its reply refuses the subscription.");
  cls.def(py::init<>(), "A client that is not connected yet.");
  using namespace methods;
#define TESORA_BIND_METHOD(name, signature, body, doc, ...)                                \
  static_assert(countOf(__VA_ARGS__) == Row<signature>::kArity, "one name per parameter"); \
  Row<signature>::bind(cls, #name, body, doc, {__VA_ARGS__});
  TESORA_METHODS(TESORA_BIND_METHOD)
#undef TESORA_BIND_METHOD

  // Keeps the interpreter lock throughout, as a start-up should: nothing else may run meanwhile.
  module.def(
      "rpc_init", [](const std::string& path) { return net::rpcInit(path); }, py::arg("path"),
      py::pos_only(),
      "Starts the process's networking engine from the INI file `path` (section [app]: "
      "netThreadNum, dispatcherThreadNum, logPath); once per process, before any connect. 0, "
      "also when there is no file at `path` or it cannot be opened: the engine then starts with "
      "every default (check the path: a mistyped one is not reported); -1, and nothing started, "
      "only when the file is over 64 MiB or fails while being read. RuntimeError, and nothing "
      "started, when the process cannot make the engine's threads: call it again once it can.");
  module.def(
      "register_create_nparray",
      [](const py::object& func) { return registerCreateNparray(func.ptr()); }, py::arg("func"),
      py::pos_only(),
      "Registers `func(shape, dtype, capsule, item_size)`, which makes the numpy arrays of "
      "query results over the capsule's buffer; False (and none registered) when it is not "
      "callable.");
}

}  // namespace pymodule_data
