// The market-data client's blocking call against the bare client call it stands on, in one run,
// both to one in-process quote test server:
//   getDataDir: syncCall of the stub on a connected se::Tesora, against RPCClient::call of
//               "getDataDir" on a client of its own (p50 and p99 in microseconds as counters),
//               with 1 caller and with 8 callers sharing the one session;
//   paired:     the two alternately in one loop, with the ratios of their quantiles;
//   cache hit:  getMarketInfo of a fresh entry, against a map look-up under a shared mutex.
// Goals: syncCall p50 at most 1.2x the call's, p99 at most 1.5x.
// The engine is one per process: RPC_BENCH_THREADS="network/dispatcher" picks its thread
// counts ("1/1" unless set); run the program once per setting. With several callers each
// reports its own quantiles and the counters show their mean.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <ratio>
#include <string>
#include <vector>

#include "bench/bench_engine.h"
#include "bson/bsonobjbuilder.h"
#include "client/async_caller.h"
#include "client/tesora_client.h"
#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "tests/support/bare_rpc_peer.h"
#include "tests/support/quote_test_server.h"
#include "utils/configuration.h"

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  state.counters["p50_us"] =
      benchmark::Counter(testsupport::quantileOf(micros, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(testsupport::quantileOf(micros, 0.99), benchmark::Counter::kAvgThreads);
}

// One engine, one server, one connected client of each kind, for the whole run.
struct Rig {
  Rig() {
    bench::startEngineFromEnvironment();

    std::string why;
    if (!server.loadScriptText(R"({"authPid": {"result": {"success": true}},
                                   "getDataDir": {"result": {"result": "/opt/quote/data"}},
                                   "getMarketLastTradeDate": {"result": {"result": 5}},
                                   "getTradingDatesByMarket": {"result": {"result": [5]}},
                                   "getOpenTimeList": {"result": {"result": [1, 2]}}})",
                               &why)) {
      std::fprintf(stderr, "script: %s\n", why.c_str());
      std::abort();
    }
    const std::string address = "127.0.0.1:" + std::to_string(server.port());

    tesora = se::Tesora::create();
    tesora->init();
    tesora->set_config_addr(address);
    const auto connected = tesora->connect();
    if (connected.first != 0) {
      std::fprintf(stderr, "connect: %s\n", connected.second.c_str());
      std::abort();
    }

    net::NetClientConfig config;
    config.address = address;
    config.keepAliveCheckSecond = 0;
    config.timeoutSecond = 0;
    bare = net::RPCEngine::instance()->makeClient("", config);
    bare->call("connect", bson::BSONObj(), 0);
    bson::BSONObjBuilder pid;
    pid.append("pid", static_cast<int>(::getpid()));
    bare->call("authPid", pid.obj(), 0);
  }

  static testsupport::QuoteTestServerOptions serverOptions() {
    testsupport::QuoteTestServerOptions options;
    options.keepRequests = false;  // millions of them
    return options;
  }

  testsupport::QuoteTestServer server{serverOptions()};
  boost::shared_ptr<se::Tesora> tesora;
  boost::shared_ptr<net::RPCClient> bare;
};

// Made on first use and never destroyed: callers of several benchmarks share it.
Rig& rig() {
  static Rig* const made = new Rig();
  return *made;
}

void BM_Baseline_ClientCallGetDataDir(benchmark::State& state) {
  Rig& r = rig();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    try {
      benchmark::DoNotOptimize(r.bare->call("getDataDir", bson::BSONObj(), 0));
    } catch (const bson::BSONObj& error) {
      state.SkipWithError(error.jsonString().c_str());
      break;
    }
    micros.push_back(microsSince(start));
  }
  reportPercentiles(state, micros);
}

void BM_SyncCallGetDataDir(benchmark::State& state) {
  Rig& r = rig();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    try {
      benchmark::DoNotOptimize(se::syncCall(se::stub::getDataDir, *r.tesora, r.tesora->session()));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    micros.push_back(microsSince(start));
  }
  reportPercentiles(state, micros);
}

// Both calls alternately in one loop, so a loaded machine weighs on them alike: the ratios
// of syncCall's quantiles to the call's, per caller.
void BM_PairedGetDataDir(benchmark::State& state) {
  Rig& r = rig();
  std::vector<double> bare;
  std::vector<double> blocking;
  for (auto _ : state) {
    try {
      auto start = Clock::now();
      benchmark::DoNotOptimize(r.bare->call("getDataDir", bson::BSONObj(), 0));
      bare.push_back(microsSince(start));
      start = Clock::now();
      benchmark::DoNotOptimize(se::syncCall(se::stub::getDataDir, *r.tesora, r.tesora->session()));
      blocking.push_back(microsSince(start));
    } catch (...) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  if (bare.empty()) return;
  const double bareP50 = testsupport::quantileOf(bare, 0.50);
  const double bareP99 = testsupport::quantileOf(bare, 0.99);
  const double p50 = testsupport::quantileOf(blocking, 0.50);
  const double p99 = testsupport::quantileOf(blocking, 0.99);
  const auto avg = benchmark::Counter::kAvgThreads;
  state.counters["call_p50_us"] = benchmark::Counter(bareP50, avg);
  state.counters["call_p99_us"] = benchmark::Counter(bareP99, avg);
  state.counters["sync_p50_us"] = benchmark::Counter(p50, avg);
  state.counters["sync_p99_us"] = benchmark::Counter(p99, avg);
  state.counters["p50_ratio"] = benchmark::Counter(p50 / bareP50, avg);
  state.counters["p99_ratio"] = benchmark::Counter(p99 / bareP99, avg);
}

void BM_Baseline_SharedMapLookup(benchmark::State& state) {
  boost::shared_mutex mutex;
  std::map<std::string, boost::shared_ptr<se::MarketInfo>> map;
  map["SH"] = boost::make_shared<se::MarketInfo>();
  for (auto _ : state) {
    boost::unique_lock<boost::shared_mutex> lock(mutex);
    benchmark::DoNotOptimize(map.find("SH")->second);
  }
}

void BM_MarketInfoCacheHit(benchmark::State& state) {
  Rig& r = rig();
  // A clock that stands still keeps the entry fresh for the whole run.
  r.tesora->setClock([] { return 1.0e9; });
  r.tesora->getMarketInfo("SH", true);
  for (auto _ : state) benchmark::DoNotOptimize(r.tesora->getMarketInfo("SH", false));
}

}  // namespace

BENCHMARK(BM_Baseline_ClientCallGetDataDir)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_SyncCallGetDataDir)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_PairedGetDataDir)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_Baseline_SharedMapLookup);
BENCHMARK(BM_MarketInfoCacheHit);

BENCHMARK_MAIN();
