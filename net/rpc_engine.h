#pragma once

// The process-wide networking engine: the network I/O services with one named thread each, the
// dispatcher service and its threads, the named thread pools, the traffic watch, the log-center
// client and its report timer. Makes every RPC client, spreading them over the network services
// in turn. Started once by init and never stopped: its threads run until the process exits.
// The engine is also the process's name-service client.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bson/bsonobj.h"
#include "net/rpc_config.h"
#include "net/rpc_nameservice_client.h"
#include "net/traffic_watch.h"
#include "utils/configuration.h"
#include "utils/singleton.h"
#include "utils/thread_pool.h"

namespace net {

class RPCClient;
class CLogCenterClient;

class RPCEngine : public utils::CSingletonT<RPCEngine>,
                  public rpc_NameService_client,
                  public boost::enable_shared_from_this<RPCEngine> {
 public:
  ~RPCEngine() override;

  // The one-time start-up; once it has started the engine, later calls change nothing. Throws
  // std::system_error when a thread cannot be made (the process is out of them): nothing is
  // started then, and the next call starts the engine afresh.
  void init(const boost::shared_ptr<utils::Configuration>& configuration);
  bool isStarted() const;

  // A client for "host:port" (reconnecting after 1 s) or for the first client section, in name
  // order, whose tagTemplate matches the whole name. Empty (and an ERROR line) when none does.
  boost::shared_ptr<RPCClient> createClient(const std::string& nameOrAddress,
                                            const std::string& clientName);
  boost::shared_ptr<RPCClient> createClient(const std::string& name);
  // A configured, unconnected client on the next network service. Throws std::logic_error
  // before the start-up or when the engine has no network thread.
  boost::shared_ptr<RPCClient> makeClient(const std::string& name, const NetClientConfig& config);
  boost::asio::io_context& nextIoService();
  void registerClient(const std::string& name, const boost::shared_ptr<RPCClient>& client);

  boost::asio::io_context& dispatcherService() { return dispatcherService_; }
  const boost::shared_ptr<CTrafficWatch>& trafficWatch() const { return trafficWatch_; }
  // Defaults until init has read the file.
  const NetEngineConfig& engineConfig() const { return engineConfig_; }
  const boost::shared_ptr<CLogCenterClient>& logCenterClient() const { return logCenterClient_; }
  std::size_t networkServiceCount() const;

  void onReportTimer(const boost::system::error_code& error);
  void reportTopology();
  void reportRequestStatistics();
  void onWriteTopo(bool ok, const bson::BSONObj& error);
  void onWriteReqStatis(bool ok, const bson::BSONObj& error);

 private:
  friend class utils::CSingletonT<RPCEngine>;
  RPCEngine();

  // Start-up steps of the log center: its client, then (after the pools) the report timer.
  void startLogCenter();
  void startReportTimer();

  // Start-up, threads and clients (rpc_engine.cpp); members as the implementation needs them.
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void applyLogSettings(const utils::Configuration& configuration);
  // The network and dispatcher threads and the pools, all or none; then the engine counts as
  // started.
  void startThreads();
  void startPools();

  boost::asio::io_context dispatcherService_;
  WorkGuard dispatcherWork_;
  boost::shared_ptr<CTrafficWatch> trafficWatch_;
  NetEngineConfig engineConfig_;
  boost::shared_ptr<utils::Configuration> configuration_;
  std::map<std::string, boost::shared_ptr<utils::ThreadPool>> pools_;
  // Filled by init before networkReady_ is set (and emptied again by a start that could not
  // make its threads), never changed afterwards.
  std::vector<boost::shared_ptr<boost::asio::io_context>> networkServices_;
  std::vector<WorkGuard> networkWork_;
  // Held by init throughout: a second caller waits for the first, and starts the engine
  // itself when the first could not.
  std::mutex initLock_;
  std::atomic<bool> networkReady_{false};
  std::mutex ioChoiceLock_;
  std::size_t nextNetworkIndex_ = 0;

  // Log center and reports (rpc_engine_reports.cpp).
  boost::shared_ptr<CLogCenterClient> logCenterClient_;
  std::string reportName_;
  std::map<std::string, std::list<boost::shared_ptr<RPCClient>>> topologyClients_;
  boost::shared_ptr<boost::asio::steady_timer> reportTimer_;
  std::mutex clientsLock_;
};

}  // namespace net
