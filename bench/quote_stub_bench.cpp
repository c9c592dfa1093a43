// The quote-service client stubs against the bare client call they are built on, in one run:
//   round trip: getMarketLastTradeDate through its stub against RPCClient::callAsync with the
//               same request document, one at a time (p50 in microseconds as a counter);
//   pipelined:  the same two with 1000 requests in flight (items per second);
//   decode:     a requestFromCache reply whose result is 4 MiB, against one 4 MiB memcpy: the
//               decoder shares the reply's buffer instead of copying it.
// Goals: stub p50 at most 1.1x the baseline's, pipelined rate at least 0.9x, decode at most
// 0.1x the memcpy.
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "net/rpc_param_builder.h"
#include "quote_service/connector.h"
#include "quote_service/handler.h"
#include "quote_service/response_decoders.h"
#include "quote_service/rpc_peer_session.h"
#include "tests/support/bare_rpc_peer.h"
#include "tests/support/rpc_loopback_peer.h"
#include "utils/configuration.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace verarovur::rpc_Quorle;

constexpr int kInFlight = 1000;

// Counts completions; a waiter wakes when the count reaches its target.
class Completions {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (done_ >= target_) changed_.notify_one();
  }
  void waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    target_ = n;
    changed_.wait(lock, [&] { return done_ >= n; });
    done_ = 0;
    target_ = 1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int done_ = 0;
  int target_ = 1;
};

// One engine, one peer answering getMarketLastTradeDate, one client with its Connector.
struct Rig {
  Rig() {
    auto configuration = boost::make_shared<utils::Configuration>(std::string(), 1);
    configuration->parse("[app]\nnetThreadNum=1\ndispatcherThreadNum=1\n");
    net::RPCEngine::instance()->init(configuration);
    peer.processor()->addHandler(
        "getMarketLastTradeDate",
        [](const bson::BSONObj&, int64_t, const boost::shared_ptr<net::NetConnection>&) {
          bson::BSONObjBuilder b;
          b.append("result", static_cast<long long>(20240102));
          return b.obj();
        });
    net::NetClientConfig config;
    config.address = "127.0.0.1:" + std::to_string(peer.port());
    config.keepAliveCheckSecond = 0;
    config.timeoutSecond = 0;
    client = net::RPCEngine::instance()->makeClient("", config);
    connector = boost::make_shared<Connector>(client);
    connector->setHandler(handler);
    connector->init();
    client->call("connect", bson::BSONObj(), 0);
    while (!connector->getSession()) std::this_thread::yield();
    session = connector->getSession();
  }

  void sendStub() {
    handler->getMarketLastTradeDate(
        "SH", [this](int64_t, const bson::BSONObj&) { completions.add(); }, connector->getSession(),
        0, 60);
  }

  void sendBaseline() {
    net::RPCCommonParamBuilder builder;
    builder.setFunc("getMarketLastTradeDate");
    builder.params().append("marketCode", "SH");
    builder.done();
    client->callAsync(
        "getMarketLastTradeDate", builder,
        [this](const bson::BSONObj&, const bson::BSONObj&, bool) { completions.add(); }, 0);
  }

  testsupport::RpcLoopbackPeer peer;
  boost::shared_ptr<Handler> handler = boost::make_shared<Handler>();
  boost::shared_ptr<net::RPCClient> client;
  boost::shared_ptr<Connector> connector;
  SessionPtr session;
  Completions completions;
};

Rig& rig() {
  static Rig* instance = new Rig();  // used by every benchmark until exit
  return *instance;
}

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The machine is shared: baseline and stub alternate within each iteration, so drifting load
// hits both alike.
void BM_RoundTrip_StubVsCallAsync(benchmark::State& state) {
  Rig& r = rig();
  std::vector<double> baseline;
  std::vector<double> stub;
  for (auto _ : state) {
    auto start = Clock::now();
    r.sendBaseline();
    r.completions.waitFor(1);
    baseline.push_back(microsSince(start));
    start = Clock::now();
    r.sendStub();
    r.completions.waitFor(1);
    stub.push_back(microsSince(start));
  }
  const double base50 = testsupport::quantileOf(baseline, 0.50);
  const double stub50 = testsupport::quantileOf(stub, 0.50);
  state.counters["baseline_p50_us"] = base50;
  state.counters["stub_p50_us"] = stub50;
  state.counters["p50_ratio"] = stub50 / base50;  // goal: at most 1.1
}

void BM_Pipelined1000_StubVsCallAsync(benchmark::State& state) {
  Rig& r = rig();
  double baselineMicros = 0;
  double stubMicros = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kInFlight; ++i) r.sendBaseline();
    r.completions.waitFor(kInFlight);
    baselineMicros += microsSince(start);
    start = Clock::now();
    for (int i = 0; i < kInFlight; ++i) r.sendStub();
    r.completions.waitFor(kInFlight);
    stubMicros += microsSince(start);
  }
  const double requests = static_cast<double>(state.iterations()) * kInFlight;
  state.counters["baseline_per_s"] = requests / baselineMicros * 1e6;
  state.counters["stub_per_s"] = requests / stubMicros * 1e6;
  state.counters["rate_ratio"] = baselineMicros / stubMicros;  // goal: at least 0.9
}

BENCHMARK(BM_RoundTrip_StubVsCallAsync)->UseRealTime();
BENCHMARK(BM_Pipelined1000_StubVsCallAsync)->UseRealTime();

constexpr int kResultBytes = 4 << 20;

void BM_Baseline_Memcpy4MiB(benchmark::State& state) {
  std::vector<char> from(kResultBytes, 'x');
  std::vector<char> to(kResultBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kResultBytes);
}

void BM_DecodeRequestFromCache4MiB(benchmark::State& state) {
  const std::vector<char> payload(kResultBytes, 'x');
  bson::BSONObjBuilder result;
  result.appendBinData("B", kResultBytes, 0, payload.data());
  bson::BSONObjBuilder reply;
  reply.append("result", result.obj());
  reply.append("priceTick", 0.01);
  const bson::BSONObj params = reply.obj();
  int64_t seen = 0;
  const ObjectPriceTickReplyCallback callback = [&](const bson::BSONObj& r, double,
                                                    const bson::BSONObj&) { seen += r.objsize(); };
  for (auto _ : state) decodeObjectPriceTickReply(params, bson::BSONObj(), true, callback);
  benchmark::DoNotOptimize(seen);
  state.SetBytesProcessed(state.iterations() * kResultBytes);
}

BENCHMARK(BM_Baseline_Memcpy4MiB);
BENCHMARK(BM_DecodeRequestFromCache4MiB);

}  // namespace

BENCHMARK_MAIN();
