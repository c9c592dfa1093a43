#pragma once

// The program's log lines. A site names its own qualified function and writes a Boost.Format
// text with numbered placeholders:
//
//   GKLOG_INFO("net::NetConnection::doSendKeepAlive", "keep-alive to %1%, idle %2% s", peer, idle);
//
// gives "[<this as signed decimal>] [net::NetConnection::doSendKeepAlive] keep-alive to ..." on
// the logger "GKStdFile". Nothing is formatted unless the logger is enabled for the level.
// GKLOG_AT takes the object address explicitly (static functions, lambdas); GKLOG_PRINTF writes
// a printf-style message without the prefix through gkStdLogNew.

#include <log4cxx/logger.h>

#include <boost/format.hpp>
#include <cstdint>
#include <string>

namespace utils {

// log4cxx's integer levels.
inline constexpr int kLogTrace = 5000;
inline constexpr int kLogDebug = 10000;
inline constexpr int kLogInfo = 20000;
inline constexpr int kLogWarn = 30000;
inline constexpr int kLogError = 40000;

namespace detail {
const log4cxx::LoggerPtr* makeStdLogger();
}

// The logger "GKStdFile", looked up once and never released.
inline const log4cxx::LoggerPtr& stdLogger() {
  static const log4cxx::LoggerPtr* const logger = detail::makeStdLogger();
  return *logger;
}

// The level of one of the five integers above; a null pointer for any other integer.
const log4cxx::LevelPtr& logLevel(int level);

// Whether the logger exists and is enabled for the level; false for an unknown level. Inline
// and cheap when the level is below the logger's: a disabled site costs a few compares.
inline bool logEnabled(const log4cxx::LoggerPtr& logger, int level) {
  switch (level) {
    case kLogTrace:
      return log4cxx::Logger::isTraceEnabledFor(logger);
    case kLogDebug:
      return log4cxx::Logger::isDebugEnabledFor(logger);
    case kLogInfo:
      return log4cxx::Logger::isInfoEnabledFor(logger);
    case kLogWarn:
      return log4cxx::Logger::isWarnEnabledFor(logger);
    case kLogError:
      return log4cxx::Logger::isErrorEnabledFor(logger);
    default:
      return false;
  }
}

// Held by a thread of ours while it uses log4cxx. Once the process has begun to exit, open()
// is false and the thread must leave log4cxx alone: its static objects are destroyed after our
// exit handler, while our threads may still be running. The exit handler waits (briefly) for
// holders to let go.
class LoggingUse {
 public:
  LoggingUse();
  ~LoggingUse();
  LoggingUse(const LoggingUse&) = delete;
  LoggingUse& operator=(const LoggingUse&) = delete;
  bool open() const { return open_; }

 private:
  bool open_;
};

// Writes a line without a level test (the caller tested); dropped once the process exits.
void writeLog(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level,
              const std::string& line, const log4cxx::spi::LocationInfo& where);

// Formats printf-style into a 4096-byte buffer and writes it without a level test. A message
// of 4096 characters or more is dropped, not cut. Returns the full formatted length, or -1 when
// formatting failed (what was formatted is still written).
int gkStdLogNew(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level,
                const char* format, ...) __attribute__((format(printf, 3, 4)));

// Closes the door of LoggingUse, waits briefly for the holders, then closes (flushes) the
// appenders. Runs by itself at exit.
void closeLogging();

// Registers that exit handler (again) after log4cxx has built new objects, as a configuration
// does; handlers registered later run earlier.
void registerLogExitHandler();

namespace detail {

// "[<address as signed decimal>] [<function>] "
std::string logLinePrefix(const void* self, const char* function);

// Fills the narrowing cache of the global locale's ctype<char> once. The library fills it lazily,
// a byte at a time, from whichever thread parses a format first: a data race between threads
// that log at the same moment. True once done.
bool primeFormatLocale();

// Never throws for a text whose placeholders do not match the arguments: a log line must not
// take its thread down.
template <typename... Args>
std::string formatLogLine(const void* self, const char* function, const char* text,
                          const Args&... args) {
  [[maybe_unused]] static const bool primed = primeFormatLocale();
  boost::format message;
  message.exceptions(boost::io::no_error_bits);
  message.parse(text);
  (void)(message % ... % args);
  return logLinePrefix(self, function) + message.str();
}

}  // namespace detail
}  // namespace utils

#define GKLOG_AT(level, self, function, ...)                                             \
  do {                                                                                   \
    const int gklogLevel = (level);                                                      \
    const ::log4cxx::LoggerPtr& gklogLogger = ::utils::stdLogger();                      \
    if (::utils::logEnabled(gklogLogger, gklogLevel)) {                                  \
      ::utils::writeLog(gklogLogger, ::utils::logLevel(gklogLevel),                      \
                        ::utils::detail::formatLogLine((self), (function), __VA_ARGS__), \
                        LOG4CXX_LOCATION);                                               \
    }                                                                                    \
  } while (0)

#define GKLOG_TRACE(function, ...) GKLOG_AT(::utils::kLogTrace, this, function, __VA_ARGS__)
#define GKLOG_DEBUG(function, ...) GKLOG_AT(::utils::kLogDebug, this, function, __VA_ARGS__)
#define GKLOG_INFO(function, ...) GKLOG_AT(::utils::kLogInfo, this, function, __VA_ARGS__)
#define GKLOG_WARN(function, ...) GKLOG_AT(::utils::kLogWarn, this, function, __VA_ARGS__)
#define GKLOG_ERROR(function, ...) GKLOG_AT(::utils::kLogError, this, function, __VA_ARGS__)

#define GKLOG_PRINTF(level, ...)                                                     \
  do {                                                                               \
    const int gklogLevel = (level);                                                  \
    const ::log4cxx::LoggerPtr& gklogLogger = ::utils::stdLogger();                  \
    if (::utils::logEnabled(gklogLogger, gklogLevel)) {                              \
      ::utils::gkStdLogNew(gklogLogger, ::utils::logLevel(gklogLevel), __VA_ARGS__); \
    }                                                                                \
  } while (0)
