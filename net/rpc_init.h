#pragma once

// Process start-up of the networking engine from a configuration file.

#include <string>

namespace net {

// Loads the file (missing or unreadable: every default), makes a relative logPath of [app]
// relative to the file's folder ('/' and '\\' both separate folders), and runs the engine's
// one-time start-up. 0 once started (a second call changes nothing); -1 when the file could
// not be loaded. Exceptions of the start-up reach the caller; std::runtime_error, saying so,
// when a thread cannot be made: nothing is started then, and a later call starts the engine.
int rpcInit(const std::string& path);

// The logPath value as the start-up uses it for a configuration file at configPath.
std::string resolveLogPath(const std::string& configPath, const std::string& logPath);

}  // namespace net
