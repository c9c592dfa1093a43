#include "client/request_data.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client/async_caller.h"
#include "client/request_helpers.h"
#include "quoter/bar_time_table.h"
#include "quoter/quote_data_types.h"
#include "utils/forced_unwind.h"
#include "utils/thread_name.h"

namespace se {

void printLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

RequestData::RequestData() = default;

namespace {

// The times of the records as StockJob::recordTimes holds them.
std::vector<int64_t> timesOf(const quoter::RecordList& records) {
  std::vector<int64_t> times;
  times.reserve(records.size());
  for (const quoter::QuoterPtr& record : records) {
    if (record) times.push_back(record->time);
  }
  return times;
}

bool strictlyAscending(const std::vector<int64_t>& times) {
  return std::adjacent_find(times.begin(), times.end(), std::greater_equal<int64_t>()) ==
         times.end();
}

}  // namespace

RequestData::~RequestData() {
  // A query's records run to hundreds of thousands, each a release touching its own cache line:
  // the workers drop them in parallel, the caller only waits.
  if (ioService && workers.size() > 0 && !jobs.empty()) {
    try {
      runOnPool([](StockJob& job) {
        quoter::RecordList().swap(job.records);
        job.recordTimes.reset();
      });
    } catch (const std::exception&) {
      // The fan-out could not be set up; the jobs' own destruction releases the records.
    }
  }
  work.reset();
  for (std::thread& worker : workers) worker.join();
  // Idle once every call on it has returned.
  if (arrayService) arrayService->stop();
  if (arrayThread.joinable()) arrayThread.join();
}

int RequestData::workerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void RequestData::startWorkers() {
  resampler.initPeriodEnds();
  ioService = boost::make_shared<boost::asio::io_context>();
  work =
      boost::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          ioService->get_executor());
  const int n = workerCount();
  for (int i = 0; i < n; ++i) {
    workers.emplace_back([service = ioService] { service->run(); });
    utils::setThreadName(workers.back().native_handle(), ("dov_" + std::to_string(i)).c_str());
  }
  arrayService = boost::make_shared<boost::asio::io_context>();
  arrayThread =
      std::thread([service = arrayService, guard = boost::asio::make_work_guard(*arrayService)] {
        service->run();
      });
  utils::setThreadName(arrayThread.native_handle(), "dov_py_0");
}

bool RequestData::validate() {
  jobs.clear();
  jobs.resize(stockList.size());
  for (std::size_t i = 0; i < stockList.size(); ++i) {
    StockJob& job = jobs[i];
    job.key = stockList[i];
    std::string market, code;
    if (!splitInstrumentKey(job.key, market, code)) {
      printLine("代码错误，代码:" + job.key);
      continue;
    }
    job.key = code + "." + market;
    job.market = market;
    job.code = code;
    markets[market].market = market;
  }
  if (!lookupPeriod(periodText, request.periodMs, request.dataType)) {
    printLine("周期错误");
    return false;
  }
  if (startText.empty()) {
    range.startMs = kOpenStartMs;
  } else if (!parseDateTimeText(startText, false, range.startMs)) {
    printLine("起始时间错误");
    return false;
  }
  if (endText.empty()) {
    range.endMs = kOpenEndMs;
  } else if (!parseDateTimeText(endText, true, range.endMs)) {
    printLine("结束时间错误");
    return false;
  }
  range.count = countArg > 0 ? countArg : kNoCountLimit;
  if (!lookupAdjustType(adjustText, adjustType)) {
    printLine("除权方式错误");
    return false;
  }
  return true;
}

namespace {

// Ends of the units of one fan-out. A unit marks its end and wakes the caller under the lock
// and touches nothing of the fan-out after: once the caller has seen the last end it returns,
// and this goes with its frame.
struct UnitEnds {
  boost::mutex mutex;
  boost::condition_variable condition;
  std::vector<char> ended;
  std::vector<std::exception_ptr> errors;
  std::size_t open;
  // Set by a caller that was interrupted: the waits of the running units give up (the units
  // nobody has taken then end unrun as the caller leaves).
  std::atomic<bool> stopping{false};

  explicit UnitEnds(std::size_t count) : ended(count, 0), errors(count), open(count) {}

  void end(std::size_t i, std::exception_ptr error) {
    boost::lock_guard<boost::mutex> lock(mutex);
    errors[i] = std::move(error);
    ended[i] = 1;
    --open;
    condition.notify_all();
  }
  // Unit i's error once it has ended. Throws WaitInterrupted when `interrupted` (asked between
  // slices of the wait, with no lock held) answers first.
  std::exception_ptr await(std::size_t i, const std::function<bool()>& interrupted = {}) {
    boost::unique_lock<boost::mutex> lock(mutex);
    const auto isEnded = [&] { return ended[i] != 0; };
    if (!interrupted) {
      condition.wait(lock, isEnded);
    } else {
      const boost::posix_time::milliseconds slice(kWaitSlice.count());
      while (!condition.timed_wait(lock, slice, isEnded)) {
        lock.unlock();
        const bool stop = interrupted();
        lock.lock();
        if (stop) throw WaitInterrupted{};
      }
    }
    return errors[i];
  }
  void awaitAll() {
    boost::unique_lock<boost::mutex> lock(mutex);
    condition.wait(lock, [&] { return open == 0; });
  }
};

// What the caller gets for the units of a thread that a forced unwind ended.
std::exception_ptr threadEnded() {
  return std::make_exception_ptr(std::runtime_error("a thread of the query was ended"));
}

// Ends, with `error`, every unit from `i` on that nobody has taken: `i` itself, then whatever
// `next` still hands out. The last end takes over this thread's reference, so the caller, and
// not a worker that may still be unwinding after it, drops the error for good.
void endUntaken(std::size_t i, std::atomic<std::size_t>& next, std::size_t count, UnitEnds& ends,
                std::exception_ptr error) {
  while (i < count) {
    const std::size_t following = next.fetch_add(1);
    if (following < count) {
      ends.end(i, error);
    } else {
      ends.end(i, std::move(error));
    }
    i = following;
  }
}

}  // namespace

void RequestData::runOnPool(std::size_t count, const std::function<void(std::size_t)>& unit,
                            const std::function<void(std::size_t)>& finished,
                            OnInterrupt onInterrupt) {
  if (!ioService) throw std::logic_error("the query's workers are not started");
  if (count == 0) return;
  UnitEnds ends(count);
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  // Whatever leaves this frame, a forced unwind of the caller or an interruption included,
  // waits for every unit first: the runners use ends and unit. Units nobody has taken by then
  // end unrun.
  struct LeaveWhenAllEnded {
    UnitEnds& ends;
    std::atomic<std::size_t>& next;
    std::size_t count;
    ~LeaveWhenAllEnded() {
      endUntaken(next.fetch_add(1), next, count, ends, {});
      ends.awaitAll();
    }
  } leave{ends, *next, count};
  // One hand-off per worker, not per unit: each worker takes the next unit itself until none is
  // left, so many small units do not wake a thread each.
  const std::size_t runners =
      std::min<std::size_t>(count, std::max<std::size_t>(workers.size(), 1));
  std::size_t posted = 0;
  std::exception_ptr first;
  try {
    for (; posted < runners; ++posted) {
      boost::asio::post(*ioService, [next, count, &unit, &ends] {
        for (std::size_t i = next->fetch_add(1); i < count; i = next->fetch_add(1)) {
          // A worker freed by the caller's interruption may still find units nobody has taken:
          // they end unrun, as the caller promises.
          if (ends.stopping.load(std::memory_order_acquire)) {
            ends.end(i, {});
            continue;
          }
          std::exception_ptr error;
          try {
            const WaitStopScope stopWithTheCaller(ends.stopping);
            unit(i);
          } catch (...) {
            // The thread goes: the caller must not wait for its unit, nor for units no other
            // worker may be left to take.
            utils::rethrowForcedUnwind([&] { endUntaken(i, *next, count, ends, threadEnded()); });
            error = std::current_exception();
          }
          ends.end(i, std::move(error));
        }
      });
    }
  } catch (...) {
    utils::rethrowForcedUnwind();
    first = std::current_exception();
  }
  // A runner that could not be posted leaves its units to the others; with none posted, the
  // units are marked ended unrun, and the post's error is what the caller gets.
  if (posted == 0) endUntaken(next->fetch_add(1), *next, count, ends, {});
  std::function<bool()> interrupted;
  if (onInterrupt == OnInterrupt::kStop) interrupted = waitInterruption();
  for (std::size_t i = 0; i < count; ++i) {
    std::exception_ptr error;
    try {
      error = ends.await(i, interrupted);
    } catch (const WaitInterrupted&) {
      // What the check raised is pending for the caller, whatever the units did; leave ends the
      // units not taken and waits for the running ones.
      ends.stopping.store(true, std::memory_order_release);
      throw;
    }
    if (error && !first) first = error;
    if (first || !finished) continue;
    try {
      finished(i);
    } catch (...) {
      utils::rethrowForcedUnwind();
      first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void RequestData::runOnPool(const std::function<void(StockJob& job)>& task,
                            OnInterrupt onInterrupt) {
  runOnPool(
      jobs.size(), [this, &task](std::size_t i) { task(jobs[i]); }, nullptr, onInterrupt);
}

void RequestData::runOnArrayThread(const std::function<void()>& task) {
  if (!arrayService) throw std::logic_error("the query's workers are not started");
  UnitEnds ends(1);
  boost::asio::post(*arrayService, [&task, &ends] {
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      utils::rethrowForcedUnwind([&] { ends.end(0, threadEnded()); });
      error = std::current_exception();
    }
    ends.end(0, std::move(error));
  });
  if (std::exception_ptr error = ends.await(0)) std::rethrow_exception(error);
}

void RequestData::runJobs() {
  if (!loader) return;
  if (request.dataType != quoter::data_type::kBar) {
    runOnPool(loader, OnInterrupt::kStop);
    return;
  }
  runOnPool(
      [this](StockJob& job) {
        job.recordTimes.reset();
        loader(job);
        job.recordTimes = timesOf(job.records);
      },
      OnInterrupt::kStop);
}

void RequestData::runAlignJobs() {
  runOnPool([this](StockJob& job) { alignToTimeAxis(job); }, OnInterrupt::kStop);
}

void RequestData::buildTimeAxis() {
  if (!fillData) {
    // Each job is already in time order, so a linear union per job replaces a tree insert
    // per record; most instruments share most of their times, and a job whose times are the
    // axis so far adds nothing.
    std::vector<int64_t> axis, gathered, merged;
    for (const StockJob& job : jobs) {
      const std::vector<int64_t>* times = &gathered;
      if (job.recordTimes) {
        times = &*job.recordTimes;
      } else {
        gathered = timesOf(job.records);
      }
      if (!strictlyAscending(*times)) {
        if (times != &gathered) gathered = *times;
        std::sort(gathered.begin(), gathered.end());
        gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
        times = &gathered;
      }
      if (*times == axis) continue;
      merged.clear();
      merged.reserve(axis.size() + times->size());
      std::set_union(axis.begin(), axis.end(), times->begin(), times->end(),
                     std::back_inserter(merged));
      axis.swap(merged);
    }
    timeAxis.assign(axis.begin(), axis.end());
    return;
  }
  std::set<int64_t> times;
  {
    int64_t start = kOpenEndMs;
    int64_t end = kOpenStartMs;
    for (const StockJob& job : jobs) {
      if (job.records.empty()) continue;
      // Alignment may have left nulls at either end.
      const auto first = std::find_if(job.records.begin(), job.records.end(),
                                      [](const quoter::QuoterPtr& r) { return r != nullptr; });
      if (first == job.records.end()) continue;
      const auto last = std::find_if(job.records.rbegin(), job.records.rend(),
                                     [](const quoter::QuoterPtr& r) { return r != nullptr; });
      start = std::min(start, (*first)->time);
      end = std::max(end, (*last)->time);
    }
    const std::size_t limit = static_cast<std::size_t>(std::max<int32_t>(range.count, 0));
    for (auto& [name, entry] : markets) {
      entry.axisStartMs = start;
      entry.axisEndMs = end;
      if (entry.axisStartMs > entry.axisEndMs || !entry.info) continue;
      quoter::BarTimeTable table;
      table.sessions = &entry.info->openTimes;
      table.tradingDays = &entry.info->tradingDays;
      table.period = request.periodMs;
      table.market = entry.market;
      if (!table.build()) continue;
      table.seek(entry.axisEndMs);
      if (table.atBegin()) continue;
      table.stepBack();
      int64_t t = table.barEndTime();
      if (t < entry.axisStartMs) continue;
      for (std::size_t i = 0; i < limit; ++i) {
        times.insert(t);
        if (times.size() > limit) times.erase(times.begin());
        if (table.atBegin()) break;
        table.stepBack();
        t = table.barEndTime();
        if (t < entry.axisStartMs) break;
      }
    }
  }
  timeAxis.assign(times.begin(), times.end());
}

void RequestData::alignToTimeAxis(StockJob& job) const {
  quoter::RecordList& records = job.records;
  // The kept times stand for the records' own only when no record is null.
  const std::vector<int64_t>* known =
      job.recordTimes && job.recordTimes->size() == records.size() ? &*job.recordTimes : nullptr;
  // A job with a record at every axis time and nowhere else is aligned already.
  if (known && std::equal(known->begin(), known->end(), timeAxis.begin(), timeAxis.end())) return;
  auto timeAt = [&](std::size_t i) { return known ? (*known)[i] : records[i]->time; };

  quoter::RecordList aligned;
  aligned.reserve(timeAxis.size());
  std::vector<int64_t> alignedTimes;
  alignedTimes.reserve(timeAxis.size());
  // Records move into place; only a placeholder needs the record before it, so prev is kept
  // (a shared copy) only when filling.
  quoter::QuoterPtr prev;
  std::size_t r = 0;
  auto axis = timeAxis.begin();
  while (axis != timeAxis.end()) {
    // Nulls left by an earlier alignment carry nothing.
    while (r < records.size() && (!records[r] || timeAt(r) < *axis)) {
      if (fillData && records[r]) prev = records[r];
      ++r;
    }
    while (axis != timeAxis.end() && r < records.size() && records[r] && timeAt(r) == *axis) {
      aligned.push_back(std::move(records[r]));
      alignedTimes.push_back(*axis);
      if (fillData) prev = aligned.back();
      ++r;
      ++axis;
    }
    while (axis != timeAxis.end() && (r >= records.size() || (records[r] && *axis < timeAt(r)))) {
      aligned.push_back(fillData ? makePlaceholderBar(*axis, prev) : nullptr);
      if (fillData) alignedTimes.push_back(*axis);
      ++axis;
    }
  }
  job.records = std::move(aligned);
  job.recordTimes = std::move(alignedTimes);
}

quoter::QuoterPtr RequestData::makePlaceholderBar(int64_t timeMs, const quoter::QuoterPtr& prev) {
  auto bar = std::make_shared<quoter::KLineData>();
  const auto* last = dynamic_cast<const quoter::KLineData*>(prev.get());
  const double close = last ? last->close : std::numeric_limits<double>::quiet_NaN();
  bar->time = timeMs;
  bar->open = bar->high = bar->low = bar->close = close;
  bar->volume = 0;
  bar->amount = 0.0;
  bar->settelementPrice = 0.0;
  bar->openInterest = 1;
  bar->dr = 1.0;
  bar->totaldr = 1.0;
  bar->preClose = close;
  bar->suspendFlag = 1;
  return bar;
}

std::vector<std::string> RequestData::codes() const {
  std::vector<std::string> out;
  out.reserve(jobs.size());
  for (const StockJob& job : jobs) out.push_back(job.key);
  return out;
}

std::vector<std::string> RequestData::timeTexts() const {
  std::vector<std::string> out;
  out.reserve(timeAxis.size());
  for (int64_t t : timeAxis) out.push_back(formatTimeByPeriod(t, request.periodMs));
  return out;
}

}  // namespace se
