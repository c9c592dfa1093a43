/*
 * Checks how net::readNetEngineConfig and the per-section readers turn parsed utils::Configuration
 * text into NetEngineConfig, NetClientConfig and NetServerConfig records, and how
 * unusableClientSettings judges a client record. Most tests are tables in which each case pairs
 * input text with a lambda. The lambda edits a baseline record into the expected one, and the
 * whole record is then compared at once. The PrintTo overloads in namespace net let googletest
 * print a failing record field by field. readText and readerDefaults give each case a fresh store
 * and the reader's baseline, so cases share no state.
 */
#include "net/rpc_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "utils/configuration.h"

namespace net {

// Failures name every field instead of dumping bytes.
#define PRINT_FIELD(kind, name, def) *os << " " #name "=" << ::testing::PrintToString(c.name);
// googletest finds this overload by argument-dependent lookup because it sits in the record's
// namespace, so it is used whenever an EXPECT_EQ on a client record fails.
void PrintTo(const NetClientConfig& c, std::ostream* os) {
  *os << "{";
  // The field-list macro calls PRINT_FIELD once per entry with its kind, name and default, so a
  // field added to that list is printed here without changing this function.
  NET_CLIENT_CONFIG_FIELDS(PRINT_FIELD)
  *os << " }";
}
void PrintTo(const NetServerConfig& c, std::ostream* os) {
  *os << "{";
  NET_SERVER_CONFIG_FIELDS(PRINT_FIELD)
  *os << " }";
}
#undef PRINT_FIELD

// The engine record is printed by hand. Its maps go through PrintToString, which reaches the
// client and server overloads above for the map values.
void PrintTo(const NetEngineConfig& c, std::ostream* os) {
  using ::testing::PrintToString;
  *os << "{netThreadNum=" << c.netThreadNum << " dispatcherThreadNum=" << c.dispatcherThreadNum
      << " appName=" << PrintToString(c.appName) << " logPath=" << PrintToString(c.logPath)
      << " logWatch=" << c.logWatch << " reportSeconds=" << c.reportSeconds
      << " clientLatestVersion=" << PrintToString(c.clientLatestVersion)
      << " isReportLogCenter=" << c.isReportLogCenter << " servers=" << PrintToString(c.servers)
      << " clients=" << PrintToString(c.clients) << " threadPools=" << PrintToString(c.threadPools)
      << " isUseZookeeper=" << c.isUseZookeeper << " hostip=" << PrintToString(c.hostip)
      << " zkRunningDir=" << PrintToString(c.zkRunningDir)
      << " zkserver=" << PrintToString(c.zkserver) << " debugmodel=" << c.debugmodel
      << " serverDeployType=" << c.serverDeployType << " isTopology=" << c.isTopology
      << " isReqStatis=" << c.isReqStatis << "}";
}

}  // namespace net

namespace {

using net::NetClientConfig;
using net::NetEngineConfig;
using net::NetServerConfig;

// Builds a new store on each call, so no keys leak between cases. lowerCase is passed to the
// store: the tests show that 1 makes section names and keys match whatever their case, while 0
// needs an exact match.
NetEngineConfig readText(const std::string& text, int lowerCase = 1) {
  utils::Configuration configuration(std::string(), lowerCase);
  configuration.parse(text);
  return net::readNetEngineConfig(configuration);
}

// What the reader gives for an empty store: the record's defaults but a 20-second report.
NetEngineConfig readerDefaults() {
  // The record's own default is 60 seconds, as the first test shows. The reader puts 20 when the
  // store has no usable reportSeconds, so every expectation for readNetEngineConfig starts from
  // here.
  NetEngineConfig expected;
  expected.reportSeconds = 20;
  return expected;
}

// Keys come out in std::map order, which is sorted by bytes, so expected key lists are written
// sorted.
template <typename Record>
std::vector<std::string> keysOf(const std::map<std::string, Record>& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

// Pins the defaults set by the constructors alone. The reader tests build on these through
// readerDefaults and through default-constructed records.
TEST(RpcConfigTest, RecordsStartWithTheirDefaults) {
  const NetEngineConfig engine;
  EXPECT_EQ(engine.netThreadNum, 1);
  EXPECT_EQ(engine.dispatcherThreadNum, 1);
  EXPECT_EQ(engine.appName, "");
  EXPECT_EQ(engine.logPath, "");
  EXPECT_TRUE(engine.logWatch);
  EXPECT_EQ(engine.reportSeconds, 60);
  EXPECT_EQ(engine.clientLatestVersion, "0.0.0.0000");
  EXPECT_FALSE(engine.isReportLogCenter);
  EXPECT_TRUE(engine.servers.empty());
  EXPECT_TRUE(engine.clients.empty());
  EXPECT_TRUE(engine.threadPools.empty());
  EXPECT_FALSE(engine.isUseZookeeper);
  EXPECT_EQ(engine.hostip, "");
  EXPECT_EQ(engine.zkRunningDir, "");
  EXPECT_EQ(engine.zkserver, "");
  EXPECT_FALSE(engine.debugmodel);
  EXPECT_EQ(engine.serverDeployType, 0);
  EXPECT_FALSE(engine.isTopology);
  EXPECT_FALSE(engine.isReqStatis);

  const NetClientConfig client;
  EXPECT_EQ(client.tagTemplate, "");
  EXPECT_EQ(client.address, "");
  EXPECT_FALSE(client.isGetdAddressFromNameServer);
  EXPECT_FALSE(client.isUsedAloneIO);
  EXPECT_EQ(client.timeoutSecond, 60);
  EXPECT_EQ(client.keepAliveCheckSecond, 3);
  EXPECT_EQ(client.reconnectSecond, -1);
  EXPECT_EQ(client.requestTimeoutSecond, 60);
  EXPECT_FALSE(client.isUseSSL);
  EXPECT_EQ(client.sslCaPath, "");
  EXPECT_EQ(client.proxyType, 0);
  EXPECT_EQ(client.proxyIp, "");
  EXPECT_EQ(client.proxyPort, 0);
  EXPECT_FALSE(client.proxyNeedCheck);
  EXPECT_EQ(client.proxyUserName, "");
  EXPECT_EQ(client.proxyPassword, "");
  EXPECT_EQ(client.packageDir, "");

  const NetServerConfig server;
  EXPECT_EQ(server.tag, "");
  EXPECT_EQ(server.address, "");
  EXPECT_FALSE(server.isGetdAddressFromNameServer);
  EXPECT_EQ(server.timeoutSecond, 60);
  // The largest int32_t value.
  EXPECT_EQ(server.maxConnectionNum, 2147483647);
  EXPECT_FALSE(server.isAutoBind);
  EXPECT_FALSE(server.isUseSSL);
  EXPECT_EQ(server.crtPath, "");
  EXPECT_EQ(server.serverKeyPath, "");
  EXPECT_EQ(server.tempDhPath, "");
  EXPECT_EQ(server.sslPassword, "");
  EXPECT_EQ(server.packageDir, "");
}

TEST(RpcConfigTest, EmptyStoreReadsDefaultsWithTwentySecondReports) {
  // Empty text, a lone comment, an empty app section and an app key placed under another section
  // all leave the record at the reader defaults, because engine keys count only in the app
  // section.
  for (const char* text : {"", "# nothing\n", "[app]\n", "[other]\nnetThreadNum=7\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(readText(text), readerDefaults());
  }
}

TEST(RpcConfigTest, AppSectionKeys) {
  struct Case {
    const char* text;
    std::function<void(NetEngineConfig&)> expect;
  };
  // An empty lambda means the text changes nothing and the reader defaults stand.
  const Case kCases[] = {
      {"[app]\nappName=Desk A\nnetThreadNum=3\ndispatcherThreadNum=2\nlogPath=log.properties\n"
       "reportSeconds=5\nserverDeployType=2\nzkRunningDir=/zk\nhostip=10.0.0.1\n"
       "zkserver=zk:2181\nclientLatestVersion=1.2.3.4\n",
       [](NetEngineConfig& e) {
         // The value keeps its inner space and its capitals.
         e.appName = "Desk A";
         e.netThreadNum = 3;
         e.dispatcherThreadNum = 2;
         e.logPath = "log.properties";
         e.reportSeconds = 5;
         e.serverDeployType = 2;
         e.zkRunningDir = "/zk";
         e.hostip = "10.0.0.1";
         e.zkserver = "zk:2181";
         e.clientLatestVersion = "1.2.3.4";
       }},
      // Section names and keys are case-insensitive and trimmed; values keep their case.
      {"[APP]\n NetThreadNum = 4 \nLOGPATH=Logs/Log.Properties\nDebugModel=1\n",
       [](NetEngineConfig& e) {
         e.netThreadNum = 4;
         e.logPath = "Logs/Log.Properties";
         e.debugmodel = true;
       }},
      // logWatch alone is on for anything but 0, even for text that is no number.
      {"[app]\nlogWatch=0\n", [](NetEngineConfig& e) { e.logWatch = false; }},
      {"[app]\nlogWatch=abc\n", [](NetEngineConfig&) {}},
      {"[app]\nlogWatch=-1\n", [](NetEngineConfig&) {}},
      {"[app]\nlogWatch=\n", [](NetEngineConfig&) {}},
      // Every other flag is on only for 1.
      {"[app]\nisUseZookeeper=1\ndebugmodel=1\nisReportLogCenter=1\n",
       [](NetEngineConfig& e) {
         // The two cases after this one leave every flag at its default with 2, true, yes, -1, 0
         // and 01a. The last of these shows that a leading 1 followed by more text does not count.
         e.isUseZookeeper = true;
         e.debugmodel = true;
         e.isReportLogCenter = true;
       }},
      {"[app]\nisUseZookeeper=2\ndebugmodel=true\nisReportLogCenter=yes\nisTopology=01a\n",
       [](NetEngineConfig&) {}},
      {"[app]\nisReportLogCenter=-1\nisReqStatis=0\n", [](NetEngineConfig&) {}},
      // Topology and statistics imply the log center, whatever it says itself.
      {"[app]\nisTopology=1\nisReportLogCenter=0\n",
       [](NetEngineConfig& e) {
         // The text's isReportLogCenter=0 loses to isTopology being on.
         e.isTopology = true;
         e.isReportLogCenter = true;
       }},
      {"[app]\nisReqStatis=1\n",
       [](NetEngineConfig& e) {
         e.isReqStatis = true;
         e.isReportLogCenter = true;
       }},
      // Unusable numbers fall back to the reader's defaults; odd counts are stored as written.
      {"[app]\nreportSeconds=abc\nnetThreadNum=3000000000\ndispatcherThreadNum=\n",
       [](NetEngineConfig&) {}},
      {"[app]\nnetThreadNum=0\ndispatcherThreadNum=-2\nreportSeconds=0\n",
       [](NetEngineConfig& e) {
         // Zero and negative counts are kept, because the reader checks that a value parses, not
         // its range. In the case before, 3000000000 is past int32_t and falls back to 1, and the
         // empty and abc values fall back as well.
         e.netThreadNum = 0;
         e.dispatcherThreadNum = -2;
         e.reportSeconds = 0;
       }},
      {"[app]\nclientLatestVersion=\n", [](NetEngineConfig&) {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts from readerDefaults, not a plain record, because readText goes through the reader,
    // which sets the 20-second report.
    NetEngineConfig expected = readerDefaults();
    c.expect(expected);
    EXPECT_EQ(readText(c.text), expected);
  }
}

// Each body is read under a [client_x] header two ways: through the engine reader, where it lands
// in clients under the section name, and through readNetClientConfig directly. Both must give the
// same record, and expectations start from a default-constructed client record.
TEST(RpcConfigTest, ClientSectionKeys) {
  struct Case {
    const char* body;
    std::function<void(NetClientConfig&)> expect;
  };
  const Case kCases[] = {
      {"", [](NetClientConfig&) {}},
      {"tagTemplate=qzlog.*\naddress=127.0.0.1:5000\nisGetdAddressFromNameServer=1\n"
       "isUsedAloneIO=1\ntimeoutSecond=30\nkeepAliveCheckSecond=0\nreconnectSecond=5\n"
       "requestTimeoutSecond=10\nisUseSSL=1\nsslCaPath=/etc/ca.pem\nproxyType=3\n"
       "proxyIp=127.0.0.1\nproxyPort=1080\nproxyNeedCheck=1\nproxyUserName=user1\n"
       "proxyPassword=p@ss=word\npackageDir=/tmp/dump\n",
       [](NetClientConfig& e) {
         e.tagTemplate = "qzlog.*";
         e.address = "127.0.0.1:5000";
         e.isGetdAddressFromNameServer = true;
         e.isUsedAloneIO = true;
         e.timeoutSecond = 30;
         e.keepAliveCheckSecond = 0;
         e.reconnectSecond = 5;
         e.requestTimeoutSecond = 10;
         e.isUseSSL = true;
         e.sslCaPath = "/etc/ca.pem";
         e.proxyType = 3;
         e.proxyIp = "127.0.0.1";
         e.proxyPort = 1080;
         e.proxyNeedCheck = true;
         e.proxyUserName = "user1";
         // The value holds its own '=' and is kept whole, so a line splits at its first '='.
         e.proxyPassword = "p@ss=word";
         e.packageDir = "/tmp/dump";
       }},
      {"proxyPort=8080\nPROXYUSERNAME=user1\nproxyPassword=Secret\n",
       [](NetClientConfig& e) {
         // This default-built store matches PROXYUSERNAME as proxyUserName, and the password keeps
         // its capitals.
         e.proxyPort = 8080;
         e.proxyUserName = "user1";
         e.proxyPassword = "Secret";
       }},
      {"isUseSSL=2\nproxyNeedCheck=true\nisGetdAddressFromNameServer=yes\nisUsedAloneIO=-1\n",
       [](NetClientConfig&) {}},
      {"timeoutSecond=abc\nreconnectSecond=\nproxyPort=99999999999\nrequestTimeoutSecond=1.5\n",
       [](NetClientConfig&) {}},
      {"timeoutSecond=-5\nreconnectSecond=0\nproxyType=9\n",
       [](NetClientConfig& e) {
         // A negative timeout and proxyType 9 are stored as written, and range checks are left to
         // unusableClientSettings. In the case before, abc, an empty value, 99999999999 (past
         // int32_t) and 1.5 each leave their field at its default.
         e.timeoutSecond = -5;
         e.reconnectSecond = 0;
         e.proxyType = 9;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    NetClientConfig expected;
    c.expect(expected);
    // Built with the store's own defaults, unlike readText, which passes lowerCase.
    utils::Configuration configuration;
    configuration.parse(std::string("[client_x]\n") + c.body);
    const NetEngineConfig engine = net::readNetEngineConfig(configuration);
    EXPECT_EQ(engine.clients, (std::map<std::string, NetClientConfig>{{"client_x", expected}}));
    EXPECT_EQ(net::readNetClientConfig(configuration, "client_x"), expected);
  }
}

// unusableClientSettings gives one "key=value, takes low to high" message per out-of-range field,
// in the order requestTimeoutSecond, proxyType, proxyPort, as the last case shows. timeoutSecond,
// keepAliveCheckSecond and reconnectSecond at -1 raise nothing.
TEST(RpcConfigTest, UnusableClientSettingsNameTheKeyAndItsRange) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* body;
    std::vector<std::string> unusable;
  };
  const Case kCases[] = {
      {"", {}},
      // Ends of each range, and the keys whose 0 or less switches something off.
      {"requestTimeoutSecond=0\nproxyType=0\nproxyPort=0\n", {}},
      {"requestTimeoutSecond=2147483\nproxyType=3\nproxyPort=65535\n", {}},
      {"timeoutSecond=-1\nkeepAliveCheckSecond=-1\nreconnectSecond=-1\n", {}},
      {"requestTimeoutSecond=-1\n", {"requestTimeoutSecond=-1, takes 0 to 2147483"}},
      {"requestTimeoutSecond=2147484\n", {"requestTimeoutSecond=2147484, takes 0 to 2147483"}},
      {"proxyType=4\n", {"proxyType=4, takes 0 to 3"}},
      {"proxyType=-1\n", {"proxyType=-1, takes 0 to 3"}},
      {"proxyPort=65536\n", {"proxyPort=65536, takes 0 to 65535"}},
      {"proxyPort=-1\n", {"proxyPort=-1, takes 0 to 65535"}},
      {"requestTimeoutSecond=-2147483648\nproxyType=2147483647\nproxyPort=-2147483648\n",
       {"requestTimeoutSecond=" + std::to_string(kMin) + ", takes 0 to 2147483",
        "proxyType=" + std::to_string(kMax) + ", takes 0 to 3",
        "proxyPort=" + std::to_string(kMin) + ", takes 0 to 65535"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    utils::Configuration configuration;
    configuration.parse(std::string("[client_x]\n") + c.body);
    // The record is read first, so the messages print the stored int32_t values, such as the two
    // limits in the last case.
    EXPECT_EQ(net::unusableClientSettings(net::readNetClientConfig(configuration, "client_x")),
              c.unusable);
  }
}

// A server record is keyed in servers by its tag field, not by its section name, so a section
// without a tag lands under the empty key. The direct reader still takes the section name.
TEST(RpcConfigTest, ServerSectionKeys) {
  struct Case {
    const char* body;
    std::function<void(NetServerConfig&)> expect;
  };
  const Case kCases[] = {
      // No tag: stored under the empty tag.
      {"", [](NetServerConfig&) {}},
      {"tag=quotes\naddress=0.0.0.0:7000\nisGetdAddressFromNameServer=1\ntimeoutSecond=9\n"
       "maxConnectionNum=100\nisAutoBind=1\nisUseSSL=1\ncrtPath=s.crt\nserverKeyPath=s.key\n"
       "tempDhPath=dh.pem\nsslPassword=k3y\npackageDir=dump\n",
       [](NetServerConfig& e) {
         e.tag = "quotes";
         e.address = "0.0.0.0:7000";
         e.isGetdAddressFromNameServer = true;
         e.timeoutSecond = 9;
         e.maxConnectionNum = 100;
         e.isAutoBind = true;
         e.isUseSSL = true;
         e.crtPath = "s.crt";
         e.serverKeyPath = "s.key";
         e.tempDhPath = "dh.pem";
         e.sslPassword = "k3y";
         e.packageDir = "dump";
       }},
      {"isAutoBind=2\nisUseSSL=true\nmaxConnectionNum=abc\ntimeoutSecond=\n",
       [](NetServerConfig&) {}},
      {"maxConnectionNum=-1\n", [](NetServerConfig& e) { e.maxConnectionNum = -1; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    NetServerConfig expected;
    c.expect(expected);
    utils::Configuration configuration;
    configuration.parse(std::string("[server1]\n") + c.body);
    const NetEngineConfig engine = net::readNetEngineConfig(configuration);
    // The key is expected.tag, which is empty in the first case.
    EXPECT_EQ(engine.servers, (std::map<std::string, NetServerConfig>{{expected.tag, expected}}));
    EXPECT_EQ(net::readNetServerConfig(configuration, "server1"), expected);
  }
}

// After lower-casing, sections whose names begin with server are read as servers and those
// beginning with client as clients. So serverclient is a server with tag sc and clientserver is a
// client, while xclient, serve, cli and the nameless section are skipped.
TEST(RpcConfigTest, SectionNamePrefixChoosesTheReader) {
  const NetEngineConfig config = readText(
      "[server]\ntag=t\naddress=a0\n"
      "[serverB]\ntag=t\naddress=a2\n"
      "[serverA]\ntag=t\naddress=a1\n"
      "[clientB]\naddress=b\n[clientA]\naddress=a\n"
      "[clientserver]\n[serverclient]\ntag=sc\n[Client_x]\n"
      "[xclient]\n[serve]\n[cli]\n[app]\n[threadPools]\nio=1\n[]\n");
  // Three sections share tag t and only one entry survives. "sc" sorts before "t".
  EXPECT_EQ(keysOf(config.servers), (std::vector<std::string>{"sc", "t"}));
  // Sections are visited in byte order, so the last of a shared tag is serverb's.
  EXPECT_EQ(config.servers.at("t").address, "a2");
  // Client keys are the lower-cased section names, Client_x included. clientserver has no keys of
  // its own but still makes an entry.
  EXPECT_EQ(keysOf(config.clients),
            (std::vector<std::string>{"client_x", "clienta", "clientb", "clientserver"}));
  EXPECT_EQ(config.clients.at("clienta").address, "a");
  EXPECT_EQ(config.clients.at("clientb").address, "b");
}

// Every key of the threadPools section becomes a pool, lower-cased like other keys. Text that is
// no number gives 0 instead of being skipped, and negatives are kept.
TEST(RpcConfigTest, ThreadPoolsSection) {
  struct Case {
    const char* text;
    std::map<std::string, int32_t> expected;
  };
  const Case kCases[] = {
      {"[threadPools]\nio=4\ncalc=x\n", {{"io", 4}, {"calc", 0}}},
      {"[THREADPOOLS]\nIO=4\nNeg=-3\n", {{"io", 4}, {"neg", -3}}},
      {"[threadPools]\n", {}},
      {"[app]\nio=4\n", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The last case puts io under app, which makes no pool.
    EXPECT_EQ(readText(c.text).threadPools, c.expected);
  }
}

// With lower-casing off, Client1 fails the client prefix and drops out, Address misses address,
// ThreadPools and APP are ignored and NetThreadNum goes unread. Only exact names count, and the
// threadPools key keeps its capitals.
TEST(RpcConfigTest, WithoutLowerCasingNamesMustMatchExactly) {
  const NetEngineConfig config = readText(
      "[Client1]\naddress=x\n[client2]\nAddress=y\n"
      "[ThreadPools]\nio=4\n[threadPools]\nIO=2\n"
      "[APP]\nnetThreadNum=3\n[app]\nNetThreadNum=5\ndispatcherThreadNum=2\n",
      0);
  EXPECT_EQ(keysOf(config.clients), (std::vector<std::string>{"client2"}));
  EXPECT_EQ(config.clients.at("client2").address, "");
  EXPECT_EQ(config.threadPools, (std::map<std::string, int32_t>{{"IO", 2}}));
  // NetThreadNum under [app] is not matched, so the default of 1 stays, while dispatcherThreadNum
  // is read.
  EXPECT_EQ(config.netThreadNum, 1);
  EXPECT_EQ(config.dispatcherThreadNum, 2);
}

// The copy, taken before the move, is what the target must equal. The source's strings and maps
// are then required to be empty.
TEST(RpcConfigTest, MoveAssignmentTakesTextsAndMaps) {
  NetEngineConfig source = readText(
      "[app]\nappName=desk\nlogPath=log.properties\n[client1]\naddress=h:1\n"
      "[threadPools]\nio=2\n");
  const NetEngineConfig copy = source;
  NetEngineConfig target;
  target = std::move(source);
  EXPECT_EQ(target, copy);
  EXPECT_EQ(source.appName, "");  // NOLINT(bugprone-use-after-move): the source is left empty
  EXPECT_EQ(source.logPath, "");
  EXPECT_TRUE(source.clients.empty());
}

}  // namespace
