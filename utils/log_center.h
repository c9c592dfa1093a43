#pragma once

#include <log4cxx/logger.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "utils/singleton.h"

namespace utils {

// log4cxx's own watch interval for a properties file.
inline constexpr std::chrono::milliseconds kDefaultLogWatchPeriod{60000};

// The process's logging set-up: log4cxx configured from a properties file, dated log-file
// names, and the debug ids of the configuration. Loggers and appenders belong to log4cxx; the
// properties file defines them (the program creates none).
class CLogCenter : public CSingletonT<CLogCenter> {
 public:
  CLogCenter() = default;
  virtual ~CLogCenter() = default;

  // Configures log4cxx from the properties file; with watch set, log4cxx re-reads the file
  // when it changes, checking every watchPeriod. Errors in the file are log4cxx's to report.
  void configure(const std::string& path, bool watch,
                 std::chrono::milliseconds watchPeriod = kDefaultLogWatchPeriod);

  // Without a properties file nothing is configured and no appender exists: log4cxx's own
  // complaint about that ("no appender could be found") would be the only thing on stderr.
  // Silences log4cxx's internal messages; configure() turns them back on.
  void quietUnconfigured();

  // Puts today's date (UTC+8) into the file names of the appenders "fa1", "fa2", "fa3" and
  // "fa5" of "GKStdFile", "GKDbgFile", "GKFormulaFile" and "GKPerformanceFile", after removing
  // old dated files. Runs once at start-up; files are not switched at midnight.
  void appendDateToLogFiles();

  // Keeps today's file and the two newest earlier dated files of the appender; deletes the
  // other dated files of that appender, and nothing else. An empty logger name is the root.
  void removeOldLogFiles(const std::string& loggerName, const std::string& appenderName,
                         const std::string& date);

  // Switches the appender to the dated form of its current file name.
  void setDatedLogFile(const std::string& loggerName, const std::string& appenderName,
                       const std::string& date);

  // Runs on the initialising thread before any other thread starts: no lock.
  void addDebugId(int32_t id) { debugIds_.insert(id); }
  const std::set<int32_t>& debugIds() const { return debugIds_; }

 private:
  std::set<int32_t> debugIds_;
};

// The file name of the logger's appender of that name, or "" when the logger is null, has no
// such appender, or the appender does not write to a file.
std::string appenderFileName(const log4cxx::LoggerPtr& logger, const std::string& appenderName);

// "log/app.log" + "20240105" gives "log/app_20240105.log"; a name without an extension gets
// the date at its end. Only the last path component's dot counts.
std::string datedLogFileName(const std::string& fileName, const std::string& date);

// Reopens the logger's file appender of that name on fileName; does nothing for a missing or
// non-file appender.
void setAppenderFile(const log4cxx::LoggerPtr& logger, const std::string& appenderName,
                     const std::string& fileName);

}  // namespace utils
