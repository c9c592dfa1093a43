#include "tests/support/bare_rpc_peer.h"

#include <algorithm>
#include <boost/asio/write.hpp>

#include "bson/bsonobjbuilder.h"
#include "net/net_package.h"

namespace testsupport {

using boost::asio::ip::tcp;

bson::BSONObj smallEchoParams() {
  bson::BSONObjBuilder b;
  b.append("i", 1);
  return b.obj();
}

// Code 1 for a tiny body stays stored, as on the RPC path.
std::vector<char> echoRequestFrame() {
  bson::BSONObjBuilder b;
  b.append("params", smallEchoParams());
  b.append("func", "echo");
  std::vector<char> out;
  net::packPackage(b.obj(), 1, 3, out, 1, 1);
  return out;
}

std::vector<char> echoReplyFrame() {
  bson::BSONObjBuilder echo;
  echo.append("echo", smallEchoParams());
  bson::BSONObjBuilder b;
  b.append("status", 0);
  b.append("params", echo.obj());
  std::vector<char> out;
  net::packPackage(b.obj(), 1, 3, out, 1, 1);
  return out;
}

double quantileOf(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
}

BareEchoPeer::BareEchoPeer()
    : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
      client(io),
      server(io),
      request(echoRequestFrame()),
      reply(echoReplyFrame()) {
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  thread = std::thread([this] { serve(); });
}

BareEchoPeer::~BareEchoPeer() {
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
  thread.join();
}

void BareEchoPeer::serve() {
  std::vector<char> buffer(1 << 16);
  std::vector<char> replies;
  std::size_t partial = 0;
  boost::system::error_code error;
  for (;;) {
    const std::size_t n = server.read_some(boost::asio::buffer(buffer), error);
    if (error) return;
    partial += n;
    const std::size_t whole = partial / request.size();
    partial %= request.size();
    replies.clear();
    for (std::size_t i = 0; i < whole; ++i) {
      replies.insert(replies.end(), reply.begin(), reply.end());
    }
    if (whole > 0) boost::asio::write(server, boost::asio::buffer(replies), error);
    if (error) return;
  }
}

}  // namespace testsupport
