#include "tests/support/log_capture.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>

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
    lines.push_back({event->getLevel()->toInt(), event->getRenderedMessage()});
  }
  void close() override {}
  bool requiresLayout() const override { return false; }

  mutable std::mutex mutex;
  std::vector<CapturedLine> lines;
};

IMPLEMENT_LOG4CXX_OBJECT(CaptureSink)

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
  logger_->removeAppender(sink_);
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
