#pragma once

// The loading work of one instrument of a query: the quote service's cache reply, the part of
// the range before it from the terminal's local files (resampled from a base period where no
// file of the period exists), and the ex-rights adjustment of bars.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "bson/bsonobj.h"
#include "client/async_caller.h"
#include "client/dividend_adjust.h"
#include "client/local_data.h"
#include "client/request_data.h"
#include "quoter/bar_time_table.h"
#include "quoter/kline_resampler.h"

namespace se {

class Tesora;

// The cache requests of a query's jobs, sent ahead of the loaders that decode their replies: a
// blocking round trip per instrument would leave the workers waiting on the service most of the
// time, so each loader first sends the requests of the next jobs and the service answers them
// while the workers decode. At most `ahead` jobs past the one being taken have a request out,
// which bounds the replies held at once. Made once the jobs are fixed (after validate); sends
// nothing unless the query reads the server.
class CacheRequestsAhead {
 public:
  using Call = PendingCall<std::remove_const_t<decltype(stub::requestFromCache)>>;
  using Reply = std::decay_t<decltype(std::declval<Call&>().wait())>;

  CacheRequestsAhead(Tesora& client, const RequestData& query, std::size_t ahead);

  // job's reply (data, price tick, error), after sending the requests of the jobs that follow
  // it; sends job's own first when nobody has. Throws what its own request throws, never what
  // another job's does. A job taken again gets a request of its own, sent in place.
  Reply take(const StockJob& job);

 private:
  struct Slot {
    const StockJob* job = nullptr;
    std::once_flag sent;
    std::optional<Call> call;
    std::exception_ptr error;  // of the send itself
    bool taken = false;        // only by the job's own loader
  };
  void send(Slot& slot);

  Tesora& client_;
  const RequestData& query_;
  const std::size_t ahead_;
  std::unique_ptr<Slot[]> slots_;  // the jobs that request, in job order
  std::size_t count_ = 0;
  std::unordered_map<const StockJob*, std::size_t> index_;
};

// Fills job.records. Makes the blocking requests requestFromCache, getOpenCloseTime and
// getDividFactors as needed and lets their errors through; records decoded before an error
// stay in the job. Nothing for a key without a dot. With `ahead`, the cache reply comes from it.
void loadStockData(Tesora& client, const RequestData& query, StockJob& job,
                   CacheRequestsAhead* ahead = nullptr);

// The query's loader: loadStockData with its cache requests sent ahead, two per worker.
RequestData::Loader makeStockLoader(Tesora& client, const RequestData& query);

// The ex-rights events of a getDividFactors reply: one per object element whose time is not
// 0, in reply order. Numbers of any type convert with saturation, NaN as 0.
DividList dividEvents(const bson::BSONObj& reply);

// The part of the query's range that local files fill: before the first server record, and
// only as many records as the server's fell short of the count.
LocalDataRange localRangeBefore(const LocalDataRange& range, const quoter::RecordList& server);

// How the local part of a request is read: the period of the files and the range to read.
struct LocalReadPlan {
  int64_t filePeriodMs = 0;
  LocalDataRange range;
  bool resample = false;  // files of filePeriodMs resampled to the requested period
};
LocalReadPlan planLocalRead(int64_t periodMs, const std::string& market,
                            const LocalDataRange& local);

// A trading day has a handful of sessions; the peer's list is refused beyond this.
inline constexpr std::size_t kMaxTradingSessions = 16;

// Why the peer's trading sessions cannot be used, or nothing: more than kMaxTradingSessions, or
// a session that closes before it opens on the UTC+8 clock, of which the bar-end walk makes a
// single bar (one past midnight comes as two: to 23:59:59 and from 0:00). Any order, overlaps
// and a whole day are the walk's to place; its work is bounded by the cap and the bars' days.
std::string tradingSessionsProblem(const quoter::TradingSessions& sessions);

// The local part of one instrument's records (range `local`, already cut to before the server
// records): read from the files of the period, or read from the base period and resampled over
// the sessions that sessionsOf fetches (only then). Throws std::runtime_error with an error
// document's JSON text for refused sessions; errors of sessionsOf pass through.
quoter::RecordList readLocalRecords(const std::string& dataDir, const LocalDataRequest& request,
                                    const LocalDataRange& local,
                                    const quoter::KLineResampler& resampler,
                                    const std::function<quoter::TradingSessions()>& sessionsOf);

// Server records and local records, both ascending, merged by time; the server's record
// wins on an equal time.
quoter::RecordList mergeByTime(const quoter::RecordList& server, const quoter::RecordList& local);

}  // namespace se
