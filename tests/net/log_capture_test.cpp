#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The I/O threads of a test may still log when its capture ends (an aborted read reports
// after the close that the test waited for): the capture must end safely under them.
TEST(LogCapture, EndsSafelyWhileAnotherThreadLogs) {
  const auto logger = log4cxx::Logger::getLogger("test.capture.ending");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) LOG4CXX_DEBUG(logger, "from the I/O thread");
  });
  int captured = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (int i = 0; i < 50 || std::chrono::steady_clock::now() < until; ++i) {
    testsupport::LogCapture capture("test.capture.ending");
    std::this_thread::yield();
    for (const auto& line : capture.lines()) captured += line.message == "from the I/O thread";
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(captured, 0);
}

}  // namespace
