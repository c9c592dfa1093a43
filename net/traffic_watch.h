#pragma once

#include <log4cxx/logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Counters of one name. "Bytes" and "packages" are the report's words: a value is whatever the
// caller records, and each record counts one package.
struct TrafficWatchItem {
  int32_t lastReportTime = 0;  // seconds since 1970: when made, then at each report
  double bytesSinceReport = 0;
  double totalBytes = 0;
  double packagesSinceReport = 0;
  double totalPackages = 0;
};

// A request-statistics record for the log center. The collection fills only m_strRequest and
// m_nTime: nothing measures request times yet.
struct CReqStatis {
  std::string m_strRequest;
  double m_dMaxTime = 0;
  double m_dMinTime = 0;
  double m_dAvgTime = 0;
  double m_dCurrentTime = 0;
  double m_dTotalTime = 0;
  double m_dSpeed = 0;
  double m_dCurrentTraffic = 0;
  double m_dTotalTraffic = 0;
  int32_t m_nCurrentNum = 0;
  int32_t m_nTotalNum = 0;
  int32_t m_nErrorNum = 0;
  int32_t m_nTime = 0;
};
using CReqStatisPtr = boost::shared_ptr<CReqStatis>;

// Byte and package counters per name, reported at DEBUG to a log as rates and totals, and
// turned into request statistics for the names that are watched. Thread-safe.
class CTrafficWatch : public boost::enable_shared_from_this<CTrafficWatch> {
 public:
  // Ordered by the names' bytes; reports list items in this order.
  using Items = std::map<std::string, TrafficWatchItem, std::less<>>;
  using Clock = std::function<int32_t()>;  // seconds since 1970, truncated to 32 bits

  // With a positive period the watch reports on its own timer, every period, on io (which must
  // outlive the watch). The logger may be null (no report lines).
  static boost::shared_ptr<CTrafficWatch> create(boost::asio::io_context& io,
                                                 log4cxx::LoggerPtr logger,
                                                 std::chrono::milliseconds reportPeriod);
  ~CTrafficWatch();

  void record(std::string_view name, double value);
  // Several records under one lock, in order.
  void record(std::initializer_list<std::pair<std::string_view, double>> samples);
  void setLogger(log4cxx::LoggerPtr logger);

  // period 0 means 20 s; ratio counts only inside (0.00001, 0.99999), halved. Logs the
  // outcome at INFO. Switching statistics on ends the own report timer at its next expiry.
  void setReqStatisConfig(const int& period, const bool& on, const double& ratio);

  // The watched names become exactly these; "*" watches every name, for good.
  void setWatchedRequests(const std::vector<std::string>& names);

  // One record per watched item, then the traffic report; empty (and no report) when request
  // statistics are off.
  std::vector<CReqStatisPtr> collectReqStatis();

  int reqStatisPeriod() const;
  double extremumRatio() const;
  Items items() const;

  // Tests replace the clock of item times and reports.
  void setClock(Clock clock);

 private:
  CTrafficWatch(boost::asio::io_context& io, log4cxx::LoggerPtr logger,
                std::chrono::milliseconds reportPeriod);

  void recordLocked(std::string_view name, double value);
  bool isWatched(const std::string& name) const;
  void reportTraffic(Items& items);  // with the lock held
  void armTimer();
  static void onReportTimer(const boost::weak_ptr<CTrafficWatch>& weak,
                            const boost::system::error_code& error);

  boost::asio::steady_timer timer_;
  log4cxx::LoggerPtr logger_;
  const std::chrono::milliseconds reportPeriod_;
  double extremumRatio_ = 0.2;
  bool reqStatisOn_ = false;
  int reqStatisPeriod_ = 20;
  bool watchAll_ = false;
  std::set<std::string> watched_;
  Clock clock_;
  mutable std::recursive_mutex mutex_;
  Items items_;
};

// The process's own 30-second report period.
inline constexpr std::chrono::milliseconds kProcessTrafficReportPeriod{30000};

// The process-wide watch, made on first use with its own I/O service and a thread named
// "trafficwatch", reporting to "GKStdFile". Never destroyed; its thread runs until the process
// ends. The period counts only on the first call (tests pass a short one).
boost::shared_ptr<CTrafficWatch> processTrafficWatch(
    std::chrono::milliseconds firstUsePeriod = kProcessTrafficReportPeriod);

}  // namespace net
