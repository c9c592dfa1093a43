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
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "bson/bsonobj.h"
#include "net/log_center_records.h"
#include "net/log_info.h"
#include "net/rpc_param_builder.h"
#include "net/rpc_result.h"
#include "net/traffic_watch.h"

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

  virtual void writeLog(std::string serviceTag, std::string content, std::string typeID,
                        std::string logLevel, bool& success, bson::BSONObj* error, unsigned code);
  virtual void writeLog(std::string serviceTag, std::string content, std::string typeID,
                        std::string logLevel, SuccessCallback callback, unsigned code);
  virtual void on_writeLog(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                           SuccessCallback callback);

  virtual void writeTopoInfo(CTopoInfoPtr info, bool& success, bson::BSONObj* error, unsigned code);
  virtual void writeTopoInfo(CTopoInfoPtr info, SuccessCallback callback, unsigned code);
  virtual void on_writeTopoInfo(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                                SuccessCallback callback);

  virtual void queryTopoInfo(TopoInfoList& topoInfoPtrs, bool& success, bson::BSONObj* error,
                             unsigned code);
  virtual void queryTopoInfo(TopoInfoCallback callback, unsigned code);
  virtual void on_queryTopoInfo(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                                TopoInfoCallback callback);

  virtual void writeReqStatis(std::string service, const ReqStatisList& reports, bool& success,
                              bson::BSONObj* error, unsigned code);
  virtual void writeReqStatis(std::string service, const ReqStatisList& reports,
                              SuccessCallback callback, unsigned code);
  virtual void on_writeReqStatis(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                                 SuccessCallback callback);

  virtual void queryReqStatis(ReqStatisMap& reports, bool& success, bson::BSONObj* error,
                              unsigned code);
  virtual void queryReqStatis(ReqStatisMapCallback callback, unsigned code);
  virtual void on_queryReqStatis(const bson::BSONObj& reply, const bson::BSONObj& error, bool first,
                                 ReqStatisMapCallback callback);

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
  // The reply handling of every request answered by "success": callback, then the reply's size.
  void answerSuccess(const char* recordName, const bson::BSONObj& reply, const bson::BSONObj& error,
                     const SuccessCallback& callback);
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
