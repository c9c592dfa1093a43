#pragma once
// The peer of the RPC benchmarks: a blocking Boost.Asio server on its own thread that answers
// every request frame with one prebuilt reply frame of the small "echo" request, the request's
// sequence number patched in, one write per frame, with nothing of our RPC code in it. The RPC
// side and the bare baselines talk to the same peer, so their ratio measures the client alone.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <thread>
#include <vector>

#include "bson/bsonobj.h"

namespace testsupport {

// {i: 1}: the parameters of the benchmarks' echo request.
bson::BSONObj smallEchoParams();
// The frames the RPC path puts on the wire for one such echo and its reply.
std::vector<char> echoRequestFrame();
std::vector<char> echoReplyFrame();
// Writes the 36-bit sequence number into a frame's header; the CRC trailer covers only the
// body, so it stays valid.
void setFrameSequence(std::vector<char>& frame, uint64_t sequence);

// The q-quantile (0..1) of the samples, which it sorts; 0 for none.
double quantileOf(std::vector<double>& samples, double q);

struct BareEchoPeer {
  // With connectClient, `client` is connected to the peer; otherwise the peer waits for one
  // connection from elsewhere (port()).
  explicit BareEchoPeer(bool connectClient = true);
  ~BareEchoPeer();
  BareEchoPeer(const BareEchoPeer&) = delete;
  BareEchoPeer& operator=(const BareEchoPeer&) = delete;

  uint16_t port() const { return acceptor.local_endpoint().port(); }

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::socket client;  // the benchmark's end, when connectClient
  boost::asio::ip::tcp::socket server;
  const std::vector<char> request;
  const std::vector<char> reply;
  std::thread thread;

 private:
  void serve();

  std::atomic<bool> accepted_{false};
};

}  // namespace testsupport
