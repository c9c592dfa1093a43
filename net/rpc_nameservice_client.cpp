#include "net/rpc_nameservice_client.h"

#include <utility>

#include "bson/bsonobjbuilder.h"
#include "net/nameservice_reply.h"
#include "net/rpc_client.h"
#include "utils/error_bson.h"

namespace net {

using bson::BSONObj;

namespace {

BSONObj tagParams(const std::string& tag) {
  bson::BSONObjBuilder b(512);
  b.append("tag", tag);
  return b.obj();
}

BSONObj tagAddressParams(const std::string& tag, const std::string& address) {
  bson::BSONObjBuilder b(512);
  b.append("tag", tag);
  b.append("address", address);
  return b.obj();
}

// One blocking request: read(reply) on a reply; the error document a failed call throws goes to
// *error when given, and the out-parameters stay as they were.
template <typename Read>
void runSync(rpc_NameService_client& self, const char* method, const BSONObj& params,
             BSONObj* error, Read&& read) {
  try {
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
  if (!client_) throw utils::makeErrorBson(kNotConnectedError);
  return client_->call(method, params, 0);
}

void rpc_NameService_client::callAsync(const std::string& method, const BSONObj& params,
                                       IoserviceResult::Callback handler) {
  if (!client_) {
    if (handler) handler(BSONObj(), utils::makeErrorBson(kNotConnectedError), true);
    return;
  }
  client_->callAsync(method, params, std::move(handler), 0);
}

BSONObj rpc_NameService_client::callSyncMulti(const std::string& method, const BSONObj& params,
                                              IoserviceResult::Callback handler,
                                              int64_t* sequence) {
  if (!client_) throw utils::makeErrorBson(kNotConnectedError);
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
  if (!client_) return;
  // A successful connect replies with an empty document, which clears *error.
  runSync(*this, "connect", BSONObj(), error, [error](const BSONObj& reply) {
    if (error != nullptr) *error = reply;
  });
}

void rpc_NameService_client::connect(ErrorCallback callback) {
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
  runSync(*this, "disconnect", BSONObj(), error,
          [&success](const BSONObj& reply) { nameservice::readSuccess(reply, &success); });
}

void rpc_NameService_client::disconnect(SuccessCallback callback) {
  if (!client_) return;
  callAsync("disconnect", BSONObj(),
            [this, callback](const BSONObj& reply, const BSONObj& error, bool first) {
              on_disconnect(reply, error, first, callback);
            });
}

void rpc_NameService_client::on_disconnect(const BSONObj& reply, const BSONObj& error,
                                           bool /*first*/, SuccessCallback callback) {
  bool success = false;
  if (error.isEmpty()) nameservice::readSuccess(reply, &success);
  if (callback) callback(success, error);
}

void rpc_NameService_client::registerServer(std::string tag, std::string address, bool& success,
                                            BSONObj* error) {
  if (!client_) return;
  runSync(*this, "registerServer", tagAddressParams(tag, address), error,
          [&success](const BSONObj& reply) { nameservice::readSuccess(reply, &success); });
}

void rpc_NameService_client::registerServer(std::string tag, std::string address,
                                            SuccessCallback callback) {
  if (!client_) return;
  callAsync("registerServer", tagAddressParams(tag, address),
            [this, callback](const BSONObj& reply, const BSONObj& error, bool first) {
              on_registerServer(reply, error, first, callback);
            });
}

void rpc_NameService_client::on_registerServer(const BSONObj& reply, const BSONObj& error,
                                               bool first, SuccessCallback callback) {
  rpc_NameService_client::on_disconnect(reply, error, first, std::move(callback));
}

void rpc_NameService_client::unregisterServer(std::string tag, std::string address, bool& success,
                                              BSONObj* error) {
  if (!client_) return;
  runSync(*this, "unregisterServer", tagAddressParams(tag, address), error,
          [&success](const BSONObj& reply) { nameservice::readSuccess(reply, &success); });
}

void rpc_NameService_client::unregisterServer(std::string tag, std::string address,
                                              SuccessCallback callback) {
  if (!client_) return;
  callAsync("unregisterServer", tagAddressParams(tag, address),
            [this, callback](const BSONObj& reply, const BSONObj& error, bool first) {
              on_unregisterServer(reply, error, first, callback);
            });
}

void rpc_NameService_client::on_unregisterServer(const BSONObj& reply, const BSONObj& error,
                                                 bool first, SuccessCallback callback) {
  rpc_NameService_client::on_disconnect(reply, error, first, std::move(callback));
}

void rpc_NameService_client::requestServer(std::string tag, std::string& address, BSONObj* error) {
  if (!client_) return;
  runSync(*this, "requestServer", tagParams(tag), error,
          [&address](const BSONObj& reply) { nameservice::readAddress(reply, &address); });
}

void rpc_NameService_client::requestServer(std::string tag, AddressCallback callback) {
  if (!client_) return;
  callAsync("requestServer", tagParams(tag),
            [this, callback](const BSONObj& reply, const BSONObj& error, bool first) {
              on_requestServer(reply, error, first, callback);
            });
}

void rpc_NameService_client::on_requestServer(const BSONObj& reply, const BSONObj& error,
                                              bool /*first*/, AddressCallback callback) {
  std::string address;
  if (error.isEmpty()) nameservice::readAddress(reply, &address);
  if (callback) callback(std::move(address), error);
}

void rpc_NameService_client::getTagInfo(std::string tag, std::vector<std::string>& servers,
                                        std::map<std::string, std::string>& tags, BSONObj* error) {
  if (!client_) return;
  runSync(*this, "getTagInfo", tagParams(tag), error, [&servers, &tags](const BSONObj& reply) {
    nameservice::readServers(reply, &servers);
    nameservice::readTags(reply, &tags);
  });
}

void rpc_NameService_client::getTagInfo(std::string tag, TagInfoCallback callback) {
  if (!client_) return;
  callAsync("getTagInfo", tagParams(tag),
            [this, callback](const BSONObj& reply, const BSONObj& error, bool first) {
              on_getTagInfo(reply, error, first, callback);
            });
}

void rpc_NameService_client::on_getTagInfo(const BSONObj& reply, const BSONObj& error,
                                           bool /*first*/, TagInfoCallback callback) {
  std::vector<std::string> servers;
  std::map<std::string, std::string> tags;
  if (error.isEmpty()) {
    nameservice::readServers(reply, &servers);
    nameservice::readTags(reply, &tags);
  }
  if (callback) callback(servers, tags, error);
}

}  // namespace net
