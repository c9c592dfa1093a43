/*
 * Implements the supply-job requests and external-response receivers of `Tesora`. A supply method
 * with a callable numbers a job from the client's counter, wraps the callable in a function stored
 * in `jobProgress` under `jobMutex`, then sends the request synchronously with that number; a
 * refusal takes the entry out again. Each stored function turns a push document into Python
 * arguments and calls the script through callAndJudge, whose boolean says whether the entry is
 * done. registerExternalRespCallback stores the same kind of judged function in `externalResps` by
 * id.
 */
#include "pymodule_data/tesora_jobs.h"

#include <boost/make_shared.hpp>
#include <cstddef>
#include <tuple>
#include <utility>

#include "client/async_caller.h"
#include "client/push_reader.h"
#include "pyboundary/delivery.h"
#include "pyboundary/owned_reference.h"

namespace pymodule_data::jobs {

namespace {

namespace stub = se::stub;

using JobFunction = decltype(se::DorcAsyncJob::function);

// Calls the callable with the arguments made under the lock; true (the entry goes) when its
// answer says so or anything failed, false once the interpreter is finalising. Arguments that
// cannot be made are logged: the callable never ran, so nothing is reported under it.
template <typename MakeArguments>
bool callAndJudge(const char* where, const pyboundary::OwnedReference& callable,
                  MakeArguments make) {
  // Stays true unless the callable's result is judged, so a delivery that never reaches the
  // judgement counts as finished.
  bool finished = true;
  bool delivered = pyboundary::deliverToPython(where, callable, [&](py::handle call) {
    // std::apply spreads the tuple that ourConversion builds under the lock into callInPython's
    // arguments: one dict for progress jobs, three values for external responses.
    const auto result = std::apply(
        [&](const auto&... arguments) { return pyboundary::callInPython(call, arguments...); },
        pyboundary::ourConversion(make));
    finished = finishedBy(result.ptr());
  });
  // When delivery failed, this is true while the interpreter runs (the entry goes) and false
  // during finalisation (the entry is left).
  return delivered ? finished : !pyboundary::interpreterFinalising();
}

// The push's scalar elements by name, in document order; other types are left out.
py::dict scalarsToDict(const bson::BSONObj& data) {
  using Type = se::records::ProgressScalar::Type;
  py::dict out;
  for (const se::records::ProgressScalar& scalar : se::records::readProgressScalars(data)) {
    py::object value;
    switch (scalar.type) {
      case Type::Double:
        value = py::float_(scalar.real);
        break;
      case Type::Text:
        value = py::str(scalar.text.data(), scalar.text.size());
        break;
      case Type::Bool:
        // Booleans arrive in the integer field: any nonzero value is True.
        value = py::bool_(scalar.integer != 0);
        break;
      case Type::Integer:
        value = py::int_(scalar.integer);
        break;
    }
    // A name that appears twice keeps the value of its last element.
    out[py::str(scalar.name.data(), scalar.name.size())] = value;
  }
  return out;
}

py::dict progressToDict(const bson::BSONObj& data) {
  const se::records::ProgressCounts counts = se::records::readProgressCounts(data);
  py::dict out;
  out["finished"] = counts.finished;
  out["total"] = counts.total;
  return out;
}

py::bytes bytesOf(const bson::BSONObj& doc) {
  return py::bytes(doc.objdata(), static_cast<std::size_t>(doc.objsize()));
}

template <typename ToDict>
JobFunction jobFunction(TesoraObject& self, const py::object& callback, ToDict toDict) {
  // Shared, so every copy of the returned function calls through one reference tied to
  // `self.held`.
  auto owned = boost::make_shared<pyboundary::OwnedReference>(callback, self.held);
  return [owned, toDict](const bson::BSONObj& data) {
    return callAndJudge("Tesora::onJobProgress", *owned,
                        [&] { return std::make_tuple(toDict(data)); });
  };
}

// Numbers the job, stores its function (None stores none), sends, and forgets the job when the
// service refuses it. A failed request leaves the function stored.
template <typename ToDict, typename Send>
bool supplyJob(TesoraObject& self, const py::object& callback, ToDict toDict, Send send) {
  se::Tesora& client = *self.client;
  // Numbered even when callback is None: with the counter at 4, this job is 5 whether or not a
  // function is stored.
  const int64_t jobID = ++client.jobCounter;
  if (!callback.is_none()) {
    auto job = boost::make_shared<se::DorcAsyncJob>();
    job->function = jobFunction(self, callback, toDict);
    // Stored before sending, so a progress push that arrives while the synchronous send waits
    // already finds its function.
    boost::unique_lock<boost::shared_mutex> lock(client.jobMutex);
    client.jobProgress[jobID] = std::move(job);
  }
  const bool accepted = std::get<0>(send(client, jobID));
  if (!accepted) {
    // Declared before the lock, so the erased function is destroyed after the lock is released.
    boost::shared_ptr<se::DorcAsyncJob> gone;
    boost::unique_lock<boost::shared_mutex> lock(client.jobMutex);
    // Looked up rather than erased by key, because with a None callback no entry was stored.
    const auto found = client.jobProgress.find(jobID);
    if (found != client.jobProgress.end()) {
      gone = std::move(found->second);
      client.jobProgress.erase(found);
    }
  }
  return accepted;
}

}  // namespace

bool finishedBy(PyObject* result) {
  // Identity checks come first, so True, False and None never reach the truth slot.
  if (result == Py_True) return true;
  if (result == Py_False || result == Py_None) return false;
  PyNumberMethods* number = Py_TYPE(result)->tp_as_number;
  // Only the number protocol's slot counts: a list or a str, even an empty one, has no nb_bool and
  // ends the entry.
  if (number == nullptr || number->nb_bool == nullptr) return true;
  const int answer = number->nb_bool(result);
  // A negative answer means nb_bool raised; the error is cleared so it is not left pending for the
  // next Python call, and the entry ends.
  if (answer < 0) {
    PyErr_Clear();
    return true;
  }
  return answer != 0;
}

bool supplyHistoryData(TesoraObject& self, const std::string& code, const std::string& period,
                       const std::string& start, const std::string& end) {
  // No job and no callable: only the service's boolean comes back.
  se::Tesora& client = *self.client;
  return std::get<0>(
      se::syncCall(stub::supplyHistoryData, client, client.session(), code, period, start, end));
}

bool supplyHistoryData2(TesoraObject& self, const StrList& codes, const std::string& period,
                        const std::string& start, const std::string& end,
                        const CallbackArgument& callback) {
  return supplyJob(self, callback.callable, &scalarsToDict, [&](se::Tesora& client, int64_t jobID) {
    return se::syncCall(stub::supplyHistoryData2, client, client.session(), codes, period, start,
                        end, jobID);
  });
}

bool stopSupplyHistoryData2(TesoraObject& self) {
  se::Tesora& client = *self.client;
  // Sends a fixed job id of 0 and leaves `jobProgress` untouched, so stored progress functions
  // remain.
  return std::get<0>(
      se::syncCall(stub::stopSupplyHistoryData2, client, client.session(), int64_t{0}));
}

bool supplyFinanceData(TesoraObject& self, const StrList& codes, const StrList& tables,
                       const CallbackArgument& callback) {
  // The finance job reports counts, not scalars, so its pushes go through progressToDict.
  return supplyJob(self, callback.callable, &progressToDict,
                   [&](se::Tesora& client, int64_t jobID) {
                     return se::syncCall(stub::supplyFinanceData, client, client.session(), codes,
                                         tables, jobID);
                   });
}

bool supplyFinanceDataWithRegion(TesoraObject& self, const StrList& codes, const StrList& tables,
                                 const std::string& start, const std::string& end,
                                 const CallbackArgument& callback) {
  return supplyJob(self, callback.callable, &scalarsToDict, [&](se::Tesora& client, int64_t jobID) {
    // Here the job number goes before `start` and `end`, unlike supplyHistoryData2.
    return se::syncCall(stub::supplyFinanceDataWithRegion, client, client.session(), codes, tables,
                        jobID, start, end);
  });
}

bool registerExternalRespCallback(TesoraObject& self, int64_t id,
                                  const CallbackArgument& callback) {
  // None returns at once, so a receiver already registered under `id` stays.
  if (callback.callable.is_none()) return true;
  auto owned = boost::make_shared<pyboundary::OwnedReference>(callback.callable, self.held);
  auto resp = boost::make_shared<se::DorcAsync3>();
  resp->function = [owned](const std::string& type, const bson::BSONObj& data,
                           const bson::BSONObj& error) {
    return callAndJudge("Tesora::onExternalResp", *owned, [&] {
      return std::make_tuple(py::str(type.data(), type.size()), bytesOf(data), bytesOf(error));
    });
  };
  se::Tesora& client = *self.client;
  boost::unique_lock<boost::shared_mutex> lock(client.jobMutex);
  // The swap puts the new function in place and leaves the old one in `resp`, declared before the
  // lock, so it is destroyed after the lock is released.
  std::swap(client.externalResps[id], resp);
  return true;
}

}  // namespace pymodule_data::jobs
