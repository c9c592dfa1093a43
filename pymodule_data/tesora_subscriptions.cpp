#include "pymodule_data/tesora_subscriptions.h"

#include <boost/make_shared.hpp>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "client/document_argument.h"
#include "client/push_reader.h"
#include "pyboundary/delivery.h"
#include "pyboundary/interpreter_lock.h"
#include "pyboundary/owned_reference.h"
#include "pymodule_data/record_dicts.h"
#include "quoter/quote_data_types.h"

namespace pymodule_data::subscriptions {

namespace {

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
se::QuoteSink sinkFor(TesoraObject& self, py::object callable) {
  auto owned = boost::make_shared<pyboundary::OwnedReference>(std::move(callable), self.held);
  return [owned](const se::QuotePush& push) {
    pyboundary::deliverToPython("Tesora::onPushQuote", *owned, [&](py::handle callable) {
      const py::object argument = pyboundary::ourConversion([&] { return pushArgument(push); });
      if (argument.is_none()) return;
      pyboundary::callInPython(callable, argument);
    });
  };
}

// The callable's receiver; null for None, whose pushes reach nothing.
boost::shared_ptr<const se::QuoteSink> receiverOf(TesoraObject& self, const py::object& callback) {
  if (callback.is_none()) return nullptr;
  return boost::make_shared<const se::QuoteSink>(sinkFor(self, callback));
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
  se::SubscriptionRequest request;
  request.meta = documentOrEmpty(meta).getOwned();
  request.region = documentOrEmpty(region).getOwned();
  request.count = regionCount(request.region);
  return self.client->subscribe(request, receiverOf(self, callback.callable));
}

int64_t subscribeWholeQuote(TesoraObject& self, const std::vector<std::string>& codes,
                            const CallbackArgument& callback) {
  se::SubscriptionRequest request;
  request.kind = se::SubscriptionRequest::Kind::WholeQuote;
  request.codes = codes;
  return self.client->subscribe(request, receiverOf(self, callback.callable));
}

void unsubscribeQuote(TesoraObject& self, int64_t id) { self.client->unsubscribe(id); }

std::vector<int32_t> getAllSubscribeQuote(TesoraObject& self) {
  return self.client->allSubscriptions();
}

void onPushQuote(TesoraObject& self, int64_t seq, int32_t historyArrived, int32_t dataBackType,
                 int64_t period, int32_t metaId, const bson::BSONObj& quoteData) {
  self.client->onPushQuote(seq, historyArrived, dataBackType, period, metaId, quoteData);
}

}  // namespace pymodule_data::subscriptions
