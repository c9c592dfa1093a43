/*
 * Implements the name-service client. Each method puts its text parameters into a params document
 * and sends it through the RPC client, either blocking or with a callback. It then reads the
 * reply's fields into out-parameters or callback arguments. The X-macro table expands into a
 * blocking form through runSync, a callback form through callAsync and an on_ handler for each
 * method. Every request goes through the virtual call* wrappers, so a derived class can intercept
 * all of them. Handlers capture a raw this, and nothing counts traffic.
 */
#include "net/rpc_nameservice_client.h"

#include <tuple>
#include <utility>

#include "bson/bsonobjbuilder.h"
#include "net/nameservice_reply.h"
#include "net/rpc_client.h"
#include "net/service_method_table.h"
#include "utils/error_bson.h"

namespace net {

using bson::BSONObj;

namespace {

template <typename Fill>
BSONObj paramsOf(Fill&& fill) {
  // 512 is the starting buffer size; fill appends the method's parameters in row order.
  bson::BSONObjBuilder b(512);
  fill(b);
  return b.obj();
}

// One blocking request: read(reply) on a reply; the error document a failed call throws goes to
// *error when given, and the out-parameters stay as they were.
template <typename Read>
void runSync(rpc_NameService_client& self, const char* method, const BSONObj& params,
             BSONObj* error, Read&& read) {
  try {
    // read gets the reply only when callSync returns; an exception other than a BSONObj reaches
    // the caller.
    read(self.callSync(method, params));
  } catch (const BSONObj& thrown) {
    if (error != nullptr) *error = thrown;
  }
}

}  // namespace

rpc_NameService_client::rpc_NameService_client(boost::shared_ptr<RPCClient> client)
    : client_(std::move(client)) {}

rpc_NameService_client::~rpc_NameService_client() = default;

BSONObj rpc_NameService_client::callSync(const std::string& method, const BSONObj& params) {
  // Only direct callers reach this: connect, disconnect and every generated method return earlier
  // when client_ is empty.
  if (!client_) throw utils::makeErrorBson(kNotConnectedError);
  return client_->call(method, params, 0);
}

void rpc_NameService_client::callAsync(const std::string& method, const BSONObj& params,
                                       IoserviceResult::Callback handler) {
  if (!client_) {
    // The handler runs synchronously with first = true, before this call returns.
    if (handler) handler(BSONObj(), utils::makeErrorBson(kNotConnectedError), true);
    return;
  }
  // This client always sends with compression code 0.
  client_->callAsync(method, params, std::move(handler), 0);
}

BSONObj rpc_NameService_client::callSyncMulti(const std::string& method, const BSONObj& params,
                                              IoserviceResult::Callback handler,
                                              int64_t* sequence) {
  if (!client_) throw utils::makeErrorBson(kNotConnectedError);
  // handler and sequence go to the RPC client's callMulti unchanged.
  return client_->callMulti(method, params, std::move(handler), sequence);
}

void rpc_NameService_client::callAsyncMulti(const std::string& method, const BSONObj& params,
                                            IoserviceResult::Callback handler) {
  if (!client_) {
    if (handler) handler(BSONObj(), utils::makeErrorBson(kNotConnectedError), true);
    return;
  }
  client_->callAsyncMulti(method, params, std::move(handler));
}

// The handlers below are bound to a raw this: the client must outlive every request it sent
// (the engine, the one name-service client of the process, is never destroyed).

void rpc_NameService_client::connect(BSONObj* error) {
  // Without a client, *error stays as the caller left it.
  if (!client_) return;
  // A successful connect replies with an empty document, which clears *error.
  runSync(*this, "connect", BSONObj(), error, [error](const BSONObj& reply) {
    if (error != nullptr) *error = reply;
  });
}

void rpc_NameService_client::connect(ErrorCallback callback) {
  // Without a client, the callback is never called.
  if (!client_) return;
  // Stays the RPC client's state listener: the handler runs again at every connection outcome.
  callAsyncMulti("connect", BSONObj(),
                 [this, callback](const BSONObj& reply, const BSONObj& error, bool first) {
                   on_connect(reply, error, first, callback);
                 });
}

void rpc_NameService_client::on_connect(const BSONObj& /*reply*/, const BSONObj& error,
                                        bool /*first*/, ErrorCallback callback) {
  if (callback) callback(error);
}

void rpc_NameService_client::disconnect(bool& success, BSONObj* error) {
  if (!client_) return;
  // If the call throws, success keeps the caller's value.
  runSync(*this, "disconnect", BSONObj(), error,
          [&success](const BSONObj& reply) { nameservice::readSuccess(reply, &success); });
}

void rpc_NameService_client::disconnect(SuccessCallback callback) {
  if (!client_) return;
  // A one-shot call: the handler runs once.
  callAsync("disconnect", BSONObj(),
            [this, callback](const BSONObj& reply, const BSONObj& error, bool first) {
              on_disconnect(reply, error, first, callback);
            });
}

void rpc_NameService_client::on_disconnect(const BSONObj& reply, const BSONObj& error,
                                           bool /*first*/, SuccessCallback callback) {
  // success stays false when an error came, so the callback gets (false, error).
  bool success = false;
  if (error.isEmpty()) nameservice::readSuccess(reply, &success);
  if (callback) callback(success, error);
}

// A reply handler starts from the callback's defaults and reads the reply only when no error
// came with it.
#define NET_NAMESERVICE_DEFINE(method, args, names, outs, outNames, Callback)                 \
  void rpc_NameService_client::method(NET_UNPACK args NET_UNPACK outs, BSONObj* error) {      \
    if (!client_) return;                                                                     \
    runSync(*this, #method, paramsOf([&](bson::BSONObjBuilder& params) {                      \
      NET_FOR_EACH(NET_APPEND_PARAM, NET_UNPACK names)                                        \
    }),                                                                                       \
            error,                                                                            \
            [&](const BSONObj& reply) { NET_FOR_EACH(NET_READ_FIELD, NET_UNPACK outNames) }); \
  }                                                                                           \
  void rpc_NameService_client::method(NET_UNPACK args Callback callback) {                    \
    if (!client_) return;                                                                     \
    callAsync(#method, paramsOf([&](bson::BSONObjBuilder& params) {                           \
                NET_FOR_EACH(NET_APPEND_PARAM, NET_UNPACK names)                              \
              }),                                                                             \
              [this, callback](const BSONObj& reply, const BSONObj& error, bool first) {      \
                on_##method(reply, error, first, callback);                                   \
              });                                                                             \
  }                                                                                           \
  void rpc_NameService_client::on_##method(const BSONObj& reply, const BSONObj& error,        \
                                           bool /*first*/, Callback callback) {               \
    method_table::ReplyValuesOf<Callback> values{};                                           \
    std::apply(                                                                               \
        [&](NET_UNPACK outs) {                                                                \
          if (error.isEmpty()) {                                                              \
            NET_FOR_EACH(NET_READ_FIELD, NET_UNPACK outNames)                                 \
          }                                                                                   \
          if (callback) callback(NET_UNPACK outNames, error);                                 \
        },                                                                                    \
        values);                                                                              \
  }
// Each row makes three members. For example, requestServer("svc", address, &error) sends params
// {tag: "svc"} and reads the reply's "address" field into address. Its callback form hands on an
// empty address with the error when one came. getTagInfo reads "servers" and "tags" the same way.
NET_NAMESERVICE_METHODS(NET_NAMESERVICE_DEFINE)
#undef NET_NAMESERVICE_DEFINE

}  // namespace net
