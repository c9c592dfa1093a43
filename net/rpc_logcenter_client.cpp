/*
 * Implements the log-center client. Each service method builds a {func, params} request through a
 * param builder and sends it through the RPC client, either blocking or with a callback. It then
 * reads reply fields back into out-parameters or callback arguments. The X-macro table expands
 * into a blocking form through sendSync, a callback form through sendAsync and an on_ handler for
 * each method. CLogCenterClient adds a list of log records guarded by a recursive mutex: queueLog
 * holds records until onConnect, run by the connect listener, sends them with writeLog and sets
 * the connected flag. Pending handlers capture lifeline(), which in the derived class is a shared
 * pointer to the client itself.
 */
#include "net/rpc_logcenter_client.h"

#include <boost/make_shared.hpp>
#include <cstddef>
#include <exception>
#include <tuple>
#include <utility>

#include "bson/bsonobjbuilder.h"
#include "net/rpc_client.h"
#include "utils/bson_rpc_types.h"
#include "utils/error_bson.h"
#include "utils/gklog.h"

namespace net {

using bson::BSONObj;
using bson::BSONObjBuilder;

namespace {

// What the blocking forms throw or store, and the callback forms hand on, when client_ is empty.
BSONObj notConnected() { return utils::makeErrorBson(kNotConnectedError); }

// What a reply handler reports when reading the reply's fields failed.
BSONObj fieldParseError() {
  // 64 is only the builder's starting buffer size; the document grows as needed.
  BSONObjBuilder b(64);
  b.append("error", "字段解析错误");
  return b.obj();
}

// Used for disconnect replies, which carry a success flag; connect replies are passed on whole
// instead.
void readSuccess(const BSONObj& reply, bool* success) {
  utils::readBsonBool(reply, "success", success);
}

// Reads a reply into results that start at their defaults (reset reverts them); returns the
// error document the callback gets.
template <typename Read, typename Reset>
BSONObj readReply(const BSONObj& error, Read&& read, Reset&& reset) {
  // An error that came with the reply wins: the results keep their defaults and the reply is not
  // read.
  if (!error.isEmpty()) return error;
  // read may stop partway, after some fields are filled.
  try {
    read();
    return error;
  } catch (const std::exception&) {
    // reset puts every result back to its default, so the callback never gets a mix of read and
    // default values, for example a filled TopoInfoList next to success = false.
    reset();
    return fieldParseError();
  }
}

}  // namespace

// The push callback is a captureless lambda that forwards to the static onPush, so it holds no
// pointer to this object.
rpc_logcenter_client::rpc_logcenter_client(boost::shared_ptr<RPCClient> client,
                                           boost::shared_ptr<CTrafficWatch> watch)
    : client_(std::move(client)), watch_(std::move(watch)) {
  if (client_) {
    client_->setPushCallback(
        [](const std::string& method, const BSONObj& params) { onPush(method, params); });
  }
}

rpc_logcenter_client::~rpc_logcenter_client() = default;

// Empty here, so handlers keep nothing alive; CLogCenterClient overrides this to return itself.
boost::shared_ptr<const void> rpc_logcenter_client::lifeline() const { return {}; }

std::string rpc_logcenter_client::copyText(std::string text) { return text; }

// sendSync and sendAsync get their builder from this virtual hook, so a derived class can supply
// another builder.
boost::shared_ptr<IRPCParamBuilder> rpc_logcenter_client::createParamBuilder() {
  return makeParamBuilder();
}

BSONObj rpc_logcenter_client::callSync(const std::string& method, IRPCParamBuilder& builder,
                                       unsigned code) {
  // Failure is reported by throwing the error document, which sendSync and the other callers catch
  // as const BSONObj&.
  if (!client_) throw notConnected();
  return client_->call(method, builder, code);
}

void rpc_logcenter_client::callAsync(const std::string& method, IRPCParamBuilder& builder,
                                     IoserviceResult::Callback handler, unsigned code) {
  if (!client_) {
    // The handler runs synchronously with first = true, before this call returns.
    if (handler) handler(BSONObj(), notConnected(), true);
    return;
  }
  client_->callAsync(method, builder, std::move(handler), code);
}

BSONObj rpc_logcenter_client::callSyncMulti(const std::string& method, IRPCParamBuilder& builder,
                                            IoserviceResult::Callback handler, int64_t* sequence) {
  if (!client_) throw notConnected();
  // handler and sequence go to the RPC client's callMulti unchanged.
  return client_->callMulti(method, builder, std::move(handler), sequence);
}

void rpc_logcenter_client::callAsyncMulti(const std::string& method, IRPCParamBuilder& builder,
                                          IoserviceResult::Callback handler) {
  if (!client_) {
    if (handler) handler(BSONObj(), notConnected(), true);
    return;
  }
  client_->callAsyncMulti(method, builder, std::move(handler));
}

void rpc_logcenter_client::onPush(const std::string& /*method*/, const BSONObj& /*params*/) {}

void rpc_logcenter_client::record(const std::string& name, int bytes) {
  // With an empty watch_, nothing is counted.
  if (watch_) watch_->record(name, bytes);
}

template <typename Fill>
void rpc_logcenter_client::sendAsync(const char* method, Fill&& fill,
                                     IoserviceResult::Callback handler, unsigned code) {
  if (!client_) {
    handler(BSONObj(), notConnected(), true);
    return;
  }
  // Order matters: setFunc names the request, fill appends the parameters, and done() finishes the
  // document before obj() is measured and sent.
  const boost::shared_ptr<IRPCParamBuilder> builder = createParamBuilder();
  builder->setFunc(method);
  fill(builder->params());
  builder->done();
  // The request is counted under the bare method name, for example "writeLog"; its handler counts
  // the reply under "on_writeLog".
  record(method, builder->obj().objsize());
  // This goes through the virtual callAsync, so an override sees every callback-form request.
  callAsync(method, *builder, std::move(handler), code);
}

template <typename Fill, typename Read>
void rpc_logcenter_client::sendSync(const char* method, Fill&& fill, Read&& read, BSONObj* error,
                                    unsigned code) {
  if (!client_) {
    if (error != nullptr) *error = notConnected();
    return;
  }
  // Blocking requests are not counted in the traffic watch.
  const boost::shared_ptr<IRPCParamBuilder> builder = createParamBuilder();
  builder->setFunc(method);
  fill(builder->params());
  builder->done();
  try {
    // If callSync throws, read never runs, so the out-parameters keep what the caller passed in.
    read(callSync(method, *builder, code));
  } catch (const BSONObj& thrown) {
    if (error != nullptr) *error = thrown;
  }
}

// "connect" and "disconnect" are answered by the RPC client itself and carry no parameters.

void rpc_logcenter_client::connect(BSONObj* error) {
  if (!client_) {
    if (error != nullptr) *error = notConnected();
    return;
  }
  try {
    // The whole reply goes to *error, so an empty reply clears an error value the caller passed
    // in.
    const BSONObj reply = client_->call("connect", BSONObj(), 0);
    if (error != nullptr) *error = reply;
  } catch (const BSONObj& thrown) {
    if (error != nullptr) *error = thrown;
  }
}

void rpc_logcenter_client::connect(ErrorCallback callback) {
  // keep holds lifeline() for as long as the RPC client holds this listener, which keeps a
  // shared-pointer-owned CLogCenterClient alive.
  auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error,
                                                     bool first) {
    on_connect(reply, error, first, callback);
  };
  if (!client_) {
    // The callback sees the not-connected error before connect returns.
    handler(BSONObj(), notConnected(), true);
    return;
  }
  // This goes straight to client_ with an empty params document, bypassing the param builder, the
  // virtual wrappers and the traffic watch.
  client_->callAsyncMulti("connect", BSONObj(), handler);
}

void rpc_logcenter_client::on_connect(const BSONObj& /*reply*/, const BSONObj& error,
                                      bool /*first*/, ErrorCallback callback) {
  if (callback) callback(error);
}

void rpc_logcenter_client::disconnect(bool& success, BSONObj* error) {
  if (!client_) {
    if (error != nullptr) *error = notConnected();
    return;
  }
  try {
    // On a thrown error, success keeps the caller's value.
    readSuccess(client_->call("disconnect", BSONObj(), 0), &success);
  } catch (const BSONObj& thrown) {
    if (error != nullptr) *error = thrown;
  }
}

void rpc_logcenter_client::disconnect(SuccessCallback callback) {
  auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error,
                                                     bool first) {
    on_disconnect(reply, error, first, callback);
  };
  if (!client_) {
    handler(BSONObj(), notConnected(), true);
    return;
  }
  // Unlike connect, this is a one-shot call, so the handler runs once.
  client_->callAsync("disconnect", BSONObj(), handler, 0);
}

void rpc_logcenter_client::on_disconnect(const BSONObj& reply, const BSONObj& error, bool /*first*/,
                                         SuccessCallback callback) {
  // success stays false when an error came, so the callback gets (false, error).
  bool success = false;
  if (error.isEmpty()) readSuccess(reply, &success);
  if (callback) callback(success, error);
}

// A reply handler starts from the callback's defaults and reads the reply only when no error
// came with it; a reply it cannot read gives the defaults and the field-parse error.
#define NET_LOGCENTER_DEFINE(method, args, names, outs, outNames, Callback)                        \
  void rpc_logcenter_client::method(NET_UNPACK args NET_UNPACK outs, BSONObj* error,               \
                                    unsigned code) {                                               \
    sendSync(                                                                                      \
        #method,                                                                                   \
        [&]([[maybe_unused]] BSONObjBuilder& params) {                                             \
          NET_FOR_EACH(NET_APPEND_PARAM, NET_UNPACK names)                                         \
        },                                                                                         \
        [&](const BSONObj& reply) { NET_FOR_EACH(NET_READ_FIELD, NET_UNPACK outNames) }, error,    \
        code);                                                                                     \
  }                                                                                                \
  void rpc_logcenter_client::method(NET_UNPACK args Callback callback, unsigned code) {            \
    auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error, \
                                                       bool first) {                               \
      on_##method(reply, error, first, callback);                                                  \
    };                                                                                             \
    sendAsync(                                                                                     \
        #method,                                                                                   \
        [&]([[maybe_unused]] BSONObjBuilder& params) {                                             \
          NET_FOR_EACH(NET_APPEND_PARAM, NET_UNPACK names)                                         \
        },                                                                                         \
        handler, code);                                                                            \
  }                                                                                                \
  void rpc_logcenter_client::on_##method(const BSONObj& reply, const BSONObj& error,               \
                                         bool /*first*/, Callback callback) {                      \
    method_table::ReplyValuesOf<Callback> values{};                                                \
    const BSONObj outcome = readReply(                                                             \
        error,                                                                                     \
        [&] {                                                                                      \
          std::apply([&](NET_UNPACK outs) { NET_FOR_EACH(NET_READ_FIELD, NET_UNPACK outNames) },   \
                     values);                                                                      \
        },                                                                                         \
        [&] { values = {}; });                                                                     \
    std::apply(                                                                                    \
        [&](NET_UNPACK outs) {                                                                     \
          if (callback) callback(NET_UNPACK outNames, outcome);                                    \
        },                                                                                         \
        values);                                                                                   \
    record("on_" #method, reply.objsize());                                                        \
  }
// Each row makes three members. For example, queryTopoInfo gets a blocking form taking
// TopoInfoList&, bool&, BSONObj* and the code; a callback form taking TopoInfoCallback and the
// code; and on_queryTopoInfo. That handler reads the "topoInfoPtrs" and "success" fields into its
// values, calls back, and then counts the reply size even when an error came.
NET_LOGCENTER_METHODS(NET_LOGCENTER_DEFINE)
#undef NET_LOGCENTER_DEFINE

CLogCenterClient::CLogCenterClient(boost::shared_ptr<RPCClient> client,
                                   boost::shared_ptr<CTrafficWatch> watch)
    : rpc_logcenter_client(std::move(client), std::move(watch)) {}

CLogCenterClient::~CLogCenterClient() = default;

// weak_from_this().lock() is empty when no shared pointer owns the object, so handlers then keep
// nothing alive.
boost::shared_ptr<const void> CLogCenterClient::lifeline() const { return weak_from_this().lock(); }

void CLogCenterClient::start() {
  // shared_from_this needs an existing shared owner. self is captured in the listener, so the
  // client lives at least as long as the RPC client keeps that listener.
  boost::shared_ptr<CLogCenterClient> self = shared_from_this();
  connect(ErrorCallback([self](const BSONObj& error) { self->onConnect(error); }));
}

void CLogCenterClient::onConnect(const BSONObj& error) {
  if (!error.isEmpty()) {
    {
      // The flag is cleared under lock_, and the queue is kept for the next successful connection.
      std::lock_guard<std::recursive_mutex> lock(lock_);
      connected_.store(false, std::memory_order_release);
    }
    GKLOG_PRINTF(utils::kLogTrace, "connect logCenter is error, errorMsg: %s",
                 error.jsonString().c_str());
    return;
  }
  // The queue is sent while lock_ is held and before the flag turns true. A concurrent queueLog
  // waits on the lock and then sends directly, so its record goes out after the queued ones.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (const boost::shared_ptr<CLogInfo>& queued : queue_) {
    if (queued) sendLogLocked(*queued);
  }
  // Each queued record is sent once; a failed write is only logged by onWriteLog, not queued
  // again.
  queue_.clear();
  connected_.store(true, std::memory_order_release);
}

void CLogCenterClient::queueLog(const boost::shared_ptr<CLogInfo>& record) {
  if (!record) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A relaxed load suffices because the flag changes only under lock_, which is held here.
  if (connected_.load(std::memory_order_relaxed)) {
    sendLogLocked(*record);
  } else {
    // Records wait in arrival order until onConnect sends them.
    queue_.push_back(record);
  }
}

std::size_t CLogCenterClient::queuedCount() const {
  // The lock is needed because queueLog and onConnect change the list from other threads.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return queue_.size();
}

void CLogCenterClient::sendLogLocked(const CLogInfo& record) {
  // Called with lock_ held. self keeps the client alive until the write's reply arrives, and the
  // request uses code 0.
  boost::shared_ptr<CLogCenterClient> self = shared_from_this();
  writeLog(record.serviceTag, record.content, record.typeID, record.logLevel,
           SuccessCallback(
               [self](bool success, const BSONObj& error) { self->onWriteLog(success, error); }),
           0);
}

// A record the log center refused is dropped once its failure is logged.
void CLogCenterClient::onWriteLog(bool success, const BSONObj& error) {
  // Anything else is logged. success = false with an empty error logs the empty document's JSON.
  if (success && error.isEmpty()) return;
  GKLOG_PRINTF(utils::kLogError, "writeLog error, errorMsg: %s", error.jsonString().c_str());
}

}  // namespace net
