// A small "echo" request through RPCConnection to the loopback peer (whose side is an
// RPCConnection too), against a bare Boost.Asio TCP exchange carrying the same frames:
//   round trip: one request at a time, p50 and p99 in microseconds as counters;
//   pipelined:  kPipelined requests in flight on one connection, requests per second.
// The bare peer answers every whole request frame with the reply frame the RPC peer sends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/common_socket.h"
#include "net/net_package.h"
#include "net/rpc_connection.h"
#include "net/rpc_result.h"
#include "tests/support/net_loopback.h"
#include "tests/support/rpc_loopback_peer.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kPipelined = 1000;

bson::BSONObj smallParams() {
  bson::BSONObjBuilder b;
  b.append("i", 1);
  return b.obj();
}

// The frames the RPC path puts on the wire for one echo (code 1 for a tiny body stays stored).
std::vector<char> requestFrame() {
  bson::BSONObjBuilder b;
  b.append("params", smallParams());
  b.append("func", "echo");
  std::vector<char> out;
  net::packPackage(b.obj(), 1, 3, out, 1, 1);
  return out;
}
std::vector<char> replyFrame() {
  bson::BSONObjBuilder echo;
  echo.append("echo", smallParams());
  bson::BSONObjBuilder b;
  b.append("status", 0);
  b.append("params", echo.obj());
  std::vector<char> out;
  net::packPackage(b.obj(), 1, 3, out, 1, 1);
  return out;
}

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// ---- bare Boost.Asio ----

// A blocking echo of fixed frames on its own thread: every whole request frame read is answered
// with one reply frame, in one write per read.
struct BarePeer {
  BarePeer()
      : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        client(io),
        server(io),
        request(requestFrame()),
        reply(replyFrame()) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    thread = std::thread([this] { serve(); });
  }
  ~BarePeer() {
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
    thread.join();
  }

  void serve() {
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

  boost::asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
  const std::vector<char> request;
  const std::vector<char> reply;
  std::thread thread;
};

void BM_Baseline_BareAsioRoundTrip(benchmark::State& state) {
  BarePeer peer;
  std::vector<char> in(peer.reply.size());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    boost::asio::write(peer.client, boost::asio::buffer(peer.request));
    boost::asio::read(peer.client, boost::asio::buffer(in));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportPercentiles(state, micros);
  state.counters["request_bytes"] = static_cast<double>(peer.request.size());
  state.counters["reply_bytes"] = static_cast<double>(peer.reply.size());
}

void BM_Baseline_BareAsioPipelined(benchmark::State& state) {
  BarePeer peer;
  std::vector<char> out;
  for (int i = 0; i < kPipelined; ++i)
    out.insert(out.end(), peer.request.begin(), peer.request.end());
  std::vector<char> in(peer.reply.size() * kPipelined);
  for (auto _ : state) {
    boost::asio::write(peer.client, boost::asio::buffer(out));
    boost::asio::read(peer.client, boost::asio::buffer(in));
  }
  state.SetItemsProcessed(state.iterations() * kPipelined);
}

// ---- RPCConnection ----

struct RpcClient {
  RpcClient() {
    auto& io = ioThread.io();
    auto strand = boost::make_shared<net::NetStrand>(io.get_executor());
    dispatch = boost::make_shared<net::NetStrand>(io.get_executor());
    auto socket = boost::make_shared<net::CommonSocket>(strand);
    boost::system::error_code error;
    socket->connect(net::ProxyConfig{}, "127.0.0.1", peer.port(), error);
    if (error) throw std::runtime_error(error.message());
    connection = boost::make_shared<net::RPCConnection>(strand, dispatch, socket);
    connection->setRemote("127.0.0.1", peer.port());
    connection->start();
    if (!peer.waitForConnection()) throw std::runtime_error("peer saw no connection");
  }
  ~RpcClient() { connection->close(true); }

  testsupport::RpcLoopbackPeer peer;
  testsupport::NetIoThread ioThread;
  boost::shared_ptr<net::NetStrand> dispatch;
  boost::shared_ptr<net::RPCConnection> connection;
};

void BM_RpcRoundTrip(benchmark::State& state) {
  RpcClient client;
  const bson::BSONObj params = smallParams();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = boost::make_shared<net::IoserviceResult>(client.dispatch, false, 0, true,
                                                           net::IoserviceResult::Callback());
    client.connection->sendRPCRequest("echo", params, result, 0);
    result->wait();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    bson::BSONObj error;
    result->getResult(&error);
    if (!error.isEmpty()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  reportPercentiles(state, micros);
}

void BM_RpcPipelined(benchmark::State& state) {
  RpcClient client;
  const bson::BSONObj params = smallParams();
  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> failed{0};
  const net::IoserviceResult::Callback count = [&](const bson::BSONObj&, const bson::BSONObj& error,
                                                   bool) {
    if (!error.isEmpty()) failed.fetch_add(1, std::memory_order_relaxed);
    answered.fetch_add(1, std::memory_order_release);
  };
  int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPipelined; ++i) {
      client.connection->sendRPCRequest(
          "echo", params,
          boost::make_shared<net::IoserviceResult>(client.dispatch, false, 0, false, count), 0);
    }
    target += kPipelined;
    while (answered.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  if (failed.load() > 0) state.SkipWithError("requests failed");
  state.SetItemsProcessed(state.iterations() * kPipelined);
}

BENCHMARK(BM_Baseline_BareAsioRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RpcRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Baseline_BareAsioPipelined)->UseRealTime();
BENCHMARK(BM_RpcPipelined)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
