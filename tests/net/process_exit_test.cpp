// Process-wide objects are never destroyed and their threads run until the process ends. A
// process that started them must still return from main with status 0: no static destructor
// may pull anything from under those threads, even while they log.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "net/traffic_watch.h"
#include "tests/support/child_process.h"
#include "tests/support/process_files.h"
#include "utils/gklog.h"
#include "utils/log_center.h"
#include "utils/thread_pool.h"

namespace {

using testsupport::readFile;

namespace fs = std::filesystem;

struct Chatter {
  // Logs and records every moment, on whichever pool thread runs it, until the process ends.
  void run(boost::asio::io_context& io) {
    GKLOG_DEBUG("demo::Chatter::run", "tick %1%", ++ticks);
    net::processTrafficWatch()->record("pack_in", 1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    boost::asio::post(io, [this, &io] { run(io); });
  }
  std::atomic<long> ticks{0};
};

// Run by ReturnsFromMainWithStatusZero in a directory of its own.
TEST(ProcessExitChild, DISABLED_StartsEverythingAndReturns) {
  const fs::path dir = fs::current_path();
  const fs::path properties = dir / "log.properties";
  std::ofstream(properties) << "log4j.rootLogger=OFF\n"
                               "log4j.logger.GKStdFile=DEBUG, fa1\n"
                               "log4j.appender.fa1=org.apache.log4j.FileAppender\n"
                               "log4j.appender.fa1.File="
                            << (dir / "std.log").string()
                            << "\n"
                               "log4j.appender.fa1.layout=org.apache.log4j.PatternLayout\n"
                               "log4j.appender.fa1.layout.ConversionPattern=%p %T %m%n\n";
  auto* center = utils::CLogCenter::instance();
  center->configure(properties.string(), true, std::chrono::milliseconds(10));
  center->appendDateToLogFiles();
  const std::string logFile = utils::appenderFileName(utils::stdLogger(), "fa1");

  net::processTrafficWatch(std::chrono::milliseconds(1))->record("pack_out", 1);

  // Held the way the engine holds its pools: for the life of the process.
  static auto* const pool =
      new boost::shared_ptr<utils::ThreadPool>(boost::make_shared<utils::ThreadPool>(4));
  (*pool)->start();
  static auto* const chatter = new Chatter;
  for (int i = 0; i < 4; ++i) {
    boost::asio::post((*pool)->ioService(), [] { chatter->run((*pool)->ioService()); });
  }

  // Return only once every kind of thread has written.
  const std::string report = "trafficwatch pack_in: ";
  const std::string tick = "ThreadPool [" +
                           std::to_string(reinterpret_cast<std::intptr_t>(chatter)) +
                           "] [demo::Chatter::run] tick ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string log;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log = readFile(logFile);
  } while ((log.find(report) == std::string::npos || log.find(tick) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(log.find(report), std::string::npos);
  EXPECT_NE(log.find(tick), std::string::npos);
}

TEST(ProcessExit, ReturnsFromMainWithStatusZero) {
  // Exit races are timing-dependent: a few runs give them a chance to show.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const testsupport::TempDirectory dir;
    const auto child = testsupport::runTestInChild(
        "ProcessExitChild.DISABLED_StartsEverythingAndReturns", {}, dir.path());
    EXPECT_TRUE(child.passedOneTest()) << "status " << child.status << "\n" << child.output;
  }
}

}  // namespace
