#pragma once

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
// One attempt state, with one timer:
//   idle --connect--> connecting --connected--> connected
//   connecting or connected --failure--> idle, or waiting when a reconnect delay is set
//   waiting --delay passed, or connect--> connecting
//   any --close--> closed --connect--> connecting
// An asynchronous attempt is bounded by attemptDeadline() as a whole (TCP connect, proxy, TLS
// handshake): when it passes, the attempt fails with 10060 and its connection is closed. Each
// attempt gets a new connection and socket, which become current; an attempt overtaken by a newer
// one, or ended by close or by its deadline, is closed quietly. A connection that turns out to be
// connected to itself is closed and reported as refused (10061).
class NetClient : public NetManager, public boost::enable_shared_from_this<NetClient> {
 public:
  enum class AttemptState { Idle, Connecting, Connected, Waiting, Closed };

  NetClient(boost::asio::io_context& ioService, const std::string& host, int32_t port);
  ~NetClient() override;

  void onConnected(const ConnectionPtr& connection) override;
  // Ends the attempt or the connection, then another attempt after the reconnect delay.
  void onError(const boost::system::error_code& error, const ConnectionPtr& connection) override;
  void onDataSent(int32_t length, const ConnectionPtr& connection) override;
  // A strand of its own, a plain socket and a plain connection.
  ConnectionPtr createConnection() override;
  // Nothing while connecting or connected; otherwise a new attempt, posted to the I/O service
  // (asynchronous) or run on the caller's thread. Always true.
  bool connect(bool async) override;
  // Stops reconnecting, abandons an attempt in flight and posts the close of every connection.
  // Always true.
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
  AttemptState attemptState() const;

  // From idle or waiting: waits, then connects. Nothing while connecting, connected or closed.
  void scheduleReconnect(int seconds);
  void scheduleReconnect(std::chrono::milliseconds delay);
  // The base client's wait after a failure: 3 seconds unless a test shortens it.
  void setReconnectDelay(std::chrono::milliseconds delay);
  // The base client's bound on one attempt: 60 seconds unless a test shortens it.
  void setAttemptDeadline(std::chrono::milliseconds deadline);

 protected:
  // Starts the attempt that connect has just entered: the socket's connect, posted or run here.
  virtual void beginConnect(bool async);
  virtual std::chrono::milliseconds attemptDeadline() const;
  // The failure of the current attempt or connection ends it: true, and the state is idle.
  // While connecting, connection is the attempt's own (empty before the socket's connect began,
  // or when none could be made); while connected, the current one. False otherwise (a stale
  // connection, closed, or the failure was already reported): the caller then reports nothing.
  bool endAttempt(const ConnectionPtr& connection);
  // Closed: true when an attempt was in flight (it is abandoned, its connection closed).
  bool enterClosed();

  void doAsyncConnect();
  void doSyncConnect();
  void handleConnect(const boost::system::error_code& error, const ConnectionPtr& connection);

 private:
  // Idle, waiting or closed to connecting; false when connecting or connected already.
  bool enterConnecting(bool withDeadline);
  // Connecting to connected, for the current attempt only.
  bool enterConnected(const ConnectionPtr& connection);
  bool isCurrentAttempt(const ConnectionPtr& connection) const;
  // Under clientLock_: the one timer now serves the deadline or the wait of the new state.
  void armTimerLocked(std::chrono::milliseconds delay);
  void onTimer(uint64_t generation);
  // The attempt's connection, made current; empty when none could be made (10109 is posted).
  ConnectionPtr beginAttempt(std::string& host, uint16_t& port, ProxyConfig& proxy);
  void postError(const boost::system::error_code& error, const ConnectionPtr& connection);

  boost::asio::io_context& ioService_;
  ConnectionPtr connection_;
  // The connection of the attempt under way; empty until its socket's connect begins, so that
  // a late completion of the attempt before cannot end this one.
  ConnectionPtr attempt_;
  std::string host_;
  int32_t port_;
  ProxyConfig proxy_;
  std::chrono::milliseconds reconnectDelay_{3000};
  std::chrono::milliseconds attemptDeadline_{60000};
  AttemptState state_ = AttemptState::Idle;
  boost::asio::steady_timer attemptTimer_;
  uint64_t generation_ = 0;  // bumped by every transition; a stale timer wait does nothing
  // Guards everything above but ioService_; every use of attemptTimer_ happens under it.
  mutable std::recursive_mutex clientLock_;
};

}  // namespace net
