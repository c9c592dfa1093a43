#include "tests/support/net_loopback.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <future>
#include <stdexcept>

#include "net/common_socket.h"
#include "net/ssl_socket.h"
#include "tests/support/net_tls_peer.h"

namespace testsupport {

using boost::asio::ip::tcp;

// Members are built in declaration order, so io_ and the work guard exist before the thread
// starts. The guard keeps run() from returning while no handlers are pending.
NetIoThread::NetIoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

NetIoThread::~NetIoThread() { stop(); }

void NetIoThread::stop() {
  // Dropping the guard lets run() return, and io_.stop() makes it return without running queued
  // handlers.
  work_.reset();
  io_.stop();
  // A second call, such as the one from the destructor, finds the thread already joined and skips
  // the join.
  if (thread_.joinable()) thread_.join();
}

// Every caller holds mutex_, so waiters re-check their condition only after the record is
// complete.
void NetRecordingManager::changed() { changed_.notify_all(); }

void NetRecordingManager::onConnected(const ConnectionPtr&) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++connected_;
  changed();
}

void NetRecordingManager::onError(const boost::system::error_code& error, const ConnectionPtr&) {
  std::lock_guard<std::mutex> guard(mutex_);
  errors_.push_back(error);
  changed();
}

void NetRecordingManager::onDataReceived(const std::vector<char>& buffer, int32_t count,
                                         const ConnectionPtr& connection) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only the first count bytes of the buffer are data.
    received_.append(buffer.data(), static_cast<std::size_t>(count));
    changed();
  }
  if (parsePackages_) NetManager::onDataReceived(buffer, count, connection);
}

void NetRecordingManager::onPackage(const net::NetPackageHeader& header, const char* body,
                                    uint32_t length, const ConnectionPtr&) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Copies length bytes of the body, so the record outlives the connection's buffer.
  packages_.push_back({header, std::string(body, length)});
  changed();
}

void NetRecordingManager::onDataSent(int32_t length, const ConnectionPtr&) {
  std::lock_guard<std::mutex> guard(mutex_);
  sent_ += length;
  changed();
}

bool NetRecordingManager::waitFor(const std::function<bool()>& condition,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mutex_);
  // With a predicate, wait_for checks the condition before waiting and after every wakeup, and
  // returns its last value when the timeout passes.
  return changed_.wait_for(guard, timeout, condition);
}

bool NetRecordingManager::waitForBytes(std::size_t count, std::chrono::milliseconds timeout) {
  // The count covers all bytes received so far, across every call.
  return waitFor([this, count] { return received_.size() >= count; }, timeout);
}

std::string NetRecordingManager::received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

std::vector<NetRecordingManager::Package> NetRecordingManager::packages() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return packages_;
}

std::vector<boost::system::error_code> NetRecordingManager::errors() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return errors_;
}

int NetRecordingManager::connectedCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return connected_;
}

int64_t NetRecordingManager::sentBytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sent_;
}

NetConnectionPair makeConnectionPair(boost::asio::io_context& io, NetPairOptions options) {
  // Port 0 lets the kernel choose a free port, which is read back on the next line.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  // Each end gets its own strand on the same context.
  auto clientStrand = boost::make_shared<net::NetStrand>(io.get_executor());
  auto serverStrand = boost::make_shared<net::NetStrand>(io.get_executor());

  boost::shared_ptr<net::NetSocket> clientSocket;
  boost::shared_ptr<net::NetSocket> serverSocket;
  std::future<boost::system::error_code> serverReady;
  if (options.tls) {
    const auto& certificates = NetTestCertificates::get();
    auto clientContext = net::makeClientTlsContext(certificates.caPem);
    auto serverContext =
        boost::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    serverContext->use_certificate_chain_file(certificates.serverPem);
    serverContext->use_private_key_file(certificates.serverKey, boost::asio::ssl::context::pem);
    auto client = boost::make_shared<net::SSLSocket>(clientStrand, clientContext);
    // verify_peer makes the client check the server certificate against the CA given to the client
    // context.
    client->stream().set_verify_mode(boost::asio::ssl::verify_peer);
    auto server = boost::make_shared<net::SSLSocket>(serverStrand, serverContext);
    // Accept and the server handshake block, as does the client's connect, so they run on a
    // separate thread to proceed at the same time. The lambda holds the acceptor by reference, and
    // serverReady.get() below finishes it before the acceptor goes out of scope.
    serverReady = std::async(std::launch::async, [&acceptor, server] {
      boost::system::error_code error;
      acceptor.accept(server->lowestLayer(), error);
      if (!error) server->stream().handshake(boost::asio::ssl::stream_base::server, error);
      return error;
    });
    clientSocket = client;
    serverSocket = server;
  } else {
    auto server = boost::make_shared<net::CommonSocket>(serverStrand);
    serverReady = std::async(std::launch::async, [&acceptor, server] {
      boost::system::error_code error;
      acceptor.accept(server->lowestLayer(), error);
      return error;
    });
    clientSocket = boost::make_shared<net::CommonSocket>(clientStrand);
    serverSocket = server;
  }
  boost::system::error_code error;
  clientSocket->connect(net::ProxyConfig{}, "127.0.0.1", port, error);
  // Waits for the server side in both cases, then reports both errors together.
  const boost::system::error_code serverError = serverReady.get();
  if (error || serverError) {
    throw std::runtime_error("loopback pair failed: " + error.message() + " / " +
                             serverError.message());
  }

  NetConnectionPair pair;
  pair.clientEvents = boost::make_shared<NetRecordingManager>(options.parsePackages);
  pair.serverEvents = boost::make_shared<NetRecordingManager>(options.parsePackages);
  pair.client = boost::make_shared<net::NetConnection>(clientStrand, clientSocket);
  pair.server = boost::make_shared<net::NetConnection>(serverStrand, serverSocket);
  pair.client->setHandler(pair.clientEvents);
  pair.server->setHandler(pair.serverEvents);
  // Only the client end is given a remote address.
  pair.client->setRemote("127.0.0.1", port);
  // With start false, the ends are connected but neither starts until the test starts it.
  if (options.start) {
    pair.client->start();
    pair.server->start();
  }
  return pair;
}

}  // namespace testsupport
