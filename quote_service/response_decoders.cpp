/*
 * Turns a reply's params into the values a client callback receives, with one decoder per Client
 * form. Each decoder starts its values at defaults and lets readReply fill them only when the
 * incoming error document is empty. readReply turns any exception thrown while reading into the
 * parse-failure document. The decoder then calls deliver once, passing the values followed by the
 * error. decodeResult serves the forms that carry a single "result" value, through either a
 * named-field reader or an element reader.
 */
#include "quote_service/response_decoders.h"

#include <string>
#include <string_view>
#include <vector>

#include "bson/bsonelement.h"
#include "bson/bsonobjbuilder.h"
#include "utils/bson_rpc_types.h"
#include "utils/forced_unwind.h"

namespace verarovur::rpc_Quorle {

namespace {

// Reads the reply's keys unless an error came; any throw while reading is the parse failure,
// and what was read before it stays.
template <typename Read>
void readReply(const bson::BSONObj& reply, bson::BSONObj& error, Read&& read) {
  // When an error came with the reply, reading is skipped entirely, and the callback receives the
  // defaults together with that error.
  if (isErrorDocument(error)) return;
  try {
    const bson::BSONObj copy = reply;
    read(copy);
  } catch (...) {
    // The caught exception goes to rethrowForcedUnwind first. If that call returns, the error
    // becomes the parse-failure document, and values assigned before the throw are kept and
    // delivered with it.
    utils::rethrowForcedUnwind();
    error = parseFailureError();
  }
}

template <typename Callback, typename... Values>
void deliver(const Callback& callback, const bson::BSONObj& error, const Values&... values) {
  // An unset boost::function is skipped. The error always goes last, matching every form##Callback
  // signature.
  if (callback) callback(values..., error);
}

// The forms of one "result" value: a named-field reader, which leaves a missing key alone.
template <typename Value, typename Callback>
void decodeResult(const bson::BSONObj& reply, bson::BSONObj& error, const Callback& callback,
                  Value value, bool (*reader)(const bson::BSONObj&, std::string_view, Value*)) {
  // For example, decodeInt64Reply on params {} with an empty error delivers kMissingInt64.
  readReply(reply, error, [&](const bson::BSONObj& r) { reader(r, "result", &value); });
  deliver(callback, error, value);
}

// The same with an element reader, called only when "result" is there.
template <typename Value, typename Callback>
void decodeResult(const bson::BSONObj& reply, bson::BSONObj& error, const Callback& callback,
                  Value value, void (*reader)(const bson::BSONElement&, Value*)) {
  readReply(reply, error, [&](const bson::BSONObj& r) {
    // getField gives an EOO element for an absent key, so the element reader is never handed a
    // missing value.
    const bson::BSONElement element = r.getField("result");
    if (!element.eoo()) reader(element, &value);
  });
  deliver(callback, error, value);
}

}  // namespace

const bson::BSONObj& parseFailureError() {
  // The document is built once, on the first call; initialization of a function-local static is
  // thread-safe since C++11.
  static const bson::BSONObj document = [] {
    bson::BSONObjBuilder builder;
    builder.append("error", "字段解析错误");
    return builder.obj();
  }();
  return document;
}

// The reply is never read here, so only the error reaches the callback. The bool parameter is
// unnamed in every decoder in this file.
void decodeVoidReply(const bson::BSONObj&, bson::BSONObj error, bool,
                     const VoidReplyCallback& callback) {
  deliver(callback, error);
}

void decodeSuccessReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                        const SuccessReplyCallback& callback) {
  // success starts as false, so params without "success", or a reply that carries an error,
  // delivers false.
  bool success = false;
  readReply(reply, error,
            [&](const bson::BSONObj& r) { utils::readBsonBool(r, "success", &success); });
  deliver(callback, error, success);
}

void decodeObjectReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                       const ObjectReplyCallback& callback) {
  decodeResult(reply, error, callback, bson::BSONObj(), utils::readBsonObject);
}

void decodeIntArrayReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                         const IntArrayReplyCallback& callback) {
  decodeResult(reply, error, callback, std::vector<int>(), utils::readBsonIntVector);
}

void decodeStringReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                       const StringReplyCallback& callback) {
  decodeResult(reply, error, callback, std::string(), utils::readBsonString);
}

void decodeStringArrayReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                            const StringArrayReplyCallback& callback) {
  decodeResult(reply, error, callback, std::vector<std::string>(), utils::readBsonStringVector);
}

void decodeInt64Reply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                      const Int64ReplyCallback& callback) {
  // kMissingInt64 equals INT64_MAX, which is also the service's initialResult<int64_t>. A slot
  // that left its value untouched therefore reads the same as an absent "result".
  decodeResult(reply, error, callback, kMissingInt64, utils::readBsonInt64);
}

void decodeInt64PairArrayReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                               const Int64PairArrayReplyCallback& callback) {
  // The pair, map and int64-array forms take the element path, so their readers run only when
  // "result" is present.
  decodeResult(reply, error, callback, Int64PairVector(), utils::elementToInt64PairVector);
}

void decodeInt64MapReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                         const Int64MapReplyCallback& callback) {
  decodeResult(reply, error, callback, Int64Map(), utils::elementToInt64Map);
}

void decodeInt64ArrayReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                           const Int64ArrayReplyCallback& callback) {
  decodeResult(reply, error, callback, std::vector<int64_t>(), utils::elementToInt64Vector);
}

void decodeStringDoubleMapReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                                const StringDoubleMapReplyCallback& callback) {
  decodeResult(reply, error, callback, StringDoubleMap(), utils::elementToStringDoubleMap);
}

void decodeBoolReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                     const BoolReplyCallback& callback) {
  decodeResult(reply, error, callback, false, utils::readBsonBool);
}

void decodeObjectPriceTickReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                                const ObjectPriceTickReplyCallback& callback) {
  bson::BSONObj result;
  // This value is DBL_MAX, which is also the service's initialResult<double>.
  double priceTick = kMissingPriceTick;
  readReply(reply, error, [&](const bson::BSONObj& r) {
    // result and priceTick are read independently: an absent "result" leaves an empty object while
    // priceTick can still be set.
    utils::readBsonObject(r, "result", &result);
    const bson::BSONElement tick = r.getField("priceTick");
    // A present priceTick that is not a number becomes 0.0 instead of a parse failure. For
    // example, "0.01" as a string delivers 0.0, and the int 5 delivers 5.0.
    if (!tick.eoo()) priceTick = tick.isNumber() ? tick.numberDouble() : 0.0;
  });
  deliver(callback, error, result, priceTick);
}

void decodeSubscribeReply(const bson::BSONObj& reply, bson::BSONObj error, bool,
                          const SubscribeReplyCallback& callback) {
  int64_t seq = kMissingInt64;
  utils::GKError subscribeError;
  readReply(reply, error, [&](const bson::BSONObj& r) {
    utils::readBsonInt64(r, "seq", &seq);
    // If reading "seq" throws, "error" is never read and subscribeError stays default-constructed,
    // while the outer error becomes the parse-failure document.
    utils::readBsonError(r, "error", &subscribeError);
  });
  // The subscription's own GKError is delivered separately from the reply-level error document.
  deliver(callback, error, seq, subscribeError);
}

}  // namespace verarovur::rpc_Quorle
