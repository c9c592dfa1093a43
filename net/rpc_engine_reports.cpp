// The engine's log center: its client and the periodic topology and request-statistics reports.

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "net/rpc_logcenter_client.h"
#include "utils/gklog.h"

namespace net {

namespace {

// A period of 0 or less would spin the timer on a dispatcher thread.
std::chrono::seconds reportPeriod(const NetEngineConfig& config) {
  // The floor is 1: a reportSeconds of 0 or -5 gives 1 s, while 30 stays 30.
  return std::chrono::seconds(std::max<int32_t>(config.reportSeconds, 1));
}

int32_t nowSeconds() { return static_cast<int32_t>(std::time(nullptr)); }

}  // namespace

void RPCEngine::registerClient(const std::string& name,
                               const boost::shared_ptr<RPCClient>& client) {
  // A client given twice under one name is counted twice in that name's average delay.
  if (!engineConfig_.isTopology || !client) return;
  std::lock_guard<std::mutex> lock(clientsLock_);
  topologyClients_[name].push_back(client);
}

void RPCEngine::startLogCenter() {
  // The name has no ':', so it must match a client section's tagTemplate. Without a match
  // logCenterClient_ stays empty and no timer tick ever reports.
  boost::shared_ptr<RPCClient> client = createClient("qzlogcenter");
  if (!client) return;
  logCenterClient_ = boost::make_shared<CLogCenterClient>(client, trafficWatch_);
  logCenterClient_->start();
}

// The engine is never destroyed, so the timer's handler may hold a raw this.
void RPCEngine::startReportTimer() {
  // The timer runs on the dispatcher service, so every tick and report runs on a dispatcher
  // thread.
  reportTimer_ = boost::make_shared<boost::asio::steady_timer>(dispatcherService_);
  reportTimer_->expires_after(reportPeriod(engineConfig_));
  reportTimer_->async_wait(
      [this](const boost::system::error_code& error) { onReportTimer(error); });
}

void RPCEngine::onReportTimer(const boost::system::error_code& error) {
  // Returning here ends the chain for good, because only a completed tick re-arms the timer.
  if (error) return;  // cancelled
  // Ticks taken while disconnected or without a reportName_ send nothing, but they still re-arm
  // below.
  if (logCenterClient_ && logCenterClient_->isConnected() && !reportName_.empty()) {
    if (engineConfig_.isTopology) reportTopology();
    if (engineConfig_.isReqStatis) reportRequestStatistics();
  }
  // The next expiry counts from the end of this tick, so the time spent reporting adds to the
  // period.
  reportTimer_->expires_after(reportPeriod(engineConfig_));
  reportTimer_->async_wait([this](const boost::system::error_code& e) { onReportTimer(e); });
}

void RPCEngine::reportTopology() {
  const int32_t now = nowSeconds();
  TopoInfoList records;
  {
    // The lock only covers building the records; the writes below happen after it is released.
    std::lock_guard<std::mutex> lock(clientsLock_);
    records.reserve(topologyClients_.size());
    for (const auto& [name, clients] : topologyClients_) {
      auto info = boost::make_shared<CTopoInfo>();
      info->m_strServer = name;
      info->m_strclient = reportName_;
      info->m_nTime = now;
      info->m_dDelay = 0;
      double delay = 0;
      int connected = 0;
      for (const boost::shared_ptr<RPCClient>& client : clients) {
        const boost::shared_ptr<RPCConnection> connection = client->getConnection();
        if (connection && connection->isConnected()) {
          delay += connection->getDelay();
          ++connected;
        }
      }
      // The average covers connected connections only: delays 40 (connected) and none
      // (disconnected) give 40/1 = 40. With none connected the delay stays 0 and the status text
      // is set.
      if (connected > 0) {
        info->m_dDelay = delay / connected;
      } else {
        info->m_strStatus = "断开";
      }
      records.push_back(std::move(info));
    }
  }
  if (!logCenterClient_) return;
  for (const CTopoInfoPtr& info : records) {
    logCenterClient_->writeTopoInfo(
        info, rpc_logcenter_client::SuccessCallback([this](bool ok, const bson::BSONObj& error) {
          onWriteTopo(ok, error);
        }),
        0);
  }
}

void RPCEngine::reportRequestStatistics() {
  // Statistics are collected before the client check, so a tick without a client still takes them.
  const std::vector<CReqStatisPtr> reports = trafficWatch_->collectReqStatis();
  if (!logCenterClient_) return;
  logCenterClient_->writeReqStatis(
      reportName_, reports,
      rpc_logcenter_client::SuccessCallback(
          [this](bool ok, const bson::BSONObj& error) { onWriteReqStatis(ok, error); }),
      0);
}

void RPCEngine::onWriteTopo(bool ok, const bson::BSONObj& error) {
  // Success needs both ok and an empty error; anything else logs the error as JSON.
  if (ok && error.isEmpty()) return;
  GKLOG_WARN("net::RPCEngine::onWriteTopo", "write topo info error %1%", error.jsonString());
}

void RPCEngine::onWriteReqStatis(bool ok, const bson::BSONObj& error) {
  if (ok && error.isEmpty()) return;
  GKLOG_WARN("net::RPCEngine::onWriteReqStatis", "write req statis error %1%", error.jsonString());
}

}  // namespace net
