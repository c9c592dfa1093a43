// A market-data query of 200 instruments x 2,400 one-minute bars against our quote server in
// this process, by phase (market information, loading, axis, alignment), with the baselines of
// the same run: the raw decode of the 200 payloads on one thread, 200 one-instrument queries
// run one after another, and a sort and unique of the same times. The server's replies are
// encoded once before timing, and the server is pinned apart: its threads take the first core
// of the process's mask and everything of the client the others (taskset -c 3-7: the server
// on core 3, the query's 4 workers on cores 4 to 7), so its work is not counted as the query's.
//
// Goals: loading <= 2 x raw decode / min(workers, 200); speed-up over the single queries
// >= 0.5 x min(workers, 200); axis + alignment <= 2 x sort + unique.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ratio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/market_query.h"
#include "client/stock_loader.h"
#include "client/tesora_client.h"
#include "net/rpc_engine.h"
#include "quoter/quote_data_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/quote_bar_tick_payload.h"
#include "tests/support/quote_payload_builder.h"
#include "tests/support/quote_test_server.h"
#include "utils/configuration.h"

namespace {

constexpr int kInstruments = 200;
constexpr int kDays = 10;
constexpr int kBarsPerDay = 240;
constexpr int64_t kFirstDay = 1704124800000;  // 2024-01-02 00:00 UTC+8
constexpr double kUnit = 0.01;

using Clock = std::chrono::steady_clock;

std::string code(int i) { return std::to_string(600000 + i) + ".SH"; }

// Ten weekdays from the first day, and the bar ends of 09:31-11:30 and 13:01-15:00.
std::vector<int64_t> tradingDays() {
  std::vector<int64_t> days;
  for (int64_t d = kFirstDay; days.size() < kDays; d += 86400000) {
    const int64_t weekday = ((d + 28800000) / 86400000 + 4) % 7;  // 0 Sunday
    if (weekday != 0 && weekday != 6) days.push_back(d);
  }
  return days;
}

std::vector<int64_t> barTimes() {
  std::vector<int64_t> times;
  for (int64_t d : tradingDays()) {
    for (int m = 1; m <= 120; ++m) times.push_back(d + (9 * 60 + 30 + m) * 60000LL);
    for (int m = 1; m <= 120; ++m) times.push_back(d + (13 * 60 + m) * 60000LL);
  }
  return times;
}

struct Market {
  std::vector<bson::BSONObj> payloads;  // one per instrument, as decodeQuoteData gets it
  std::unique_ptr<testsupport::QuoteTestServer> server;
  boost::shared_ptr<se::Tesora> client;
  int workers = se::RequestData::workerCount();
};

Market& market() {
  static Market* const made = [] {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    int serverCpu = -1;
    cpu_set_t client = all;
    if (CPU_COUNT(&all) >= 2) {
      for (int cpu = 0; cpu < CPU_SETSIZE && serverCpu < 0; ++cpu)
        if (CPU_ISSET(cpu, &all)) serverCpu = cpu;
      CPU_CLR(serverCpu, &client);
      // Threads start with their creator's mask: the engine's and the workers' get these.
      sched_setaffinity(0, sizeof client, &client);
    }
    auto configuration = boost::make_shared<utils::Configuration>(std::string(), 1);
    configuration->parse("[app]\nnetThreadNum=2\ndispatcherThreadNum=2\n");
    net::RPCEngine::instance()->init(configuration);

    auto* m = new Market;
    const std::vector<int64_t> times = barTimes();
    std::string cache;
    for (int i = 0; i < kInstruments; ++i) {
      std::vector<testsupport::BarRow> rows;
      for (std::size_t k = 0; k < times.size(); ++k) {
        testsupport::BarRow row;
        row.timeMs = times[k];
        row.low = 10 + (k % 50) * kUnit + i * kUnit;
        row.open = row.low + 0.02;
        row.high = row.low + 0.05;
        row.close = row.low + 0.03;
        row.volume = 100 + k;
        row.amount = row.volume * row.close;
        rows.push_back(row);
      }
      const bson::BSONObj reply =
          testsupport::quotePayloadReply(testsupport::barPayload(rows, kUnit));
      m->payloads.push_back(reply);
      cache += std::string(i ? ", " : "") + R"({"when": {"stockCode": ")" + code(i) +
               R"("}, "result": {"result": )" + reply.jsonString() + R"(, "priceTick": 0.01}})";
    }
    std::string days;
    for (int64_t d : tradingDays()) days += (days.empty() ? "" : ", ") + std::to_string(d);
    const std::string script = R"({"authPid": [{"result": {"success": true}}],
        "getDataDir": [{"result": {"result": "/nonexistent"}}],
        "getAppBinDir": [{"result": {"result": "/nonexistent"}}],
        "getTradingDatesByMarket": [{"result": {"result": [)" +
                               days + R"(]}}],
        "getMarketLastTradeDate": [{"result": {"result": )" +
                               std::to_string(tradingDays().back()) + R"(}}],
        "getOpenTimeList": [{"result": {"result": [34200000, 41400000, 46800000, 54000000]}}],
        "requestFromCache": [)" +
                               cache + "]}";
    testsupport::QuoteTestServerOptions options;
    options.compression = 5;
    options.keepRequests = false;
    // Made on a thread of the server's core, so that the server's own threads stay there.
    std::thread([&] {
      if (serverCpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(serverCpu, &one);
        sched_setaffinity(0, sizeof one, &one);
      }
      m->server = std::make_unique<testsupport::QuoteTestServer>(options);
    }).join();
    std::string why;
    if (!m->server->loadScriptText(script, &why)) {
      std::fprintf(stderr, "script refused: %s\n", why.c_str());
      std::abort();
    }
    const testsupport::TempDirectory dir;  // the file is read by load_config alone
    std::ofstream(dir.file("q.ini"))
        << "[client]\naddress=127.0.0.1:" << m->server->port() << "\nrequestTimeoutSecond=60\n";
    m->client = se::Tesora::create();
    m->client->init();
    m->client->load_config(dir.file("q.ini"), "client");
    if (m->client->connect().first != 0) std::abort();
    return m;
  }();
  return *made;
}

std::vector<std::string> allCodes() {
  std::vector<std::string> codes;
  for (int i = 0; i < kInstruments; ++i) codes.push_back(code(i));
  return codes;
}

double msSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void prepare(se::RequestData& query, std::vector<std::string> codes) {
  query.stockList = std::move(codes);
  query.periodText = "1m";
  query.adjustText = "none";
}

// The whole query, phase by phase; the counters are each phase's mean in ms.
void BM_Query200(benchmark::State& state) {
  Market& m = market();
  double start = 0, info = 0, load = 0, axis = 0, align = 0, release = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto query = std::make_unique<se::RequestData>();
    prepare(*query, allCodes());
    query->startWorkers();
    query->validate();
    start += msSince(t);
    t = Clock::now();
    for (auto& [name, entry] : query->markets) entry.info = m.client->getMarketInfo(name, false);
    info += msSince(t);
    query->loader = se::makeStockLoader(*m.client, *query);
    t = Clock::now();
    query->runJobs();
    load += msSince(t);
    t = Clock::now();
    query->buildTimeAxis();
    axis += msSince(t);
    t = Clock::now();
    query->runAlignJobs();
    align += msSince(t);
    if (query->timeAxis.size() != kDays * kBarsPerDay) state.SkipWithError("wrong axis");
    t = Clock::now();
    query.reset();
    release += msSince(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = start / n;
  state.counters["release_ms"] = release / n;
  state.counters["info_ms"] = info / n;
  state.counters["runJobs_ms"] = load / n;
  state.counters["axis_ms"] = axis / n;
  state.counters["align_ms"] = align / n;
  state.counters["workers"] = m.workers;
}
BENCHMARK(BM_Query200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The 200 replies fetched as the query's loaders fetch them, nothing decoded: what the server
// and the connection allow the loading at best.
void BM_Fetch200(benchmark::State& state) {
  Market& m = market();
  for (auto _ : state) {
    se::RequestData query;
    prepare(query, allCodes());
    query.startWorkers();
    query.validate();
    auto requests =
        std::make_shared<se::CacheRequestsAhead>(*m.client, query, 2 * query.workers.size());
    query.loader = [requests](se::StockJob& job) {
      benchmark::DoNotOptimize(std::get<0>(requests->take(job)).objsize());
    };
    query.runJobs();
  }
  state.counters["reply_kib"] = m.payloads[0].objsize() / 1024.0;
}
BENCHMARK(BM_Fetch200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Baseline (a): the 200 payloads decoded on one thread, no network.
void BM_RawDecode200(benchmark::State& state) {
  Market& m = market();
  for (auto _ : state) {
    for (int i = 0; i < kInstruments; ++i) {
      quoter::RecordList out;
      const std::string c = code(i);
      quoter::decodeQuoteData("SH", c.substr(0, 6), 3001, m.payloads[i], out, kUnit);
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_RawDecode200)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline (b): 200 one-instrument queries, one after another.
void BM_SingleQueries200(benchmark::State& state) {
  Market& m = market();
  for (auto _ : state) {
    for (int i = 0; i < kInstruments; ++i) {
      se::RequestData query;
      prepare(query, {code(i)});
      se::runMarketQuery(*m.client, query, se::AlignMode::kAlignAndRebuild);
      benchmark::DoNotOptimize(query.timeAxis.size());
    }
  }
}
BENCHMARK(BM_SingleQueries200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Baseline of the axis and alignment: a sort and unique of the same 200 x 2,400 times.
void BM_SortUniqueTimes(benchmark::State& state) {
  const std::vector<int64_t> times = barTimes();
  std::vector<int64_t> all;
  for (int i = 0; i < kInstruments; ++i) all.insert(all.end(), times.begin(), times.end());
  for (auto _ : state) {
    std::vector<int64_t> copy = all;
    std::sort(copy.begin(), copy.end());
    copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_SortUniqueTimes)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pool started and joined, and a one-instrument query around it.
void BM_PoolStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    se::RequestData query;
    query.startWorkers();
  }
}
BENCHMARK(BM_PoolStartJoin)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OneInstrumentQuery(benchmark::State& state) {
  Market& m = market();
  for (auto _ : state) {
    se::RequestData query;
    prepare(query, {code(0)});
    se::runMarketQuery(*m.client, query, se::AlignMode::kAlignAndRebuild);
  }
}
BENCHMARK(BM_OneInstrumentQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
