#include "utils/log_center.h"

#include <fmt/format.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/loglog.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/propertyconfigurator.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/gklog.h"
#include "utils/thread_pool.h"
#include "utils/time_utils.h"

namespace utils {
namespace {

struct DatedAppender {
  const char* logger;
  const char* appender;
};

// There is no "fa4".
constexpr DatedAppender kDatedAppenders[] = {
    {"GKStdFile", "fa1"},
    {"GKDbgFile", "fa2"},
    {"GKFormulaFile", "fa3"},
    {"GKPerformanceFile", "fa5"},
};

constexpr std::size_t kDateDigits = 8;

log4cxx::LoggerPtr loggerNamed(const std::string& name) {
  return name.empty() ? log4cxx::Logger::getRootLogger() : log4cxx::Logger::getLogger(name);
}

log4cxx::FileAppenderPtr fileAppender(const log4cxx::LoggerPtr& logger,
                                      const std::string& appenderName) {
  if (!logger) return nullptr;
  const log4cxx::AppenderPtr appender = logger->getAppender(appenderName);
  if (!appender) return nullptr;
  return log4cxx::cast<log4cxx::FileAppender>(appender);
}

// Index of the extension's dot in the last path component, or npos. A leading dot names a
// hidden file, not an extension.
std::size_t extensionDot(const std::string& fileName) {
  const std::size_t slash = fileName.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = fileName.rfind('.');
  return dot == std::string::npos || dot <= start ? std::string::npos : dot;
}

// stem + "_" + eight digits + extension: the only names this program gives its log files.
bool isDatedName(const std::string& name, const std::string& stem, const std::string& extension) {
  if (name.size() != stem.size() + 1 + kDateDigits + extension.size()) return false;
  if (name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '_') return false;
  if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
    return false;
  }
  const auto digits = name.begin() + static_cast<std::ptrdiff_t>(stem.size() + 1);
  return std::all_of(digits, digits + kDateDigits, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::filesystem::file_time_type> lastWriteTime(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

// Re-reads the properties file when its modification time changes. log4cxx 1.0's own watch
// (configureAndWatch) joins its thread from a static destructor while that thread waits on a
// lock of an object already destroyed, so every process that used it hangs at exit. This
// thread is never joined: it ends with the process and stays out of log4cxx once exit begins.
class PropertiesWatch {
 public:
  static PropertiesWatch& instance() {
    static auto* const watch = new PropertiesWatch;  // never destroyed: its thread may run
    return *watch;
  }

  // Configures now and watches from now on; a path of "" stops watching.
  void configure(const std::string& path, std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    period_ = period;
    if (path_.empty()) return;
    lastWrite_ = lastWriteTime(path_);
    log4cxx::PropertyConfigurator::configure(log4cxx::File(path_));
    if (!started_) {
      startNamedThread("logwatch", [this] { run(); }).detach();
      started_ = true;
    }
  }

 private:
  void run() {
    for (;;) {
      std::chrono::milliseconds period;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        period = period_;
      }
      std::this_thread::sleep_for(period);
      const LoggingUse use;
      if (!use.open()) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (path_.empty()) continue;
      const auto written = lastWriteTime(path_);
      if (written && written != lastWrite_) {
        lastWrite_ = written;
        log4cxx::PropertyConfigurator::configure(log4cxx::File(path_));
      }
    }
  }

  std::mutex mutex_;
  std::string path_;
  std::chrono::milliseconds period_{kDefaultLogWatchPeriod};
  std::optional<std::filesystem::file_time_type> lastWrite_;
  bool started_ = false;
};

}  // namespace

void CLogCenter::configure(const std::string& path, bool watch,
                           std::chrono::milliseconds watchPeriod) {
  // Errors in the file are for the user to see.
  log4cxx::helpers::LogLog::setQuietMode(false);
  // Paths are UTF-8 on Linux: the conversion before opening a file is the identity.
  if (watch) {
    PropertiesWatch::instance().configure(path, watchPeriod);
  } else {
    PropertiesWatch::instance().configure("", watchPeriod);
    log4cxx::PropertyConfigurator::configure(log4cxx::File(path));
  }
  registerLogExitHandler();
}

void CLogCenter::quietUnconfigured() { log4cxx::helpers::LogLog::setQuietMode(true); }

void CLogCenter::appendDateToLogFiles() {
  const std::string date = fmt::format("{:08d}", dateOfSecondsUtc8(std::time(nullptr)));
  for (const auto& pair : kDatedAppenders) removeOldLogFiles(pair.logger, pair.appender, date);
  for (const auto& pair : kDatedAppenders) setDatedLogFile(pair.logger, pair.appender, date);
}

void CLogCenter::removeOldLogFiles(const std::string& loggerName, const std::string& appenderName,
                                   const std::string& date) {
  namespace fs = std::filesystem;
  // Still the undated name: the removal runs before the renaming. The appender has it open.
  const std::string current = appenderFileName(loggerNamed(loggerName), appenderName);
  if (current.empty()) return;
  const fs::path currentPath(current);
  const fs::path directory = currentPath.parent_path();
  std::error_code error;
  if (directory.empty() || !fs::is_directory(directory, error)) return;

  const std::string name = currentPath.filename().string();
  const std::size_t dot = extensionDot(name);
  const std::string stem = name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  const std::string today = datedLogFileName(name, date);

  // Only the directory itself: a dated name has no '/' after the stem.
  std::vector<std::string> candidates;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code entryError;
    if (it->is_directory(entryError)) continue;
    std::string entry = it->path().filename().string();
    if (entry != today && isDatedName(entry, stem, extension)) {
      candidates.push_back(std::move(entry));
    }
  }
  // Eight-digit dates sort by byte order; the last two are the newest before today.
  std::sort(candidates.begin(), candidates.end());
  constexpr std::size_t kKept = 2;
  for (std::size_t i = 0; i + kKept < candidates.size(); ++i) {
    std::error_code ignored;
    fs::remove(directory / candidates[i], ignored);  // a file that cannot go stays
  }
}

void CLogCenter::setDatedLogFile(const std::string& loggerName, const std::string& appenderName,
                                 const std::string& date) {
  const log4cxx::LoggerPtr logger = loggerNamed(loggerName);
  const std::string current = appenderFileName(logger, appenderName);
  // An appender without a file would otherwise start writing "_<date>" in the working
  // directory.
  if (current.empty()) return;
  setAppenderFile(logger, appenderName, datedLogFileName(current, date));
}

std::string appenderFileName(const log4cxx::LoggerPtr& logger, const std::string& appenderName) {
  const log4cxx::FileAppenderPtr appender = fileAppender(logger, appenderName);
  return appender ? appender->getFile() : std::string();
}

std::string datedLogFileName(const std::string& fileName, const std::string& date) {
  const std::size_t dot = extensionDot(fileName);
  if (dot == std::string::npos) return fileName + "_" + date;
  return fileName.substr(0, dot) + "_" + date + fileName.substr(dot);
}

void setAppenderFile(const log4cxx::LoggerPtr& logger, const std::string& appenderName,
                     const std::string& fileName) {
  const log4cxx::FileAppenderPtr appender = fileAppender(logger, appenderName);
  if (!appender) return;
  appender->setFile(fileName);
  log4cxx::helpers::Pool pool;
  appender->activateOptions(pool);
}

}  // namespace utils
