/*
 * Implements NetClient's connect state machine. Every transition happens under clientLock_, bumps
 * generation_ and then re-arms or cancels the single attemptTimer_, so a timer completion that
 * arrives after a later transition does nothing. connect enters Connecting and then runs
 * doAsyncConnect on the I/O service or doSyncConnect on the caller's thread. Both get a new
 * connection from beginAttempt and must pass enterConnected before addConnection and start. Socket
 * errors, the deadline and exceptions all lead to onError, where endAttempt drops reports about
 * stale connections or ones already reported, before scheduleReconnect waits and connects again.
 */
#include "net/net_client.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <exception>
#include <utility>

#include "net/common_socket.h"
#include "net/net_connection.h"
#include "utils/system_error.h"

namespace net {

using boost::system::error_code;

namespace {
// An attempt on the caller's thread is bounded by its own steps only.
constexpr std::chrono::milliseconds kNoDeadline{0};
}  // namespace

NetClient::NetClient(boost::asio::io_context& ioService, const std::string& host, int32_t port)
    : ioService_(ioService), host_(host), port_(port), attemptTimer_(ioService) {}

NetClient::~NetClient() {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  attemptTimer_.cancel();
}

void NetClient::onConnected(const ConnectionPtr&) {}

void NetClient::onError(const error_code&, const ConnectionPtr& connection) {
  // The delay is copied under the lock and the lock released. If close or a new connect gets in
  // before scheduleReconnect takes the lock again, it finds a state other than idle and does
  // nothing.
  if (!endAttempt(connection)) return;
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::recursive_mutex> guard(clientLock_);
    delay = reconnectDelay_;
  }
  scheduleReconnect(delay);
}

void NetClient::onDataSent(int32_t, const ConnectionPtr&) {}

NetManager::ConnectionPtr NetClient::createConnection() {
  // Each connection has its own strand, so the operations on its socket run one at a time.
  auto strand = boost::make_shared<NetStrand>(ioService_.get_executor());
  auto socket = boost::make_shared<CommonSocket>(strand);
  return boost::make_shared<NetConnection>(strand, socket);
}

bool NetClient::connect(bool async) {
  // The result is true even when an attempt was already under way and nothing new starts.
  if (enterConnecting(async)) beginConnect(async);
  return true;
}

void NetClient::beginConnect(bool async) {
  if (async) {
    // The posted task holds the client alive until it runs.
    boost::asio::post(ioService_, [self = shared_from_this()] { self->doAsyncConnect(); });
  } else {
    doSyncConnect();
  }
}

bool NetClient::close() {
  enterClosed();
  return true;
}

bool NetClient::isConnected() const {
  const ConnectionPtr current = getConnection();
  return current && current->isConnected();
}

NetClient::AttemptState NetClient::attemptState() const {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  return state_;
}

std::chrono::milliseconds NetClient::attemptDeadline() const {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  return attemptDeadline_;
}

void NetClient::setAttemptDeadline(std::chrono::milliseconds deadline) {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  attemptDeadline_ = deadline;
}

void NetClient::armTimerLocked(std::chrono::milliseconds delay) {
  const uint64_t generation = ++generation_;
  // The cancelled wait completes with an error and is skipped. A completion that was already
  // queued before the cancel is caught instead by the generation check in onTimer.
  attemptTimer_.cancel();
  attemptTimer_.expires_after(delay);
  attemptTimer_.async_wait([self = shared_from_this(), generation](const error_code& error) {
    if (!error) self->onTimer(generation);
  });
}

bool NetClient::enterConnecting(bool withDeadline) {
  // Read before the lock: a subclass may take its own lock to answer.
  const std::chrono::milliseconds deadline = withDeadline ? attemptDeadline() : kNoDeadline;
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  if (state_ == AttemptState::Connecting) return false;
  // A connection that died without its error reported yet no longer holds the client.
  if (state_ == AttemptState::Connected && connection_ && connection_->isConnected()) return false;
  state_ = AttemptState::Connecting;
  attempt_.reset();
  // A synchronous connect passes false and so never arms a deadline, and a deadline of 0 or less
  // disables it too. Either way, the generation bump and cancel still retire an older wait.
  if (deadline > kNoDeadline) {
    armTimerLocked(deadline);
  } else {
    ++generation_;
    attemptTimer_.cancel();
  }
  return true;
}

bool NetClient::isCurrentAttempt(const ConnectionPtr& connection) const {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  return state_ == AttemptState::Connecting && connection == attempt_;
}

bool NetClient::enterConnected(const ConnectionPtr& connection) {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  // Returns false when the attempt was overtaken or ended by close or the deadline; the caller
  // then closes the connection.
  if (state_ != AttemptState::Connecting || connection != attempt_) return false;
  state_ = AttemptState::Connected;
  ++generation_;
  attemptTimer_.cancel();
  return true;
}

bool NetClient::endAttempt(const ConnectionPtr& connection) {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  if (state_ == AttemptState::Connecting) {
    // Example: between enterConnecting and beginAttempt, attempt_ is empty, so an error reported
    // by the previous connection does not match and is dropped.
    if (connection != attempt_) return false;
  } else if (state_ == AttemptState::Connected) {
    if (connection != connection_) return false;
  } else {
    // Idle, waiting and closed accept no failure, so a second report after the first finds idle or
    // waiting and is ignored.
    return false;
  }
  state_ = AttemptState::Idle;
  ++generation_;
  attemptTimer_.cancel();
  return true;
}

void NetClient::scheduleReconnect(int seconds) {
  // For example, 3 seconds becomes 3000 ms.
  scheduleReconnect(std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

void NetClient::scheduleReconnect(std::chrono::milliseconds delay) {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  // While waiting, a new call restarts the wait with the new delay.
  if (state_ != AttemptState::Idle && state_ != AttemptState::Waiting) return;
  state_ = AttemptState::Waiting;
  armTimerLocked(delay);
}

bool NetClient::enterClosed() {
  ConnectionPtr abandoned;
  bool wasConnecting = false;
  {
    std::lock_guard<std::recursive_mutex> guard(clientLock_);
    wasConnecting = state_ == AttemptState::Connecting;
    // The connection of an attempt in flight, or of one that has just connected, is not in the
    // set yet: it is closed here.
    if (wasConnecting) abandoned = attempt_;
    if (state_ == AttemptState::Connected) abandoned = connection_;
    state_ = AttemptState::Closed;
    ++generation_;
    attemptTimer_.cancel();
  }
  // The close and closeAll are posted only after the lock is released.
  if (abandoned) abandoned->postClose();
  boost::asio::post(ioService_, [self = shared_from_this()] { self->closeAll(); });
  return wasConnecting;
}

void NetClient::onTimer(uint64_t generation) {
  ConnectionPtr attempt;
  AttemptState state;
  {
    std::lock_guard<std::recursive_mutex> guard(clientLock_);
    if (generation != generation_) return;  // a transition came first
    state = state_;
    attempt = attempt_;
  }
  if (state == AttemptState::Waiting) {
    // From waiting, this enters connecting with a deadline, the same as an asynchronous connect.
    connect(true);
  } else if (state == AttemptState::Connecting) {
    // The deadline: the attempt fails through the one error path, then its socket is closed,
    // which ends whatever step it was in.
    onError(utils::SystemError::kTimedOut, attempt);
    // When the deadline passes before beginAttempt runs, attempt is empty, and onError still
    // matches the empty attempt_, so the attempt goes idle and reconnects.
    if (attempt) attempt->postClose();
  }
}

void NetClient::setProxy(ProxyConfig proxy) {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  proxy_ = std::move(proxy);
}

ProxyConfig NetClient::proxy() const {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  return proxy_;
}

NetManager::ConnectionPtr NetClient::getConnection() const {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  return connection_;
}

std::string NetClient::host() const {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  return host_;
}

int32_t NetClient::port() const {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  return port_;
}

void NetClient::setAddress(const std::string& host, int32_t port) {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  host_ = host;
  port_ = port;
}

void NetClient::setReconnectDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  reconnectDelay_ = delay;
}

void NetClient::postError(const error_code& error, const ConnectionPtr& connection) {
  boost::asio::post(ioService_, [self = shared_from_this(), error, connection] {
    self->onError(error, connection);
  });
}

NetManager::ConnectionPtr NetClient::beginAttempt(std::string& host, uint16_t& port,
                                                  ProxyConfig& proxy) {
  ConnectionPtr made = createConnection();
  {
    std::lock_guard<std::recursive_mutex> guard(clientLock_);
    // connection_ is replaced when each attempt begins, so getConnection and isConnected already
    // refer to the attempt's connection before it connects.
    connection_ = made;
    attempt_ = made;
    host = host_;
    port = static_cast<uint16_t>(port_);
    // The address and proxy are copied under the lock, so the attempt uses one consistent snapshot
    // even if setAddress or setProxy runs during it.
    proxy = proxy_;
  }
  if (!made) {
    // When createConnection returns nothing, attempt_ is empty as well, so this error ends the
    // attempt through endAttempt.
    postError(utils::SystemError::kNoConnection, nullptr);
    return nullptr;
  }
  // A weak pointer, so the connection does not keep the client alive.
  made->setHandler(boost::weak_ptr<NetManager>(shared_from_this()));
  return made;
}

void NetClient::doAsyncConnect() {
  if (attemptState() != AttemptState::Connecting) return;  // closed meanwhile
  try {
    std::string host;
    uint16_t port = 0;
    ProxyConfig proxy;
    ConnectionPtr made = beginAttempt(host, port, proxy);
    if (!made) return;
    // The whole connect, a proxy's blocking exchange included, runs on the connection's strand,
    // so its socket is never touched from two places.
    boost::asio::dispatch(*made->strand(), [self = shared_from_this(), made, host, port, proxy] {
      try {
        made->asyncConnect(proxy, host, port, [self, made](const error_code& error) {
          self->handleConnect(error, made);
        });
      } catch (const boost::system::system_error& e) {
        // Exceptions thrown on the strand become the same completion, so the current-attempt check
        // still applies to them.
        self->handleConnect(e.code(), made);
      } catch (const std::exception&) {
        self->handleConnect(utils::SystemError::kNoConnection, made);
      }
    });
  } catch (const boost::system::system_error& e) {
    // An exception here is reported through the I/O service against whatever connection is
    // current.
    postError(e.code(), getConnection());
  } catch (const std::exception&) {
    postError(utils::SystemError::kNoConnection, getConnection());
  }
}

void NetClient::handleConnect(const error_code& error, const ConnectionPtr& connection) {
  // Overtaken by a newer attempt, which reports for both, or ended by close or the deadline.
  if (!isCurrentAttempt(connection)) {
    connection->postClose();
    return;
  }
  if (error) {
    onError(utils::mapSystemError(error), connection);
    return;
  }
  error_code remoteError;
  error_code localError;
  // The lowest layer is the TCP socket itself, whatever layers sit on top of it.
  auto& socket = connection->socket()->lowestLayer();
  const auto remote = socket.remote_endpoint(remoteError);
  const auto local = socket.local_endpoint(localError);
  // The remote address is recorded even for a connection that is about to be closed as
  // self-connected.
  if (!remoteError) connection->setRemote(remote.address().to_string(), remote.port());
  if (!remoteError && !localError && local == remote) {
    // Nothing listened on the port and the system joined the socket to itself.
    connection->postClose();
    onError(utils::SystemError::kConnectionRefused, connection);
    return;
  }
  // State may have changed during the checks above, so the transition is checked again.
  if (!enterConnected(connection)) {
    connection->postClose();
    return;
  }
  // The connection is added to the set before start, so a later close reaches it through closeAll.
  addConnection(connection);
  connection->start();
}

// Runs on the caller's thread with no deadline timer; each blocking step is bounded only by its
// own timeouts.
void NetClient::doSyncConnect() {
  ConnectionPtr made;
  try {
    std::string host;
    uint16_t port = 0;
    ProxyConfig proxy;
    made = beginAttempt(host, port, proxy);
    if (!made) return;
    error_code error;
    made->connect(proxy, host, port, error);
    if (error) {
      // Reported directly on the caller's thread, not posted.
      onError(utils::mapSystemError(error), made);
      return;
    }
    if (!enterConnected(made)) {
      made->postClose();
      return;
    }
    addConnection(made);
    made->start();
  } catch (const boost::system::system_error& e) {
    // made is still empty when beginAttempt itself threw; endAttempt then matches it only against
    // an empty attempt_.
    onError(e.code(), made);
  } catch (const std::exception&) {
    onError(utils::SystemError::kNoConnection, made);
  }
}

}  // namespace net
