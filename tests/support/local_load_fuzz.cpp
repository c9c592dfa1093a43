/*
 * Decodes one fuzz input into a period, a market, a range, trading sessions, server record times
 * and a file body. It writes the body as the market's only data file and runs the loader's local
 * path over it, aborting when a result breaks what the loader promises. The steps run in a fixed
 * order. localRangeBefore narrows the range against the server records. planLocalRead picks the
 * file period and whether to resample. readLocalRecords reads the file, asking for sessions only
 * when it resamples. mergeByTime joins the result with the server records. For resampled reads,
 * nearBarEndsAgree also checks that the near bar-end table matches the full one for the file's
 * times.
 */
#include "tests/support/local_load_fuzz.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/local_data.h"
#include "client/stock_loader.h"
#include "quoter/bar_time_table.h"
#include "quoter/kline_resampler.h"
#include "quoter/klinedatadef.h"
#include "quoter/quote_data_decoder.h"
#include "tests/support/local_data_fuzz.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Periods read directly, resampled from 1 or 5 minutes, and from whole days.
constexpr std::array<int64_t, 12> kPeriods = {60000,   120000,   180000,    300000,
                                              600000,  900000,   1800000,   3600000,
                                              7200000, 86400000, 172800000, 0};
// Picked by the input byte modulo 6.
constexpr std::array<const char*, 6> kMarkets = {"SH", "SZ", "IF", "SHFE", "ED", "NM"};
constexpr std::size_t kHeader = 3 + 8 + 8 + 4 + 2;

// Reads successive fixed-size values from the input. Once the input runs out, every further value
// is zero.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <typename T>
  T next() {
    T value{};
    // When fewer bytes are left than the value needs, only those bytes are copied, the rest of the
    // value stays zero, and at_ stops at size_.
    const std::size_t n = std::min(sizeof value, size_ - at_);
    std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  // rest and left give the bytes not yet consumed, which become the file body.
  const uint8_t* rest() const { return data_ + at_; }
  std::size_t left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Equal neighbouring times still count as ascending.
bool ascending(const quoter::RecordList& records) {
  return std::is_sorted(records.begin(), records.end(),
                        [](const auto& a, const auto& b) { return a->time < b->time; });
}

}  // namespace

bool nearBarEndsAgree(const std::string& market, const std::vector<int64_t>& times,
                      int64_t periodMs, const quoter::TradingSessions& sessions) {
  // With no times there is nothing to look up, so the tables trivially agree.
  if (times.empty()) return true;
  std::vector<int64_t> all;
  std::vector<int64_t> near;
  // Builds the table over every day from the first time to the last. times.front() and
  // times.back() are taken as the span's ends.
  const int32_t allResult =
      quoter::minuteBarEndTimes(market, times.front(), times.back(), periodMs, sessions, all);
  // Both builders must return the same result code.
  if (quoter::minuteBarEndTimesNear(market, times, periodMs, sessions, near) != allResult) {
    return false;
  }
  // When both report the same nonzero code, neither table is compared.
  if (allResult != 0) return true;
  // Both tables ascend, each end once, whatever the sessions' order and overlap.
  for (const auto* ends : {&all, &near}) {
    // greater_equal finds any repeated or falling end, so each table must strictly rise.
    if (std::adjacent_find(ends->begin(), ends->end(), std::greater_equal<>()) != ends->end()) {
      return false;
    }
  }
  for (int64_t t : times) {
    // For each time, both tables must give the same first end at or after it, or both must have
    // none.
    const auto a = std::lower_bound(all.begin(), all.end(), t);
    const auto n = std::lower_bound(near.begin(), near.end(), t);
    if ((a == all.end()) != (n == near.end()) || (a != all.end() && *a != *n)) return false;
  }
  // Both tables are strictly ascending, so includes checks that every near end also appears in the
  // full table.
  return std::includes(all.begin(), all.end(), near.begin(), near.end());
}

void runLocalLoad(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  // Byte modulo 12 picks the period, so every byte value maps to a period.
  const int64_t periodMs = kPeriods[in.next<uint8_t>() % kPeriods.size()];
  const std::string market = kMarkets[in.next<uint8_t>() % kMarkets.size()];
  const uint8_t flags = in.next<uint8_t>();
  se::LocalDataRange range;
  range.startMs = in.next<int64_t>();
  range.endMs = in.next<int64_t>();
  range.count = in.next<int32_t>();
  if (flags & 1) range.startMs = se::kOpenStartMs;
  if (flags & 2) range.count = se::kNoCountLimit;
  if (flags & 4) range.endMs = se::kOpenEndMs;
  // One byte each, so up to 255 sessions and 255 server records. The loops stop early once the
  // input runs out.
  const std::size_t sessionCount = in.next<uint8_t>();
  const std::size_t serverCount = in.next<uint8_t>();
  quoter::TradingSessions sessions;
  for (std::size_t i = 0; i < sessionCount && in.left() > 0; ++i) {
    // open is read into its own variable because the evaluation order of emplace_back's arguments
    // is unspecified, so reading both inline could swap open and close.
    const int64_t open = in.next<int64_t>();
    sessions.emplace_back(open, in.next<int64_t>());
  }
  quoter::RecordList server;
  for (std::size_t i = 0; i < serverCount && in.left() > 0; ++i) {
    auto bar = std::make_shared<quoter::KLineData>();
    // Server records carry only a time, which is all localRangeBefore and mergeByTime are checked
    // on here.
    bar->time = in.next<int64_t>();
    server.push_back(std::move(bar));
  }

  const se::LocalDataRequest request{market, "F", quoter::data_type::kBar, periodMs};
  const se::LocalDataRange local = se::localRangeBefore(range, server);
  // An empty or inverted range, or a count of zero or less, leaves nothing to read or check.
  if (local.startMs > local.endMs || local.count <= 0) return;
  const se::LocalReadPlan plan = se::planLocalRead(periodMs, market, local);
  // The only file of the market: no earlier input's file may be read.
  const std::string& dataDir = fuzzDataDir();
  fs::remove_all(fs::path(dataDir) / market);
  // The folder is the file period in seconds. Example: filePeriodMs 60000 gives
  // dataDir/SH/60/F.DAT for market SH.
  const fs::path file =
      fs::path(dataDir) / market / std::to_string(plan.filePeriodMs / 1000) / "F.DAT";
  fs::create_directories(file.parent_path());
  writeFuzzFile(file.string(), in.rest(), in.left());

  // Built once and reused across inputs.
  static const quoter::KLineResampler resampler;
  bool asked = false;
  quoter::RecordList read;
  try {
    // The session callback records that it was asked, so later checks can tell whether the read
    // resampled.
    read = se::readLocalRecords(dataDir, request, local, resampler, [&] {
      asked = true;
      return sessions;
    });
  } catch (const std::runtime_error&) {
    // Only a session list the loader refuses may stop it.
    if (!asked || se::tradingSessionsProblem(sessions).empty()) std::abort();
    return;
  }
  // Sessions must be requested exactly when the plan resamples.
  if (asked != plan.resample) std::abort();
  // A resampling read that returned normally must have had sessions the loader accepts.
  if (!se::tradingSessionsProblem(sessions).empty() && plan.resample) std::abort();
  checkInRange(read, local);

  if (plan.resample) {
    quoter::RecordList base;
    se::LocalDataRequest fileRequest = request;
    fileRequest.periodMs = plan.filePeriodMs;
    // Rereads the base-period file over the plan's range to get the times the resampler worked
    // from.
    se::readLocalData(base, dataDir, fileRequest, plan.range);
    std::vector<int64_t> times;
    for (const auto& record : base) times.push_back(record->time);
    // A long span would list every day, which is what the near table avoids.
    if (!times.empty() && times.back() >= times.front() &&
        times.back() - times.front() <= 60 * 86400000LL &&
        !nearBarEndsAgree(market, times, periodMs, sessions)) {
      std::abort();
    }
  }

  const quoter::RecordList merged = se::mergeByTime(server, read);
  // Merging may drop records but never adds any.
  if (merged.size() > server.size() + read.size()) std::abort();
  // Two ascending inputs must merge into an ascending list.
  if (ascending(server) && ascending(read) && !ascending(merged)) std::abort();
}

}  // namespace testsupport
