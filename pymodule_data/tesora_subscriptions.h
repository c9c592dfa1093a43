#pragma once

// The quote subscriptions of `Tesora`: the methods that make them, and the receivers that hand
// each push to the script's callable on the client's job-progress thread.
//
// A receiver owns one reference to its callable and gives it back under the interpreter lock,
// whichever thread drops the receiver last. Delivery takes the interpreter lock before the
// subscription lookup (installSubscriptionGate), and the subscribe methods store the callable
// before they give that lock up, so a push handled after a subscribe reply finds its callable.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bson/bsonobj.h"
#include "pymodule_data/callback_argument.h"
#include "pymodule_data/tesora_object.h"

namespace pymodule_data::subscriptions {

namespace py = pybind11;

// Makes the client's quote-push lookups run under the interpreter lock; called once per client,
// before its init.
void installSubscriptionGate(se::Tesora& client);

int64_t subscribeQuote(TesoraObject& self, const std::string& meta, const std::string& region,
                       const CallbackArgument& callback);
int64_t subscribeWholeQuote(TesoraObject& self, const std::vector<std::string>& codes,
                            const CallbackArgument& callback);
void unsubscribeQuote(TesoraObject& self, int64_t id);
std::vector<int32_t> getAllSubscribeQuote(TesoraObject& self);
// The quote-push handler itself, run on the calling thread.
void onPushQuote(TesoraObject& self, int64_t seq, int32_t historyArrived, int32_t dataBackType,
                 int64_t period, int32_t metaId, const bson::BSONObj& quoteData);

// A region document's "count": its first element of that name as a 32-bit integer (a double
// truncated toward zero, a 64-bit integer cut to its low half, any other type 0); 0 without one.
int32_t regionCount(const bson::BSONObj& region);

}  // namespace pymodule_data::subscriptions
