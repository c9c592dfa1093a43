// A small "echo" request through RPCConnection against bare Boost.Asio sockets carrying the same
// bytes, both to the same bare peer:
//   round trip: one request at a time, p50 and p99 in microseconds as counters;
//   pipelined:  kPipelined requests in flight on one connection, requests per second.
//
// The peer (tests/support/bare_rpc_peer) answers every request frame with one prebuilt reply
// frame, the request's sequence number patched in, so the server's work costs both sides the
// same and the ratio measures the client alone. The baselines are what a hand-written client does
// with the same frames, minus everything the RPC layer adds (building and zlib-packing the
// documents, CRC, sequence matching, pending results, strands): the frames are the ones our side
// exchanges in steady state (protocol 2, zlib code 1, CRC trailer), prebuilt once. The bare
// client writes each request with a write of its own, as a caller issuing requests one by one
// does; the peer answers each frame with a write of its own as soon as it has parsed it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ratio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/common_socket.h"
#include "net/net_package.h"
#include "net/rpc_connection.h"
#include "net/rpc_result.h"
#include "tests/support/bare_rpc_peer.h"
#include "tests/support/net_loopback.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kPipelined = 1000;

using testsupport::BareEchoPeer;

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  state.counters["p50_us"] = testsupport::quantileOf(micros, 0.50);
  state.counters["p99_us"] = testsupport::quantileOf(micros, 0.99);
}

void BM_Baseline_BareAsioRoundTrip(benchmark::State& state) {
  BareEchoPeer peer;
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

// The client writes every request with a write of its own, then reads the replies as they come.
void BM_Baseline_BareAsioPipelined(benchmark::State& state) {
  BareEchoPeer peer;
  std::vector<char> in(1 << 16);
  const std::size_t replyBytes = peer.reply.size() * kPipelined;
  for (auto _ : state) {
    for (int i = 0; i < kPipelined; ++i) {
      boost::asio::write(peer.client, boost::asio::buffer(peer.request));
    }
    for (std::size_t got = 0; got < replyBytes;) {
      got += peer.client.read_some(boost::asio::buffer(in));
    }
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
  }
  ~RpcClient() { connection->close(true); }

  BareEchoPeer peer{false};
  testsupport::NetIoThread ioThread;
  boost::shared_ptr<net::NetStrand> dispatch;
  boost::shared_ptr<net::RPCConnection> connection;
};

// Argument: the request time-out in seconds; 0 arms no timer per request.
void BM_RpcRoundTrip(benchmark::State& state) {
  const int timeoutSeconds = static_cast<int>(state.range(0));
  RpcClient client;
  const bson::BSONObj params = testsupport::smallEchoParams();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = boost::make_shared<net::IoserviceResult>(client.dispatch, false, timeoutSeconds,
                                                           true, net::IoserviceResult::Callback());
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
  const int timeoutSeconds = static_cast<int>(state.range(0));
  RpcClient client;
  const bson::BSONObj params = testsupport::smallEchoParams();
  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> waitFor{0};  // the caller sleeps until this many are answered
  const net::IoserviceResult::Callback count = [&](const bson::BSONObj&, const bson::BSONObj& error,
                                                   bool) {
    if (!error.isEmpty()) failed.fetch_add(1, std::memory_order_relaxed);
    // Sequentially consistent with the caller's store and load: one of the two sees the other.
    if (answered.fetch_add(1) + 1 == waitFor.load()) {
      answered.notify_one();
    }
  };
  int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPipelined; ++i) {
      client.connection->sendRPCRequest("echo", params,
                                        boost::make_shared<net::IoserviceResult>(
                                            client.dispatch, false, timeoutSeconds, false, count),
                                        0);
    }
    target += kPipelined;
    waitFor.store(target);
    for (int64_t seen = answered.load(); seen < target; seen = answered.load()) {
      answered.wait(seen);
    }
  }
  if (failed.load() > 0) state.SkipWithError("requests failed");
  state.SetItemsProcessed(state.iterations() * kPipelined);
}

BENCHMARK(BM_Baseline_BareAsioRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RpcRoundTrip)->Arg(0)->Arg(30)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Baseline_BareAsioPipelined)->UseRealTime();
BENCHMARK(BM_RpcPipelined)->Arg(0)->Arg(30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
