/*
 * Implements the RPC client: it builds RPC connections over plain or TLS sockets, feeds their
 * events to the request processor and routes outgoing calls. Every request form goes through
 * sendAny, which answers the "connect" and "disconnect" pseudo-requests locally and hands any
 * other request to the current connection. Blocking calls wait on a FirstReplyResult, while
 * callback calls return the sequence at once. The caller of "connect" is kept as the state
 * listener; onConnected, handleError or close completes it. config_ and the callbacks are shared
 * across threads under stateLock_, and the listener has its own recursive lock.
 */
#include "net/rpc_client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <utility>

#include "net/common_socket.h"
#include "net/rpc_engine.h"
#include "net/ssl_socket.h"
#include "utils/address.h"
#include "utils/error_bson.h"
#include "utils/gklog.h"
#include "utils/system_error.h"

namespace net {

namespace {

// A result that remembers its first completion for a blocking caller: the stored document is
// replaced by every later reply or part, possibly before the woken caller reads it.
class FirstReplyResult : public IoserviceResult {
 public:
  using IoserviceResult::IoserviceResult;

  // The first completion is recorded under firstLock_ before the base class stores it and wakes
  // waiters, so firstResult finds it once wait returns.
  void complete(unsigned status, const bson::BSONObj& document) override {
    {
      std::lock_guard<std::mutex> guard(firstLock_);
      if (!hasFirst_) {
        hasFirst_ = true;
        firstStatus_ = status;
        first_ = document.getOwned();
      }
    }
    IoserviceResult::complete(status, document);
  }

  // After wait: the first reply, or what ended the request when its time-out came first.
  bson::BSONObj firstResult(bson::BSONObj* error) {
    // When the result reports a time-out, any recorded first reply is ignored and the base
    // result's outcome is used instead.
    if (!isTimedOut()) {
      std::lock_guard<std::mutex> guard(firstLock_);
      if (hasFirst_) {
        // Status 0 returns the stored reply. Any other status turns the stored document into the
        // error and returns an empty reply.
        if (firstStatus_ == 0) return first_;
        *error = first_;
        return bson::BSONObj();
      }
    }
    // This is also reached when no completion was recorded at all.
    return getResult(error);
  }

 private:
  std::mutex firstLock_;
  bool hasFirst_ = false;
  unsigned firstStatus_ = 0;
  bson::BSONObj first_;
};

bson::BSONObj waitForFirstReply(const boost::shared_ptr<FirstReplyResult>& result) {
  result->wait();
  bson::BSONObj error;
  bson::BSONObj reply = result->firstResult(&error);
  // The thrown copy is owned, so the caller's catch block does not depend on the result's buffer.
  if (!error.isEmpty()) throw error.getOwned();
  return reply;
}

}  // namespace

// Socket I/O runs on networkStrand_ over the given service, and result completions are serialized
// on dispatchStrand_ over the engine's dispatcher service.
RPCClient::RPCClient(boost::asio::io_context& networkService, const std::string& host, int32_t port)
    : NetClient(networkService, host, port),
      networkStrand_(boost::make_shared<NetStrand>(networkService.get_executor())),
      dispatchStrand_(boost::make_shared<NetStrand>(
          RPCEngine::instance()->dispatcherService().get_executor())) {
  config_.address = host + ":" + std::to_string(port);
}

RPCClient::~RPCClient() = default;

boost::shared_ptr<RPCClient> RPCClient::self() {
  return boost::static_pointer_cast<RPCClient>(shared_from_this());
}

void RPCClient::applyConfig(const NetClientConfig& config) {
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    // The whole settings object is replaced, so this also restores reconnectSecond after close set
    // it to 0.
    config_ = config;
  }
  ProxyConfig proxy;
  proxy.type = config.proxyType;
  proxy.ip = config.proxyIp;
  proxy.port = config.proxyPort;
  // needCheck becomes exactly 1 or 0, so SOCKS5 asks for a user name and password exactly when
  // proxyNeedCheck is set.
  proxy.needCheck = config.proxyNeedCheck ? 1 : 0;
  proxy.userName = config.proxyUserName;
  proxy.password = config.proxyPassword;
  setProxy(std::move(proxy));
}

NetClientConfig RPCClient::config() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return config_;
}

void RPCClient::process(const std::string& func, const bson::BSONObj& params, int64_t sequence,
                        boost::shared_ptr<NetConnection> connection) {
  // Events and requests from a connection that is no longer the current one are dropped and do not
  // reach the handlers.
  if (connection != NetClient::getConnection()) return;
  RPCRequestProcessor::process(func, params, sequence, std::move(connection));
}

NetManager::ConnectionPtr RPCClient::createConnection() {
  std::string host;
  uint16_t port = 0;
  // One copy of the settings is used throughout, so a concurrent applyConfig cannot mix old and
  // new values within one connection.
  const NetClientConfig settings = config();
  utils::splitHostPort(settings.address, host, port);
  // An address whose port comes out as 0 makes no connection, and an empty pointer is returned.
  if (port == 0) return nullptr;
  // The address may have changed (name service); the attempt that follows uses the new one.
  // beginAttempt reads host and port back under the net client's lock after this returns.
  setAddress(host, port);

  boost::shared_ptr<NetSocket> socket;
  if (settings.isUseSSL) {
    boost::shared_ptr<boost::asio::ssl::context> context;
    try {
      context = makeClientTlsContext(settings.sslCaPath);
    } catch (const boost::system::system_error& e) {
      GKLOG_ERROR("net::RPCClient::createConnection", "tls set-up for %1% failed: %2%",
                  settings.address, e.what());
      // The failure is logged and then rethrown, so the caller of createConnection still sees it.
      throw;
    }
    auto tls = boost::make_shared<SSLSocket>(networkStrand_, context);
    tls->stream().set_verify_mode(boost::asio::ssl::verify_peer);
    // The free function holds nothing: a callback bound to the client would keep it alive for
    // as long as the context lives.
    tls->stream().set_verify_callback(&verifyCertificate);
    socket = tls;
  } else {
    socket = boost::make_shared<CommonSocket>(networkStrand_);
  }

  auto connection = boost::make_shared<RPCConnection>(networkStrand_, dispatchStrand_, socket);
  connection->setTrafficWatch(RPCEngine::instance()->trafficWatch());
  // The weak pointer lets the connection reach this processor without keeping the client alive.
  connection->requestProcessor = boost::weak_ptr<RPCRequestProcessor>(self());
  {
    // The callbacks are copied under stateLock_, so a later setPushCallback or clearCallbacks
    // affects only connections made after it.
    std::lock_guard<std::mutex> guard(stateLock_);
    connection->packageCallback = packageCallback_;
    connection->rawPackageCallback = rawPackageCallback_;
    connection->pushCallback = pushCallback_;
  }
  connection->setKeepAliveCheckSecond(settings.keepAliveCheckSecond);
  connection->setTimeoutSecond(settings.timeoutSecond);
  connection->packageDir = settings.packageDir;
  connection->setMeasureDelay(RPCEngine::instance()->engineConfig().isTopology);
  return connection;
}

void RPCClient::beginConnect(bool async) {
  // Without the name service, the net client connects to the configured address straight away.
  if (!config().isGetdAddressFromNameServer) return NetClient::beginConnect(async);
  // The answer starts the socket's attempt; the attempt's deadline bounds the wait for it.
  RPCEngine::instance()->requestServer(
      name_, boost::bind(&RPCClient::onServerAddress, self(), boost::placeholders::_1,
                         boost::placeholders::_2));
}

std::chrono::milliseconds RPCClient::attemptDeadline() const {
  const int seconds = config().timeoutSecond;
  // For example, a timeoutSecond of 0 or less gives 60 s, and 15 gives 15 s.
  return std::chrono::seconds(seconds > 0 ? seconds : kDefaultAttemptSeconds);
}

void RPCClient::onServerAddress(const std::string& address, const bson::BSONObj& error) {
  // The listener is told and a reconnect is armed only when endAttempt reports that it ended the
  // attempt.
  if (!error.isEmpty()) {
    // The attempt has no connection of its own before the address is known.
    if (endAttempt(nullptr)) handleError(error);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    // The address is stored before the attempt starts because createConnection reads it back
    // through config().
    config_.address = address;
  }
  // An answer after the attempt ended (deadline, close) starts nothing.
  if (attemptState() == AttemptState::Connecting) NetClient::beginConnect(true);
}

bool RPCClient::close() {
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    // With reconnectSecond at 0, handleError arms no reconnect after this close.
    config_.reconnectSecond = 0;
  }
  // A "connect" waiting for the abandoned attempt learns its end now, not at its time-out.
  if (enterClosed()) {
    if (auto listener = takeStateListener()) {
      listener->complete(1, makeNetErrorBson(utils::SystemError::kOperationAborted));
    }
  }
  return true;
}

boost::shared_ptr<RPCConnection> RPCClient::getConnection() const {
  // The result is empty both when there is no connection and when the connection is of another
  // type.
  return boost::dynamic_pointer_cast<RPCConnection>(NetClient::getConnection());
}

void RPCClient::setPushCallback(RPCConnection::PushCallback callback) {
  std::lock_guard<std::mutex> guard(stateLock_);
  pushCallback_ = std::move(callback);
}

void RPCClient::clearCallbacks() {
  RPCConnection::PackageCallback package;
  RPCConnection::RawPackageCallback raw;
  RPCConnection::PushCallback push;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Swapping into locals takes the callbacks out under the lock; they are destroyed only when
    // the function returns, after the lock has been released.
    packageCallback_.swap(package);
    rawPackageCallback_.swap(raw);
    pushCallback_.swap(push);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(listenerLock_);
    // The dropped listener is not completed, unlike one replaced by replaceStateListener, and
    // close then finds no listener to end.
    stateListener_.reset();
  }
  // Whether connected or between attempts: nothing may reconnect a client that was dropped.
  close();
}

void RPCClient::replaceStateListener(const boost::shared_ptr<IResult>& result) {
  boost::shared_ptr<IResult> earlier;
  {
    std::lock_guard<std::recursive_mutex> guard(listenerLock_);
    // std::exchange installs the new listener and takes out the old one in a single locked step.
    earlier = std::exchange(stateListener_, result);
  }
  // The old listener is completed outside the lock. Registering the same result again does not
  // fail it.
  if (earlier && earlier != result) {
    earlier->complete(1, utils::makeGenericErrorBson("connect replaced by a later connect"));
  }
}

boost::shared_ptr<IResult> RPCClient::takeStateListener() {
  std::lock_guard<std::recursive_mutex> guard(listenerLock_);
  boost::shared_ptr<IResult> listener = stateListener_;
  // Removing a single-reply listener means a later outcome, such as an error after onConnected,
  // finds none and does not complete it a second time.
  if (listener && !listener->isMultiReply()) stateListener_.reset();
  return listener;
}

void RPCClient::answerConnect(const boost::shared_ptr<IResult>& result, int64_t* sequence) {
  // A connect has no request sequence of its own, so callers see -1; disconnect reports 0.
  if (sequence != nullptr) *sequence = -1;
  if (result) {
    replaceStateListener(result);
    // Bounded by the request time-out: a peer that never answers the attempt ends it with
    // 200003 instead of leaving the caller waiting for ever. A multi-reply listener stays to
    // hear every later outcome, which a time-out would end for good, so it gets none.
    if (!result->isMultiReply()) result->startTimer();
  }
  if (isConnected()) {
    if (result) {
      // Even when already connected, the result completes in a task posted to the network strand
      // rather than inside this call.
      boost::asio::post(*networkStrand_, [result] { result->complete(0, bson::BSONObj()); });
    }
    return;
  }
  // The outcome reaches the listener later, through onConnected, handleError or close.
  connect(true);
}

void RPCClient::answerDisconnect(const boost::shared_ptr<IResult>& result, int64_t* sequence) {
  // Disconnect reports success whatever the state, after close has run.
  if (sequence != nullptr) *sequence = 0;
  close();
  if (result) {
    boost::asio::post(*networkStrand_, [result] { result->complete(0, bson::BSONObj()); });
  }
}

void RPCClient::failNotConnected(const boost::shared_ptr<IResult>& result) {
  if (!result) return;
  boost::asio::post(*networkStrand_,
                    [result] { result->complete(1, utils::makeErrorBson(kNotConnectedError)); });
}

namespace {

// The two forms of a request's parameters: a ready document, or a builder's document already in
// its package vector.
int64_t sendOn(RPCConnection& connection, const std::string& method, const bson::BSONObj& params,
               const boost::shared_ptr<IResult>& result, unsigned compression) {
  return connection.sendRPCRequest(method, params, result, compression);
}

int64_t sendOn(RPCConnection& connection, const std::string& method, IRPCParamBuilder& params,
               const boost::shared_ptr<IResult>& result, unsigned compression) {
  // The builder form passes the builder's allocator, whose document is already written into the
  // package vector.
  return connection.sendRPCRequest(method, params.allocator(), result, compression);
}

}  // namespace

template <typename Params>
void RPCClient::sendAny(const std::string& method, Params& params,
                        const boost::shared_ptr<IResult>& result, int64_t* sequence,
                        unsigned compression) {
  // The pseudo-requests are checked before the connection lookup, so "connect" works while the
  // client is disconnected.
  if (method == "connect") return answerConnect(result, sequence);
  if (method == "disconnect") return answerDisconnect(result, sequence);
  const boost::shared_ptr<RPCConnection> connection = getConnection();
  if (!connection) return failNotConnected(result);
  const int64_t sent = sendOn(*connection, method, params, result, compression);
  if (sequence != nullptr) *sequence = sent;
}

template <typename Params>
bson::BSONObj RPCClient::callAndWait(const std::string& method, Params& params, bool multiReply,
                                     Callback callback, unsigned compression, int64_t* sequence) {
  // requestTimeout() is read once here, so a later applyConfig does not change this call's
  // time-out.
  auto result = boost::make_shared<FirstReplyResult>(dispatchStrand_, multiReply, requestTimeout(),
                                                     true, std::move(callback));
  sendAny(method, params, result, sequence, compression);
  return waitForFirstReply(result);
}

template <typename Params>
int64_t RPCClient::callWithCallback(const std::string& method, Params& params, bool multiReply,
                                    Callback callback, unsigned compression) {
  // The sequence starts at 0, so a request that reached no connection returns 0.
  int64_t sequence = 0;
  auto result = boost::make_shared<IoserviceResult>(dispatchStrand_, multiReply, requestTimeout(),
                                                    false, std::move(callback));
  sendAny(method, params, result, &sequence, compression);
  return sequence;
}

void RPCClient::sendRequest(const std::string& method, const bson::BSONObj& params,
                            const boost::shared_ptr<IResult>& result, int64_t* sequence,
                            unsigned compression) {
  sendAny(method, params, result, sequence, compression);
}

void RPCClient::sendRequest(const std::string& method, IRPCParamBuilder& params,
                            const boost::shared_ptr<IResult>& result, int64_t* sequence,
                            unsigned compression) {
  sendAny(method, params, result, sequence, compression);
}

int RPCClient::requestTimeout() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return config_.requestTimeoutSecond;
}

bson::BSONObj RPCClient::call(const std::string& method, const bson::BSONObj& params,
                              unsigned compression) {
  return callAndWait(method, params, false, nullptr, compression, nullptr);
}

bson::BSONObj RPCClient::call(const std::string& method, IRPCParamBuilder& params,
                              unsigned compression) {
  return callAndWait(method, params, false, nullptr, compression, nullptr);
}

int64_t RPCClient::callAsync(const std::string& method, const bson::BSONObj& params,
                             Callback callback, unsigned compression) {
  return callWithCallback(method, params, false, std::move(callback), compression);
}

int64_t RPCClient::callAsync(const std::string& method, IRPCParamBuilder& params, Callback callback,
                             unsigned compression) {
  return callWithCallback(method, params, false, std::move(callback), compression);
}

int64_t RPCClient::callAsyncMulti(const std::string& method, const bson::BSONObj& params,
                                  Callback callback) {
  // The multi-reply forms always pass compression 0.
  return callWithCallback(method, params, true, std::move(callback), 0);
}

int64_t RPCClient::callAsyncMulti(const std::string& method, IRPCParamBuilder& params,
                                  Callback callback) {
  return callWithCallback(method, params, true, std::move(callback), 0);
}

bson::BSONObj RPCClient::callMulti(const std::string& method, const bson::BSONObj& params,
                                   Callback callback, int64_t* sequence) {
  return callAndWait(method, params, true, std::move(callback), 0, sequence);
}

bson::BSONObj RPCClient::callMulti(const std::string& method, IRPCParamBuilder& params,
                                   Callback callback, int64_t* sequence) {
  return callAndWait(method, params, true, std::move(callback), 0, sequence);
}

void RPCClient::onConnected(const ConnectionPtr& connection) {
  // The handler runs first, before the time-out and keep-alive checks start and before the waiting
  // connect completes.
  process("onConnected", bson::BSONObj(), 0, connection);
  const NetClientConfig settings = config();
  // Each check stays off when its setting is 0 or less.
  if (settings.timeoutSecond > 0) connection->startTimeoutCheck();
  if (settings.keepAliveCheckSecond > 0) connection->startKeepAlive();
  if (auto listener = takeStateListener()) listener->complete(0, bson::BSONObj());
}

void RPCClient::onError(const boost::system::error_code& error, const ConnectionPtr& connection) {
  // A connection that a newer attempt replaced, or an attempt already ended, says nothing.
  if (!endAttempt(connection)) return;
  // The socket error becomes the one document that both the onError handler and the state listener
  // receive.
  const bson::BSONObj document = makeNetErrorBson(error);
  process("onError", document, 0, connection);
  handleError(document);
}

void RPCClient::handleError(const bson::BSONObj& error) {
  if (auto listener = takeStateListener()) listener->complete(1, error);
  const int seconds = config().reconnectSecond;
  // For example, a reconnectSecond of 5 arms a reconnect in 5 s, while 0, as close leaves it, arms
  // none.
  if (seconds > 0) scheduleReconnect(seconds);
}

}  // namespace net
