/*
 * Loads one instrument's records for a query and, through CacheRequestsAhead, overlaps the cache
 * round trips of several jobs. loadStockData decodes the cache reply into job.records first. It
 * then fills the earlier part of the range from local files via localRangeBefore, planLocalRead
 * and readLocalRecords, merges the two with mergeByTime, and adjusts bars with the events from
 * dividEvents. The server records must be decoded first because localRangeBefore cuts the local
 * range at the first of them. CacheRequestsAhead keeps one slot per requesting job, found by the
 * job's address, and a slot's once_flag means its own loader and any neighbour's share a single
 * send.
 */
#include "client/stock_loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "bson/bsonobjbuilder.h"
#include "client/async_caller.h"
#include "client/request_helpers.h"
#include "client/tesora_client.h"
#include "quoter/field_list.h"
#include "quoter/level2_decoders.h"
#include "quoter/period_ends.h"
#include "quoter/quote_data_decoder.h"
#include "utils/error_bson.h"
#include "utils/forced_unwind.h"

namespace se {
namespace {

// Passed as the cache request's last argument when the query also reads local files; 0 otherwise.
constexpr int32_t kLocalMethod = 2;

// The heading, then one strict one-line JSON per bar; other records print nothing.
void printRecords(const char* heading, const quoter::RecordList& records) {
  printLine(heading);
  for (const quoter::QuoterPtr& record : records) {
    // Only bars are printed; records of other kinds fail the cast and are skipped.
    const auto* bar = dynamic_cast<const quoter::KLineData*>(record.get());
    if (!bar) continue;
    bson::BSONObjBuilder b;
    b.append("time", static_cast<long long>(bar->time));
    b.append("open", bar->open);
    b.append("high", bar->high);
    b.append("low", bar->low);
    b.append("close", bar->close);
    b.append("volume", static_cast<long long>(bar->volume));
    b.append("amount", bar->amount);
    printLine(b.obj().jsonString());
  }
}

// Addition can only overflow in the direction of b's sign, so b alone picks the bound: INT64_MAX +
// 1 gives INT64_MAX.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Subtracting a negative overflows upward and subtracting a positive downward: INT64_MIN - 1 gives
// INT64_MIN.
int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// An overflowing product has the sign the operands' signs would give, so equal signs saturate to
// the maximum.
int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                            : std::numeric_limits<int64_t>::min();
}

}  // namespace

DividList dividEvents(const bson::BSONObj& reply) {
  DividList out;
  for (const bson::BSONElement& e : reply) {
    // Non-object elements of the reply are not events and are skipped.
    if (e.type() != bson::Object) continue;
    const bson::BSONObj o = e.embeddedObject();
    auto d = std::make_shared<quoter::DividData>();
    // numberLong, numberInt and numberDouble give 0 for a field of another type or none.
    quoter::forEachField(*d, [&o](const quoter::FieldInfo& info, auto& member) {
      using T = std::decay_t<decltype(member)>;
      // A field the record lacks reads as 0, per the numberLong, numberInt and numberDouble note
      // above.
      const bson::BSONElement e = o.getField(info.key);
      if constexpr (std::is_same_v<T, int64_t>) {
        member = e.numberLong();
      } else if constexpr (std::is_same_v<T, int32_t>) {
        member = e.numberInt();
      } else {
        static_assert(std::is_same_v<T, double>, "a dividend field is a number");
        member = e.numberDouble();
      }
    });
    // An event whose time is missing or 0 is dropped.
    if (d->time != 0) out.push_back(std::move(d));
  }
  return out;
}

LocalDataRange localRangeBefore(const LocalDataRange& range, const quoter::RecordList& server) {
  LocalDataRange local = range;
  // With no server records the whole requested range is read locally.
  if (server.empty()) return local;
  // A time from the peer at the very bottom of the range leaves nothing before it.
  const int64_t first = server.front()->time;
  // One below the first server time, so the local read stops before the server's first record.
  local.endMs = first == std::numeric_limits<int64_t>::min() ? first : first - 1;
  if (range.count != kNoCountLimit) {
    // Example: count 100 with 30 server records leaves 70 for the files; 150 server records leave
    // 0, which skips the local read.
    const int64_t left = static_cast<int64_t>(range.count) - static_cast<int64_t>(server.size());
    local.count = static_cast<int32_t>(std::max<int64_t>(left, 0));
  }
  return local;
}

LocalReadPlan planLocalRead(int64_t periodMs, const std::string& market,
                            const LocalDataRange& local) {
  LocalReadPlan plan;
  plan.filePeriodMs = periodMs;
  plan.range = local;
  const int64_t p = periodMs;
  // These periods are read straight from files of the same period; 1h has its own files only for
  // market "ED".
  if (p == 0 || p == 60000 || p == 300000 || p == kOneDayMs || (p == 3600000 && market == "ED")) {
    return plan;
  }
  // The base period is a day for daily and longer periods, 5m for multiples of 5m, and 1m
  // otherwise. For example, 15m and 1h outside "ED" use 5m, 3m uses 1m, and 1w uses 1d.
  const int64_t w = p >= kOneDayMs ? kOneDayMs : (p % 300000 == 0 ? 300000 : 60000);
  plan.filePeriodMs = w;
  plan.resample = true;
  // One period more on each side, so the bars at the edges are built whole. Times from the
  // peer may lie anywhere in int64: the range saturates instead of wrapping.
  if (local.startMs != kOpenStartMs) plan.range.startMs = saturatingSub(local.startMs, p);
  if (local.endMs != kOpenEndMs) plan.range.endMs = saturatingAdd(local.endMs, p);
  if (local.count != kNoCountLimit) {
    // Two extra periods cover the padded edges. Example: 10 bars of 15m read (10 + 2) * 900000 /
    // 300000 = 36 five-minute bars.
    const int64_t count = saturatingMul(static_cast<int64_t>(local.count) + 2, p) / w;
    plan.range.count = static_cast<int32_t>(std::clamp<int64_t>(count, 0, kNoCountLimit));
  }
  return plan;
}

std::string tradingSessionsProblem(const quoter::TradingSessions& sessions) {
  if (sessions.size() > kMaxTradingSessions) {
    return fmt::format("{} trading sessions, more than {}", sessions.size(), kMaxTradingSessions);
  }
  auto timeOfDay = [](int64_t t) {
    // The inner floorMod brings any int64 into one day and the outer one wraps after the UTC+8
    // shift. Example: 5400000 (01:30 UTC) gives 34200000 (09:30).
    return quoter::floorMod(quoter::floorMod(t, kOneDayMs) + quoter::kUtc8Ms, kOneDayMs);
  };
  auto text = [](int64_t ms) {
    // Input is a time of day below 24h, so the hour field never exceeds 23.
    return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
  };
  for (const auto& [open, close] : sessions) {
    const int64_t from = timeOfDay(open);
    const int64_t to = timeOfDay(close);
    if (to < from) {
      return fmt::format("trading session {}-{} (UTC+8) closes before it opens", text(from),
                         text(to));
    }
  }
  return {};
}

quoter::RecordList readLocalRecords(const std::string& dataDir, const LocalDataRequest& request,
                                    const LocalDataRange& local,
                                    const quoter::KLineResampler& resampler,
                                    const std::function<quoter::TradingSessions()>& sessionsOf) {
  const LocalReadPlan plan = planLocalRead(request.periodMs, request.market, local);
  LocalDataRequest fileRequest = request;
  fileRequest.periodMs = plan.filePeriodMs;
  quoter::RecordList read;
  readLocalData(read, dataDir, fileRequest, plan.range);
  // Without resampling, sessionsOf is never called and no session request is made.
  if (!plan.resample) return read;

  const quoter::TradingSessions sessions = sessionsOf();
  // The peer's list sizes the resampler's work: refused before it gets there.
  if (const std::string problem = tradingSessionsProblem(sessions); !problem.empty()) {
    throw std::runtime_error(utils::makeGenericErrorBson(problem).jsonString());
  }
  quoter::RecordList built;
  resampler.resample(read, built, request.market, request.code, plan.filePeriodMs, request.periodMs,
                     quoter::KLineResampler::kMinutes, quoter::data_type::kBar, sessions);
  // A pass rather than a binary search: bars of a file out of order come out of order, and
  // none outside the range may slip through.
  quoter::RecordList kept;
  kept.reserve(built.size());
  std::copy_if(built.begin(), built.end(), std::back_inserter(kept),
               [&](const auto& r) { return r->time >= local.startMs && r->time <= local.endMs; });
  // Only the last `count` bars are kept. Example: 40 kept with count 30 drops the first 10. A
  // negative count counts as 0, which drops everything.
  const auto drop = static_cast<std::ptrdiff_t>(kept.size()) - std::max<int64_t>(local.count, 0);
  if (drop > 0) kept.erase(kept.begin(), kept.begin() + drop);
  return kept;
}

quoter::RecordList mergeByTime(const quoter::RecordList& server, const quoter::RecordList& local) {
  quoter::RecordList out;
  out.reserve(server.size() + local.size());
  std::size_t s = 0, l = 0;
  while (s < server.size() || l < local.size()) {
    // The server side is taken when local is used up or its time is not later. Example: server 5,7
    // and local 5,6 give 5 (server), 6, 7.
    if (l == local.size() || (s < server.size() && server[s]->time <= local[l]->time)) {
      // An equal local time is skipped so only the server's record of that time remains.
      if (l < local.size() && server[s]->time == local[l]->time) ++l;
      out.push_back(server[s++]);
    } else {
      out.push_back(local[l++]);
    }
  }
  return out;
}

namespace {

// The one cache request of a job: the same for a request sent ahead and one sent in place.
CacheRequestsAhead::Call sendCacheRequest(Tesora& client, const RequestData& query,
                                          const StockJob& job) {
  const int32_t method = query.readLocal ? kLocalMethod : 0;
  return CacheRequestsAhead::Call(
      stub::requestFromCache, client, client.session(), job.key, query.request.periodMs,
      query.request.dataType, query.range.startMs, query.range.endMs, query.range.count, 0, method);
}

}  // namespace

CacheRequestsAhead::CacheRequestsAhead(Tesora& client, const RequestData& query, std::size_t ahead)
    : client_(client), query_(query), ahead_(ahead) {
  if (!query.readServer) return;
  std::string market, code;
  // Sized for every job, but only jobs whose key splits get a slot. count_ is their number and the
  // slots keep job order.
  slots_ = std::make_unique<Slot[]>(query.jobs.size());
  for (const StockJob& job : query.jobs) {
    // A job without a dot gets no slot or index entry. loadStockData returns for such a key before
    // it would call take.
    if (!splitInstrumentKey(job.key, market, code)) continue;
    slots_[count_].job = &job;
    // Keyed by the job's address in query.jobs, so those jobs must stay where they are for the
    // object's lifetime.
    index_.emplace(&job, count_++);
  }
}

void CacheRequestsAhead::send(Slot& slot) {
  std::call_once(slot.sent, [&] {
    try {
      slot.call.emplace(sendCacheRequest(client_, query_, *slot.job));
    } catch (...) {
      // A forced unwind is sent on rather than stored; any other failure is kept for the owning
      // job's take.
      utils::rethrowForcedUnwind();
      slot.error = std::current_exception();
    }
  });
}

CacheRequestsAhead::Reply CacheRequestsAhead::take(const StockJob& job) {
  const auto found = index_.find(&job);
  if (found == index_.end()) throw std::logic_error("no cache request for " + job.key);
  const std::size_t i = found->second;
  Slot& slot = slots_[i];
  // A job loaded again asks again.
  if (slot.taken) return sendCacheRequest(client_, query_, job).wait();
  slot.taken = true;
  // Own request first: sending the others must not delay it.
  send(slot);
  // Sends up to ahead_ following slots, within count_. Example: i = 3 and ahead_ = 4 send slots 4
  // to 7; ones already sent are skipped by their once_flag.
  for (std::size_t j = i + 1; j < count_ && j <= i + ahead_; ++j) send(slots_[j]);
  // Only this slot's own send error is thrown here; neighbours' errors wait for their own take.
  if (slot.error) std::rethrow_exception(slot.error);
  Reply reply = slot.call->wait();
  // The finished call is dropped so the slot no longer holds it.
  slot.call.reset();
  return reply;
}

RequestData::Loader makeStockLoader(Tesora& client, const RequestData& query) {
  // Two requests ahead per worker, and at least 2 when the query lists no workers.
  const std::size_t ahead = 2 * std::max<std::size_t>(query.workers.size(), 1);
  auto requests = std::make_shared<CacheRequestsAhead>(client, query, ahead);
  // client and query are captured by reference and must outlive the loader; the shared pointer
  // keeps the request state alive across copies of it.
  return [&client, &query, requests](StockJob& job) {
    loadStockData(client, query, job, requests.get());
  };
}

void loadStockData(Tesora& client, const RequestData& query, StockJob& job,
                   CacheRequestsAhead* ahead) {
  std::string market, code;
  if (!splitInstrumentKey(job.key, market, code)) return;
  LocalDataRequest request = query.request;
  request.market = market;
  request.code = code;

  if (query.readServer) {
    const auto reply = ahead ? ahead->take(job) : sendCacheRequest(client, query, job).wait();
    const bson::BSONObj& data = std::get<0>(reply);
    const double priceTick = std::get<1>(reply);
    const bson::BSONElement version = data.getField("version");
    // A missing or non-string version counts as not "v2".
    const std::string versionText = version.type() == bson::String ? version.str() : "";
    if (versionText == "v2") {
      // A "v2" reply is decoded only for kL2Thousand; any other kind with "v2" leaves job.records
      // unchanged.
      if (request.dataType == quoter::data_type::kL2Thousand) {
        quoter::decodeLevelThousandV2(job.records, data);
      }
    } else {
      quoter::decodeQuoteData(market, code, request.dataType, data, job.records, priceTick);
    }
    if (query.debugLevel == 1) printRecords("serverDatas: ", job.records);
  }

  if (query.readLocal) {
    const LocalDataRange local = localRangeBefore(query.range, job.records);
    // Skipped when the cut range is empty or the server records already met the count.
    if (local.startMs <= local.endMs && local.count > 0) {
      const quoter::RecordList read =
          readLocalRecords(query.dataDir, request, local, query.resampler, [&] {
            const auto sessions = std::get<0>(
                syncCall(stub::getOpenCloseTime, client, client.session(), market, code));
            return quoter::TradingSessions(sessions.begin(), sessions.end());
          });
      if (query.debugLevel == 1) printRecords("localDatas: ", read);
      // With nothing read locally, the server records are kept as they are.
      if (!read.empty()) job.records = mergeByTime(job.records, read);
    }
  }

  // Only bars are adjusted, only for a nonzero adjust type, and only when there are records, so no
  // dividend request is made otherwise.
  if (request.dataType == quoter::data_type::kBar && query.adjustType != 0 &&
      !job.records.empty()) {
    const bson::BSONObj reply = std::get<0>(syncCall(
        stub::getDividFactors, client, client.session(), job.key, std::string(), std::string()));
    if (query.debugLevel == 1) {
      printLine("dividDatas: ");
      for (const bson::BSONElement& e : reply) {
        if (e.type() == bson::Object) printLine(e.embeddedObject().jsonString());
      }
    }
    // Events come in reply order with zero-time entries already removed by dividEvents.
    adjustKLines(job.records, dividEvents(reply), query.adjustType);
  }
}

}  // namespace se
