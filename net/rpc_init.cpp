/*
 * Loads the configuration file named by path, with backslashes turned into slashes, makes a
 * relative logPath relative to that file's directory, and starts the engine with the result.
 * Returns -1 when the file cannot be loaded and 0 otherwise; a thread failure during start-up
 * comes out as std::runtime_error.
 */
#include "net/rpc_init.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <system_error>

#include "net/rpc_engine.h"
#include "utils/configuration.h"

namespace net {

std::string resolveLogPath(const std::string& configPath, const std::string& logPath) {
  // An absolute or empty logPath, or a config path with no directory, is returned unchanged. For
  // example "conf\app.ini" with "logs" gives "conf/logs".
  if (logPath.empty() || logPath.front() == '/') return logPath;
  std::string path = configPath;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return logPath;
  return path.substr(0, slash + 1) + logPath;
}

int rpcInit(const std::string& path) {
  std::string normalized = path;
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  auto configuration = boost::make_shared<utils::Configuration>(std::string(), 1);
  if (!configuration->load(normalized)) return -1;
  const std::string logPath = configuration->getString("app", "logPath");
  if (!logPath.empty()) {
    configuration->setValue("app", "logPath", resolveLogPath(normalized, logPath));
  }
  try {
    RPCEngine::instance()->init(configuration);
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("rpc_init: cannot make the engine's threads (") +
                             e.what() +
                             "): nothing was started; call rpc_init again once the process can "
                             "make threads");
  }
  return 0;
}

}  // namespace net
