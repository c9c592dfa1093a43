#pragma once

#include <chrono>

namespace zirediru {

// Every wait and pause of the trading client. The defaults are what scripts and the terminal
// expect; tests shorten them, from C++ or through the Python module's private
// _set_client_timings.
struct ClientTimings {
  std::chrono::milliseconds connectWait{3000};       // for the terminal's connect answer
  std::chrono::milliseconds readerWait{1000};        // one wait of the down-queue reader
  std::chrono::milliseconds heartbeatInterval{900};  // least time between two heartbeats
  std::chrono::milliseconds lockWait{2000};          // for the session's lock file
  std::chrono::milliseconds lockRetry{200};          // between two tries of that lock
  std::chrono::milliseconds createRetry{200};        // between two creations of the down queue
  int createAttempts = 3;
  std::chrono::milliseconds modelWait{5000};  // for a model request's answer
};

}  // namespace zirediru
