/*
 * Reads the engine's settings out of a loaded Configuration store into plain records, and checks a
 * client record's values against their ranges. The header's field lists expand through
 * NET_CONFIG_READ_FIELD into one read per key, where the field's kind picks readText, readInt or
 * readFlag. readNetEngineConfig reads section "app" first, then every section whose name starts
 * with "server" or "client", then each key of "threadPools".
 */
#include "net/rpc_config.h"

#include <utility>
#include <vector>

#include "utils/configuration.h"

namespace net {
namespace {

using utils::Configuration;

// An absent key reads as empty, which is every text's default.
std::string readText(const Configuration& c, const std::string& section, const char* key,
                     const std::string&) {
  return c.getString(section, key);
}

int32_t readInt(const Configuration& c, const std::string& section, const char* key, int32_t def) {
  return c.getInt(section, key, def);
}

bool readFlag(const Configuration& c, const std::string& section, const char* key, bool) {
  // The passed default goes unused: an absent or unparsable key reads 0, which is off. That
  // matches the false default of every flag row.
  return c.getInt(section, key, 0) == 1;
}

// The one flag that is on for anything but 0, including values that are not numbers.
bool readFlagNonZero(const Configuration& c, const std::string& section, const char* key) {
  return c.getInt(section, key, 1) != 0;
}

// The field's name doubles as the key, and the record's initialised value is the fallback. For
// example, X(Int, timeoutSecond, 60) becomes record.timeoutSecond = readInt(configuration,
// section, "timeoutSecond", record.timeoutSecond), so a missing key keeps 60.
#define NET_CONFIG_READ_FIELD(kind, name, def) \
  record.name = read##kind(configuration, section, #name, record.name);

}  // namespace

std::vector<std::string> unusableClientSettings(const NetClientConfig& config) {
  static constexpr struct {
    const char* key;
    // A pointer to member lets one loop check each listed field of any record.
    int32_t NetClientConfig::*field;
    int32_t min, max;
  } kRanges[] = {
      {"requestTimeoutSecond", &NetClientConfig::requestTimeoutSecond, 0, kMaxRequestTimeoutSecond},
      {"proxyType", &NetClientConfig::proxyType, 0, 3},
      {"proxyPort", &NetClientConfig::proxyPort, 0, 65535},
  };
  std::vector<std::string> unusable;
  for (const auto& range : kRanges) {
    const int32_t value = config.*range.field;
    // Both bounds are inclusive, so 0 and the maximum are usable.
    if (value >= range.min && value <= range.max) continue;
    // For example, proxyPort 70000 gives "proxyPort=70000, takes 0 to 65535".
    unusable.push_back(std::string(range.key) + "=" + std::to_string(value) + ", takes " +
                       std::to_string(range.min) + " to " + std::to_string(range.max));
  }
  return unusable;
}

NetClientConfig readNetClientConfig(const Configuration& configuration,
                                    const std::string& section) {
  NetClientConfig record;
  NET_CLIENT_CONFIG_FIELDS(NET_CONFIG_READ_FIELD)
  return record;
}

NetServerConfig readNetServerConfig(const Configuration& configuration,
                                    const std::string& section) {
  NetServerConfig record;
  NET_SERVER_CONFIG_FIELDS(NET_CONFIG_READ_FIELD)
  return record;
}

#undef NET_CONFIG_READ_FIELD

NetEngineConfig readNetEngineConfig(const Configuration& configuration) {
  NetEngineConfig record;
  const std::string app = "app";
  record.appName = configuration.getString(app, "appName");
  record.netThreadNum = readInt(configuration, app, "netThreadNum", 1);
  record.dispatcherThreadNum = readInt(configuration, app, "dispatcherThreadNum", 1);
  record.logPath = configuration.getString(app, "logPath");
  record.logWatch = readFlagNonZero(configuration, app, "logWatch");
  record.reportSeconds = readInt(configuration, app, "reportSeconds", 20);
  record.serverDeployType = readInt(configuration, app, "serverDeployType", 0);
  record.isUseZookeeper = readFlag(configuration, app, "isUseZookeeper", false);
  record.zkRunningDir = configuration.getString(app, "zkRunningDir");
  record.hostip = configuration.getString(app, "hostip");
  record.zkserver = configuration.getString(app, "zkserver");
  record.debugmodel = readFlag(configuration, app, "debugmodel", false);
  // An absent or empty value keeps the record's "0.0.0.0000".
  if (std::string version = configuration.getString(app, "clientLatestVersion"); !version.empty()) {
    record.clientLatestVersion = std::move(version);
  }
  record.isReportLogCenter = readFlag(configuration, app, "isReportLogCenter", false);
  record.isTopology = readFlag(configuration, app, "isTopology", false);
  record.isReqStatis = readFlag(configuration, app, "isReqStatis", false);
  // Topology and request statistics are only ever reported to the log center.
  if (record.isTopology || record.isReqStatis) record.isReportLogCenter = true;

  // Names are compared as stored: with lower-casing off, "Client1" is no client section.
  for (const std::string& section : configuration.getSections()) {
    if (section.starts_with("server")) {
      NetServerConfig server = readNetServerConfig(configuration, section);
      // The tag is copied before the record is moved into the map. Sections with the same tag
      // collide, and the one read later replaces the earlier.
      std::string tag = server.tag;
      record.servers.insert_or_assign(std::move(tag), std::move(server));
    } else if (section.starts_with("client")) {
      // Clients are keyed by their full section name, so each client section gets its own entry.
      record.clients.insert_or_assign(section, readNetClientConfig(configuration, section));
    }
  }

  const std::string pools = "threadPools";
  for (const std::string& key : configuration.getKeys(pools)) {
    // A count that is not a number reads 0.
    record.threadPools[key] = readInt(configuration, pools, key.c_str(), 0);
  }
  return record;
}

}  // namespace net
