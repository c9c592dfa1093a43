/*
 * Runs a loopback server that accepts TCP connections on its own I/O thread. Each connection is
 * wrapped in an RPCConnection, and all of them share one dispatch strand and one request
 * processor, whose handlers are registered before the first accept is posted. Accepted connections
 * are kept under a mutex so test threads can wait for one or write raw bytes to the newest. The
 * destructor closes the acceptor and every connection on the loop thread before stopping it.
 * Static helpers build well-formed and malformed packages.
 */
#include "tests/support/rpc_loopback_peer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <future>
#include <memory>
#include <stdexcept>

#include "bson/bsonobjbuilder.h"
#include "net/common_socket.h"
#include "net/net_package.h"

namespace testsupport {

namespace {

// Package type numbers handed to packPackage and sendReply: 3 for request replies, 4 for server
// pushes.
constexpr uint16_t kRpcType = 3;
constexpr uint16_t kPushType = 4;

bson::BSONObj echoOf(const bson::BSONObj& params) {
  bson::BSONObjBuilder b;
  b.append("echo", params);
  return b.obj();
}

// The connection's own protocol decides the trailer, as it does for its replies.
void sendDocument(const boost::shared_ptr<net::NetConnection>& connection,
                  const bson::BSONObj& document, uint64_t sequence, uint16_t type) {
  // Protocol 2 keeps its CRC trailer, and any other protocol the connection reports is framed as
  // 1.
  const std::vector<char> package =
      RpcLoopbackPeer::frame(document, sequence, type, connection->protocol() == 2 ? 2 : 1);
  connection->send(package, static_cast<int32_t>(package.size()), true);
}

// Bounds are inclusive, so for "ms" with 0..60000, 60000 passes and 60001 throws invalid_argument
// carrying the field name.
int32_t boundedInt(const bson::BSONObj& params, const char* name, int32_t low, int32_t high) {
  const int32_t value = params.getField(name).numberInt();
  if (value < low || value > high) throw std::invalid_argument(name);
  return value;
}

}  // namespace

RpcLoopbackPeer::RpcLoopbackPeer(uint16_t port)
    : acceptor_(io_.io(),
                boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)),
      port_(acceptor_.local_endpoint().port()),
      dispatchStrand_(boost::make_shared<net::NetStrand>(io_.io().get_executor())),
      processor_(boost::make_shared<net::RPCRequestProcessor>()) {
  installHandlers();
  // Posting the first accept puts its async_accept on the loop's thread, as every later one is.
  boost::asio::post(io_.io(), [this] { accept(); });
}

RpcLoopbackPeer::~RpcLoopbackPeer() {
  // Everything is closed on the loop's thread, so an accept that completed just before the
  // acceptor closed finds it closed and drops its socket; the promise is set by a later handler,
  // after the closes that close(true) queues on the connections' strands have run.
  std::promise<void> closed;
  boost::asio::post(io_.io(), [this, &closed] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::vector<boost::shared_ptr<net::RPCConnection>> connections;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      connections.swap(connections_);
    }
    for (const auto& connection : connections) connection->close(true);
    boost::asio::post(io_.io(), [&closed] { closed.set_value(); });
  });
  // Blocking here keeps `closed` and this object alive until the loop has finished with them; only
  // then is the I/O thread stopped.
  closed.get_future().wait();
  io_.stop();
}

void RpcLoopbackPeer::accept() {
  // Each connection has its own strand, shared by its socket and its RPCConnection, while dispatch
  // goes through the single dispatchStrand_.
  auto strand = boost::make_shared<net::NetStrand>(io_.io().get_executor());
  auto socket = boost::make_shared<net::CommonSocket>(strand);
  acceptor_.async_accept(
      socket->lowestLayer(), [this, strand, socket](const boost::system::error_code& error) {
        if (error || !acceptor_.is_open()) return;  // closed; the socket goes with the handler
        auto connection = boost::make_shared<net::RPCConnection>(strand, dispatchStrand_, socket);
        connection->requestProcessor = processor_;
        connection->start();
        {
          std::lock_guard<std::mutex> guard(mutex_);
          connections_.push_back(connection);
        }
        accepted_.notify_all();
        // Re-arms after each success, so one accept stays pending; an error or closed acceptor
        // ends the chain.
        accept();
      });
}

void RpcLoopbackPeer::installHandlers() {
  processor_->addHandler(
      "echo", [](const bson::BSONObj& params, int64_t,
                 const boost::shared_ptr<net::NetConnection>&) { return echoOf(params); });
  processor_->addHandler(
      "silence", [](const bson::BSONObj&, int64_t, const boost::shared_ptr<net::NetConnection>&) {
        return bson::BSONObj();
      });
  // Returns an empty object at once, which like "silence" sends nothing, and replies later from
  // the timer under the request's sequence. The handler captures the timer and connection to keep
  // both alive until it fires. An error from the wait drops the reply.
  processor_->addHandler("delay", [this](const bson::BSONObj& params, int64_t sequence,
                                         const boost::shared_ptr<net::NetConnection>& connection) {
    const int32_t ms = boundedInt(params, "ms", 0, 60000);
    auto timer =
        std::make_shared<boost::asio::steady_timer>(io_.io(), std::chrono::milliseconds(ms));
    timer->async_wait([timer, connection, sequence,
                       reply = echoOf(params)](const boost::system::error_code& error) {
      if (error) return;
      net::RPCConnection::sendReply(reply, bson::BSONObj(), sequence, connection, kRpcType, 0);
    });
    return bson::BSONObj();
  });
  processor_->addHandler("multi", [](const bson::BSONObj& params, int64_t sequence,
                                     const boost::shared_ptr<net::NetConnection>& connection) {
    // Sends count frames under the request's sequence, with marker 1 only on the last; count 3
    // gives i=0,1,2 with markers 0,0,1.
    const int32_t count = boundedInt(params, "count", 1, 1000);
    for (int32_t i = 0; i < count; ++i) {
      bson::BSONObjBuilder chunk;
      chunk.append("i", i);
      bson::BSONObjBuilder reply;
      reply.append("status", 0);
      reply.append("params", chunk.obj());
      reply.append("marker", i + 1 == count ? 1 : 0);
      sendDocument(connection, reply.obj(), static_cast<uint64_t>(sequence), kRpcType);
    }
    return bson::BSONObj();
  });
  processor_->addHandler("push", [](const bson::BSONObj& params, int64_t,
                                    const boost::shared_ptr<net::NetConnection>& connection) {
    bson::BSONObjBuilder push;
    push.append("method", params.getField("method").String());
    push.append("params", params.getField("params").Obj());
    // The push carries sequence 0 and is sent before the handler's own answer is returned.
    sendDocument(connection, push.obj(), 0, kPushType);
    bson::BSONObjBuilder done;
    done.append("pushed", true);
    return done.obj();
  });
}

boost::shared_ptr<net::RPCConnection> RpcLoopbackPeer::waitForConnection(
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also catches connections accepted before the wait began, and it guards against
  // spurious wakeups.
  accepted_.wait_for(lock, timeout, [this] { return !connections_.empty(); });
  // Checked again because a timeout returns with the predicate still false.
  return connections_.empty() ? nullptr : connections_.back();
}

bool RpcLoopbackPeer::sendRaw(const std::vector<char>& bytes) {
  boost::shared_ptr<net::RPCConnection> connection;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (connections_.empty()) return false;
    // The pointer is copied out so send runs without holding mutex_.
    connection = connections_.back();
  }
  return connection->send(bytes, static_cast<int32_t>(bytes.size()), true);
}

std::vector<char> RpcLoopbackPeer::frame(const bson::BSONObj& document, uint64_t sequence,
                                         uint16_t type, uint8_t protocol) {
  std::vector<char> package;
  net::packPackage(document, sequence, type, package, 0, protocol);
  return package;
}

std::vector<char> RpcLoopbackPeer::badCrcFrame(const bson::BSONObj& document, uint64_t sequence) {
  std::vector<char> package = frame(document, sequence, kRpcType, 2);
  package.back() ^= 0x5A;
  return package;
}

std::vector<char> RpcLoopbackPeer::badLengthFrame() {
  return {0, 0, 0, 5, 0, 0, 0, 1, 0, 3, 0, 0x40};
}

std::vector<char> RpcLoopbackPeer::truncatedFrame(const bson::BSONObj& document,
                                                  uint64_t sequence) {
  std::vector<char> package = frame(document, sequence, kRpcType);
  package.resize(package.size() / 2);
  return package;
}

}  // namespace testsupport
