#include "tests/support/log_capture.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>
#include <utility>

namespace testsupport {

using namespace log4cxx;  // the object macros name log4cxx's helpers unqualified

class CaptureSink : public AppenderSkeleton {
 public:
  DECLARE_LOG4CXX_OBJECT(CaptureSink)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(CaptureSink)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  void append(const spi::LoggingEventPtr& event, helpers::Pool&) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (detached) return;
    lines.push_back({event->getLevel()->toInt(), event->getRenderedMessage()});
  }
  // Late lines are dropped from here on.
  void detach() {
    std::lock_guard<std::mutex> lock(mutex);
    detached = true;
    lines = {};
  }
  void close() override {}
  bool requiresLayout() const override { return false; }

  mutable std::mutex mutex;
  std::vector<CapturedLine> lines;
  bool detached = false;
};

IMPLEMENT_LOG4CXX_OBJECT(CaptureSink)

namespace {

// A thread that took the logger's appenders just before the capture ended may still be on its
// way into the sink, so no sink is ever freed: they stay here, detached, until the process ends.
void keepForever(std::shared_ptr<CaptureSink> sink) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<CaptureSink>>;
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::move(sink));
}

}  // namespace

LogCapture::LogCapture(const std::string& loggerName)
    : logger_(::log4cxx::Logger::getLogger(loggerName)),
      sink_(std::make_shared<CaptureSink>()),
      savedLevel_(logger_->getLevel()),
      savedAdditivity_(logger_->getAdditivity()) {
  sink_->setName("capture");
  logger_->addAppender(sink_);
  logger_->setLevel(::log4cxx::Level::getAll());
  logger_->setAdditivity(false);
}

LogCapture::~LogCapture() {
  // The sink stays attached, detached from the capture: some log4cxx releases change a
  // logger's appender list unsafely against a thread that is logging through it.
  sink_->detach();
  keepForever(sink_);
  logger_->setLevel(savedLevel_);
  logger_->setAdditivity(savedAdditivity_);
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(sink_->mutex);
  return sink_->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) out.push_back(line.message);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(sink_->mutex);
  sink_->lines.clear();
}

}  // namespace testsupport
