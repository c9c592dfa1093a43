// The service half: the registries, the request path from the session to the dispatchers, the
// fifty request dispatchers and the six push dispatchers, all generated from the method table.

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/request_processor.h"
#include "quote_service/handler.h"
#include "quote_service/quote_method_table.h"
#include "quote_service/reply_senders.h"
#include "quote_service/rpc_peer_session.h"
#include "utils/bson_rpc_types.h"
#include "utils/error_bson.h"
#include "utils/method_key.h"

namespace verarovur::rpc_Quorle {

namespace {

constexpr int32_t kNoHandlerError = 200005;

using WeakHandler = boost::weak_ptr<RPCSessionHandler>;

// Request and push parameters: the C++ type, its default when the key is absent, its reader.
#define QUOTE_DETAIL_PARAM_TYPE_String std::string
#define QUOTE_DETAIL_PARAM_TYPE_StringArray std::vector<std::string>
#define QUOTE_DETAIL_PARAM_TYPE_Int32 int
#define QUOTE_DETAIL_PARAM_TYPE_Int64 int64_t
#define QUOTE_DETAIL_PARAM_TYPE_Object bson::BSONObj

template <typename T>
T absentValue() {
  if constexpr (std::is_same_v<T, int>) {
    return INT_MAX;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return INT64_MAX;
  } else {
    return T();
  }
}

// One present element into a parameter, by the element readers of utils.
void readElement(const bson::BSONElement& e, std::string* out) { utils::elementToString(e, out); }
void readElement(const bson::BSONElement& e, std::vector<std::string>* out) {
  utils::elementToStringVector(e, out);
}
void readElement(const bson::BSONElement& e, int* out) { utils::elementToInt(e, out); }
void readElement(const bson::BSONElement& e, int64_t* out) { utils::elementToInt64(e, out); }
void readElement(const bson::BSONElement& e, bson::BSONObj* out) { utils::elementToObject(e, out); }

// The first element of that name, if any.
template <typename T>
void readParam(const bson::BSONObj& p, std::string_view key, T* out) {
  const bson::BSONElement e = p.getField(key);
  if (!e.eoo()) readElement(e, out);
}

bson::BSONObj notLoginedError() {
  bson::BSONObjBuilder b;
  b.append("error", "not logined");
  return b.obj();
}

#define QUOTE_DETAIL_READ_PARAM(type, key)                                                \
  QUOTE_DETAIL_PARAM_TYPE_##type p_##key = absentValue<QUOTE_DETAIL_PARAM_TYPE_##type>(); \
  readParam(params, #key, &p_##key);
#define QUOTE_DETAIL_PARAM_NAME(type, key) p_##key,
// One pass over the elements instead of a lookup per key; the first occurrence of a key counts.
#define QUOTE_DETAIL_DECLARE_PARAM(type, key)                                             \
  QUOTE_DETAIL_PARAM_TYPE_##type p_##key = absentValue<QUOTE_DETAIL_PARAM_TYPE_##type>(); \
  bool seen_##key = false;
#define QUOTE_DETAIL_MATCH_PARAM(type, key)             \
  if (!seen_##key && field == std::string_view(#key)) { \
    seen_##key = true;                                  \
    readElement(e, &p_##key);                           \
    continue;                                           \
  }
#define QUOTE_DETAIL_RESULT_VAR(type, key) \
  QUOTE_VALUE_##type r_##key = initialResult<QUOTE_VALUE_##type>();
#define QUOTE_DETAIL_RESULT_NAME(type, key) r_##key,

// clang-format off
// The request dispatchers: check the login, read the parameters, run the slot, and answer at
// once when it says so. A slot that returns false answers later itself. The locked owner keeps
// the handler alive for the whole call.
#define QUOTE_DETAIL_DISPATCHER(name, form, stub)                                               \
  bson::BSONObj dispatch_##name(WeakHandler weak, const bson::BSONObj& params, int64_t seq,     \
                                SessionPtr session) {                                           \
    const boost::shared_ptr<RPCSessionHandler> owner = weak.lock();                             \
    Handler* const handler = dynamic_cast<Handler*>(owner.get());                               \
    if (!handler) return bson::BSONObj();                                                       \
    static const std::string kName(#name);                                                      \
    if (!handler->checkRequest(kName, params, seq, session)) throw notLoginedError();           \
    QUOTE_PARAMS_##name(QUOTE_DETAIL_READ_PARAM)                                                \
    QUOTE_RESULTS_##form(QUOTE_DETAIL_RESULT_VAR)                                               \
    if (handler->name(QUOTE_PARAMS_##name(QUOTE_DETAIL_PARAM_NAME)                              \
                      QUOTE_RESULTS_##form(QUOTE_DETAIL_RESULT_NAME) seq, session)) {           \
      send##form(QUOTE_RESULTS_##form(QUOTE_DETAIL_RESULT_NAME) bson::BSONObj(), seq, session,  \
                 net::kSingleReply);                                                            \
    }                                                                                           \
    return bson::BSONObj();                                                                     \
  }
QUOTE_METHODS(QUOTE_DETAIL_DISPATCHER)
#undef QUOTE_DETAIL_DISPATCHER

// The push dispatchers: every value at its default, then read; pushes skip the login check,
// since only the connected peer sends them.
#define QUOTE_DETAIL_PUSH_DISPATCHER(name)                                                  \
  void dispatch_##name(const WeakHandler& weak, const bson::BSONObj& params,                \
                       SessionPtr session) {                                                \
    const boost::shared_ptr<RPCSessionHandler> owner = weak.lock();                         \
    Handler* const handler = dynamic_cast<Handler*>(owner.get());                           \
    if (!handler) return;                                                                   \
    QUOTE_PUSH_PARAMS_##name(QUOTE_DETAIL_DECLARE_PARAM)                                    \
    for (const bson::BSONElement& e : params) {                                             \
      const std::string_view field = e.fieldNameView();                                     \
      QUOTE_PUSH_PARAMS_##name(QUOTE_DETAIL_MATCH_PARAM)                                    \
    }                                                                                       \
    handler->name(QUOTE_PUSH_PARAMS_##name(QUOTE_DETAIL_PARAM_NAME) session);               \
  }
// clang-format on
QUOTE_PUSHES(QUOTE_DETAIL_PUSH_DISPATCHER)
#undef QUOTE_DETAIL_PUSH_DISPATCHER

}  // namespace

void RPCSessionHandler::addRequestHandler(const std::string& name, const RequestDispatcher& fn) {
  auto entry = boost::make_shared<const RequestDispatcher>(fn);
  std::unique_lock<std::shared_mutex> lock(registryMutex_);
  // The previous entry goes with entry, after the lock.
  requestRegistry_[utils::methodKey(name)].swap(entry);
}

void RPCSessionHandler::addPushHandler(const std::string& name, const PushDispatcher& fn) {
  auto entry = boost::make_shared<const PushDispatcher>(fn);
  std::unique_lock<std::shared_mutex> lock(registryMutex_);
  pushRegistry_[utils::methodKey(name)].swap(entry);
}

void RPCSessionHandler::dispatchRequest(uint64_t key, const bson::BSONObj& params, int64_t seq,
                                        SessionPtr session) {
  boost::shared_ptr<const RequestDispatcher> dispatcher;
  {
    std::shared_lock<std::shared_mutex> lock(registryMutex_);
    if (const auto it = requestRegistry_.find(key); it != requestRegistry_.end()) {
      dispatcher = it->second;
    }
  }
  const boost::shared_ptr<net::RPCConnection> connection =
      session ? session->connection() : boost::shared_ptr<net::RPCConnection>();
  if (!dispatcher || dispatcher->empty()) {
    if (seq != 0) net::sendProcessReply(utils::makeErrorBson(kNoHandlerError), 1, seq, connection);
    return;
  }
  const auto serve = [&] { return (*dispatcher)(params, seq, session); };
  // By reference: the wrapper then fits in the function object without an allocation.
  net::answerRequest(std::cref(serve), seq, connection);
}

void RPCSessionHandler::onPush(const std::string& method, const bson::BSONObj& params,
                               SessionPtr session) {
  boost::shared_ptr<const PushDispatcher> dispatcher;
  {
    std::shared_lock<std::shared_mutex> lock(registryMutex_);
    if (const auto it = pushRegistry_.find(utils::methodKey(method)); it != pushRegistry_.end()) {
      dispatcher = it->second;
    }
  }
  if (dispatcher && !dispatcher->empty()) (*dispatcher)(params, std::move(session));
}

void Handler::registerMethods() {
  // A second call (a second init while connected) would only rewrite equal entries under the
  // network thread's feet.
  std::call_once(methodsRegistered_, [this] {
    const WeakHandler self = weak_from_this();
    using namespace boost::placeholders;
#define QUOTE_DETAIL_REGISTER(name, form, stub) \
  addRequestHandler(#name, boost::bind(&dispatch_##name, self, _1, _2, _3));
    QUOTE_METHODS(QUOTE_DETAIL_REGISTER)
#undef QUOTE_DETAIL_REGISTER
#define QUOTE_DETAIL_REGISTER_PUSH(name) \
  addPushHandler(#name, boost::bind(&dispatch_##name, self, _1, _2));
    QUOTE_PUSHES(QUOTE_DETAIL_REGISTER_PUSH)
#undef QUOTE_DETAIL_REGISTER_PUSH
  });
}

}  // namespace verarovur::rpc_Quorle
