#pragma once
// A protocol peer for network tests: listens on 127.0.0.1 and serves every accepted socket through
// our own RPCConnection and a request processor, so the server side speaks the protocol through
// the project's code. Handlers:
//   "echo"    answers {echo: params}
//   "delay"   answers {echo: params} after params.ms milliseconds (0..60000)
//   "silence" never answers
//   "multi"   answers params.count chunks {i: k} (1..1000), the last one final
//   "push"    pushes {method: params.method, params: params.params}, then answers {pushed: true}
// The frame helpers build faulty packages for sendRaw.

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bson/bsonobj.h"
#include "net/request_processor.h"
#include "net/rpc_connection.h"
#include "tests/support/net_loopback.h"

namespace testsupport {

class RpcLoopbackPeer {
 public:
  // Listens on 127.0.0.1 (port 0: an ephemeral one) and serves on an I/O thread of its own.
  explicit RpcLoopbackPeer(uint16_t port = 0);
  ~RpcLoopbackPeer();
  RpcLoopbackPeer(const RpcLoopbackPeer&) = delete;
  RpcLoopbackPeer& operator=(const RpcLoopbackPeer&) = delete;

  uint16_t port() const { return port_; }
  // The latest accepted connection, or null when none arrives in time.
  boost::shared_ptr<net::RPCConnection> waitForConnection(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Add or replace handlers here.
  const boost::shared_ptr<net::RPCRequestProcessor>& processor() const { return processor_; }
  // Writes bytes as they are to the latest connection; false without one.
  bool sendRaw(const std::vector<char>& bytes);

  // A whole package; protocol 2 adds the CRC trailer.
  static std::vector<char> frame(const bson::BSONObj& document, uint64_t sequence, uint16_t type,
                                 uint8_t protocol = 1);
  // A protocol-2 package whose trailer does not match its body.
  static std::vector<char> badCrcFrame(const bson::BSONObj& document, uint64_t sequence);
  // A header whose length field (5) is below the header's own size.
  static std::vector<char> badLengthFrame();
  // The first half of a package.
  static std::vector<char> truncatedFrame(const bson::BSONObj& document, uint64_t sequence);

 private:
  void accept();
  void installHandlers();

  NetIoThread io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  boost::shared_ptr<net::NetStrand> dispatchStrand_;
  boost::shared_ptr<net::RPCRequestProcessor> processor_;
  std::mutex mutex_;
  std::condition_variable accepted_;
  std::vector<boost::shared_ptr<net::RPCConnection>> connections_;
};

}  // namespace testsupport
