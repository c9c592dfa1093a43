/*
 * Keeps, per name, a running sum of recorded values and a count of records, and reports rates and
 * totals at DEBUG. A report runs on the watch's own steady timer, or at each collectReqStatis once
 * request statistics are on. Every public method takes the recursive mutex, and reportTraffic runs
 * with it already held. A report resets each item's since-report counters and time, so each rate
 * covers the span since that item's previous report. create must be used, because armTimer calls
 * shared_from_this.
 */
#include "net/traffic_watch.h"

#include <fmt/printf.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>

#include "utils/gklog.h"
#include "utils/thread_pool.h"

namespace net {
namespace {

constexpr double kEpsilon = 0.00001;
constexpr int kDefaultReqStatisPeriod = 20;

int32_t nowSeconds32() { return static_cast<int32_t>(std::time(nullptr)); }

// Made once and never freed, so every report line carries the same location object for as long as
// the process runs.
const log4cxx::spi::LocationInfo& reportLocation() {
  static const auto* const where =
      new log4cxx::spi::LocationInfo("net/trafficwatch", "trafficwatch",
                                     "void net::CTrafficWatch::reportTraffic(Items&)", __LINE__);
  return *where;
}

}  // namespace

boost::shared_ptr<CTrafficWatch> CTrafficWatch::create(boost::asio::io_context& io,
                                                       log4cxx::LoggerPtr logger,
                                                       std::chrono::milliseconds reportPeriod) {
  boost::shared_ptr<CTrafficWatch> watch(new CTrafficWatch(io, std::move(logger), reportPeriod));
  // Armed only after the shared_ptr owns the watch, since armTimer needs shared_from_this; a zero
  // or negative period leaves the watch with no timer of its own.
  if (reportPeriod.count() > 0) watch->armTimer();
  return watch;
}

CTrafficWatch::CTrafficWatch(boost::asio::io_context& io, log4cxx::LoggerPtr logger,
                             std::chrono::milliseconds reportPeriod)
    : timer_(io), logger_(std::move(logger)), reportPeriod_(reportPeriod), clock_(nowSeconds32) {}

// The timer's handler holds only a weak pointer; destroying the timer cancels its wait.
CTrafficWatch::~CTrafficWatch() = default;

void CTrafficWatch::record(std::string_view name, double value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  recordLocked(name, value);
}

void CTrafficWatch::record(std::initializer_list<std::pair<std::string_view, double>> samples) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& [name, value] : samples) recordLocked(name, value);
}

void CTrafficWatch::recordLocked(std::string_view name, double value) {
  auto it = items_.find(name);
  if (it == items_.end()) {
    TrafficWatchItem item;
    // A new item's time is its first record, so its first rate spans from that record to the next
    // report.
    item.lastReportTime = clock_();
    it = items_.emplace(std::string(name), item).first;
  }
  TrafficWatchItem& item = it->second;
  item.bytesSinceReport += value;
  item.totalBytes += value;
  item.packagesSinceReport += 1;
  item.totalPackages += 1;
}

void CTrafficWatch::setLogger(log4cxx::LoggerPtr logger) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  logger_ = std::move(logger);
}

void CTrafficWatch::setReqStatisConfig(const int& period, const bool& on, const double& ratio) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Only 0 is replaced by the default; a negative period is kept as given.
  reqStatisPeriod_ = period == 0 ? kDefaultReqStatisPeriod : period;
  reqStatisOn_ = on;
  // A ratio of 0.4 stores 0.2; a ratio of 0, 1 or anything outside the open range keeps the
  // previous value.
  if (ratio > kEpsilon && 1 - ratio > kEpsilon) extremumRatio_ = ratio * 0.5;
  GKLOG_INFO("net::CTrafficWatch::setReqStatisConfig",
             "set record reqStatis is  %1%, ExtremumRatio for average is: %2% ",
             reqStatisOn_ ? "on" : "off", extremumRatio_);
}

void CTrafficWatch::setWatchedRequests(const std::vector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  watched_.clear();
  for (const std::string& name : names) {
    // Nothing here clears watchAll_, so a later list without "*" still watches every name.
    if (name == "*") watchAll_ = true;
    watched_.insert(name);
  }
}

std::vector<CReqStatisPtr> CTrafficWatch::collectReqStatis() {
  std::vector<CReqStatisPtr> records;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!reqStatisOn_) return records;
  const int32_t now = clock_();
  for (const auto& [name, item] : items_) {
    if (!isWatched(name)) continue;
    auto record = boost::shared_ptr<CReqStatis>(new CReqStatis);
    record->m_strRequest = name;
    record->m_nTime = now;
    records.push_back(std::move(record));
  }
  // The report resets the since-report counters, so collections and reports share one span; the
  // records carry only name and time.
  reportTraffic(items_);
  return records;
}

int CTrafficWatch::reqStatisPeriod() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reqStatisPeriod_;
}

double CTrafficWatch::extremumRatio() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return extremumRatio_;
}

CTrafficWatch::Items CTrafficWatch::items() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return items_;
}

void CTrafficWatch::setClock(Clock clock) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  clock_ = std::move(clock);
}

bool CTrafficWatch::isWatched(const std::string& name) const {
  if (!reqStatisOn_) return false;
  return watchAll_ || watched_.count(name) != 0;
}

void CTrafficWatch::reportTraffic(Items& items) {
  const log4cxx::LevelPtr& debug = utils::logLevel(utils::kLogDebug);
  const bool enabled = utils::logEnabled(logger_, utils::kLogDebug);
  if (enabled) {
    utils::writeLog(logger_, debug, "--------------- traffic report ---------------",
                    reportLocation());
  }
  const int32_t now = clock_();
  for (auto& [name, item] : items) {
    // Differences of 32-bit times, as the times themselves wrap.
    const double interval = static_cast<double>(static_cast<int32_t>(
        static_cast<uint32_t>(now) - static_cast<uint32_t>(item.lastReportTime)));
    double rate = 0;
    double packageRate = 0;
    // Two reports in the same second leave both rates at 0, but the counters are still reset
    // below.
    if (interval > kEpsilon) {
      rate = item.bytesSinceReport / interval / 1024;
      packageRate = item.packagesSinceReport / interval;
    }
    item.lastReportTime = now;
    item.bytesSinceReport = 0;
    item.packagesSinceReport = 0;
    // The check on totalPackages keeps the B/pkg division off zero.
    if (enabled && std::fabs(item.totalPackages) > kEpsilon) {
      utils::writeLog(
          logger_, debug,
          fmt::sprintf("%s: %.2f K/s[%.2f M], %.2f pkg/s[%.2f Mpkg], %.2f B/pkg", name, rate,
                       item.totalBytes / 1048576, packageRate, item.totalPackages / 1048576,
                       item.totalBytes / item.totalPackages),
          reportLocation());
    }
  }
  if (enabled) utils::writeLog(logger_, debug, "", reportLocation());
}

void CTrafficWatch::armTimer() {
  timer_.expires_after(reportPeriod_);
  // Only a weak pointer goes into the handler, so a pending wait does not keep the watch alive.
  boost::weak_ptr<CTrafficWatch> weak = shared_from_this();
  timer_.async_wait([weak](const boost::system::error_code& error) { onReportTimer(weak, error); });
}

void CTrafficWatch::onReportTimer(const boost::weak_ptr<CTrafficWatch>& weak,
                                  const boost::system::error_code& error) {
  const boost::shared_ptr<CTrafficWatch> self = weak.lock();
  if (!self) return;  // destroyed while waiting
  {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    // Once statistics are on, the handler returns without re-arming, so the timer stops for good.
    // An error such as a cancelled wait skips the report, but the timer is still re-armed while
    // the watch lives.
    if (self->reqStatisOn_) return;  // collections report from now on
    if (!error) self->reportTraffic(self->items_);
  }
  if (self->reportPeriod_.count() > 0) self->armTimer();
}

boost::shared_ptr<CTrafficWatch> processTrafficWatch(std::chrono::milliseconds firstUsePeriod) {
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  struct Process {
    boost::asio::io_context io;
    WorkGuard work{io.get_executor()};
    boost::shared_ptr<CTrafficWatch> watch;
  };
  // Never destroyed: the thread runs the service until the process ends.
  static Process* const process = [firstUsePeriod] {
    // Held by a unique_ptr until the thread is started, so a throwing create frees it; after
    // release it is never destroyed.
    auto made = std::make_unique<Process>();
    made->watch = CTrafficWatch::create(made->io, utils::stdLogger(), firstUsePeriod);
    boost::asio::io_context* io = &made->io;
    // The work guard keeps the run loop from returning while no timer is pending, and the detached
    // thread outlives this call.
    utils::startNamedThread("trafficwatch", [io] { utils::runIoService(*io); }).detach();
    return made.release();
  }();
  // The static is initialised once even under concurrent first calls, and later callers' periods
  // are ignored.
  return process->watch;
}

}  // namespace net
