#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The I/O threads of a test may still log when its capture ends (an aborted read reports
// after the close that the test waited for): the capture must end safely under them. The
// captures start before the thread does, as a test's capture starts before its I/O.
TEST(LogCapture, EndsSafelyWhileAnotherThreadLogs) {
  const auto logger = log4cxx::Logger::getLogger("test.capture.ending");
  std::vector<std::unique_ptr<testsupport::LogCapture>> captures;
  for (int i = 0; i < 50; ++i) {
    captures.push_back(std::make_unique<testsupport::LogCapture>("test.capture.ending"));
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) LOG4CXX_DEBUG(logger, "from the I/O thread");
  });
  int captured = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!captures.empty()) {
    // The newest capture hears the thread; it then ends while the thread goes on logging.
    while (captures.back()->lines().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    for (const auto& line : captures.back()->lines()) {
      captured += line.message == "from the I/O thread";
    }
    captures.pop_back();
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(captured, 0);
}

}  // namespace
