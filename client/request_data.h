#pragma once

// One market-data query from arguments to aligned records: the instruments as jobs, the
// markets they belong to, a private pool of "dov_" worker threads that loads every job, and for
// bars a common time axis on which each job's records are laid one to one. Free of the
// interpreter: instruments come in as UTF-8 texts and keys and axis times go out as texts.
//
// The caller fills the arguments, then calls startWorkers, validate, attaches each market's
// information, sets loader, runJobs, and for bars buildTimeAxis and runAlignJobs
// (runMarketQuery in client/market_query.h is that order written once).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/local_data.h"
#include "client/market_info.h"
#include "quoter/kline_resampler.h"
#include "quoter/klinedatadef.h"

namespace se {

inline constexpr int64_t kOneDayMs = 86400000;

struct MarketEntry {
  std::string market;
  boost::shared_ptr<MarketInfo> info;
  // The span of all loaded data, set when the axis is filled from the calendar.
  int64_t axisStartMs = 0;
  int64_t axisEndMs = 0;
};

struct StockJob {
  std::string key;     // code + "." + upper-case market; as given when it has no dot
  std::string market;  // empty for an invalid key
  std::string code;
  // Ascending time; after alignment one entry per axis time, null where nothing is there.
  quoter::RecordList records;
  // The times of the non-null records, in record order, taken by the worker that made the
  // records while they are still in its cache: the axis and the alignment then need not visit
  // every record again. runJobs (bars) and the alignment keep it; whoever changes records
  // otherwise resets it.
  std::optional<std::vector<int64_t>> recordTimes;

  // Entries the "v4" packer wrote per column; its columns are the result's own bytes objects.
  uint64_t packedCount = 0;
};

class RequestData {
 public:
  using Loader = std::function<void(StockJob& job)>;

  RequestData();
  // Releases the jobs' records on the pool, then joins it: no thread may outlive the jobs it
  // references.
  ~RequestData();
  RequestData(const RequestData&) = delete;
  RequestData& operator=(const RequestData&) = delete;

  // Arguments.
  std::string dataDir;                 // set only when local files are read
  std::vector<std::string> stockList;  // UTF-8 instrument texts, "code.market"
  std::string startText, endText;      // "" for an open end
  int32_t countArg = 0;
  std::string periodText;
  std::string adjustText;
  bool fillData = false;
  bool readLocal = false;
  bool readServer = true;
  int32_t debugLevel = 0;
  Loader loader;

  // Converted by validate.
  quoter::KLineResampler resampler;
  LocalDataRequest request;  // market and code left empty: each job has its own
  LocalDataRange range{kOpenStartMs, kOpenEndMs, 0};
  int32_t adjustType = 0;
  std::map<std::string, MarketEntry> markets;
  std::deque<StockJob> jobs;  // never moved once made: workers hold references
  std::deque<int64_t> timeAxis;

  // The pool: one queue run by the workers, also used by the column packer. Standard threads:
  // one ended by a forced unwind can still be joined, which a boost::thread cannot.
  boost::shared_ptr<boost::asio::io_context> ioService;
  std::vector<std::thread> workers;
  boost::shared_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // The one "dov_py_0" thread of runOnArrayThread, started with the pool.
  boost::shared_ptr<boost::asio::io_context> arrayService;
  std::thread arrayThread;

  // Builds the resampler's period ends and starts one "dov_<i>" worker per CPU this process
  // may run on (at least one), and the "dov_py_0" thread.
  void startWorkers();
  // Makes the jobs and converts the arguments, printing each fault to standard output.
  // False for a bad period, start, end or adjust type; a bad key only leaves its job empty.
  bool validate();
  // What a fan-out does when the calling thread's wait interruption (waitInterruption in
  // client/async_caller.h: Ctrl-C in the Python module) answers while it waits.
  enum class OnInterrupt {
    kFinish,  // nothing: the fan-out runs to its end (releasing, packing without the lock)
    // The units not yet begun end unrun, the waits of those running give up (WaitStopScope),
    // and once every unit has ended WaitInterrupted is thrown.
    kStop,
  };

  // Runs loader (when set) on every job, or alignToTimeAxis, on the pool, and returns when
  // every job is done. The first failing job's exception, in job order, is then rethrown.
  // Ctrl-C stops either (OnInterrupt::kStop): a job it cut short keeps what it had loaded.
  void runJobs();
  void runAlignJobs();
  // Runs work(job) for each job on the pool and waits as runJobs does.
  void runOnPool(const std::function<void(StockJob& job)>& work,
                 OnInterrupt onInterrupt = OnInterrupt::kFinish);
  // The packers' fan-out: runs unit(i) for every i below count on the pool, each worker taking
  // the next i itself, while the calling thread runs finished(i) (when given), in order of i, as
  // soon as unit i has ended. Returns only once every unit has ended, whatever threw, then
  // rethrows the first exception of a unit (lowest i) or of finished; finished is not called
  // after either has thrown. A worker ended under its unit (a forced unwind) leaves its unit and
  // those not yet taken failed with "a thread of the query was ended"; a forced unwind of the
  // caller in finished goes on once every unit has ended, the ones not yet taken unrun.
  void runOnPool(std::size_t count, const std::function<void(std::size_t unit)>& unit,
                 const std::function<void(std::size_t unit)>& finished = nullptr,
                 OnInterrupt onInterrupt = OnInterrupt::kFinish);
  // Runs task on the query's one "dov_py_0" thread and returns once it has ended, rethrowing
  // what it threw ("a thread of the query was ended" when the thread was ended under it).
  // Packed rows become Python arrays there, one interpreter lock take per array.
  void runOnArrayThread(const std::function<void()>& task);

  void buildTimeAxis();
  void alignToTimeAxis(StockJob& job) const;
  static quoter::QuoterPtr makePlaceholderBar(int64_t timeMs, const quoter::QuoterPtr& prev);

  // What the module turns into its two lists: every job's key, every axis time as text.
  std::vector<std::string> codes() const;
  std::vector<std::string> timeTexts() const;

  // Threads the pool starts: the CPUs of the process's affinity mask, at least one.
  static int workerCount();
};

// Writes text and a line end to standard output as one piece, so lines of jobs running at
// once never mix within a line.
void printLine(const std::string& text);

}  // namespace se
