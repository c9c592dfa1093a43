#pragma once

// The client of the name service, the registry where servers file their address under a tag and
// clients ask for the address of a tag. Each method has a blocking form, which returns the reply
// fields through out-parameters, and a callback form. Without an RPC client every method returns
// at once and leaves everything as it was; the callback forms then never call back.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bson/bsonobj.h"
#include "net/rpc_result.h"
#include "net/service_method_table.h"

// The service's methods besides connect and disconnect, which the RPC client answers itself.
// One row each, in slot order:
//
//   X(method, (parameters,), (their names), (out-parameters), (their names), Callback)
//
// The parameters are texts sent in the params document under their names, in order; a
// non-empty list ends with a comma. The out-parameters are the reply fields read under their
// names, in the order Callback hands them on. Each row makes the blocking form, the callback
// form and its on_ reply handler.
// clang-format off
#define NET_NAMESERVICE_METHODS(X) \
  X(registerServer, (std::string tag, std::string address,), (tag, address), \
    (bool& success), (success), SuccessCallback) \
  X(unregisterServer, (std::string tag, std::string address,), (tag, address), \
    (bool& success), (success), SuccessCallback) \
  X(requestServer, (std::string tag,), (tag), (std::string& address), (address), \
    AddressCallback) \
  X(getTagInfo, (std::string tag,), (tag), \
    (std::vector<std::string>& servers, std::map<std::string, std::string>& tags), (servers, tags), \
    TagInfoCallback)
// clang-format on

namespace net {

class RPCClient;

class rpc_NameService_client {
 public:
  using ErrorCallback = boost::function<void(bson::BSONObj error)>;
  using SuccessCallback = boost::function<void(bool success, bson::BSONObj error)>;
  using AddressCallback = boost::function<void(std::string address, bson::BSONObj error)>;
  using TagInfoCallback =
      boost::function<void(const std::vector<std::string>& servers,
                           const std::map<std::string, std::string>& tags, bson::BSONObj error)>;

  explicit rpc_NameService_client(boost::shared_ptr<RPCClient> client = {});
  virtual ~rpc_NameService_client();

  virtual bson::BSONObj callSync(const std::string& method, const bson::BSONObj& params);
  virtual void callAsync(const std::string& method, const bson::BSONObj& params,
                         IoserviceResult::Callback handler);
  virtual bson::BSONObj callSyncMulti(const std::string& method, const bson::BSONObj& params,
                                      IoserviceResult::Callback handler, int64_t* sequence);
  virtual void callAsyncMulti(const std::string& method, const bson::BSONObj& params,
                              IoserviceResult::Callback handler);

  virtual void connect(bson::BSONObj* error);
  virtual void connect(ErrorCallback callback);
  virtual void on_connect(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                          ErrorCallback callback);
  virtual void disconnect(bool& success, bson::BSONObj* error);
  virtual void disconnect(SuccessCallback callback);
  virtual void on_disconnect(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                             SuccessCallback callback);
#define NET_NAMESERVICE_DECLARE(method, args, names, outs, outNames, Callback)                 \
  virtual void method(NET_UNPACK args NET_UNPACK outs, bson::BSONObj* error);                  \
  virtual void method(NET_UNPACK args Callback callback);                                      \
  virtual void on_##method(const bson::BSONObj& reply, const bson::BSONObj& error, bool first, \
                           Callback callback);
  NET_NAMESERVICE_METHODS(NET_NAMESERVICE_DECLARE)
#undef NET_NAMESERVICE_DECLARE

  const boost::shared_ptr<RPCClient>& client() const { return client_; }

 protected:
  boost::shared_ptr<RPCClient> client_;
};

}  // namespace net
