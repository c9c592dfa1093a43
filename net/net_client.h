#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "net/net_manager.h"
#include "net/proxy_connect.h"

namespace net {

// The client side of one link to one host and port: the current connection, connects
// (asynchronous on the network I/O service, or synchronous on the caller's thread, directly or
// through a proxy), reconnects after failures, and closes. Always held by a shared pointer.
//
// Each attempt gets a new connection and socket, which become current. An attempt overtaken by a
// newer one, or completing after close, is closed quietly. A connection that turns out to be
// connected to itself is closed and reported as refused (10061). After close nothing reconnects
// until the next connect.
class NetClient : public NetManager, public boost::enable_shared_from_this<NetClient> {
 public:
  NetClient(boost::asio::io_context& ioService, const std::string& host, int32_t port);
  ~NetClient() override;

  void onConnected(const ConnectionPtr& connection) override;
  // Another attempt after the reconnect delay, until close.
  void onError(const boost::system::error_code& error, const ConnectionPtr& connection) override;
  void onDataSent(int32_t length, const ConnectionPtr& connection) override;
  // A strand of its own, a plain socket and a plain connection.
  ConnectionPtr createConnection() override;
  // Nothing when connected. Asynchronous: posted to the I/O service. Always true.
  // Ends the closed state of an earlier close.
  bool connect(bool async) override;
  // Stops reconnecting and posts the close of every connection. Always true.
  bool close() override;
  virtual bool isConnected() const;

  void setProxy(ProxyConfig proxy);
  ProxyConfig proxy() const;
  ConnectionPtr getConnection() const;
  std::string host() const;
  int32_t port() const;
  // The address of the next attempt.
  void setAddress(const std::string& host, int32_t port);
  boost::asio::io_context& ioService() { return ioService_; }

  // Cancels a pending reconnect and arms a new one.
  void scheduleReconnect(int seconds);
  void scheduleReconnect(std::chrono::milliseconds delay);
  // The base client's wait after a failure: 3 seconds unless a test shortens it.
  void setReconnectDelay(std::chrono::milliseconds delay);

 protected:
  void doAsyncConnect();
  void doSyncConnect();
  void handleConnect(const boost::system::error_code& error, const ConnectionPtr& connection);

 private:
  // The attempt's connection, made current; empty when none could be made (10109 is posted).
  ConnectionPtr beginAttempt(std::string& host, uint16_t& port, ProxyConfig& proxy);
  void postError(const boost::system::error_code& error, const ConnectionPtr& connection);

  boost::asio::io_context& ioService_;
  ConnectionPtr connection_;
  std::string host_;
  int32_t port_;
  boost::asio::steady_timer reconnectTimer_;
  ProxyConfig proxy_;
  std::chrono::milliseconds reconnectDelay_{3000};
  std::atomic<bool> closed_{false};
  mutable std::recursive_mutex clientLock_;  // also serialises every use of reconnectTimer_
};

}  // namespace net
