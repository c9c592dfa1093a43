#pragma once

// The client side of one RPC server connection: a net client whose connections are RPC
// connections, and the request processor through which their events and the server's requests
// reach named handlers. Offers the blocking and callback call forms, answers the "connect" and
// "disconnect" pseudo-requests itself, and reconnects after errors when its settings ask for it.
// Made only by RPCEngine::makeClient, always into a shared pointer.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "bson/bsonobj.h"
#include "net/net_client.h"
#include "net/net_package.h"
#include "net/request_processor.h"
#include "net/rpc_config.h"
#include "net/rpc_connection.h"
#include "net/rpc_param_builder.h"
#include "net/rpc_result.h"

namespace net {

class RPCClient : boost::noncopyable, public RPCRequestProcessor, public NetClient {
 public:
  // (result, error, first): the completion form of every callback call.
  using Callback = IoserviceResult::Callback;

  // Builds on the given network service; completions go through a strand on the engine's
  // dispatcher service. The address setting starts as "host:port".
  RPCClient(boost::asio::io_context& networkService, const std::string& host, int32_t port);
  ~RPCClient() override;

  // Takes the section's settings and hands the net client its proxy.
  void applyConfig(const NetClientConfig& config);
  NetClientConfig config() const;
  const std::string& name() const { return name_; }
  void setName(const std::string& name) { name_ = name; }

  // Passes the call on only when the connection named is the current one.
  void process(const std::string& func, const bson::BSONObj& params, int64_t sequence,
               boost::shared_ptr<NetConnection> connection) override;

  void onConnected(const ConnectionPtr& connection) override;
  void onError(const boost::system::error_code& error, const ConnectionPtr& connection) override;
  ConnectionPtr createConnection() override;
  // Stops reconnecting for good (until the next applyConfig), then closes. A "connect" waiting
  // for an attempt in flight ends with the network error 995.
  bool close() override;

  // The current connection when it is an RPC connection, else empty.
  boost::shared_ptr<RPCConnection> getConnection() const;
  void setPushCallback(RPCConnection::PushCallback callback);
  // Drops the callbacks and the state listener, cancels any pending reconnect and closes.
  void clearCallbacks();

  // "connect" and "disconnect" are answered here; anything else goes to the current connection.
  // Without one, result completes (posted, never inline) with error 200000 and *sequence is
  // left as it was.
  void sendRequest(const std::string& method, const bson::BSONObj& params,
                   const boost::shared_ptr<IResult>& result, int64_t* sequence,
                   unsigned compression);
  void sendRequest(const std::string& method, IRPCParamBuilder& params,
                   const boost::shared_ptr<IResult>& result, int64_t* sequence,
                   unsigned compression);

  // Blocks until the reply or the time-out; throws the error document (bson::BSONObj).
  bson::BSONObj call(const std::string& method, const bson::BSONObj& params, unsigned compression);
  bson::BSONObj call(const std::string& method, IRPCParamBuilder& params, unsigned compression);
  // The request's sequence number (0 when it never reached a connection).
  int64_t callAsync(const std::string& method, const bson::BSONObj& params, Callback callback,
                    unsigned compression);
  int64_t callAsync(const std::string& method, IRPCParamBuilder& params, Callback callback,
                    unsigned compression);
  int64_t callAsyncMulti(const std::string& method, const bson::BSONObj& params, Callback callback);
  int64_t callAsyncMulti(const std::string& method, IRPCParamBuilder& params, Callback callback);
  // The first reply; later ones reach the callback. Throws the error document.
  bson::BSONObj callMulti(const std::string& method, const bson::BSONObj& params, Callback callback,
                          int64_t* sequence);
  bson::BSONObj callMulti(const std::string& method, IRPCParamBuilder& params, Callback callback,
                          int64_t* sequence);

  // Tells the state listener and arms the reconnect when the settings ask for one.
  void handleError(const bson::BSONObj& error);
  // The name service's answer to connect.
  void onServerAddress(const std::string& address, const bson::BSONObj& error);

  const boost::shared_ptr<NetStrand>& networkStrand() const { return networkStrand_; }
  const boost::shared_ptr<NetStrand>& dispatchStrand() const { return dispatchStrand_; }

 protected:
  // Asks the name service first when the settings say so.
  void beginConnect(bool async) override;
  // timeoutSecond bounds an attempt as it bounds the silence of a connection; 60 s when the
  // receive time-out is off.
  std::chrono::milliseconds attemptDeadline() const override;

 private:
  static constexpr int kDefaultAttemptSeconds = 60;

  boost::shared_ptr<RPCClient> self();
  // Makes result the state listener; an earlier listener still waiting ends with an error.
  void replaceStateListener(const boost::shared_ptr<IResult>& result);
  // The listener to tell of an outcome; a multi-reply one stays installed.
  boost::shared_ptr<IResult> takeStateListener();
  void answerConnect(const boost::shared_ptr<IResult>& result, int64_t* sequence);
  void answerDisconnect(const boost::shared_ptr<IResult>& result, int64_t* sequence);
  void failNotConnected(const boost::shared_ptr<IResult>& result);
  int requestTimeout() const;
  // One body for both parameter forms (a document, or a parameter builder) of each request kind.
  template <typename Params>
  void sendAny(const std::string& method, Params& params, const boost::shared_ptr<IResult>& result,
               int64_t* sequence, unsigned compression);
  // Blocks; returns the first reply, throws the error document.
  template <typename Params>
  bson::BSONObj callAndWait(const std::string& method, Params& params, bool multiReply,
                            Callback callback, unsigned compression, int64_t* sequence);
  // The request's sequence number, 0 when it reached no connection.
  template <typename Params>
  int64_t callWithCallback(const std::string& method, Params& params, bool multiReply,
                           Callback callback, unsigned compression);

  const boost::shared_ptr<NetStrand> networkStrand_;
  const boost::shared_ptr<NetStrand> dispatchStrand_;
  std::string name_;
  // Guards config_ and the three callbacks.
  mutable std::mutex stateLock_;
  NetClientConfig config_;
  RPCConnection::PackageCallback packageCallback_;
  RPCConnection::RawPackageCallback rawPackageCallback_;
  RPCConnection::PushCallback pushCallback_;
  std::recursive_mutex listenerLock_;
  boost::shared_ptr<IResult> stateListener_;
};

}  // namespace net
