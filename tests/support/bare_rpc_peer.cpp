#include "tests/support/bare_rpc_peer.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>

#include "bson/bsonobjbuilder.h"
#include "net/big_endian.h"
#include "net/net_package.h"

namespace testsupport {

using boost::asio::ip::tcp;

bson::BSONObj smallEchoParams() {
  bson::BSONObjBuilder b;
  b.append("i", 1);
  return b.obj();
}

// Protocol 2 (both sides have heard each other, CRC trailers on) and zlib code 1: the frames
// our two sides exchange in steady state.
std::vector<char> echoRequestFrame() {
  bson::BSONObjBuilder b;
  b.append("params", smallEchoParams());
  b.append("func", "echo");
  std::vector<char> out;
  net::packPackage(b.obj(), 1, 3, out, net::kPackageZlib, 2);
  return out;
}

std::vector<char> echoReplyFrame() {
  bson::BSONObjBuilder echo;
  echo.append("echo", smallEchoParams());
  bson::BSONObjBuilder b;
  b.append("status", 0);
  b.append("params", echo.obj());
  std::vector<char> out;
  net::packPackage(b.obj(), 1, 3, out, net::kPackageZlib, 2);
  return out;
}

double quantileOf(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
}

void setFrameSequence(std::vector<char>& frame, uint64_t sequence) {
  net::writeU32BE(frame.data() + 4, static_cast<uint32_t>(sequence));
  const uint16_t flags = net::readU16BE(frame.data() + 10);
  net::writeU16BE(frame.data() + 10,
                  static_cast<uint16_t>((flags & ~0x0F00u) | ((sequence >> 32) & 0xFu) << 8));
}

BareEchoPeer::BareEchoPeer(bool connectClient)
    : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
      client(io),
      server(io),
      request(echoRequestFrame()),
      reply(echoReplyFrame()) {
  if (connectClient) {
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
  }
  thread = std::thread([this] { serve(); });
}

BareEchoPeer::~BareEchoPeer() {
  boost::system::error_code ignored;
  if (!accepted_.load()) {
    // Nobody came: a connection of our own ends the wait in accept.
    tcp::socket wake(io);
    wake.connect(acceptor.local_endpoint(), ignored);
  }
  // The serving thread may be blocked in a read: the socket is shut down underneath it.
  ::shutdown(server.native_handle(), SHUT_RDWR);
  if (client.is_open()) client.shutdown(tcp::socket::shutdown_both, ignored);
  thread.join();
}

// Cuts the stream into frames by their length field and answers each request with a write of
// its own as soon as it is parsed, as a hand-written server would; other frames (keep-alives)
// get no answer.
void BareEchoPeer::serve() {
  boost::system::error_code error;
  acceptor.accept(server, error);
  accepted_.store(true);
  if (error) return;
  server.set_option(tcp::no_delay(true), error);
  std::vector<char> answer = reply;
  std::vector<char> buffer(1 << 16);
  std::size_t filled = 0;
  for (;;) {
    filled += server.read_some(boost::asio::buffer(buffer.data() + filled, buffer.size() - filled),
                               error);
    if (error) return;
    std::size_t at = 0;
    while (filled - at >= net::kPackageHeaderSize) {
      const uint32_t length = net::readU32BE(buffer.data() + at);
      if (length < net::kPackageHeaderSize || length > buffer.size()) return;
      if (filled - at < length) break;
      net::NetPackageHeader header;
      header.decode(buffer.data(), at);
      at += length;
      if (header.type != static_cast<uint16_t>(net::NetPackageType::Rpc)) continue;
      setFrameSequence(answer, header.sequence);
      boost::asio::write(server, boost::asio::buffer(answer), error);
      if (error) return;
    }
    std::memmove(buffer.data(), buffer.data() + at, filled - at);
    filled -= at;
  }
}

}  // namespace testsupport
