// The engine is one per process and never stops, so each scenario runs in a process of its own
// (in a fresh directory) and must also leave that process with status 0.

#include "net/rpc_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>

#include "net/rpc_client.h"
#include "net/rpc_init.h"
#include "tests/support/child_process.h"
#include "tests/support/process_files.h"
#include "utils/log_center.h"
#include "utils/thread_name.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::threadsNamed;

// Everything at every level to all.log, the root logger's file, in the current directory.
const char kLogProperties[] =
    "log4j.rootLogger=ALL, all\n"
    "log4j.appender.all=org.apache.log4j.FileAppender\n"
    "log4j.appender.all.File=all.log\n"
    "log4j.appender.all.layout=org.apache.log4j.PatternLayout\n"
    "log4j.appender.all.layout.ConversionPattern=%p %m%n\n";

// Creating the parent directories first lets conf/ files be written into an empty temporary
// directory. The stream is a temporary object, so the text is flushed and the file closed when the
// statement ends.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Starts the engine from conf/rpc.ini with logging to all.log.
int initWith(const std::string& app, const std::string& sections = {}) {
  // logPath=log.properties is relative. resolveLogPath, checked at the end of this file, joins it
  // to the directory of conf/rpc.ini, so the engine reads the file written here. logWatch=0 is
  // passed along with it in the [app] section.
  writeText(fs::current_path() / "conf" / "log.properties", kLogProperties);
  writeText(fs::current_path() / "conf" / "rpc.ini",
            "[app]\nlogPath=log.properties\nlogWatch=0\n" + app + "\n" + sections);
  // The scenarios expect 0 here even when their thread counts are out of range.
  return net::rpcInit("conf/rpc.ini");
}

// Linux-only. Counts this process's threads by reading each /proc/self/task/<tid>/comm file.
// rfind(prefix, 0) can only match at position 0, so it is a prefix test.
int threadsStartingWith(const std::string& prefix) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    count += name.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return count;
}

// Posts a task that reports the name of whichever thread runs it, then blocks until that task has
// run. If no thread runs the io_context, the call never returns. Capturing the promise by
// reference works because the function does not return before the value is set.
std::string threadRunning(boost::asio::io_context& service) {
  std::promise<std::string> name;
  boost::asio::post(service, [&name] { name.set_value(utils::currentThreadName()); });
  return name.get_future().get();
}

// The tests only need a client object, not a live connection, so nothing has to listen on this
// address.
net::NetClientConfig plainClient() {
  net::NetClientConfig config;
  config.address = "127.0.0.1:1";
  return config;
}

// Three network threads and two dispatchers must each exist exactly once by name, with none beyond
// the requested counts. The four clients show that makeClient hands out network services round
// robin: the fourth client wraps back to netThread0.
TEST(RPCEngineChild, DISABLED_NamesThreadsAndSpreadsClients) {
  ASSERT_EQ(initWith("netThreadNum=3\ndispatcherThreadNum=2"), 0);
  auto* engine = net::RPCEngine::instance();
  for (const char* name :
       {"netThread0", "netThread1", "netThread2", "dispatchThread0", "dispatchThread1"}) {
    EXPECT_EQ(threadsNamed(name), 1) << name;
  }
  EXPECT_EQ(threadsNamed("netThread3"), 0);
  EXPECT_EQ(threadsNamed("dispatchThread2"), 0);
  EXPECT_EQ(engine->networkServiceCount(), 3u);
  EXPECT_EQ(threadRunning(engine->dispatcherService()).rfind("dispatchThread", 0), 0u);

  for (const char* expected : {"netThread0", "netThread1", "netThread2", "netThread0"}) {
    auto client = engine->makeClient("", plainClient());
    ASSERT_TRUE(client);
    EXPECT_EQ(threadRunning(client->ioService()), expected);
  }
}

// createClient(name) looks for a client_ section whose tagTemplate matches the whole name. "quote"
// matches both quote.* and quo.*, yet it gets 2001 from client_a, which comes after client_b in
// the file; so sections are tried in name order, not file order. "xquote" and "zlogcenter" match
// nothing, because a partial match does not count. The invalid section is logged and skipped.
TEST(RPCEngineChild, DISABLED_CreateClientPicksTheFirstWholeMatch) {
  const std::string sections =
      "[client_b]\ntagTemplate=quote.*\naddress=127.0.0.1:2002\n"
      "[client_a]\ntagTemplate=quo.*\naddress=127.0.0.1:2001\n"
      "[client_c]\ntagTemplate=qzlog.*\naddress=127.0.0.1:2003\n"
      "[client_d]\ntagTemplate=zlog\naddress=127.0.0.1:2004\n"
      "[client_0bad]\ntagTemplate=(unclosed\naddress=127.0.0.1:2005\n";
  // Start-up asks for the log-center client too; the invalid section must not stop it.
  ASSERT_EQ(initWith("isReportLogCenter=1", sections), 0);
  auto* engine = net::RPCEngine::instance();

  struct Case {
    const char* name;
    const char* address;  // "" when no client is made
    int reconnectSecond;
  };
  const Case kCases[] = {
      {"127.0.0.1:4567", "127.0.0.1:4567", 1}, {"quote", "127.0.0.1:2001", -1},
      {"qzlogcenter", "127.0.0.1:2003", -1},   {"xquote", "", 0},
      {"qzlogx", "127.0.0.1:2003", -1},        {"zlogcenter", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = engine->createClient(c.name);
    // An empty expected address marks the cases where no section matches. Each of them must also
    // leave an ERROR line naming the client.
    if (*c.address == '\0') {
      EXPECT_FALSE(client);
      EXPECT_NE(readFile("all.log").find(std::string("ERROR create client ") + c.name + " error"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(client);
    EXPECT_EQ(client->config().address, c.address);
    EXPECT_EQ(client->config().reconnectSecond, c.reconnectSecond);
    EXPECT_EQ(client->name(), c.name);
    EXPECT_FALSE(client->isConnected());
  }
  const std::string log = readFile("all.log");
  EXPECT_NE(log.find("ERROR ["), std::string::npos);
  EXPECT_NE(log.find("client_0bad: tagTemplate \"(unclosed\" is not a valid expression"),
            std::string::npos)
      << log;
}

// Before rpcInit there are no network services, so both ways of making a client throw logic_error.
// netThreadNum=0 keeps it that way, while the dispatcher thread still starts.
TEST(RPCEngineChild, DISABLED_RefusesClientsWithoutNetworkThreads) {
  auto* engine = net::RPCEngine::instance();
  EXPECT_THROW(engine->makeClient("", plainClient()), std::logic_error);
  EXPECT_THROW(engine->createClient("127.0.0.1:1"), std::logic_error);
  ASSERT_EQ(initWith("netThreadNum=0\ndispatcherThreadNum=1"), 0);
  EXPECT_THROW(engine->makeClient("", plainClient()), std::logic_error);
  EXPECT_EQ(threadsNamed("netThread0"), 0);
  EXPECT_EQ(threadsNamed("dispatchThread0"), 1);
}

// The lowest int32 value for netThreadNum starts no network thread and is logged. A dispatcher
// count of 0 is raised to 1 and logged as well.
TEST(RPCEngineChild, DISABLED_CountsBelowOneStartNoNetworkThreadAndOneDispatcher) {
  ASSERT_EQ(initWith("netThreadNum=-2147483648\ndispatcherThreadNum=0"), 0);
  auto* engine = net::RPCEngine::instance();
  EXPECT_EQ(threadsStartingWith("netThread"), 0);
  EXPECT_EQ(engine->networkServiceCount(), 0u);
  EXPECT_THROW(engine->makeClient("", plainClient()), std::logic_error);
  ASSERT_EQ(threadsStartingWith("dispatchThread"), 1);  // or the next line waits for ever
  EXPECT_EQ(threadRunning(engine->dispatcherService()), "dispatchThread0");
  const std::string log = readFile("all.log");
  EXPECT_NE(log.find("netThreadNum -2147483648: no network thread, no client can connect"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("dispatcherThreadNum 0 raised to 1"), std::string::npos) << log;
}

// Every thread count, including the big pool in [threadPools], is capped at 64, with a WARN line.
// netThread63 existing shows that the names run from 0 to 63. The pool threads all carry the exact
// name ThreadPool.
TEST(RPCEngineChild, DISABLED_CapsHugeThreadCounts) {
  ASSERT_EQ(
      initWith("netThreadNum=100000\ndispatcherThreadNum=100000", "[threadPools]\nbig=100000\n"),
      0);
  EXPECT_EQ(threadsNamed("netThread63"), 1);
  EXPECT_EQ(threadsStartingWith("netThread"), 64);
  // Names keep 15 bytes: dispatchThread10 and later all read "dispatchThread1" ... "6".
  EXPECT_EQ(threadsStartingWith("dispatchThread"), 64);
  EXPECT_EQ(threadsNamed("ThreadPool"), 64);
  const std::string log = readFile("all.log");
  EXPECT_NE(log.find("WARN ["), std::string::npos) << log;
  EXPECT_NE(log.find("capped at 64"), std::string::npos) << log;
}

TEST(RPCEngineChild, DISABLED_StartsOnceWithLoggingBesideTheFile) {
  // In debugId=3,,7 the empty item between the commas yields 0, so the set is {0, 3, 7}.
  ASSERT_EQ(initWith("netThreadNum=2\ndispatcherThreadNum=2\ndebugId=3,,7"), 0);
  EXPECT_EQ(utils::CLogCenter::instance()->debugIds(), (std::set<int32_t>{0, 3, 7}));
  ASSERT_TRUE(fs::exists("all.log"));

  // A second start-up from another file changes nothing.
  writeText(fs::current_path() / "other.ini", "[app]\nnetThreadNum=5\ndebugId=9\n");
  // The second rpcInit still returns 0 but changes nothing. Only two network threads exist, the
  // stored netThreadNum stays 2, and debugId 9 is not added.
  EXPECT_EQ(net::rpcInit("other.ini"), 0);
  EXPECT_EQ(threadsNamed("netThread1"), 1);
  EXPECT_EQ(threadsNamed("netThread2"), 0);
  EXPECT_EQ(net::RPCEngine::instance()->engineConfig().netThreadNum, 2);
  EXPECT_EQ(utils::CLogCenter::instance()->debugIds().count(9), 0u);
}

TEST(RPCEngineChild, DISABLED_MissingFileStartsWithDefaults) {
  // A missing configuration file is not an error. The engine starts with one network thread, one
  // dispatcher and no log-center client, and makeClient works.
  EXPECT_EQ(net::rpcInit("nowhere/rpc.ini"), 0);
  EXPECT_EQ(threadsNamed("netThread0"), 1);
  EXPECT_EQ(threadsNamed("netThread1"), 0);
  EXPECT_EQ(threadsNamed("dispatchThread0"), 1);
  EXPECT_FALSE(net::RPCEngine::instance()->logCenterClient());
  EXPECT_TRUE(net::RPCEngine::instance()->makeClient("", plainClient()));
}

TEST(RPCEngine, ScenariosRunAndExitCleanly) {
  const char* const kScenarios[] = {
      "DISABLED_NamesThreadsAndSpreadsClients",
      "DISABLED_CreateClientPicksTheFirstWholeMatch",
      "DISABLED_RefusesClientsWithoutNetworkThreads",
      "DISABLED_CountsBelowOneStartNoNetworkThreadAndOneDispatcher",
      "DISABLED_CapsHugeThreadCounts",
      "DISABLED_StartsOnceWithLoggingBesideTheFile",
      "DISABLED_MissingFileStartsWithDefaults",
  };
  for (const char* scenario : kScenarios) {
    SCOPED_TRACE(scenario);
    const testsupport::TempDirectory dir;
    // Every scenario gets its own child process and temporary directory, so files such as all.log
    // and conf/ never carry over between scenarios.
    const auto child =
        testsupport::runTestInChild(std::string("RPCEngineChild.") + scenario, {}, dir.path());
    EXPECT_TRUE(child.passedOneTest()) << "status " << child.status << "\n" << child.output;
  }
}

// A relative logPath is joined to the directory of the configuration file, and backslashes become
// slashes: "conf\\win\\rpc.ini" with "log.properties" gives "conf/win/log.properties". An absolute
// logPath is kept as it is. An empty logPath stays empty. A configuration file with no directory
// leaves logPath unchanged.
TEST(RPCEngine, LogPathIsTakenBesideTheConfigurationFile) {
  struct Case {
    const char* configPath;
    const char* logPath;
    const char* expected;
  };
  const Case kCases[] = {
      {"/etc/app/rpc.ini", "log.properties", "/etc/app/log.properties"},
      {"conf/rpc.ini", "sub/log.properties", "conf/sub/log.properties"},
      {"rpc.ini", "log.properties", "log.properties"},
      {"conf\\win\\rpc.ini", "log.properties", "conf/win/log.properties"},
      {"/rpc.ini", "log.properties", "/log.properties"},
      {"/etc/app/rpc.ini", "/var/log.properties", "/var/log.properties"},
      {"/etc/app/rpc.ini", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.configPath);
    EXPECT_EQ(net::resolveLogPath(c.configPath, c.logPath), c.expected);
  }
}

}  // namespace
