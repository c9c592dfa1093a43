#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace utils {
class Configuration;
}

namespace net {

// Kinds of a configuration value. A Flag is on only for the integer value 1 ("true", "yes"
// and 2 leave it off). Texts are the store's bytes, unconverted.
namespace config_kind {
using Text = std::string;
using Int = int32_t;
using Flag = bool;
}  // namespace config_kind

// One row per key of a client section: kind, field and key name, default (of the record and of
// the reader alike).
#define NET_CLIENT_CONFIG_FIELDS(X)                                        \
  X(Text, tagTemplate, {}) /* regex matched against client names */        \
  X(Text, address, {})     /* host:port */                                 \
  X(Flag, isGetdAddressFromNameServer, false)                              \
  X(Flag, isUsedAloneIO, false)                                            \
  X(Int, timeoutSecond, 60)       /* receive time-out; off unless > 0 */   \
  X(Int, keepAliveCheckSecond, 3) /* idle time before a keep-alive */      \
  X(Int, reconnectSecond, -1)     /* no reconnect unless > 0 */            \
  X(Int, requestTimeoutSecond, 60)                                         \
  X(Flag, isUseSSL, false)                                                 \
  X(Text, sslCaPath, {}) /* trusted CA certificates */                     \
  X(Int, proxyType, 0)   /* 0 direct, 1 HTTP, 2 SOCKS4, 3 SOCKS5 */        \
  X(Text, proxyIp, {})                                                     \
  X(Int, proxyPort, 0)                                                     \
  X(Flag, proxyNeedCheck, false) /* SOCKS5 user/password authentication */ \
  X(Text, proxyUserName, {})                                               \
  X(Text, proxyPassword, {}) /* secret: never log it */                    \
  X(Text, packageDir, {})    /* receive dump directory; empty: none */

// One row per key of a server section. No server is ever started; the sections are only read.
#define NET_SERVER_CONFIG_FIELDS(X)                             \
  X(Text, tag, {})                                              \
  X(Text, address, {})                                          \
  X(Flag, isGetdAddressFromNameServer, false)                   \
  X(Int, timeoutSecond, 60)                                     \
  X(Int, maxConnectionNum, std::numeric_limits<int32_t>::max()) \
  X(Flag, isAutoBind, false)                                    \
  X(Flag, isUseSSL, false)                                      \
  X(Text, crtPath, {})                                          \
  X(Text, serverKeyPath, {})                                    \
  X(Text, tempDhPath, {})                                       \
  X(Text, sslPassword, {}) /* secret: never log it */           \
  X(Text, packageDir, {})

#define NET_CONFIG_DECLARE_FIELD(kind, name, def) config_kind::kind name = def;

// Settings of one "client..." section, handed to each RPCClient the engine makes.
struct NetClientConfig {
  NET_CLIENT_CONFIG_FIELDS(NET_CONFIG_DECLARE_FIELD)
  friend bool operator==(const NetClientConfig&, const NetClientConfig&) = default;
};

// Settings of one "server..." section.
struct NetServerConfig {
  NET_SERVER_CONFIG_FIELDS(NET_CONFIG_DECLARE_FIELD)
  friend bool operator==(const NetServerConfig&, const NetServerConfig&) = default;
};

#undef NET_CONFIG_DECLARE_FIELD

// The whole engine's settings: section "app", every server and client section, "threadPools".
// A default-constructed record is what the engine carries before its start-up reads the file.
struct NetEngineConfig {
  int32_t netThreadNum = 1;
  int32_t dispatcherThreadNum = 1;
  std::string appName;
  std::string logPath;  // log4cxx properties file; empty: no logging set-up
  bool logWatch = true;
  int32_t reportSeconds = 60;  // the reader's default is 20
  std::string clientLatestVersion = "0.0.0.0000";
  bool isReportLogCenter = false;
  std::map<std::string, NetServerConfig> servers;  // by tag
  std::map<std::string, NetClientConfig> clients;  // by section name; tried in this order
  std::map<std::string, int32_t> threadPools;      // pool name -> thread count
  bool isUseZookeeper = false;
  std::string hostip;
  std::string zkRunningDir;
  std::string zkserver;
  bool debugmodel = false;
  int32_t serverDeployType = 0;
  bool isTopology = false;
  bool isReqStatis = false;

  friend bool operator==(const NetEngineConfig&, const NetEngineConfig&) = default;
};

// Reads every setting from a loaded store; missing sections, keys and unparsable numbers give
// their defaults. Never throws of its own and keeps no reference to the store.
NetEngineConfig readNetEngineConfig(const utils::Configuration& configuration);

// requestTimeoutSecond's largest value: its milliseconds still fit a 32-bit wait.
inline constexpr int32_t kMaxRequestTimeoutSecond = std::numeric_limits<int32_t>::max() / 1000;

// One text per value of `config` that no request could use as meant, each "key=value, takes
// MIN to MAX": requestTimeoutSecond below 0 (every blocking call would fail at once) or above
// kMaxRequestTimeoutSecond, proxyType outside 0 to 3 (every connect would fail), proxyPort
// outside 0 to 65535 (another port would be used). Empty when all are usable.
std::vector<std::string> unusableClientSettings(const NetClientConfig& config);

// One client or server section alone, as readNetEngineConfig reads it.
NetClientConfig readNetClientConfig(const utils::Configuration& configuration,
                                    const std::string& section);
NetServerConfig readNetServerConfig(const utils::Configuration& configuration,
                                    const std::string& section);

}  // namespace net
