#include "pymodule_trade/client_bindings.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyboundary/collected_type.h"
#include "pyboundary/delivery.h"
#include "pyboundary/forked_child.h"
#include "pyboundary/interpreter_lock.h"
#include "pyboundary/owned_clients.h"
#include "pyboundary/owned_reference.h"
#include "pyboundary/this_process.h"
#include "pymodule_trade/binding_arguments.h"
#include "pymodule_trade/client_faces.h"
#include "pymodule_trade/record_bindings.h"
#include "trading/callback_table.h"
#include "trading/velqo_async_client.h"

namespace py = pybind11;

namespace pymodule_trade {
namespace {

using namespace zirediru;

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

// One call of the callable with the converted values, on the I/O or the reader thread.
template <typename... Args>
void callPython(const pyboundary::OwnedReference& callable, const Args&... args) {
  pyboundary::deliverToPython("trelvan callback", callable, [&](py::handle call) {
    pyboundary::callInPython(call, toPython(args)...);
  });
}

// What a binder receives: a callable, or nothing for None.
template <typename... Args>
struct Callback {
  py::object callable;

  // The slot's function, holding the callable for `held` (the client's object). Needs the
  // interpreter lock.
  std::function<void(Args...)> toFunction(std::shared_ptr<pyboundary::HeldReferences> held) && {
    if (!callable) return {};
    auto owned = std::make_shared<pyboundary::OwnedReference>(std::move(callable), std::move(held));
    return [owned = std::move(owned)](Args... args) { callPython(*owned, args...); };
  }
};

struct ClientEnding {
  using Weak = std::weak_ptr<VelqoAsyncClient>;
  static void stop(VelqoAsyncClient& client) { client.stop(); }
  static bool threadsEnded(const VelqoAsyncClient& client) { return client.threadsEnded(); }
  static void join(VelqoAsyncClient& client) { client.join(); }
  static bool onOwnThread(const VelqoAsyncClient& client) { return client.isOwnThread(); }
  // The client and what its slots hold are left to the dying process rather than destroyed
  // under the finalising interpreter.
  static constexpr bool kLeftAtExit = true;
  // Where the client's own WARN lines go: C stdio, on standard output.
  static void warn(const std::string& line) {
    std::printf("[WARN] %s\n", line.c_str());
    std::fflush(stdout);
  }
};
using OwnedTradingClients = pyboundary::OwnedClients<ClientEnding>;

// The waits and pauses of clients made from Python. Scripts get the defaults; tests shorten them
// through the module's private _set_client_timings. Used under the interpreter lock.
ClientTimings& timingsOfNewClients() {
  static ClientTimings timings;
  return timings;
}

struct TimingField {
  const char* name;
  std::chrono::milliseconds ClientTimings::*member;
};
constexpr TimingField kTimingFields[] = {
    {"connectWait", &ClientTimings::connectWait},
    {"readerWait", &ClientTimings::readerWait},
    {"heartbeatInterval", &ClientTimings::heartbeatInterval},
    {"lockWait", &ClientTimings::lockWait},
    {"lockRetry", &ClientTimings::lockRetry},
    {"createRetry", &ClientTimings::createRetry},
    {"modelWait", &ClientTimings::modelWait},
};

// Sets the named waits, in milliseconds, of clients made from now on; returns every wait as it
// was. An unknown name or a negative wait changes nothing and raises ValueError.
py::dict setClientTimings(const std::map<std::string, std::int64_t>& changes) {
  ClientTimings changed = timingsOfNewClients();
  for (const auto& [name, milliseconds] : changes) {
    const TimingField* field = std::find_if(std::begin(kTimingFields), std::end(kTimingFields),
                                            [&](const TimingField& f) { return name == f.name; });
    if (field == std::end(kTimingFields)) throw py::value_error("unknown client timing: " + name);
    if (milliseconds < 0) throw py::value_error("negative client timing: " + name);
    changed.*(field->member) = std::chrono::milliseconds(milliseconds);
  }
  py::dict previous;
  for (const TimingField& field : kTimingFields) {
    previous[field.name] = (timingsOfNewClients().*(field.member)).count();
  }
  timingsOfNewClients() = changed;
  return previous;
}

// The Python object: owns its client, ended with it (pyboundary/owned_clients.h), and shows
// the collector the callables bound to it (pyboundary/collected_type.h).
class PyClient {
 public:
  PyClient(const args::Text& directory, const args::Text& name, args::SessionId sessionId)
      : client_(
            std::make_shared<VelqoAsyncClient>(directory, name, sessionId, timingsOfNewClients())) {
    OwnedTradingClients::adopt(client_);
  }
  ~PyClient() {
    // The callables go first, with the lock: a client finished by a thread of its own, or left
    // at exit, then holds nothing of Python.
    held_->clear();
    OwnedTradingClients::end(client_);
  }
  PyClient(const PyClient&) = delete;
  PyClient& operator=(const PyClient&) = delete;

  // Raises RuntimeError in a forked child: the client's threads, queues and session are its
  // parent's.
  VelqoAsyncClient& client() {
    made_.check("VelqoAsyncClient");
    return *client_;
  }
  bool madeHere() const { return made_.here(); }

  // Binds `callback` (None unbinds) into one of the client's slots.
  template <typename Slot, typename... Args>
  void bind(Slot VelqoAsyncClient::*slot, Callback<Args...>&& callback) {
    (client().*slot).bind(std::move(callback).toFunction(held_));
  }
  pyboundary::HeldReferences& heldReferences() const { return *held_; }

 private:
  // Made first: the client's slots hold references of it until the client goes.
  const std::shared_ptr<pyboundary::HeldReferences> held_ =
      std::make_shared<pyboundary::HeldReferences>();
  std::shared_ptr<VelqoAsyncClient> client_;
  pyboundary::MadeInProcess made_;
};

// Runs `call` without the interpreter lock, handing it a check that takes the lock (holding none
// of the client's) to run the script's signal handlers; a handler that raises (Ctrl-C) ends the
// call's wait, and its exception is raised here.
template <typename Call>
auto waitInterruptibly(Call&& call) {
  bool interrupted = false;
  const auto result = pyboundary::withoutInterpreterLock([&] {
    return call([&interrupted] {
      py::gil_scoped_acquire locked;
      interrupted = PyErr_CheckSignals() != 0;
      return interrupted;
    });
  });
  if (interrupted) throw py::error_already_set();
  return result;
}

template <typename Record>
using RequestMethod = std::uint64_t (VelqoAsyncClient::*)(std::uint64_t, const Record*, bool*,
                                                          const VelqoAsyncClient::Interrupted&);

template <typename Record>
std::uint64_t sendRequest(PyClient& self, std::uint64_t seq, const Record* request,
                          RequestMethod<Record> method) {
  // A write that finds room completes at once, so it is done under the interpreter lock:
  // giving the lock up and taking it back would cost more than the write. The lock is given
  // up only to wait on a full ring (or to answer while not connected), so other Python
  // threads run whenever this one waits, and Ctrl-C ends that wait with nothing written.
  bool deferred = false;
  const std::uint64_t sent = (self.client().*method)(seq, request, &deferred, {});
  if (!deferred) return sent;
  // The record may change once the lock is given up; the write takes a copy.
  const Record copy = *request;
  return waitInterruptibly([&](const VelqoAsyncClient::Interrupted& interrupted) {
    return (self.client().*method)(seq, &copy, nullptr, interrupted);
  });
}

}  // namespace
}  // namespace pymodule_trade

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
struct type_caster<pymodule_trade::Callback<Args...>> {
  PYBIND11_TYPE_CASTER(pymodule_trade::Callback<Args...>,
                       const_name("Callable[[") + concat(callback_argument_name<Args>::name...) +
                           const_name("], None]"));
  bool load(handle source, bool) {
    if (source.is_none()) {
      value.callable = object();
      return true;
    }
    if (!PyCallable_Check(source.ptr())) return false;
    value.callable = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const pymodule_trade::Callback<Args...>&, return_value_policy, handle) {
    return none().release();
  }
};

}  // namespace pybind11::detail

namespace pymodule_trade {

template <std::size_t N, typename Body, std::size_t... I, typename... Extra>
void defineNamed(py::class_<PyClient>& cls, const char* name, const faces::Face<N>& face,
                 Body&& body, std::index_sequence<I...>, const Extra&... extra) {
  const char* doc = *face.doc != '\0' ? face.doc : nullptr;
  if constexpr (N == 0) {
    cls.def(name, std::forward<Body>(body), extra..., doc);
  } else {
    cls.def(name, std::forward<Body>(body), py::arg(face.parameters[I])..., py::pos_only(),
            extra..., doc);
  }
}

// Registers body under name with its face: named positional-only parameters and the doc line.
template <std::size_t N, typename Body, typename... Extra>
void define(py::class_<PyClient>& cls, const char* name, const faces::Face<N>& face, Body&& body,
            const Extra&... extra) {
  defineNamed(cls, name, face, std::forward<Body>(body), std::make_index_sequence<N>{}, extra...);
}

// The requests that take no single record, each bound right after the method it follows.
void bindRequestsAfter(py::class_<PyClient>& cls, std::string_view previous) {
  if (previous == "sendCommandOrderReqWithSeq") {
    define(cls, "setCommandOrderParamWithSeq", faces::setCommandOrderParamWithSeq,
           [](PyClient& self, args::Seq seq,
              args::RecordList<ModelStrategyCmdStockParam> items) -> args::Seq {
             std::vector<std::optional<ModelStrategyCmdStockParam>> copies(items.size());
             std::vector<const ModelStrategyCmdStockParam*> pointers(items.size());
             for (std::size_t i = 0; i < items.size(); ++i) {
               if (items[i] == nullptr) continue;
               pointers[i] = &copies[i].emplace(*items[i]);
             }
             return waitInterruptibly([&](const VelqoAsyncClient::Interrupted& interrupted) {
               return self.client().setCommandOrderParamWithSeq(seq, pointers, interrupted);
             });
           });
  } else if (previous == "querySMTSecuRateWithSeq") {
    // The arguments are C++ copies already; the request runs without the interpreter lock.
    define(cls, "queryBatchSMTSecuRateWithSeq", faces::queryBatchSMTSecuRateWithSeq,
           [](PyClient& self, args::Seq seq, const args::Text& accountId,
              const args::TextList& codes) -> args::Seq {
             return waitInterruptibly([&](const VelqoAsyncClient::Interrupted& interrupted) {
               return self.client().queryBatchSMTSecuRateWithSeq(seq, accountId, codes,
                                                                 interrupted);
             });
           });
  } else if (previous == "queryComPositionWithSeq") {
    define(cls, "smartOrderStockWithSeq", faces::smartOrderStockWithSeq,
           [](PyClient& self, args::Seq seq, const args::BsonBytes& order,
              const args::BsonBytes& algo) -> args::Seq {
             const auto& names = faces::smartOrderStockWithSeq.parameters;
             const std::string orderParam =
                 args::bytesOf(order, "smartOrderStockWithSeq", names[1]);
             const std::string algoParam = args::bytesOf(algo, "smartOrderStockWithSeq", names[2]);
             return waitInterruptibly([&](const VelqoAsyncClient::Interrupted& interrupted) {
               return self.client().smartOrderStockWithSeq(seq, orderParam, algoParam, interrupted);
             });
           });
  }
}

template <std::size_t... I>
void defineConstructor(py::class_<PyClient>& cls, std::index_sequence<I...>) {
  const auto& face = faces::constructor;
  const char* doc = *face.doc != '\0' ? face.doc : nullptr;
  cls.def(py::init<const args::Text&, const args::Text&, args::SessionId>(),
          py::arg(face.parameters[I])..., py::pos_only(), doc);
}

void registerClientClass(py::module_& module) {
  using NotificationCallback = Callback<>;
  using IntegerCallback = Callback<std::uint64_t, std::int64_t>;
  py::class_<PyClient> cls(
      module, "VelqoAsyncClient", pyboundary::collectedType<PyClient>(),
      "The trading client of one script: queues shared with the terminal in a directory. "
      "init, start, connect, bind callbacks, then requests ...WithSeq(nextSeq(), record); stop.");
  defineConstructor(cls, std::make_index_sequence<faces::constructor.parameters.size()>{});
  define(cls, "init", faces::init,
         [](PyClient& self) { pyboundary::withoutInterpreterLock([&] { self.client().init(); }); });
  // Gives the lock up: it may wait for threads, left by a stop, that are finishing a callback.
  define(cls, "start", faces::start, [](PyClient& self) {
    pyboundary::withoutInterpreterLock([&] { self.client().start(); });
  });
  // In a forked child there is nothing to stop: the threads are the parent's.
  define(cls, "stop", faces::stop, [](PyClient& self) {
    if (self.madeHere()) pyboundary::withoutInterpreterLock([&] { self.client().stop(); });
  });
  // Waits up to 3 s; Ctrl-C need not wait.
  define(cls, "connect", faces::connect, [](PyClient& self) -> std::int64_t {
    return waitInterruptibly([&](const VelqoAsyncClient::Interrupted& interrupted) {
      return self.client().connect(interrupted);
    });
  });
  define(cls, "nextSeq", faces::nextSeq,
         [](PyClient& self) -> args::Seq { return self.client().nextSeq(); });
  define(cls, "setTimeout", faces::setTimeout,
         [](PyClient& self, std::int32_t milliseconds) { self.client().setTimeout(milliseconds); });
  // The record is copied while the interpreter lock is held; the request runs without it.
#define ZIREDIRU_BIND_REQUEST(method, record, bytes, upType, typeId, slot, notConnected, none) \
  define(cls, #method, faces::Request,                                                         \
         [](PyClient& self, args::Seq seq, args::RecordRef<record> request) -> args::Seq {     \
           return sendRequest(self, seq, request, &VelqoAsyncClient::method);                  \
         });                                                                                   \
  bindRequestsAfter(cls, #method);
  ZIREDIRU_REQUESTS(ZIREDIRU_BIND_REQUEST)
#undef ZIREDIRU_BIND_REQUEST
#define ZIREDIRU_BIND_N(slot, binder)                               \
  define(cls, #binder, faces::NotificationBinder,                   \
         [](PyClient& self, NotificationCallback callback) {        \
           self.bind(&VelqoAsyncClient::slot, std::move(callback)); \
         });
#define ZIREDIRU_BIND_I(slot, binder)                                                     \
  define(cls, #binder, faces::ReplyBinder, [](PyClient& self, IntegerCallback callback) { \
    self.bind(&VelqoAsyncClient::slot, std::move(callback));                              \
  });
#define ZIREDIRU_BIND_R(slot, binder, record)                                  \
  define(cls, #binder, faces::ReplyBinder,                                     \
         [](PyClient& self, Callback<std::uint64_t, const record&> callback) { \
           self.bind(&VelqoAsyncClient::slot, std::move(callback));            \
         });
#define ZIREDIRU_BIND_L(slot, binder, record)                                               \
  define(cls, #binder, faces::ReplyBinder,                                                  \
         [](PyClient& self, Callback<std::uint64_t, const std::vector<record>&> callback) { \
           self.bind(&VelqoAsyncClient::slot, std::move(callback));                         \
         });
#define ZIREDIRU_BIND_P(slot, binder, record)                                                    \
  define(cls, #binder, faces::PushBinder, [](PyClient& self, Callback<const record&> callback) { \
    self.bind(&VelqoAsyncClient::slot, std::move(callback));                                     \
  });
  ZIREDIRU_CALLBACKS(ZIREDIRU_BIND_N, ZIREDIRU_BIND_I, ZIREDIRU_BIND_R, ZIREDIRU_BIND_L,
                     ZIREDIRU_BIND_P)
#undef ZIREDIRU_BIND_N
#undef ZIREDIRU_BIND_I
#undef ZIREDIRU_BIND_R
#undef ZIREDIRU_BIND_L
#undef ZIREDIRU_BIND_P

  // Not part of the module's face: the tests' way to shorten the client's waits.
  module.def("_set_client_timings", &setClientTimings, py::arg("changes"), py::pos_only());

  // Clients still alive at exit are stopped then: their threads must not outlive Python.
  pyboundary::installFinalisationGate(&OwnedTradingClients::stopAll);
  // A callable's report is made with what the module takes now, whatever the script does later.
  pyboundary::prepareReports();
  // A child forked inside a callable waits at its end for the threads it started.
  pyboundary::adoptForkingThreadsAsMain();
}

}  // namespace pymodule_trade
