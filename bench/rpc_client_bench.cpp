// RPCClient on the engine against bare Boost.Asio, in the same run:
//   round trip: one small "echo" at a time through call and callAsync, against a blocking
//               Asio write/read of the same frames (p50 and p99 in microseconds as counters),
//               all to the same bare peer; every caller sleeps in the kernel until its answer
//               is there (a blocking read, a condition, a futex), none spins;
//   connect:    makeClient plus a "connect" call, plain and TLS, against a bare TCP connect and
//               a bare TCP connect plus TLS handshake to the same peers.
// The engine is one per process: RPC_BENCH_THREADS="network/dispatcher" picks its thread
// counts ("1/1" unless set); run the program once per setting.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ratio>
#include <string>
#include <vector>

#include "bench/bench_engine.h"
#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "tests/support/bare_rpc_peer.h"
#include "tests/support/net_tls_peer.h"
#include "tests/support/rpc_loopback_peer.h"
#include "utils/configuration.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ClientPtr = boost::shared_ptr<net::RPCClient>;

// Called once after the timing loop; the p50 and p99 counters come from the per-iteration samples,
// which the benchmark's own mean time does not show.
void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  state.counters["p50_us"] = testsupport::quantileOf(micros, 0.50);
  state.counters["p99_us"] = testsupport::quantileOf(micros, 0.99);
}

// Fractional microseconds on the steady clock, so a 12,500 ns span gives 12.5 rather than a
// truncated 12.
double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void startEngine() { bench::startEngineFromEnvironment(); }

// Every client measured here targets loopback on the peer's port, with keep-alive check and
// timeout both set to 0, so the plain and TLS rows differ only in what BM_ClientConnectTls adds.
net::NetClientConfig configFor(uint16_t port) {
  net::NetClientConfig config;
  config.address = "127.0.0.1:" + std::to_string(port);
  config.keepAliveCheckSecond = 0;
  config.timeoutSecond = 0;
  return config;
}

// The synchronous "connect" call returns only once it is answered, so the connect rows time socket
// setup plus one full call; its result is dropped, and anything it throws leaves this function.
ClientPtr connectedClient(const net::NetClientConfig& config) {
  ClientPtr client = net::RPCEngine::instance()->makeClient("", config);
  client->call("connect", bson::BSONObj(), 0);
  return client;
}

// ---- round trip ----

void BM_Baseline_BareAsioRoundTrip(benchmark::State& state) {
  testsupport::BareEchoPeer peer;
  // Sized to exactly one reply frame, so the blocking read returns only when the whole reply has
  // arrived.
  std::vector<char> in(peer.reply.size());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    boost::asio::write(peer.client, boost::asio::buffer(peer.request));
    boost::asio::read(peer.client, boost::asio::buffer(in));
    micros.push_back(microsSince(start));
  }
  reportPercentiles(state, micros);
}

// A call that throws a BSONObj error skips the row and leaves the loop before its sample is
// pushed, so the percentiles cover successful calls only.
void BM_ClientCall(benchmark::State& state) {
  testsupport::BareEchoPeer peer(false);
  ClientPtr client = connectedClient(configFor(peer.port()));
  const bson::BSONObj params = testsupport::smallEchoParams();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    try {
      benchmark::DoNotOptimize(client->call("echo", params, 0));
    } catch (const bson::BSONObj& error) {
      state.SkipWithError(error.jsonString().c_str());
      break;
    }
    micros.push_back(microsSince(start));
  }
  reportPercentiles(state, micros);
  // Runs before the client goes out of scope; the client is destroyed before the peer, since
  // locals die in reverse order.
  client->clearCallbacks();
}

void BM_ClientCallAsync(benchmark::State& state) {
  testsupport::BareEchoPeer peer(false);
  ClientPtr client = connectedClient(configFor(peer.port()));
  const bson::BSONObj params = testsupport::smallEchoParams();
  // Held by shared_ptr and captured by value, so the callback owns its counters instead of
  // referring to this frame's locals.
  auto answered = std::make_shared<std::atomic<int64_t>>(0);
  auto failed = std::make_shared<std::atomic<int64_t>>(0);
  const net::RPCClient::Callback callback = [answered, failed](const bson::BSONObj&,
                                                               const bson::BSONObj& error, bool) {
    if (!error.isEmpty()) failed->fetch_add(1);
    // The release increment pairs with the caller's acquire loads; notify_one then wakes the
    // caller sleeping in wait.
    answered->fetch_add(1, std::memory_order_release);
    answered->notify_one();
  };
  std::vector<double> micros;
  // Counts answers expected so far: after n iterations it is n, and each iteration waits until
  // answered reaches it.
  int64_t target = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    client->callAsync("echo", params, callback, 0);
    ++target;
    // Re-reads after every wake, because wait returns once the value differs from seen; for
    // example, seen 4 and target 5 sleeps until the callback makes it 5.
    for (int64_t seen = answered->load(std::memory_order_acquire); seen < target;
         seen = answered->load(std::memory_order_acquire)) {
      answered->wait(seen, std::memory_order_acquire);
    }
    micros.push_back(microsSince(start));
  }
  // Failed requests are still answered and sampled; they only mark the row as skipped after the
  // loop.
  if (failed->load() > 0) state.SkipWithError("requests failed");
  reportPercentiles(state, micros);
  client->clearCallbacks();
}

// ---- connect ----

void BM_Baseline_BareTcpConnect(benchmark::State& state) {
  testsupport::RpcLoopbackPeer peer;
  boost::asio::io_context io;
  const tcp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), peer.port());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The socket is built inside the sample but destroyed after push_back, so closing the
    // connection falls outside the percentiles while still counting in the row's real time.
    tcp::socket socket(io);
    socket.connect(target);
    micros.push_back(microsSince(start));
  }
  reportPercentiles(state, micros);
}

void BM_ClientConnectPlain(benchmark::State& state) {
  testsupport::RpcLoopbackPeer peer;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    ClientPtr client = connectedClient(configFor(peer.port()));
    micros.push_back(microsSince(start));
    // Checked after the sample is stored, so a client that failed to connect still leaves its
    // sample before the row is skipped.
    if (!client->isConnected()) {
      state.SkipWithError("not connected");
      break;
    }
    client->clearCallbacks();
  }
  reportPercentiles(state, micros);
}

void BM_Baseline_BareTlsConnect(benchmark::State& state) {
  const auto& certificates = testsupport::NetTestCertificates::get();
  testsupport::NetTlsEchoServer server(certificates.serverPem, certificates.serverKey);
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  context.load_verify_file(certificates.caPem);
  // The handshake must verify the server's certificate against the CA file, the same check
  // BM_ClientConnectTls asks for through sslCaPath.
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  boost::asio::io_context io;
  const tcp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), server.port());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    // A new stream per iteration, so every sample pays a TCP connect plus a full client handshake.
    boost::asio::ssl::stream<tcp::socket> stream(io, context);
    stream.next_layer().connect(target);
    stream.handshake(boost::asio::ssl::stream_base::client);
    micros.push_back(microsSince(start));
  }
  reportPercentiles(state, micros);
}

void BM_ClientConnectTls(benchmark::State& state) {
  const auto& certificates = testsupport::NetTestCertificates::get();
  testsupport::NetTlsEchoServer server(certificates.serverPem, certificates.serverKey);
  net::NetClientConfig config = configFor(server.port());
  config.isUseSSL = true;
  config.sslCaPath = certificates.caPem;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    ClientPtr client = connectedClient(config);
    micros.push_back(microsSince(start));
    if (!client->isConnected()) {
      state.SkipWithError("not connected");
      break;
    }
    client->clearCallbacks();
  }
  reportPercentiles(state, micros);
}

// Real time, because every caller sleeps in the kernel while waiting and CPU time would miss that
// wait; connect rows use fixed counts, fewer for TLS since each handshake costs more.
BENCHMARK(BM_Baseline_BareAsioRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ClientCall)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ClientCallAsync)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Baseline_BareTcpConnect)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_ClientConnectPlain)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_Baseline_BareTlsConnect)->UseRealTime()->Iterations(300);
BENCHMARK(BM_ClientConnectTls)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  // The single engine is started before any benchmark runs, so every row in the process shares its
  // thread counts.
  startEngine();
  benchmark::Initialize(&argc, argv);
  // Any flag the library does not recognise ends the run with status 1 before a benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
