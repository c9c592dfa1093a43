/*
 * Sets up a service session on one end of a loopback TCP connection and gives the test a raw
 * client socket on the other end. The constructor accepts on a helper thread while the client
 * connects, then builds the RPC connection and peer session over the accepted socket and starts
 * it. `request` and `write` send framed BSON documents, and `next` reads one whole reply frame
 * within a deadline. The destructor closes the connection on its network strand and waits for that
 * before it stops the I/O thread.
 */
#pragma once

// The service half on one end of a loopback connection: a session of the given handler on an
// RPC connection, the test holding the other end as a plain socket that writes request frames
// and reads whole reply frames, bodies inflated.

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "net/common_socket.h"
#include "net/net_package.h"
#include "net/rpc_connection.h"
#include "quote_service/rpc_peer_session.h"
#include "quote_service/rpc_session_handler.h"
#include "tests/support/net_loopback.h"
#include "tests/support/rpc_loopback_peer.h"
#include "utils/payload_codec.h"

namespace quote_service_test {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

struct Frame {
  net::NetPackageHeader header;
  std::string body;  // inflated, without the CRC trailer

  bson::BSONObj doc() const { return bson::BSONObj::fromBytes(body.data(), body.size()); }
  // Each byte becomes two lowercase digits, high nibble first: byte 0xA3 gives "a3".
  std::string hex() const {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : body) {
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
    return out;
  }
};

class ServiceWire {
 public:
  // The acceptor binds port 0, so the system picks a free port, which the client later reads back
  // through local_endpoint.
  explicit ServiceWire(const boost::shared_ptr<verarovur::rpc_Quorle::RPCSessionHandler>& handler)
      : acceptor_(io_.io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        client_(clientIo_) {
    auto strand = boost::make_shared<net::NetStrand>(io_.io().get_executor());
    auto dispatch = boost::make_shared<net::NetStrand>(io_.io().get_executor());
    auto socket = boost::make_shared<net::CommonSocket>(strand);
    // A blocking accept and a blocking connect cannot run on one thread, so the accept runs
    // asynchronously; the lambda captures by reference, which holds because get() below waits for
    // it.
    auto accepted = std::async(std::launch::async, [&] {
      boost::system::error_code error;
      acceptor_.accept(socket->lowestLayer(), error);
      return error;
    });
    client_.connect(acceptor_.local_endpoint());
    // get() joins the accept; any error code throws before a connection is built around the
    // socket.
    if (accepted.get()) throw std::runtime_error("accept failed");
    connection = boost::make_shared<net::RPCConnection>(strand, dispatch, socket);
    session = boost::make_shared<verarovur::rpc_Quorle::RPCPeerSession>(
        connection, boost::weak_ptr<verarovur::rpc_Quorle::RPCSessionHolder>(), handler);
    session->attach();
    connection->start();
  }

  ~ServiceWire() {
    std::promise<void> closed;
    // The close runs on the connection's network strand, and the promise is set by a second post
    // to the same context, so the wait returns only after close(true) has run.
    boost::asio::post(*connection->networkStrand(), [&] {
      connection->close(true);
      boost::asio::post(io_.io(), [&] { closed.set_value(); });
    });
    closed.get_future().wait();
    io_.stop();
    // The strands go with the connection, before the I/O service they belong to.
    session.reset();
    connection.reset();
  }

  // {func, params} under seq; params may travel as an array of named fields, as the client
  // writes them.
  void request(const std::string& func, const bson::BSONObj& params, int64_t seq,
               bool paramsAsArray = false) {
    bson::BSONObjBuilder b;
    b.append("func", func);
    if (paramsAsArray) {
      b.appendArray("params", params);
    } else {
      b.append("params", params);
    }
    write(b.obj(), seq, static_cast<uint16_t>(net::NetPackageType::Rpc));
  }

  void write(const bson::BSONObj& document, int64_t seq, uint16_t type) {
    const std::vector<char> frame =
        testsupport::RpcLoopbackPeer::frame(document, static_cast<uint64_t>(seq), type);
    boost::asio::write(client_, boost::asio::buffer(frame));
  }

  // The next frame within the time; nullopt when none came.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string head;
    if (!readExact(net::kPackageHeaderSize, deadline, &head)) return std::nullopt;
    Frame frame;
    frame.header.decode(head.data(), 0);
    std::string body;
    // header.length counts the header too, so the body is what remains: a length of 100 leaves 100
    // - kPackageHeaderSize bytes. The same deadline bounds both reads, so the timeout covers the
    // whole frame.
    if (!readExact(frame.header.length - net::kPackageHeaderSize, deadline, &body)) {
      return std::nullopt;
    }
    // The CRC trailer is cut off unchecked.
    if (frame.header.crcFlag) body.resize(body.size() - net::kPackageCrcSize);
    std::vector<char> inflated;
    // Codes 1 and 2 inflate with zlib, 3 and 4 with lzma; any other code leaves the body as read.
    // A failed unpack returns nullopt, as a timeout does.
    if (frame.header.compression == 1 || frame.header.compression == 2) {
      if (!utils::zlibUnpack(body.data(), body.size(), inflated, 0)) return std::nullopt;
      body.assign(inflated.begin(), inflated.end());
    } else if (frame.header.compression == 3 || frame.header.compression == 4) {
      if (!utils::lzmaUnpack(body.data(), body.size(), inflated, 0)) return std::nullopt;
      body.assign(inflated.begin(), inflated.end());
    }
    frame.body = std::move(body);
    return frame;
  }

  boost::shared_ptr<net::RPCConnection> connection;
  boost::shared_ptr<verarovur::rpc_Quorle::RPCPeerSession> session;

 private:
  // Each pass recomputes the milliseconds left and polls for readability for at most that long
  // before read_some. It returns false when time runs out, when poll fails or times out, or when a
  // read reports an error such as end of stream.
  bool readExact(std::size_t n, std::chrono::steady_clock::time_point deadline, std::string* out) {
    out->resize(n);
    std::size_t got = 0;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{client_.native_handle(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      boost::system::error_code error;
      got += client_.read_some(boost::asio::buffer(out->data() + got, n - got), error);
      if (error) return false;
    }
    return true;
  }

  // Members are initialized in declaration order, so io_ must come before acceptor_, which is
  // built on io_.io(), and clientIo_ before client_.
  testsupport::NetIoThread io_;
  tcp::acceptor acceptor_;
  boost::asio::io_context clientIo_;
  tcp::socket client_;
};

}  // namespace quote_service_test
