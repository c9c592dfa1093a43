#include "trading/client_bindings.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "trading/binding_arguments.h"
#include "trading/callback_table.h"
#include "trading/record_bindings.h"
#include "trading/velqo_async_client.h"

namespace py = pybind11;

namespace zirediru {
namespace {

// Set once the exit hook has stopped every client: from then on no thread of ours takes the
// interpreter lock, and references still held are left to the dying process.
std::atomic<bool> pythonClosing{false};

bool pythonGone() {
#if PY_VERSION_HEX >= 0x030D0000
  return pythonClosing.load() || !Py_IsInitialized() || Py_IsFinalizing();
#else
  return pythonClosing.load() || !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// A strong reference to a Python callable, dropped under the interpreter lock on any thread.
class PythonReference {
 public:
  explicit PythonReference(py::handle callable) : object_(callable.inc_ref().ptr()) {}
  ~PythonReference() {
    if (pythonGone()) return;  // leaked on purpose: the interpreter is going
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(object_);
    PyGILState_Release(state);
  }
  PythonReference(const PythonReference&) = delete;
  PythonReference& operator=(const PythonReference&) = delete;
  PyObject* get() const { return object_; }

 private:
  PyObject* object_;
};

py::object toPython(std::uint64_t value) { return py::int_(value); }
py::object toPython(std::int64_t value) { return py::int_(value); }
template <typename Record>
py::object toPython(const Record& record) {
  return newRecordObject(record);
}
template <typename Record>
py::object toPython(const std::vector<Record>& records) {
  py::list list(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    list[i] = newRecordObject(records[i]);
  }
  return list;
}

// Keeps the thread's Python thread state from one call to the next: creating one per call
// (what a lone PyGILState_Ensure does on a thread Python did not make) costs a memory mapping.
// Let go when the thread ends, unless the interpreter is going.
class ThreadStateKeeper {
 public:
  // Called with the interpreter lock held.
  void keep() {
    if (held_) return;
    state_ = PyGILState_Ensure();
    held_ = true;
  }
  ~ThreadStateKeeper() {
    if (!held_ || pythonGone()) return;
    const PyGILState_STATE current = PyGILState_Ensure();
    PyGILState_Release(state_);
    PyGILState_Release(current);  // the last one: deletes the thread state
  }

 private:
  bool held_ = false;
  PyGILState_STATE state_{};
};
thread_local ThreadStateKeeper threadStateKeeper;

// One call of the callable with the converted values, under the interpreter lock. What it
// raises goes to sys.unraisablehook; the lock and the values are let go either way.
template <typename... Args>
void callPython(const PythonReference& callable, const Args&... args) {
  if (pythonGone()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  threadStateKeeper.keep();
  try {
    py::handle(callable.get())(toPython(args)...);
  } catch (py::error_already_set& error) {
    error.restore();
    PyErr_WriteUnraisable(callable.get());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    PyErr_WriteUnraisable(callable.get());
  }
  PyGILState_Release(state);
}

// What a binder receives: a callable, or nothing for None.
template <typename... Args>
struct Callback {
  std::shared_ptr<PythonReference> callable;

  std::function<void(Args...)> toFunction() && {
    if (!callable) return {};
    return [callable = std::move(callable)](Args... args) { callPython(*callable, args...); };
  }
};

// The clients that live now, for the exit hook. Never destroyed: threads may use it until exit.
struct LiveClients {
  std::mutex mutex;
  // Weak: the exit hook holds a client only while it stops it, so a client destroyed meanwhile
  // on another thread is never stopped after it is gone.
  std::map<VelqoAsyncClient*, std::weak_ptr<VelqoAsyncClient>> clients;
};
LiveClients& liveClients() {
  static auto* live = new LiveClients;
  return *live;
}

// The Python object: owns its client. The client is destroyed with the interpreter lock let
// go, and never on one of its own threads (a last reference dropped inside a callback hands it
// to a thread of its own).
class PyClient {
 public:
  PyClient(const args::Text& directory, const args::Text& name, args::SessionId sessionId)
      : client_(std::make_shared<VelqoAsyncClient>(directory, name, sessionId)) {
    std::lock_guard lock(liveClients().mutex);
    liveClients().clients.emplace(client_.get(), client_);
  }
  ~PyClient() {
    {
      std::lock_guard lock(liveClients().mutex);
      liveClients().clients.erase(client_.get());
    }
    if (pythonGone()) {
      // Threads were stopped by the exit hook; the client and what its slots hold are left
      // to the dying process rather than destroyed under the finalising interpreter.
      new std::shared_ptr<VelqoAsyncClient>(std::move(client_));
      return;
    }
    py::gil_scoped_release unlocked;
    if (client_->isOwnThread()) {
      std::thread([client = std::move(client_)]() mutable { client.reset(); }).detach();
    } else {
      client_.reset();
    }
  }
  PyClient(const PyClient&) = delete;
  PyClient& operator=(const PyClient&) = delete;

  VelqoAsyncClient& client() { return *client_; }

 private:
  std::shared_ptr<VelqoAsyncClient> client_;
};

void stopLiveClients() {
  py::gil_scoped_release unlocked;
  std::vector<std::shared_ptr<VelqoAsyncClient>> clients;
  {
    std::lock_guard lock(liveClients().mutex);
    for (const auto& [address, client] : liveClients().clients) {
      if (auto alive = client.lock()) clients.push_back(std::move(alive));
    }
  }
  for (const auto& client : clients) client->stop();
  clients.clear();  // a client whose object went meanwhile goes here, its threads stopped
  pythonClosing.store(true);
}

template <typename Record>
std::uint64_t sendUnlocked(PyClient& self, std::uint64_t seq, const Record* request,
                           std::uint64_t (VelqoAsyncClient::*method)(std::uint64_t,
                                                                     const Record*)) {
  std::optional<Record> copy;
  if (request != nullptr) copy.emplace(*request);
  py::gil_scoped_release unlocked;
  return (self.client().*method)(seq, copy ? &*copy : nullptr);
}

template <typename Slot, typename... Args>
void bindSlot(Slot& slot, Callback<Args...>&& callback) {
  slot.bind(std::move(callback).toFunction());
}

}  // namespace
}  // namespace zirediru

namespace pybind11::detail {

template <typename T>
struct callback_argument_name {
  static constexpr auto name = make_caster<T>::name;
};
template <>
struct callback_argument_name<std::uint64_t> {
  static constexpr auto name = const_name("int");
};
template <>
struct callback_argument_name<std::int64_t> {
  static constexpr auto name = const_name("int");
};
template <typename Record>
struct callback_argument_name<const std::vector<Record>&> {
  static constexpr auto name = const_name("List[") + make_caster<Record>::name + const_name("]");
};
template <typename Record>
struct callback_argument_name<const Record&> {
  static constexpr auto name = make_caster<Record>::name;
};

// A Python callable or None; anything else is refused with TypeError before the binder runs.
template <typename... Args>
struct type_caster<zirediru::Callback<Args...>> {
  PYBIND11_TYPE_CASTER(zirediru::Callback<Args...>,
                       const_name("Callable[[") + concat(callback_argument_name<Args>::name...) +
                           const_name("], None]"));
  bool load(handle source, bool) {
    if (source.is_none()) {
      value.callable.reset();
      return true;
    }
    if (!PyCallable_Check(source.ptr())) return false;
    value.callable = std::make_shared<zirediru::PythonReference>(source);
    return true;
  }
  static handle cast(const zirediru::Callback<Args...>&, return_value_policy, handle) {
    return none().release();
  }
};

}  // namespace pybind11::detail

namespace zirediru {

// The requests that take no single record, each bound right after the method it follows.
void bindRequestsAfter(py::class_<PyClient>& cls, std::string_view previous) {
  if (previous == "sendCommandOrderReqWithSeq") {
    cls.def("setCommandOrderParamWithSeq",
            [](PyClient& self, args::Seq seq,
               args::RecordList<ModelStrategyCmdStockParam> items) -> args::Seq {
              std::vector<std::optional<ModelStrategyCmdStockParam>> copies(items.size());
              std::vector<const ModelStrategyCmdStockParam*> pointers(items.size());
              for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i] == nullptr) continue;
                pointers[i] = &copies[i].emplace(*items[i]);
              }
              py::gil_scoped_release unlocked;
              return self.client().setCommandOrderParamWithSeq(seq, pointers);
            });
  } else if (previous == "querySMTSecuRateWithSeq") {
    // The arguments are C++ copies already; the request runs without the interpreter lock.
    cls.def(
        "queryBatchSMTSecuRateWithSeq",
        [](PyClient& self, args::Seq seq, const args::Text& accountId,
           const args::TextList& codes) -> args::Seq {
          return self.client().queryBatchSMTSecuRateWithSeq(seq, accountId, codes);
        },
        py::call_guard<py::gil_scoped_release>());
  } else if (previous == "queryComPositionWithSeq") {
    cls.def(
        "smartOrderStockWithSeq",
        [](PyClient& self, args::Seq seq, const args::Text& orderParam,
           const args::Text& algoParam) -> args::Seq {
          return self.client().smartOrderStockWithSeq(seq, orderParam, algoParam);
        },
        py::call_guard<py::gil_scoped_release>());
  }
}

void registerClientClass(py::module_& module) {
  using NotificationCallback = Callback<>;
  using IntegerCallback = Callback<std::uint64_t, std::int64_t>;
  py::class_<PyClient> cls(module, "VelqoAsyncClient");
  cls.def(py::init<const args::Text&, const args::Text&, args::SessionId>());
  cls.def(
      "init", [](PyClient& self) { self.client().init(); },
      py::call_guard<py::gil_scoped_release>());
  cls.def("start", [](PyClient& self) { self.client().start(); });
  cls.def(
      "stop", [](PyClient& self) { self.client().stop(); },
      py::call_guard<py::gil_scoped_release>());
  cls.def(
      "connect", [](PyClient& self) -> std::int64_t { return self.client().connect(); },
      py::call_guard<py::gil_scoped_release>());
  cls.def("nextSeq", [](PyClient& self) -> args::Seq { return self.client().nextSeq(); });
  cls.def("setTimeout", [](PyClient& self, std::int32_t milliseconds) {
    self.client().setTimeout(milliseconds);
  });
  // The record is copied while the interpreter lock is held; the request runs without it.
#define ZIREDIRU_BIND_REQUEST(method, record, bytes, upType, typeId, slot, notConnected, none) \
  cls.def(#method,                                                                             \
          [](PyClient& self, args::Seq seq, args::RecordRef<record> request) -> args::Seq {    \
            return sendUnlocked(self, seq, request, &VelqoAsyncClient::method);                \
          });                                                                                  \
  bindRequestsAfter(cls, #method);
  ZIREDIRU_REQUESTS(ZIREDIRU_BIND_REQUEST)
#undef ZIREDIRU_BIND_REQUEST
#define ZIREDIRU_BIND_N(slot, binder)                                  \
  cls.def(#binder, [](PyClient& self, NotificationCallback callback) { \
    bindSlot(self.client().slot, std::move(callback));                 \
  });
#define ZIREDIRU_BIND_I(slot, binder)                             \
  cls.def(#binder, [](PyClient& self, IntegerCallback callback) { \
    bindSlot(self.client().slot, std::move(callback));            \
  });
#define ZIREDIRU_BIND_R(slot, binder, record)                                            \
  cls.def(#binder, [](PyClient& self, Callback<std::uint64_t, const record&> callback) { \
    bindSlot(self.client().slot, std::move(callback));                                   \
  });
#define ZIREDIRU_BIND_L(slot, binder, record)                                                \
  cls.def(#binder,                                                                           \
          [](PyClient& self, Callback<std::uint64_t, const std::vector<record>&> callback) { \
            bindSlot(self.client().slot, std::move(callback));                               \
          });
#define ZIREDIRU_BIND_P(slot, binder, record)                             \
  cls.def(#binder, [](PyClient& self, Callback<const record&> callback) { \
    bindSlot(self.client().slot, std::move(callback));                    \
  });
  ZIREDIRU_CALLBACKS(ZIREDIRU_BIND_N, ZIREDIRU_BIND_I, ZIREDIRU_BIND_R, ZIREDIRU_BIND_L,
                     ZIREDIRU_BIND_P)
#undef ZIREDIRU_BIND_N
#undef ZIREDIRU_BIND_I
#undef ZIREDIRU_BIND_R
#undef ZIREDIRU_BIND_L
#undef ZIREDIRU_BIND_P

  // Before the interpreter finalises, while every client can still be stopped and joined.
  py::module_::import("atexit").attr("register")(py::cpp_function(&stopLiveClients));
}

}  // namespace zirediru
