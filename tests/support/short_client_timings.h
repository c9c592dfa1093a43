#pragma once

#include <chrono>

#include "trading/client_timings.h"

namespace testsupport {

// The trading client's waits cut short for tests: a connect that fails waits out a second,
// everything else comes round within tens of milliseconds.
inline zirediru::ClientTimings shortClientTimings() {
  using namespace std::chrono_literals;
  zirediru::ClientTimings t;
  t.connectWait = 1000ms;  // only failures wait it out; answers come well within
  t.readerWait = 10ms;
  t.heartbeatInterval = 20ms;
  t.lockWait = 100ms;
  t.lockRetry = 20ms;
  t.createRetry = 10ms;
  return t;
}

}  // namespace testsupport
