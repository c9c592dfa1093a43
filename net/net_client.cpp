#include "net/net_client.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "net/common_socket.h"
#include "net/net_connection.h"
#include "utils/system_error.h"

namespace net {

using boost::system::error_code;

NetClient::NetClient(boost::asio::io_context& ioService, const std::string& host, int32_t port)
    : ioService_(ioService), host_(host), port_(port), reconnectTimer_(ioService) {}

NetClient::~NetClient() {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  reconnectTimer_.cancel();
}

void NetClient::onConnected(const ConnectionPtr&) {}

void NetClient::onError(const error_code&, const ConnectionPtr&) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::recursive_mutex> guard(clientLock_);
    delay = reconnectDelay_;
  }
  scheduleReconnect(delay);
}

void NetClient::onDataSent(int32_t, const ConnectionPtr&) {}

NetManager::ConnectionPtr NetClient::createConnection() {
  auto strand = boost::make_shared<NetStrand>(ioService_.get_executor());
  auto socket = boost::make_shared<CommonSocket>(strand);
  return boost::make_shared<NetConnection>(strand, socket);
}

bool NetClient::connect(bool async) {
  closed_.store(false, std::memory_order_release);
  if (async) {
    boost::asio::post(ioService_, [self = shared_from_this()] { self->doAsyncConnect(); });
  } else {
    doSyncConnect();
  }
  return true;
}

bool NetClient::close() {
  closed_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::recursive_mutex> guard(clientLock_);
    reconnectTimer_.cancel();
  }
  boost::asio::post(ioService_, [self = shared_from_this()] { self->closeAll(); });
  return true;
}

bool NetClient::isConnected() const {
  const ConnectionPtr current = getConnection();
  return current && current->isConnected();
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

void NetClient::scheduleReconnect(int seconds) {
  scheduleReconnect(std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

void NetClient::scheduleReconnect(std::chrono::milliseconds delay) {
  std::lock_guard<std::recursive_mutex> guard(clientLock_);
  // Under the lock, so a close that cancels the timer cannot slip in before the wait is armed.
  if (closed_.load(std::memory_order_acquire)) return;
  reconnectTimer_.cancel();
  reconnectTimer_.expires_after(delay);
  reconnectTimer_.async_wait([self = shared_from_this()](const error_code& error) {
    if (!error && !self->closed_.load(std::memory_order_acquire)) self->doAsyncConnect();
  });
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
    connection_ = made;
    host = host_;
    port = static_cast<uint16_t>(port_);
    proxy = proxy_;
  }
  if (!made) {
    postError(utils::SystemError::kNoConnection, nullptr);
    return nullptr;
  }
  made->setHandler(boost::weak_ptr<NetManager>(shared_from_this()));
  return made;
}

void NetClient::doAsyncConnect() {
  if (isConnected()) return;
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
        self->handleConnect(e.code(), made);
      } catch (const std::exception&) {
        self->handleConnect(utils::SystemError::kNoConnection, made);
      }
    });
  } catch (const boost::system::system_error& e) {
    postError(e.code(), getConnection());
  } catch (const std::exception&) {
    postError(utils::SystemError::kNoConnection, getConnection());
  }
}

void NetClient::handleConnect(const error_code& error, const ConnectionPtr& connection) {
  // Overtaken by a newer attempt, which reports for both, or closed meanwhile.
  if (connection != getConnection() || closed_.load(std::memory_order_acquire)) {
    connection->postClose();
    return;
  }
  if (error) {
    onError(utils::mapSystemError(error), connection);
    return;
  }
  error_code remoteError;
  error_code localError;
  auto& socket = connection->socket()->lowestLayer();
  const auto remote = socket.remote_endpoint(remoteError);
  const auto local = socket.local_endpoint(localError);
  if (!remoteError) connection->setRemote(remote.address().to_string(), remote.port());
  if (!remoteError && !localError && local == remote) {
    // Nothing listened on the port and the system joined the socket to itself.
    connection->postClose();
    onError(utils::SystemError::kConnectionRefused, connection);
    return;
  }
  addConnection(connection);
  connection->start();
}

void NetClient::doSyncConnect() {
  if (isConnected()) return;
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
      onError(utils::mapSystemError(error), made);
      return;
    }
    addConnection(made);
    made->start();
  } catch (const boost::system::system_error& e) {
    onError(e.code(), made);
  } catch (const std::exception&) {
    onError(utils::SystemError::kNoConnection, made);
  }
}

}  // namespace net
