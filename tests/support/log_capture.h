#pragma once

#include <log4cxx/logger.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class CaptureSink;

struct CapturedLine {
  int level;  // log4cxx's integer level
  std::string message;
};

// Collects what one logger writes, at every level, while it lives; the logger's level and
// additivity come back afterwards, and its sink stays attached, dropping every line. A line that
// another thread logs while the capture ends is dropped, never written into freed memory; a
// test that asserts on a line waits for it.
class LogCapture {
 public:
  explicit LogCapture(const std::string& loggerName);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  std::vector<std::string> messages() const;
  void clear();
  const log4cxx::LoggerPtr& logger() const { return logger_; }

 private:
  log4cxx::LoggerPtr logger_;
  std::shared_ptr<CaptureSink> sink_;
  log4cxx::LevelPtr savedLevel_;
  bool savedAdditivity_;
};

}  // namespace testsupport
