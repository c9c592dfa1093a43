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
  virtual void registerServer(std::string tag, std::string address, bool& success,
                              bson::BSONObj* error);
  virtual void registerServer(std::string tag, std::string address, SuccessCallback callback);
  virtual void on_registerServer(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                                 SuccessCallback callback);
  virtual void unregisterServer(std::string tag, std::string address, bool& success,
                                bson::BSONObj* error);
  virtual void unregisterServer(std::string tag, std::string address, SuccessCallback callback);
  virtual void on_unregisterServer(const bson::BSONObj& reply, const bson::BSONObj& error,
                                   bool first, SuccessCallback callback);
  virtual void requestServer(std::string tag, std::string& address, bson::BSONObj* error);
  virtual void requestServer(std::string tag, AddressCallback callback);
  virtual void on_requestServer(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                                AddressCallback callback);
  virtual void getTagInfo(std::string tag, std::vector<std::string>& servers,
                          std::map<std::string, std::string>& tags, bson::BSONObj* error);
  virtual void getTagInfo(std::string tag, TagInfoCallback callback);
  virtual void on_getTagInfo(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                             TagInfoCallback callback);

  const boost::shared_ptr<RPCClient>& client() const { return client_; }

 protected:
  boost::shared_ptr<RPCClient> client_;
};

}  // namespace net
