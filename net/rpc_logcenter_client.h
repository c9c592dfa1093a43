#pragma once

// The client of the log center, the service that files log lines, topology and request
// statistics. Each method has a blocking form, which returns the reply fields through
// out-parameters, and a callback form. Without an RPC client every method answers with error
// 200000. The callback forms count their request and reply sizes in a traffic watch (the
// engine's) under the method's name and "on_" followed by it.

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "bson/bsonobj.h"
#include "net/log_center_records.h"
#include "net/log_info.h"
#include "net/rpc_param_builder.h"
#include "net/rpc_result.h"
#include "net/service_method_table.h"
#include "net/traffic_watch.h"

// The service's methods besides connect and disconnect, which the RPC client answers itself.
// One row each, in slot order:
//
//   X(method, (parameters,), (their names), (out-parameters), (their names), Callback)
//
// Parameters go into the request's params under their names, in order; a non-empty list ends
// with a comma. The out-parameters are the reply fields read under their names, in the order
// Callback hands them on. Each row makes the blocking form, the callback form and its on_
// reply handler; every blocking and callback form ends with the compression code.
// clang-format off
#define NET_LOGCENTER_METHODS(X) \
  X(writeLog, \
    (std::string serviceTag, std::string content, std::string typeID, std::string logLevel,), \
    (serviceTag, content, typeID, logLevel), (bool& success), (success), SuccessCallback) \
  X(writeTopoInfo, (CTopoInfoPtr topoInfoPtr,), (topoInfoPtr), (bool& success), (success), \
    SuccessCallback) \
  X(queryTopoInfo, (), (), (TopoInfoList& topoInfoPtrs, bool& success), (topoInfoPtrs, success), \
    TopoInfoCallback) \
  X(writeReqStatis, (std::string service, const ReqStatisList& reports,), (service, reports), \
    (bool& success), (success), SuccessCallback) \
  X(queryReqStatis, (), (), (ReqStatisMap& reports, bool& success), (reports, success), \
    ReqStatisMapCallback)
// clang-format on

namespace net {

class RPCClient;

// A request's handler holds lifeline() (empty here), so this object must outlive every request
// it sent and its RPC client's state listener unless a derived class keeps itself alive.
class rpc_logcenter_client {
 public:
  using ErrorCallback = boost::function<void(bson::BSONObj error)>;
  using SuccessCallback = boost::function<void(bool success, bson::BSONObj error)>;
  using TopoInfoCallback =
      boost::function<void(const TopoInfoList& topoInfoPtrs, bool success, bson::BSONObj error)>;
  using ReqStatisMapCallback =
      boost::function<void(const ReqStatisMap& reports, bool success, bson::BSONObj error)>;

  // Installs a push callback in the client, which ignores every push. watch may be empty.
  rpc_logcenter_client(boost::shared_ptr<RPCClient> client, boost::shared_ptr<CTrafficWatch> watch);
  virtual ~rpc_logcenter_client();
  rpc_logcenter_client(const rpc_logcenter_client&) = delete;
  rpc_logcenter_client& operator=(const rpc_logcenter_client&) = delete;

  virtual std::string copyText(std::string text);
  virtual boost::shared_ptr<IRPCParamBuilder> createParamBuilder();
  virtual bson::BSONObj callSync(const std::string& method, IRPCParamBuilder& builder,
                                 unsigned code);
  virtual void callAsync(const std::string& method, IRPCParamBuilder& builder,
                         IoserviceResult::Callback handler, unsigned code);
  virtual bson::BSONObj callSyncMulti(const std::string& method, IRPCParamBuilder& builder,
                                      IoserviceResult::Callback handler, int64_t* sequence);
  virtual void callAsyncMulti(const std::string& method, IRPCParamBuilder& builder,
                              IoserviceResult::Callback handler);

  virtual void connect(bson::BSONObj* error);
  // Stays the RPC client's state listener: callback runs at every later connection outcome.
  virtual void connect(ErrorCallback callback);
  virtual void on_connect(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                          ErrorCallback callback);
  virtual void disconnect(bool& success, bson::BSONObj* error);
  virtual void disconnect(SuccessCallback callback);
  virtual void on_disconnect(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                             SuccessCallback callback);

#define NET_LOGCENTER_DECLARE(method, args, names, outs, outNames, Callback)                   \
  virtual void method(NET_UNPACK args NET_UNPACK outs, bson::BSONObj* error, unsigned code);   \
  virtual void method(NET_UNPACK args Callback callback, unsigned code);                       \
  virtual void on_##method(const bson::BSONObj& reply, const bson::BSONObj& error, bool first, \
                           Callback callback);
  NET_LOGCENTER_METHODS(NET_LOGCENTER_DECLARE)
#undef NET_LOGCENTER_DECLARE

  const boost::shared_ptr<RPCClient>& client() const { return client_; }

 protected:
  // Pushes from the log center are ignored.
  static void onPush(const std::string& method, const bson::BSONObj& params);
  // What a pending request keeps alive besides the callback.
  virtual boost::shared_ptr<const void> lifeline() const;

  boost::shared_ptr<RPCClient> client_;
  boost::shared_ptr<CTrafficWatch> watch_;

 private:
  // Builds {func, params} with fill(params), counts its size, sends it with handler; without an
  // RPC client handler hears error 200000 at once.
  template <typename Fill>
  void sendAsync(const char* method, Fill&& fill, IoserviceResult::Callback handler, unsigned code);
  // Builds and sends the request, then read(reply); a thrown error document goes to *error.
  template <typename Fill, typename Read>
  void sendSync(const char* method, Fill&& fill, Read&& read, bson::BSONObj* error, unsigned code);
  void record(const std::string& name, int bytes);
};

// The log-center client the engine starts: connects once, keeps the connection's state, and
// forwards queued log records whenever a connection comes up. Owned by a shared pointer.
class CLogCenterClient : public rpc_logcenter_client,
                         public boost::enable_shared_from_this<CLogCenterClient> {
 public:
  CLogCenterClient(boost::shared_ptr<RPCClient> client, boost::shared_ptr<CTrafficWatch> watch);
  ~CLogCenterClient() override;

  // The callback form of connect, bound to this client's onConnect.
  void start();
  // An error clears the connected flag; a connection sends the queue and sets it.
  void onConnect(const bson::BSONObj& error);
  // Read by the report timer without a lock.
  bool isConnected() const { return connected_.load(std::memory_order_acquire); }

  // Sends the record at once when connected, else keeps it for the next connection.
  void queueLog(const boost::shared_ptr<CLogInfo>& record);
  std::size_t queuedCount() const;

 protected:
  // Pending requests keep this client alive when it is owned by a shared pointer.
  boost::shared_ptr<const void> lifeline() const override;

 private:
  void sendLogLocked(const CLogInfo& record);
  void onWriteLog(bool success, const bson::BSONObj& error);

  std::atomic<bool> connected_{false};
  mutable std::recursive_mutex lock_;  // guards queue_ and the flag's changes
  std::list<boost::shared_ptr<CLogInfo>> queue_;
};

}  // namespace net
