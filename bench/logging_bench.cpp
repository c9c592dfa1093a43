// The cost of a log site and of a traffic record, each against the bare call it wraps.

#include <benchmark/benchmark.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/traffic_watch.h"
#include "utils/gklog.h"

namespace {

// "GKStdFile" writing its bare messages to /dev/null at the given level.
const log4cxx::LoggerPtr& benchLogger(const log4cxx::LevelPtr& level) {
  // Runs once per process, so the /dev/null appender is added a single time however many
  // benchmarks call this; only the level below changes from call to call.
  static const bool configured = [] {
    auto appender = std::make_shared<log4cxx::FileAppender>(
        std::make_shared<log4cxx::PatternLayout>("%m%n"), "/dev/null", true);
    utils::stdLogger()->addAppender(appender);
    // Without this, each message would also reach the appenders of the parent loggers, and their
    // cost would be timed along with the site.
    utils::stdLogger()->setAdditivity(false);
    return true;
  }();
  (void)configured;
  // Set on every call because the benchmarks need different levels: Error makes every debug site a
  // disabled one, Debug makes it write a line.
  utils::stdLogger()->setLevel(level);
  return utils::stdLogger();
}

struct Site {
  int64_t value = 0;
};

void BM_DisabledSite_Log4cxxMacro(benchmark::State& state) {
  const auto& logger = benchLogger(log4cxx::Level::getError());
  Site site;
  for (auto _ : state) {
    // The macro checks the level before it builds the stream, so while debug is off none of this
    // expression runs, not even ++site.value.
    LOG4CXX_DEBUG(logger, "[" << &site << "] [demo::Site::f] value " << ++site.value);
  }
}
BENCHMARK(BM_DisabledSite_Log4cxxMacro);

void BM_DisabledSite_Gklog(benchmark::State& state) {
  benchLogger(log4cxx::Level::getError());
  Site site;
  for (auto _ : state) {
    GKLOG_AT(utils::kLogDebug, &site, "demo::Site::f", "value %1%", ++site.value);
  }
}
BENCHMARK(BM_DisabledSite_Gklog);

void BM_EnabledLine_Log4cxxMacro(benchmark::State& state) {
  const auto& logger = benchLogger(log4cxx::Level::getDebug());
  Site site;
  const std::string peer = "127.0.0.1:5000";
  for (auto _ : state) {
    // The cast writes the address as a plain integer rather than in a pointer's own format.
    LOG4CXX_DEBUG(logger, "[" << reinterpret_cast<std::intptr_t>(&site) << "] [demo::Site::f] peer "
                              << peer << " sent " << ++site.value << " bytes");
  }
}
BENCHMARK(BM_EnabledLine_Log4cxxMacro);

void BM_EnabledLine_Gklog(benchmark::State& state) {
  benchLogger(log4cxx::Level::getDebug());
  Site site;
  const std::string peer = "127.0.0.1:5000";
  for (auto _ : state) {
    GKLOG_AT(utils::kLogDebug, &site, "demo::Site::f", "peer %1% sent %2% bytes", peer,
             ++site.value);
  }
}
BENCHMARK(BM_EnabledLine_Gklog);

struct Counters {
  double bytes = 0;
  double packages = 0;
};

// What a record is at heart: a map look-up by a name under a lock, and two additions.
void BM_Record_BareMapUnderMutex(benchmark::State& state) {
  std::mutex mutex;
  std::map<std::string, Counters> items;
  // Fills in the same four names the traffic watch gets, so that each timed pass is only a look-up
  // and never an insert.
  for (const char* name : {"pack_in", "pack_out", "pack_rate", "127.0.0.1:5000"}) items[name];
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    // A new std::string is made on each pass, so the cost of making a key from the literal is
    // timed too.
    Counters& counters = items[std::string("pack_in")];
    counters.bytes += 100;
    counters.packages += 1;
  }
}
BENCHMARK(BM_Record_BareMapUnderMutex);

void BM_Record_TrafficWatch(benchmark::State& state) {
  boost::asio::io_context io;
  auto watch = net::CTrafficWatch::create(io, nullptr, std::chrono::milliseconds(0));
  for (const char* name : {"pack_in", "pack_out", "pack_rate", "127.0.0.1:5000"}) {
    // A zero record before timing gives the watch the same four names as the map baseline.
    watch->record(name, 0);
  }
  for (auto _ : state) watch->record("pack_in", 100);
}
BENCHMARK(BM_Record_TrafficWatch);

}  // namespace

BENCHMARK_MAIN();
