#include "utils/gklog.h"

#include <log4cxx/logmanager.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <thread>

namespace utils {
namespace {

// Writes in progress, and whether the exit handler has closed the door. Both sides use
// sequentially consistent operations: a writer either sees the door closed or is counted.
std::atomic<int> gWriters{0};
std::atomic<bool> gClosed{false};

// A writer stuck in an appender (a full pipe) must not keep the process from exiting.
constexpr auto kExitDrainLimit = std::chrono::seconds(2);

void closeLoggingAtExit() { closeLogging(); }

// atexit handlers run before the static destructors of everything constructed before their
// registration, so the handler is registered after log4cxx has built its objects: after a
// configuration and after the first write.
void registerExitHandler() { std::atexit(closeLoggingAtExit); }

}  // namespace

LoggingUse::LoggingUse() {
  gWriters.fetch_add(1);
  open_ = !gClosed.load();
}

LoggingUse::~LoggingUse() { gWriters.fetch_sub(1); }

namespace detail {

const log4cxx::LoggerPtr* makeStdLogger() {
  // Never released: threads log until the process ends. The repository is kept as well, so a
  // level test during exit reads a live logger.
  static const auto* const repository =
      new log4cxx::spi::LoggerRepositoryPtr(log4cxx::LogManager::getLoggerRepository());
  (void)repository;
  return new log4cxx::LoggerPtr(log4cxx::Logger::getLogger("GKStdFile"));
}

}  // namespace detail

const log4cxx::LevelPtr& logLevel(int level) {
  static const auto* const levels =
      new std::array<log4cxx::LevelPtr, 6>{nullptr,
                                           log4cxx::Level::getTrace(),
                                           log4cxx::Level::getDebug(),
                                           log4cxx::Level::getInfo(),
                                           log4cxx::Level::getWarn(),
                                           log4cxx::Level::getError()};
  switch (level) {
    case kLogTrace:
      return (*levels)[1];
    case kLogDebug:
      return (*levels)[2];
    case kLogInfo:
      return (*levels)[3];
    case kLogWarn:
      return (*levels)[4];
    case kLogError:
      return (*levels)[5];
    default:
      return (*levels)[0];
  }
}

void writeLog(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level,
              const std::string& line, const log4cxx::spi::LocationInfo& where) {
  if (!logger || !level) return;
  const LoggingUse use;
  if (!use.open()) return;
  logger->forcedLog(level, line, where);
  static const bool registered = (registerExitHandler(), true);
  (void)registered;
}

int gkStdLogNew(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level,
                const char* format, ...) {
  constexpr int kBufferSize = 4096;
  char buffer[kBufferSize] = {};
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) {
    length = -1;
    buffer[kBufferSize - 1] = '\0';
  } else if (length >= kBufferSize) {
    return length;  // dropped, not cut
  }
  // One fixed location for every such line, whatever the caller.
  static const auto* const where =
      new log4cxx::spi::LocationInfo("utils/gklog", "gklog", __PRETTY_FUNCTION__, 514);
  writeLog(logger, level, buffer, *where);
  return length;
}

void closeLogging() {
  if (gClosed.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + kExitDrainLimit;
  while (gWriters.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return;  // never close under a writer
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The repository is kept alive for late level tests, so its appenders would never be closed
  // (nor their buffers flushed) by log4cxx's own static destructors.
  log4cxx::LogManager::shutdown();
}

namespace detail {

bool primeFormatLocale() {
  // Every log line passes this guard first, so no parse starts before the cache is full.
  static const bool primed = [] {
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    std::array<char, 256> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
    std::array<char, 256> narrowed;
    ctype.narrow(bytes.data(), bytes.data() + bytes.size(), '\0', narrowed.data());
    return true;
  }();
  return primed;
}

std::string logLinePrefix(const void* self, const char* function) {
  std::string prefix = "[";
  prefix += std::to_string(static_cast<long long>(reinterpret_cast<std::intptr_t>(self)));
  prefix += "] [";
  prefix += function;
  prefix += "] ";
  return prefix;
}

}  // namespace detail

void registerLogExitHandler() { registerExitHandler(); }

}  // namespace utils
