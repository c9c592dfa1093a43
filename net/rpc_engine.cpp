#include "net/rpc_engine.h"

#include <log4cxx/logger.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/rpc_client.h"
#include "utils/address.h"
#include "utils/gklog.h"
#include "utils/log_center.h"
#include "utils/thread_name.h"

namespace net {

namespace {

// More threads than this of one kind only cost memory and start-up time.
constexpr int32_t kMaxEngineThreads = 64;

// The logger of the engine's lines: "GKStdFile", or the root logger when there is none.
log4cxx::LoggerPtr engineLogger() {
  const log4cxx::LoggerPtr& logger = utils::stdLogger();
  return logger ? logger : log4cxx::Logger::getRootLogger();
}

// A line on the root logger without the object and function prefix.
void logRootError(const std::string& line) {
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  if (utils::logEnabled(root, utils::kLogError)) {
    utils::writeLog(root, utils::logLevel(utils::kLogError), line, LOG4CXX_LOCATION);
  }
}

// Runs the service on a thread that carries the name from its first instruction.
std::thread startServiceThread(boost::asio::io_context& service, const std::string& name) {
  std::thread thread([&service, name] {
    utils::setCurrentThreadName(name.c_str());
    utils::runIoService(service);
  });
  utils::setThreadName(thread.native_handle(), name.c_str());
  return thread;
}

}  // namespace

RPCEngine::RPCEngine()
    : dispatcherWork_(dispatcherService_.get_executor()),
      trafficWatch_(
          CTrafficWatch::create(dispatcherService_, nullptr, std::chrono::milliseconds(0))) {
  // The network threads may be inside a TLS stream when the process exits; OpenSSL's own exit
  // handler would free its locks under them. This only takes effect before OpenSSL's first use.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

RPCEngine::~RPCEngine() = default;

bool RPCEngine::isStarted() const { return networkReady_.load(std::memory_order_acquire); }

std::size_t RPCEngine::networkServiceCount() const {
  return isStarted() ? networkServices_.size() : 0;
}

void RPCEngine::init(const boost::shared_ptr<utils::Configuration>& configuration) {
  std::lock_guard<std::mutex> guard(initLock_);
  if (!configuration || isStarted()) return;
  configuration_ = configuration;
  engineConfig_ = readNetEngineConfig(*configuration);
  applyLogSettings(*configuration);
  for (int32_t* count : {&engineConfig_.netThreadNum, &engineConfig_.dispatcherThreadNum}) {
    if (*count > kMaxEngineThreads) {
      GKLOG_WARN("net::RPCEngine::init", "thread count %1% capped at %2%", *count,
                 kMaxEngineThreads);
      *count = kMaxEngineThreads;
    }
  }
  if (engineConfig_.netThreadNum < 1) {
    GKLOG_WARN("net::RPCEngine::init", "netThreadNum %1%: no network thread, no client can connect",
               engineConfig_.netThreadNum);
  }
  // Without a dispatcher thread the replies no caller waits for on its own thread would never
  // be delivered: a connection's set-up would stall while blocking calls still worked.
  if (engineConfig_.dispatcherThreadNum < 1) {
    GKLOG_WARN("net::RPCEngine::init", "dispatcherThreadNum %1% raised to 1",
               engineConfig_.dispatcherThreadNum);
    engineConfig_.dispatcherThreadNum = 1;
  }
  startThreads();
  // No server is ever started: the server sections are only read.
  if (engineConfig_.isReportLogCenter) startLogCenter();
  if (engineConfig_.isTopology || engineConfig_.isReqStatis) startReportTimer();
}

void RPCEngine::applyLogSettings(const utils::Configuration& configuration) {
  auto* logCenter = utils::CLogCenter::instance();
  if (!engineConfig_.logPath.empty()) {
    logCenter->configure(engineConfig_.logPath, engineConfig_.logWatch);
  } else {
    logCenter->quietUnconfigured();
  }
  trafficWatch_->setLogger(engineLogger());
  // Now that log4cxx has built its objects: at exit the door closes before they are torn down,
  // while the engine's threads may still be logging.
  utils::registerLogExitHandler();
  if (engineConfig_.isReqStatis) {
    trafficWatch_->setReqStatisConfig(engineConfig_.reportSeconds, engineConfig_.isReqStatis,
                                      configuration.getDouble("app", "extremumRatioForAVG", 0));
    trafficWatch_->setWatchedRequests(configuration.getList("app", "watchedRequest", ","));
  }
  if (configuration.getInt("app", "appendDate", 0) != 0) logCenter->appendDateToLogFiles();
  const std::string debugIds = configuration.getString("app", "debugId");
  if (!debugIds.empty()) {
    std::size_t begin = 0;
    while (true) {
      const std::size_t end = debugIds.find(',', begin);
      logCenter->addDebugId(std::atoi(debugIds.substr(begin, end - begin).c_str()));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
}

void RPCEngine::startThreads() {
  std::vector<std::thread> made;
  made.reserve(std::max(engineConfig_.netThreadNum, 0) + engineConfig_.dispatcherThreadNum);
  try {
    for (int32_t i = 0; i < engineConfig_.netThreadNum; ++i) {
      auto service = boost::make_shared<boost::asio::io_context>(1);
      networkServices_.push_back(service);
      networkWork_.emplace_back(service->get_executor());
      made.push_back(startServiceThread(*service, (boost::format("netThread%1%") % i).str()));
    }
    for (int32_t i = 0; i < engineConfig_.dispatcherThreadNum; ++i) {
      made.push_back(
          startServiceThread(dispatcherService_, (boost::format("dispatchThread%1%") % i).str()));
    }
    startPools();
  } catch (...) {
    // Out of threads: what this start made is stopped and joined, so that it leaves nothing
    // behind and the next init starts the engine whole.
    networkWork_.clear();
    for (const auto& service : networkServices_) service->stop();
    dispatcherService_.stop();
    for (std::thread& thread : made) thread.join();
    networkServices_.clear();
    // Each pool joins the threads it made as it goes.
    pools_.clear();
    dispatcherService_.restart();
    throw;
  }
  // The engine never joins its threads: nothing at exit waits for or destroys them.
  for (std::thread& thread : made) thread.detach();
  networkReady_.store(true, std::memory_order_release);
}

void RPCEngine::startPools() {
  for (const auto& [name, count] : engineConfig_.threadPools) {
    int32_t threads = count;
    if (threads > kMaxEngineThreads) {
      GKLOG_WARN("net::RPCEngine::startPools", "pool %1%: %2% threads capped at %3%", name, threads,
                 kMaxEngineThreads);
      threads = kMaxEngineThreads;
    }
    auto pool = boost::make_shared<utils::ThreadPool>(threads);
    pools_[name] = pool;
    pool->start();
  }
}

boost::shared_ptr<RPCClient> RPCEngine::createClient(const std::string& name) {
  return createClient(name, name);
}

boost::shared_ptr<RPCClient> RPCEngine::createClient(const std::string& nameOrAddress,
                                                     const std::string& clientName) {
  boost::shared_ptr<RPCClient> client;
  if (nameOrAddress.find(':') != std::string::npos) {
    NetClientConfig config;
    config.address = nameOrAddress;
    config.reconnectSecond = 1;
    client = makeClient(nameOrAddress, config);
  } else {
    for (const auto& [section, config] : engineConfig_.clients) {
      bool matches = false;
      try {
        const boost::regex pattern(config.tagTemplate);
        matches = boost::regex_match(nameOrAddress, pattern, boost::match_any | boost::match_all);
      } catch (const std::exception& e) {
        GKLOG_ERROR("net::RPCEngine::createClient",
                    "section %1%: tagTemplate \"%2%\" is not a valid expression (%3%), skipped",
                    section, config.tagTemplate, e.what());
        continue;
      }
      if (matches) {
        client = makeClient(nameOrAddress, config);
        break;
      }
    }
  }
  if (client) {
    registerClient(clientName, client);
  } else {
    logRootError((boost::format("create client %1% error") % nameOrAddress).str());
  }
  return client;
}

boost::shared_ptr<RPCClient> RPCEngine::makeClient(const std::string& name,
                                                   const NetClientConfig& config) {
  std::string host;
  uint16_t port = 0;
  utils::splitHostPort(config.address, host, port);
  boost::shared_ptr<RPCClient> client(new RPCClient(nextIoService(), host, port));
  client->applyConfig(config);
  client->setName(name);
  return client;
}

boost::asio::io_context& RPCEngine::nextIoService() {
  if (!isStarted()) {
    throw std::logic_error("RPC engine not started: call rpc_init before making a client");
  }
  if (networkServices_.empty()) {
    throw std::logic_error("RPC engine has no network thread: netThreadNum must be at least 1");
  }
  std::lock_guard<std::mutex> guard(ioChoiceLock_);
  const std::size_t index = nextNetworkIndex_;
  nextNetworkIndex_ = index + 1 == networkServices_.size() ? 0 : index + 1;
  return *networkServices_[index];
}

}  // namespace net
