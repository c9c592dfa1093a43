// The engine's log center and reports, in a child process of its own (the engine starts once
// per process), against the loopback peer on 127.0.0.1 playing the log center.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/log_center_records.h"
#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "net/rpc_logcenter_client.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/rpc_loopback_peer.h"
#include "tests/support/rpc_test_support.h"
#include "utils/configuration.h"
#include "utils/error_bson.h"
#include "utils/gklog.h"

namespace {

using testsupport::eventually;

using namespace std::chrono_literals;
using bson::BSONObj;

// The DISABLED_ prefix keeps gtest from running this scenario in the main process, and
// ScenariosRunInChildProcesses runs it by full name in a child. The peer records every
// writeTopoInfo and writeReqStatis call and answers each with success. The scenario checks two
// things: the once-a-second report timer sends nothing by itself, and each report goes out only
// when reportTopology or reportRequestStatistics is called.
TEST(EngineReportsChild, DISABLED_ReportsReachTheLogCenterOnlyWhenAsked) {
  testsupport::RpcLoopbackPeer peer;
  testsupport::RecordingHandler topo, statis;
  peer.processor()->addHandler("writeTopoInfo", topo.answerSuccess());
  peer.processor()->addHandler("writeReqStatis", statis.answerSuccess());
  const std::string address = "127.0.0.1:" + std::to_string(peer.port());

  auto configuration = boost::make_shared<utils::Configuration>(std::string(), 1);
  // reportSeconds=1 makes the timer tick during the 1.5 s sleep below. watchedRequest=* lets every
  // request name be counted. The client_log section gives the peer's address to names matching
  // qzlog.*, and qzlogcenter is the name the log-center client is listed under further down.
  configuration->parse(
      "[app]\nnetThreadNum=1\ndispatcherThreadNum=1\nisTopology=1\nisReqStatis=1\n"
      "reportSeconds=1\nwatchedRequest=*\n"
      "[client_log]\ntagTemplate=qzlog.*\nreconnectSecond=1\naddress=" +
      address + "\n");
  auto* engine = net::RPCEngine::instance();
  engine->init(configuration);
  const auto logCenter = engine->logCenterClient();
  ASSERT_TRUE(logCenter);
  ASSERT_TRUE(eventually([&] { return logCenter->isConnected(); }));

  // Kept for the topology: one connected client, one that never connects.
  const auto live = engine->createClient(address, "quote");
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->connect(false));
  ASSERT_TRUE(eventually([&] { return live->isConnected(); }));
  // The client named dead is never asked to connect, so the topology must show it as not
  // connected.
  ASSERT_TRUE(engine->createClient("127.0.0.1:1", "dead"));

  // Connected, but nothing gives the reports a name: the timer (every second) sends none.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(topo.params().empty());
  EXPECT_TRUE(statis.params().empty());

  // Taken before the report is sent, so every m_nTime in the reports must fall between this and a
  // few seconds later.
  const int32_t before = static_cast<int32_t>(std::time(nullptr));
  engine->reportTopology();
  // There is one record per client, and the log center's own client is one of them, which makes
  // three.
  ASSERT_TRUE(eventually([&] { return topo.params().size() == 3; }));
  struct Expected {
    const char* server;
    bool connected;
  };
  // In name order; the log center's own client is kept under its name.
  const Expected kExpected[] = {{"dead", false}, {"quote", true}, {"qzlogcenter", true}};
  std::vector<std::string> servers;
  for (const BSONObj& params : topo.params()) {
    const auto info = net::readTopoInfo(params["topoInfoPtr"].embeddedObject());
    servers.push_back(info->m_strServer);
  }
  // The order of the records is checked on its own, before the per-record loop, which matches
  // records by server name and does not depend on order.
  EXPECT_EQ(servers, (std::vector<std::string>{"dead", "quote", "qzlogcenter"}));
  for (const BSONObj& params : topo.params()) {
    const auto info = net::readTopoInfo(params["topoInfoPtr"].embeddedObject());
    for (const Expected& e : kExpected) {
      if (info->m_strServer != e.server) continue;
      SCOPED_TRACE(e.server);
      EXPECT_EQ(info->m_strclient, "");
      // A connected client reports an empty status; the unconnected one reports the fixed status
      // string shown here.
      EXPECT_EQ(info->m_strStatus, e.connected ? "" : "断开");
      EXPECT_GE(info->m_dDelay, 0.0);
      EXPECT_LT(info->m_dDelay, 1.0);
      EXPECT_GE(info->m_nTime, before);
      EXPECT_LE(info->m_nTime, before + 5);
    }
  }

  // The replies are counted by their handlers, which may run after the peer has them all.
  ASSERT_TRUE(eventually([&] {
    const auto items = engine->trafficWatch()->items();
    const auto it = items.find("on_writeTopoInfo");
    // reportRequestStatistics only contains what has been counted so far. Without this wait,
    // on_writeTopoInfo could be missing or counted fewer than 3 times.
    return it != items.end() && it->second.totalPackages == 3;
  }));
  engine->reportRequestStatistics();
  // All statistics go out in a single writeReqStatis call, as a "reports" array with an empty
  // service field.
  ASSERT_TRUE(eventually([&] { return statis.params().size() == 1; }));
  const BSONObj sent = statis.params()[0];
  EXPECT_EQ(sent["service"].str(), "");
  net::ReqStatisList reports;
  net::readReqStatisList(sent["reports"], &reports);
  std::vector<std::string> names;
  for (const auto& report : reports) {
    ASSERT_TRUE(report);
    names.push_back(report->m_strRequest);
    EXPECT_GE(report->m_nTime, before);
  }
  // Every name is watched: the topology requests and their replies were counted.
  EXPECT_NE(std::find(names.begin(), names.end(), "writeTopoInfo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "on_writeTopoInfo"), names.end());
  live->clearCallbacks();
}

// Calls the two reply handlers directly, with a LogCapture on the GKStdFile logger. A success flag
// with an empty error document logs nothing. A false flag, or a non-empty error document even when
// the flag is true, each log one WARN line. That line names the handler and prints the error
// document as JSON.
TEST(EngineReportsChild, DISABLED_FailedReportsAreLoggedAtWarn) {
  testsupport::LogCapture log("GKStdFile");
  auto* engine = net::RPCEngine::instance();
  const BSONObj error = utils::buildErrorBson(10061, "refused");
  engine->onWriteTopo(true, BSONObj());
  engine->onWriteReqStatis(true, BSONObj());
  // Both successes with empty documents must leave the capture empty, so the three lines counted
  // next all come from the failures.
  EXPECT_TRUE(log.lines().empty());
  engine->onWriteTopo(false, BSONObj());
  engine->onWriteTopo(true, error);
  engine->onWriteReqStatis(false, error);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.level, utils::kLogWarn);
  // The failure with an empty error document prints it as "{ }".
  EXPECT_NE(lines[0].message.find("[net::RPCEngine::onWriteTopo] write topo info error { }"),
            std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[1].message.find("write topo info error " + error.jsonString()),
            std::string::npos);
  EXPECT_NE(lines[2].message.find("[net::RPCEngine::onWriteReqStatis] write req statis error " +
                                  error.jsonString()),
            std::string::npos)
      << lines[2].message;
}

// Each scenario runs in a fresh child process and temporary directory, because the engine can
// start only once per process. On failure, the child's exit status and full output are printed.
TEST(EngineReports, ScenariosRunInChildProcesses) {
  const char* const kScenarios[] = {
      "DISABLED_ReportsReachTheLogCenterOnlyWhenAsked",
      "DISABLED_FailedReportsAreLoggedAtWarn",
  };
  for (const char* scenario : kScenarios) {
    SCOPED_TRACE(scenario);
    const testsupport::TempDirectory dir;
    const auto child =
        testsupport::runTestInChild(std::string("EngineReportsChild.") + scenario, {}, dir.path());
    EXPECT_TRUE(child.passedOneTest()) << "status " << child.status << "\n" << child.output;
  }
}

}  // namespace
