#include "pymodule_data/tesora_subscriptions.h"

#include <boost/make_shared.hpp>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "client/async_caller.h"
#include "client/document_argument.h"
#include "client/push_reader.h"
#include "pyboundary/delivery.h"
#include "pyboundary/interpreter_lock.h"
#include "pyboundary/owned_reference.h"
#include "pymodule_data/record_dicts.h"
#include "quoter/quote_data_types.h"
#include "utils/gk_error.h"

namespace pymodule_data::subscriptions {

namespace {

namespace stub = se::stub;

py::str codeOf(std::string_view code) { return py::str(code.data(), code.size()); }

// The argument a push hands its callable; None when the push calls nothing. Needs the
// interpreter lock.
py::object pushArgument(const se::QuotePush& push) {
  using Kind = se::QuotePush::Kind;
  if (push.kind == Kind::Quote2) {
    // Of this push only the thousand-level book reaches a callable, raw.
    if (push.metaId != quoter::data_type::kL2Thousand) return py::none();
    return py::bytes(push.data.objdata(), static_cast<std::size_t>(push.data.objsize()));
  }
  py::dict byCode;
  if (push.kind == Kind::WholeQuote) {
    se::records::walkWholeQuote(push.data, [&](std::string_view code, const bson::BSONObj& doc) {
      byCode[codeOf(code)] = quoterAllDataToDict(doc);
    });
    return byCode;
  }
  const se::records::Layout* layout = se::records::quotePushLayout(push.metaId);
  if (layout == nullptr) return py::none();
  py::list records;
  se::records::walkQuoteData(
      push.data,
      [&](std::string_view code) {
        // A later code of the same name replaces the earlier list.
        records = py::list();
        byCode[codeOf(code)] = records;
      },
      [&](const bson::BSONObj& doc) { records.append(recordToDict(*layout, doc)); });
  return byCode;
}

// Converts the push and calls the callable, on the job-progress thread. Whatever goes wrong
// ends this push only, and delivery goes on: what the callable raises is reported under it, a
// push that does not convert is logged.
se::QuoteSink sinkFor(py::object callable) {
  auto owned = boost::make_shared<pyboundary::OwnedReference>(std::move(callable));
  return [owned](const se::QuotePush& push) {
    pyboundary::deliverToPython("Tesora::onPushQuote", owned->handle(), [&] {
      const py::object argument = pyboundary::ourConversion([&] { return pushArgument(push); });
      if (argument.is_none()) return;
      // One argument goes by vectorcall, without the tuple a general call builds for it.
      PyObject* result = PyObject_CallOneArg(owned->handle().ptr(), argument.ptr());
      if (result == nullptr) throw py::error_already_set();
      Py_DECREF(result);
    });
  };
}

// Stores the callable under id (None stores nothing); the replaced receiver goes after the lock,
// here under the interpreter lock.
void store(TesoraObject& self, int64_t id, const py::object& callback) {
  if (callback.is_none()) return;
  self.client->setSubscription(id, boost::make_shared<const se::QuoteSink>(sinkFor(callback)));
}

// A subscribe reply: its id, or RuntimeError with the reply error's message alone.
template <typename Stub, typename... Args>
int64_t subscribe(TesoraObject& self, const py::object& callback, Stub method,
                  const Args&... args) {
  se::Tesora& client = *self.client;
  const auto reply = se::syncCall(method, client, client.session(), args...);
  const utils::GKError& error = std::get<1>(reply);
  if (error.getErrorId() != 0) throw std::runtime_error(error.getErrorMsg());
  const int64_t id = std::get<0>(reply);
  store(self, id, callback);
  return id;
}

void deliverLocked(const boost::function<void()>& lookUpAndDeliver) {
  pyboundary::withInterpreterLockKeepingState(lookUpAndDeliver);
}

bson::BSONObj documentOrEmpty(const std::string& text) {
  if (text.empty()) return bson::BSONObj();
  return se::wholeDocumentOf(text);
}

}  // namespace

void installSubscriptionGate(se::Tesora& client) { client.quotePushGate = &deliverLocked; }

int32_t regionCount(const bson::BSONObj& region) {
  for (const bson::BSONElement& element : region) {
    if (element.fieldNameView() == "count") return element.numberInt();
  }
  return 0;
}

int64_t subscribeQuote(TesoraObject& self, const std::string& meta, const std::string& region,
                       const CallbackArgument& callback) {
  const bson::BSONObj metaDoc = documentOrEmpty(meta);
  const bson::BSONObj regionDoc = documentOrEmpty(region);
  return subscribe(self, callback.callable, stub::subscribeQuote, metaDoc, regionDoc,
                   regionCount(regionDoc));
}

int64_t subscribeWholeQuote(TesoraObject& self, const std::vector<std::string>& codes,
                            const CallbackArgument& callback) {
  return subscribe(self, callback.callable, stub::subscribeWholeQuote, codes);
}

void unsubscribeQuote(TesoraObject& self, int64_t id) {
  se::Tesora& client = *self.client;
  se::syncCall(stub::unsubscribeQuote, client, client.session(), id);
}

std::vector<int32_t> getAllSubscribeQuote(TesoraObject& self) {
  se::Tesora& client = *self.client;
  return std::get<0>(se::syncCall(stub::getAllSubscribeQuote, client, client.session()));
}

void onPushQuote(TesoraObject& self, int64_t seq, int32_t historyArrived, int32_t dataBackType,
                 int64_t period, int32_t metaId, const bson::BSONObj& quoteData) {
  self.client->onPushQuote(seq, historyArrived, dataBackType, period, metaId, quoteData);
}

}  // namespace pymodule_data::subscriptions
