#pragma once
// The baseline of the RPC benchmarks: a blocking Boost.Asio peer on its own thread that answers
// every whole request frame of the small "echo" request with the reply frame our RPC peer sends,
// one write per frame, with nothing of our RPC code on either side.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <vector>

#include "bson/bsonobj.h"

namespace testsupport {

// {i: 1}: the parameters of the benchmarks' echo request.
bson::BSONObj smallEchoParams();
// The frames the RPC path puts on the wire for one such echo and its reply.
std::vector<char> echoRequestFrame();
std::vector<char> echoReplyFrame();

// The q-quantile (0..1) of the samples, which it sorts; 0 for none.
double quantileOf(std::vector<double>& samples, double q);

struct BareEchoPeer {
  BareEchoPeer();
  ~BareEchoPeer();
  BareEchoPeer(const BareEchoPeer&) = delete;
  BareEchoPeer& operator=(const BareEchoPeer&) = delete;

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::socket client;  // the benchmark's end
  boost::asio::ip::tcp::socket server;
  const std::vector<char> request;
  const std::vector<char> reply;
  std::thread thread;

 private:
  void serve();
};

}  // namespace testsupport
