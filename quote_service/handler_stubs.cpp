// The client's request stubs, generated from the method table: each writes {func, params} in
// place in its frame buffer and binds the decoder of its reply form to the caller's callback.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/rpc_result.h"
#include "quote_service/handler.h"
#include "quote_service/response_decoders.h"
#include "quote_service/rpc_peer_session.h"
#include "utils/bson_rpc_types.h"
#include "utils/error_bson.h"

namespace verarovur::rpc_Quorle {

namespace {

// One writer per parameter type: int64 stays type 18 even when the value is small, and a string
// goes over its whole length, zero bytes included.
void appendString(bson::BSONObjBuilder& p, std::string_view key, const std::string& value) {
  p.append(key, std::string_view(value));
}
void appendStringArray(bson::BSONObjBuilder& p, std::string_view key,
                       const std::vector<std::string>& value) {
  utils::appendStringVector(p, key, value);
}
void appendInt32(bson::BSONObjBuilder& p, std::string_view key, int value) {
  p.append(key, static_cast<int32_t>(value));
}
void appendInt64(bson::BSONObjBuilder& p, std::string_view key, int64_t value) {
  p.append(key, static_cast<long long>(value));
}
void appendObject(bson::BSONObjBuilder& p, std::string_view key, const bson::BSONObj& value) {
  p.append(key, value);
}

// The decoder bound to a copy of the callback.
template <typename Callback, typename Decoder>
RPCSessionResult::Completion bindDecoder(Decoder decoder, const Callback& callback) {
  return [decoder, callback](const bson::BSONObj& reply, const bson::BSONObj& error, bool first) {
    decoder(reply, error, first, callback);
  };
}

// Without a session the decoder runs here, before the stub returns, and nothing is built.
template <typename Callback, typename Decoder>
ResultPtr failWithoutSession(Decoder decoder, const Callback& callback) {
  decoder(bson::BSONObj(), utils::makeErrorBson(net::kNotConnectedError), true, callback);
  return nullptr;
}

}  // namespace

#define QUOTE_DETAIL_NAMED_ARG(type, key) QUOTE_PARAM_ARG_##type key,
#define QUOTE_DETAIL_APPEND(type, key) append##type(params, #key, key);
#define QUOTE_DETAIL_STUB(name, form, stub)                                                      \
  QUOTE_IF_STUB_##stub(ResultPtr Handler::name(QUOTE_PARAMS_##name(QUOTE_DETAIL_NAMED_ARG)       \
                                                   const form##Callback& callback,               \
                                               SessionPtr session, char compress, int timeout) { \
    if (!session) return failWithoutSession(decode##form, callback);                             \
    static const std::string methodName(#name);                                                  \
    boost::shared_ptr<net::IRPCParamBuilder> builder = createParamBuilder();                     \
    builder->setFunc(#name);                                                                     \
    [[maybe_unused]] bson::BSONObjBuilder& params = builder->params();                           \
    QUOTE_PARAMS_##name(QUOTE_DETAIL_APPEND) builder->done();                                    \
    return session->sendRequest(methodName, std::move(builder), false, false,                    \
                                bindDecoder(decode##form, callback), &compress, &timeout);       \
  })
QUOTE_METHODS(QUOTE_DETAIL_STUB)
#undef QUOTE_DETAIL_STUB
#undef QUOTE_DETAIL_APPEND
#undef QUOTE_DETAIL_NAMED_ARG

}  // namespace verarovur::rpc_Quorle
