// Whole market-data queries against our quote server and local files written by the test: a
// small market of nine January trading days over SH, SZ, a night market NM and ED, with the
// exact axis and records each query yields, the requests it makes and how it fails.

#include "client/market_query.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/request_helpers.h"
#include "client/stock_loader.h"
#include "tests/client/tesora_client_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/local_data_files.h"
#include "tests/support/sanitizers.h"

namespace tesora_test {
namespace {

// 00:00 UTC+8 of a day of January 2024, and a time of day.
constexpr int64_t day(int d) { return 1704038400000 + (d - 1) * 86400000LL; }
// Milliseconds since midnight; hm(9, 30) is 34200000, and a negative hour gives a time on the
// evening before, as -hm(3, 0) is 21:00 of the day before.
constexpr int64_t hm(int h, int m) { return (h * 60LL + m) * 60000; }
// The day numbers of the calendar every market is given; 6 and 7 are not among them, so no axis
// below holds them.
const int kDays[] = {2, 3, 4, 5, 8, 9, 10, 11, 12};

// Open, high, low and amount are all derived from close: close 10.0 with volume 1000 prints as
// "9.90/10.20/9.80/10.00 1000", the first server day below.
std::string barJson(int64_t t, double close, int64_t volume) {
  char text[256];
  std::snprintf(text, sizeof text,
                R"({"time": %lld, "open": %.2f, "high": %.2f, "low": %.2f, "close": %.2f,)"
                R"( "volume": %lld, "amount": %.2f})",
                static_cast<long long>(t), close - 0.1, close + 0.2, close - 0.2, close,
                static_cast<long long>(volume), volume * close);
  return text;
}

std::string tickJson(int64_t t, double last, int64_t volume) {
  // std::to_string writes prices with six decimals.
  return R"({"time": )" + std::to_string(t) + R"(, "lastPrice": )" + std::to_string(last) +
         R"(, "volume": )" + std::to_string(volume) + "}";
}

// A cache rule for one instrument and period, sending the rows the request's window asks for.
std::string cacheRule(const std::string& code, int64_t period, const char* kind,
                      const std::vector<std::string>& rows) {
  std::string list;
  for (const std::string& row : rows) list += (list.empty() ? "" : ", ") + row;
  // The rule matches on code and period in ms, with 0 used for ticks.
  return R"({"when": {"stockCode": ")" + code + R"(", "period": )" + std::to_string(period) +
         R"(}, "window": true, ")" + kind + R"(": [)" + list + "]}";
}

std::string datesRule(const std::string& market) {
  std::string days;
  for (int d : kDays) days += (days.empty() ? "" : ", ") + std::to_string(day(d));
  // Every market gets the same nine midnights.
  return R"({"when": {"marketCode": ")" + market + R"("}, "result": {"result": [)" + days + "]}}";
}

// A night market's evening session opens on the evening before its trading day.
std::string sessionsRule(const std::string& market, bool night) {
  // Bounds are offsets from the trading day's midnight sent as one flat list of open, close pairs:
  // 09:30-11:30 and 13:00-15:00 by day, or 21:00-23:00 of the evening before and 09:00-11:00 for
  // the night market.
  const std::vector<int64_t> bounds =
      night ? std::vector<int64_t>{-hm(3, 0), -hm(1, 0), hm(9, 0), hm(11, 0)}
            : std::vector<int64_t>{hm(9, 30), hm(11, 30), hm(13, 0), hm(15, 0)};
  std::string flat;
  for (int64_t b : bounds) flat += (flat.empty() ? "" : ", ") + std::to_string(b);
  return R"({"when": {"market": ")" + market + R"("}, "result": {"result": [)" + flat + "]}}";
}

// Prices are in thousandths, so 9000 prints as 9.00; open, high and low use the same offsets as
// barJson, and the time is kept only to whole seconds.
testsupport::StoredBar storedBar(int64_t t, int32_t closeMilli, int32_t volume) {
  testsupport::StoredBar b;
  b.seconds = static_cast<int32_t>(t / 1000);
  b.close = closeMilli;
  b.open = closeMilli - 100;
  b.high = closeMilli + 200;
  b.low = closeMilli - 200;
  b.volume = volume;
  return b;
}

// One cell per record: "-" for none, "DD HH:MM o/h/l/c v" for a bar (a placeholder marked
// "P" with its close), "DD HH:MM:SS.mmm last v" for a tick; times in UTC+8.
std::string timeText(int64_t t, bool seconds) {
  // Times are taken from the midnight of day 1, with the day index floored so a time before it is
  // not rounded toward zero: -1 ms gives index -1 and 86399999 ms, printed "00 23:59".
  const int64_t local = t - day(1);
  const int64_t dayIndex = local >= 0 ? local / 86400000 : (local - 86399999) / 86400000;
  const int64_t ms = local - dayIndex * 86400000;
  char text[48];
  if (seconds) {
    std::snprintf(text, sizeof text, "%02lld %02lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(dayIndex + 1), static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
  } else {
    std::snprintf(text, sizeof text, "%02lld %02lld:%02lld", static_cast<long long>(dayIndex + 1),
                  static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60));
  }
  return text;
}

// A record marked suspendFlag 1 prints as a placeholder with only its close, which reads "Pnan"
// when there is no earlier close to carry.
std::string cell(const quoter::QuoterPtr& record) {
  if (!record) return "-";
  char text[160];
  // dynamic_cast tells bars from ticks; any other record type prints "?".
  if (const auto* b = dynamic_cast<const quoter::KLineData*>(record.get())) {
    if (b->suspendFlag == 1) {
      std::snprintf(text, sizeof text, "%s P%.2f", timeText(b->time, false).c_str(), b->close);
    } else {
      std::snprintf(text, sizeof text, "%s %.2f/%.2f/%.2f/%.2f %lld",
                    timeText(b->time, false).c_str(), b->open, b->high, b->low, b->close,
                    static_cast<long long>(b->volume));
    }
  } else if (const auto* q = dynamic_cast<const quoter::QuoterAllData*>(record.get())) {
    std::snprintf(text, sizeof text, "%s %.2f %lld", timeText(q->time, true).c_str(), q->lastPrice,
                  static_cast<long long>(q->volume));
  } else {
    return "?";
  }
  return text;
}

// Cases below fill these fields by position, so their order is part of every case; count 0 asks
// for every record in range.
struct Query {
  std::vector<std::string> stocks;
  const char* period = "1d";
  const char* start = "";
  const char* end = "";
  int32_t count = 0;
  const char* adjust = "none";
  bool fill = false;
  bool local = false;
  bool server = true;
  se::AlignMode mode = se::AlignMode::kAlignAndRebuild;
  int32_t debug = 0;
};

class MarketQueryTest : public TesoraTest {
 protected:
  void SetUp() override {
    TesoraTest::SetUp();
    // The files go into the directory that the getDataDir rule reports, so they are written before
    // the script is sent.
    writeLocalFiles();
    std::string rules;
    // Each method gets one rule list, written as "method": [rules].
    auto add = [&rules](const std::string& method, const std::string& list) {
      rules += (rules.empty() ? "" : ", ") + ("\"" + method + "\": [" + list + "]");
    };
    add("getTradingDatesByMarket",
        datesRule("SH") + "," + datesRule("SZ") + "," + datesRule("NM") + "," + datesRule("ED"));
    add("getOpenTimeList", sessionsRule("SH", false) + "," + sessionsRule("SZ", false) + "," +
                               sessionsRule("NM", true) + "," + sessionsRule("ED", false));
    add("getDataDir", R"({"result": {"result": ")" + dataDir + R"("}})");
    std::vector<std::string> shDays;
    // Five server days, 8 to 12, with closes 10.0 to 10.4 and volumes 1000 to 1004.
    for (int i = 0; i < 5; ++i) shDays.push_back(barJson(day(8 + i), 10.0 + 0.1 * i, 1000 + i));
    // Rules for daily and hourly SH bars, night-market hours from 23:00 of the 11th, SZ ticks,
    // minutes and two days; 9.SH is never answered, and the last rule, with no condition, answers
    // the rest with no bars.
    add("requestFromCache",
        cacheRule("600000.SH", 86400000, "bars", shDays) + "," +
            cacheRule(
                "600000.SH", 3600000, "bars",
                {barJson(day(12) + hm(10, 30), 10.1, 10), barJson(day(12) + hm(11, 30), 10.2, 11),
                 barJson(day(12) + hm(15, 0), 10.4, 13)}) +
            "," +
            cacheRule("ag.NM", 3600000, "bars",
                      {barJson(day(11) + hm(23, 0), 5.0, 20), barJson(day(12) + hm(10, 0), 5.1, 21),
                       barJson(day(12) + hm(11, 0), 5.2, 22)}) +
            "," +
            cacheRule("000001.SZ", 0, "ticks",
                      {tickJson(day(12) + hm(9, 30) + 3000, 8.01, 5),
                       tickJson(day(12) + hm(9, 30) + 6000, 8.02, 6),
                       tickJson(day(12) + hm(9, 30) + 9000, 8.03, 7)}) +
            "," +
            cacheRule(
                "000001.SZ", 60000, "bars",
                {barJson(day(12) + hm(9, 31), 8.0, 30), barJson(day(12) + hm(9, 32), 8.01, 31),
                 barJson(day(12) + hm(9, 33), 8.02, 32)}) +
            "," +
            cacheRule("000001.SZ", 86400000, "bars",
                      {barJson(day(10), 8.0, 500), barJson(day(11), 8.1, 501)}) +
            R"(,{"when": {"stockCode": "9.SH"}, "noReply": true})" +
            R"(,{"window": true, "bars": []})");
    // Two day sessions, asked when local files are resampled to a period they do not hold.
    add("getOpenCloseTime", R"({"result": {"result": [[)" + std::to_string(day(2) + hm(9, 30)) +
                                ", " + std::to_string(day(2) + hm(11, 30)) + "], [" +
                                std::to_string(day(2) + hm(13, 0)) + ", " +
                                std::to_string(day(2) + hm(15, 0)) + "]]}}");
    // Cash 1.0 a share, ratio 1.25, on the 10th; one without a time is dropped.
    add("getDividFactors", R"({"result": {"result": [{"time": )" + std::to_string(day(10)) +
                               R"(, "interest": 1.0, "dr": 1.25}, {"interest": 7.0}]}})");
    script("{" + rules + "}");
    connectClient();
    // Local reads go to the temporary directory only if the client reports it back.
    ASSERT_EQ(client->get_data_dir(), dataDir);
  }

  void writeLocalFiles() {
    namespace fs = std::filesystem;
    // Days: the 8th overlaps the server's first bar and must never be taken.
    std::vector<testsupport::StoredBar> daily;
    // Local days 2, 3, 4, 5 and 8 with closes 9.00 to 9.40 and volumes 900 to 904.
    const int kLocalDays[] = {2, 3, 4, 5, 8};
    for (int i = 0; i < 5; ++i)
      daily.push_back(storedBar(day(kLocalDays[i]), 9000 + 100 * i, 900 + i));
    // The 8th's close becomes 99.00, so any row that shows it took the local bar over the server's
    // bar of the same day.
    daily.back().close = 99000;
    // Files sit under market, period in seconds and code.
    testsupport::writeBytes(fs::path(dataDir) / "SH/86400/600000.DAT",
                            testsupport::kLineFileBytes(daily, true));
    // Minutes of the 11th's close and the 12th's open, for 3m.
    std::vector<testsupport::StoredBar> minutes;
    // hm(14, 60) is 15:00, so these are the last four minutes of the 11th; closes 7057 to 7060.
    for (int m : {57, 58, 59, 60}) minutes.push_back(storedBar(day(11) + hm(14, m), 7000 + m, 1));
    // 09:31 to 09:37 of the 12th, each with volume equal to its minute.
    for (int m = 31; m <= 37; ++m) minutes.push_back(storedBar(day(12) + hm(9, m), 7000 + m, m));
    testsupport::writeBytes(fs::path(dataDir) / "SH/60/600000.DAT",
                            testsupport::kLineFileBytes(minutes, true));
    // Five minutes of the 12th's first hour, for 1h.
    std::vector<testsupport::StoredBar> fives;
    // Twelve five-minute bars ending 09:35 to 10:30 of the 12th, volumes 1 to 12.
    for (int k = 1; k <= 12; ++k) {
      fives.push_back(storedBar(day(12) + hm(9, 30) + k * 300000, 6000 + k, k));
    }
    testsupport::writeBytes(fs::path(dataDir) / "SH/300/600000.DAT",
                            testsupport::kLineFileBytes(fives, false));
    // Hours on ED are read as they are.
    testsupport::writeBytes(fs::path(dataDir) / "ED/3600/x.DAT",
                            testsupport::kLineFileBytes({storedBar(day(12) + hm(10, 30), 3000, 3),
                                                         storedBar(day(12) + hm(11, 30), 3100, 4)},
                                                        true));
  }

  struct Result {
    bool ok = false;
    std::vector<std::string> axis;
    std::vector<std::vector<std::string>> rows;
  };

  Result run(const Query& q) {
    se::RequestData query;
    query.stockList = q.stocks;
    query.periodText = q.period;
    query.startText = q.start;
    query.endText = q.end;
    query.countArg = q.count;
    query.adjustText = q.adjust;
    query.fillData = q.fill;
    query.readLocal = q.local;
    query.readServer = q.server;
    query.debugLevel = q.debug;
    // The data directory is set only for local reads.
    if (q.local) query.dataDir = client->get_data_dir();
    Result result;
    // The axis and jobs are read even when the query reports failure, so a failed validation still
    // shows its empty rows.
    result.ok = se::runMarketQuery(*client, query, q.mode);
    for (int64_t t : query.timeAxis) result.axis.push_back(timeText(t, false));
    for (const se::StockJob& job : query.jobs) {
      std::vector<std::string> row;
      for (const quoter::QuoterPtr& r : job.records) row.push_back(cell(r));
      result.rows.push_back(row);
    }
    return result;
  }

  // The params of every request of the method since the last call, as JSON.
  std::vector<std::string> paramsOf(const std::string& func) {
    std::vector<std::string> out;
    const auto requests = server->requests();
    for (std::size_t i = seen_; i < requests.size(); ++i) {
      if (requests[i].func == func) out.push_back(requests[i].params.jsonString());
    }
    return out;
  }
  void forgetRequests() { seen_ = server->requests().size(); }

  // Declared before dataDir so the directory exists when dataDir is initialised from it; members
  // are built in declaration order.
  const testsupport::TempDirectory made_;
  const std::string dataDir = made_.path();

 private:
  std::size_t seen_ = 0;
};

using Rows = std::vector<std::vector<std::string>>;
using Axis = std::vector<std::string>;

struct QueryCase {
  const char* name;
  Query query;
  Axis axis;
  Rows rows;
};

// Each case pins the exact axis and cells, one row per requested key in request order.
TEST_F(MarketQueryTest, QueriesYieldTheirAxisAndRecords) {
  using se::AlignMode;
  // Adjust cases use the cash 1.0 and ratio 1.25 of the 10th: front takes 1.0 from earlier bars
  // (10.00 to 9.00), back adds it to later ones (10.20 to 11.20), front_ratio divides earlier ones
  // by 1.25 (10.00 to 8.00) and back_ratio multiplies later ones (10.20 to 12.75).
  const QueryCase kCases[] = {
      {"server days, whole range",
       {{"600000.SH"}},
       {"08 00:00", "09 00:00", "10 00:00", "11 00:00", "12 00:00"},
       {{"08 00:00 9.90/10.20/9.80/10.00 1000", "09 00:00 10.00/10.30/9.90/10.10 1001",
         "10 00:00 10.10/10.40/10.00/10.20 1002", "11 00:00 10.20/10.50/10.10/10.30 1003",
         "12 00:00 10.30/10.60/10.20/10.40 1004"}}},
      {"server days, count 3",
       {{"600000.SH"}, "1d", "", "", 3},
       {"10 00:00", "11 00:00", "12 00:00"},
       {{"10 00:00 10.10/10.40/10.00/10.20 1002", "11 00:00 10.20/10.50/10.10/10.30 1003",
         "12 00:00 10.30/10.60/10.20/10.40 1004"}}},
      {"server days, dates",
       {{"600000.SH"}, "1d", "20240109", "20240111"},
       {"09 00:00", "10 00:00", "11 00:00"},
       {{"09 00:00 10.00/10.30/9.90/10.10 1001", "10 00:00 10.10/10.40/10.00/10.20 1002",
         "11 00:00 10.20/10.50/10.10/10.30 1003"}}},
      {"server and local days",
       {{"600000.SH"}, "1d", "", "", 0, "none", false, true},
       {"02 00:00", "03 00:00", "04 00:00", "05 00:00", "08 00:00", "09 00:00", "10 00:00",
        "11 00:00", "12 00:00"},
       {{"02 00:00 8.90/9.20/8.80/9.00 900", "03 00:00 9.00/9.30/8.90/9.10 901",
         "04 00:00 9.10/9.40/9.00/9.20 902", "05 00:00 9.20/9.50/9.10/9.30 903",
         "08 00:00 9.90/10.20/9.80/10.00 1000", "09 00:00 10.00/10.30/9.90/10.10 1001",
         "10 00:00 10.10/10.40/10.00/10.20 1002", "11 00:00 10.20/10.50/10.10/10.30 1003",
         "12 00:00 10.30/10.60/10.20/10.40 1004"}}},
      {"server and local days, count 7",
       {{"600000.SH"}, "1d", "", "", 7, "none", false, true},
       {"04 00:00", "05 00:00", "08 00:00", "09 00:00", "10 00:00", "11 00:00", "12 00:00"},
       {{"04 00:00 9.10/9.40/9.00/9.20 902", "05 00:00 9.20/9.50/9.10/9.30 903",
         "08 00:00 9.90/10.20/9.80/10.00 1000", "09 00:00 10.00/10.30/9.90/10.10 1001",
         "10 00:00 10.10/10.40/10.00/10.20 1002", "11 00:00 10.20/10.50/10.10/10.30 1003",
         "12 00:00 10.30/10.60/10.20/10.40 1004"}}},
      {"server count reaches count: no file",
       {{"600000.SH"}, "1d", "", "", 3, "none", false, true},
       {"10 00:00", "11 00:00", "12 00:00"},
       {{"10 00:00 10.10/10.40/10.00/10.20 1002", "11 00:00 10.20/10.50/10.10/10.30 1003",
         "12 00:00 10.30/10.60/10.20/10.40 1004"}}},
      {"local days only",
       {{"600000.SH"}, "1d", "", "", 0, "none", false, true, false},
       {"02 00:00", "03 00:00", "04 00:00", "05 00:00", "08 00:00"},
       {{"02 00:00 8.90/9.20/8.80/9.00 900", "03 00:00 9.00/9.30/8.90/9.10 901",
         "04 00:00 9.10/9.40/9.00/9.20 902", "05 00:00 9.20/9.50/9.10/9.30 903",
         "08 00:00 9.30/9.60/9.20/99.00 904"}}},
      {"1m from the server for one, from 1m files for the other, count 2",
       {{"000001.SZ", "600000.SH"}, "1m", "", "", 2, "none", false, true},
       {"12 09:32", "12 09:33", "12 09:36", "12 09:37"},
       {{"12 09:32 7.91/8.21/7.81/8.01 31", "12 09:33 7.92/8.22/7.82/8.02 32", "-", "-"},
        {"-", "-", "12 09:36 6.94/7.24/6.84/7.04 36", "12 09:37 6.94/7.24/6.84/7.04 37"}}},
      {"3m from 1m files, cut to the start",
       {{"600000.SH"}, "3m", "20240112093400", "20240112", 0, "none", false, true, false},
       {"12 09:36", "12 09:39"},
       {{"12 09:36 6.93/7.24/6.83/7.04 105", "12 09:39 6.94/7.24/6.84/7.04 37"}}},
      {"3m from 1m files, count 2",
       {{"600000.SH"}, "3m", "", "", 2, "none", false, true, false},
       {"12 09:36", "12 09:39"},
       {{"12 09:36 6.93/7.24/6.83/7.04 105", "12 09:39 6.94/7.24/6.84/7.04 37"}}},
      {"1h from 5m files",
       {{"600000.SH"}, "1h", "20240112", "20240112", 0, "none", false, true, false},
       {"12 10:30"},
       {{"12 10:30 5.90/6.21/5.80/6.01 78"}}},
      {"1h on ED from its own files",
       {{"x.ED"}, "1h", "", "", 0, "none", false, true, false},
       {"12 10:30", "12 11:30"},
       {{"12 10:30 2.90/3.20/2.80/3.00 3", "12 11:30 3.00/3.30/2.90/3.10 4"}}},
      {"ticks",
       {{"000001.SZ"}, "tick"},
       {},
       {{"12 09:30:03.000 8.01 5", "12 09:30:06.000 8.02 6", "12 09:30:09.000 8.03 7"}}},
      {"ticks, count 2",
       {{"000001.SZ"}, "tick", "", "", 2},
       {},
       {{"12 09:30:06.000 8.02 6", "12 09:30:09.000 8.03 7"}}},
      {"1h over a night market, filled",
       {{"600000.SH", "ag.NM"}, "1h", "", "", 0, "none", true},
       {"11 23:00", "12 10:00", "12 10:30", "12 11:00", "12 11:30", "12 14:00", "12 15:00"},
       {{"11 23:00 Pnan", "12 10:00 Pnan", "12 10:30 10.00/10.30/9.90/10.10 10", "12 11:00 P10.10",
         "12 11:30 10.10/10.40/10.00/10.20 11", "12 14:00 P10.20",
         "12 15:00 10.30/10.60/10.20/10.40 13"},
        {"11 23:00 4.90/5.20/4.80/5.00 20", "12 10:00 5.00/5.30/4.90/5.10 21", "12 10:30 P5.10",
         "12 11:00 5.10/5.40/5.00/5.20 22", "12 11:30 P5.20", "12 14:00 P5.20", "12 15:00 P5.20"}}},
      {"1h over a night market, filled, count 3",
       {{"600000.SH", "ag.NM"}, "1h", "", "", 3, "none", true},
       {"12 11:30", "12 14:00", "12 15:00"},
       {{"12 11:30 10.10/10.40/10.00/10.20 11", "12 14:00 P10.20",
         "12 15:00 10.30/10.60/10.20/10.40 13"},
        {"12 11:30 P5.20", "12 14:00 P5.20", "12 15:00 P5.20"}}},
      {"1h over a night market, unfilled",
       {{"600000.SH", "ag.NM"}, "1h"},
       {"11 23:00", "12 10:00", "12 10:30", "12 11:00", "12 11:30", "12 15:00"},
       {{"-", "-", "12 10:30 10.00/10.30/9.90/10.10 10", "-", "12 11:30 10.10/10.40/10.00/10.20 11",
         "12 15:00 10.30/10.60/10.20/10.40 13"},
        {"11 23:00 4.90/5.20/4.80/5.00 20", "12 10:00 5.00/5.30/4.90/5.10 21", "-",
         "12 11:00 5.10/5.40/5.00/5.20 22", "-", "-"}}},
      {"1h as loaded",
       {{"600000.SH", "ag.NM"}, "1h", "", "", 0, "none", false, false, true, AlignMode::kNone},
       {},
       {{"12 10:30 10.00/10.30/9.90/10.10 10", "12 11:30 10.10/10.40/10.00/10.20 11",
         "12 15:00 10.30/10.60/10.20/10.40 13"},
        {"11 23:00 4.90/5.20/4.80/5.00 20", "12 10:00 5.00/5.30/4.90/5.10 21",
         "12 11:00 5.10/5.40/5.00/5.20 22"}}},
      {"days of two markets and a bad key",
       {{"600000.SH", "000001.sz", "bad"}, "1d"},
       {"08 00:00", "09 00:00", "10 00:00", "11 00:00", "12 00:00"},
       {{"08 00:00 9.90/10.20/9.80/10.00 1000", "09 00:00 10.00/10.30/9.90/10.10 1001",
         "10 00:00 10.10/10.40/10.00/10.20 1002", "11 00:00 10.20/10.50/10.10/10.30 1003",
         "12 00:00 10.30/10.60/10.20/10.40 1004"},
        {"-", "-", "10 00:00 7.90/8.20/7.80/8.00 500", "11 00:00 8.00/8.30/7.90/8.10 501", "-"},
        {"-", "-", "-", "-", "-"}}},
      {"days of two markets and a bad key, filled",
       {{"600000.SH", "000001.sz", "bad"}, "1d", "", "", 0, "none", true},
       {"08 00:00", "09 00:00", "10 00:00", "11 00:00", "12 00:00"},
       {{"08 00:00 9.90/10.20/9.80/10.00 1000", "09 00:00 10.00/10.30/9.90/10.10 1001",
         "10 00:00 10.10/10.40/10.00/10.20 1002", "11 00:00 10.20/10.50/10.10/10.30 1003",
         "12 00:00 10.30/10.60/10.20/10.40 1004"},
        {"08 00:00 Pnan", "09 00:00 Pnan", "10 00:00 7.90/8.20/7.80/8.00 500",
         "11 00:00 8.00/8.30/7.90/8.10 501", "12 00:00 P8.10"},
        {"08 00:00 Pnan", "09 00:00 Pnan", "10 00:00 Pnan", "11 00:00 Pnan", "12 00:00 Pnan"}}},
      {"front",
       {{"600000.SH"}, "1d", "", "", 0, "front"},
       {"08 00:00", "09 00:00", "10 00:00", "11 00:00", "12 00:00"},
       {{"08 00:00 8.90/9.20/8.80/9.00 1000", "09 00:00 9.00/9.30/8.90/9.10 1001",
         "10 00:00 10.10/10.40/10.00/10.20 1002", "11 00:00 10.20/10.50/10.10/10.30 1003",
         "12 00:00 10.30/10.60/10.20/10.40 1004"}}},
      {"back",
       {{"600000.SH"}, "1d", "", "", 0, "back"},
       {"08 00:00", "09 00:00", "10 00:00", "11 00:00", "12 00:00"},
       {{"08 00:00 9.90/10.20/9.80/10.00 1000", "09 00:00 10.00/10.30/9.90/10.10 1001",
         "10 00:00 11.10/11.40/11.00/11.20 1002", "11 00:00 11.20/11.50/11.10/11.30 1003",
         "12 00:00 11.30/11.60/11.20/11.40 1004"}}},
      {"front_ratio",
       {{"600000.SH"}, "1d", "", "", 0, "front_ratio"},
       {"08 00:00", "09 00:00", "10 00:00", "11 00:00", "12 00:00"},
       {{"08 00:00 7.92/8.16/7.84/8.00 1000", "09 00:00 8.00/8.24/7.92/8.08 1001",
         "10 00:00 10.10/10.40/10.00/10.20 1002", "11 00:00 10.20/10.50/10.10/10.30 1003",
         "12 00:00 10.30/10.60/10.20/10.40 1004"}}},
      {"back_ratio",
       {{"600000.SH"}, "1d", "", "", 0, "back_ratio"},
       {"08 00:00", "09 00:00", "10 00:00", "11 00:00", "12 00:00"},
       {{"08 00:00 9.90/10.20/9.80/10.00 1000", "09 00:00 10.00/10.30/9.90/10.10 1001",
         "10 00:00 12.62/13.00/12.50/12.75 1002", "11 00:00 12.75/13.12/12.62/12.87 1003",
         "12 00:00 12.88/13.25/12.75/13.00 1004"}}},
  };
  // Resampled worked numbers: the 3m bar at 09:36 joins minutes 09:34 to 09:36, volume 34 + 35 +
  // 36 = 105 and open 6.93; the 1h bar at 10:30 joins the twelve five-minute bars, volume 1 + ...
  // + 12 = 78 and close 6.012 shown as 6.01.
  for (const QueryCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result r = run(c.query);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.axis, c.axis);
    // Filled rows carry the last close forward as placeholders, as ag.NM shows 5.20 after its last
    // bar at 11:00.
    EXPECT_EQ(r.rows, c.rows);
  }
}

// Checks the exact params of the requests each query sends.
TEST_F(MarketQueryTest, RequestsCarryTheExactArguments) {
  forgetRequests();
  // Dates 20240109 to 20240111 become a start at day(9) and an end 1 ms before day(12), so the
  // last day is taken whole.
  run({{"600000.SH"}, "1d", "20240109", "20240111", 3, "front", false, true});
  // With front the cache is still asked with drType 0, and the factors come from a separate
  // getDividFactors request.
  EXPECT_EQ(paramsOf("requestFromCache"),
            std::vector<std::string>{
                json(R"({"stockCode": "600000.SH", "period": {"$numberLong": "86400000"},
                         "metaID": 3001, "startTime": {"$numberLong": "1704729600000"},
                         "endTime": {"$numberLong": "1704988799999"}, "count": 3, "drType": 0,
                         "method": 2})")
                    .jsonString()});
  EXPECT_EQ(
      paramsOf("getDividFactors"),
      std::vector<std::string>{
          json(R"({"stockCode": "600000.SH", "startTime": "", "endTime": ""})").jsonString()});
  // The calendar is asked once for the one market.
  EXPECT_EQ(paramsOf("getTradingDatesByMarket").size(), 1u);

  forgetRequests();
  // 3m from local files only: no cache request, but the session list is asked with market and code
  // split from the key.
  run({{"600000.SH"}, "3m", "", "", 2, "none", false, true, false});
  EXPECT_TRUE(paramsOf("requestFromCache").empty());
  EXPECT_EQ(
      paramsOf("getOpenCloseTime"),
      std::vector<std::string>{json(R"({"market": "SH", "stockCode": "600000"})").jsonString()});

  // No ex-rights request without an adjust type, for ticks, or without records.
  const Query kNoDivid[] = {{{"600000.SH"}, "1d"},
                            {{"000001.SZ"}, "tick", "", "", 0, "front"},
                            {{"1.SZ"}, "1d", "", "", 0, "back"}};
  // Each of these still sends exactly one cache request; 1.SZ gets the rule with no bars, so it
  // has no records to adjust.
  for (const Query& q : kNoDivid) {
    forgetRequests();
    run(q);
    EXPECT_EQ(paramsOf("requestFromCache").size(), 1u) << q.period;
    EXPECT_TRUE(paramsOf("getDividFactors").empty()) << q.period;
  }
}

// Bad keys print a line each and leave the query ok; a bad period also fails it, a period such as
// "1w" fails it silently, and an empty list succeeds with no jobs.
TEST_F(MarketQueryTest, ValidationFaultsArePrintedAndEndTheQueryBeforeAnyRequest) {
  struct Case {
    Query query;
    bool ok;
    const char* printed;
    std::size_t jobs;
  };
  const Case kCases[] = {
      {{{"a", "b"}, "1d"}, true, "代码错误，代码:a\n代码错误，代码:b\n", 2},
      {{{"a"}, "2m"}, false, "代码错误，代码:a\n周期错误\n", 1},
      {{{"600000.SH"}, "1w"}, false, "", 1},
      {{{}, "1d"}, true, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.printed);
    forgetRequests();
    testing::internal::CaptureStdout();
    const Result r = run(c.query);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_TRUE(r.axis.empty());
    // Each key still gets a job, with no records.
    EXPECT_EQ(r.rows, Rows(c.jobs));
    // No calendar, session or cache request goes out in any case.
    for (const char* func : {"getTradingDatesByMarket", "getOpenTimeList", "requestFromCache"}) {
      EXPECT_TRUE(paramsOf(func).empty()) << func;
    }
  }
}

TEST_F(MarketQueryTest, DebugLevelOnePrintsEachStageOnItsOwnLines) {
  Query query{{"600000.SH"}, "1d", "", "", 7, "front", false, true};
  query.debug = 1;
  testing::internal::CaptureStdout();
  run(query);
  std::vector<std::string> lines;
  std::istringstream printed(testing::internal::GetCapturedStdout());
  for (std::string line; std::getline(printed, line);) lines.push_back(line);
  // Twelve lines for count 7 with front: each stage header followed by its records as JSON.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "serverDatas: ");
  EXPECT_EQ(lines[6], "localDatas: ");
  // The first local record printed is the 4th, since count 7 starts there; stored bars carry
  // amount 0.0.
  EXPECT_EQ(lines[7], json(R"({"time": {"$numberLong": "1704297600000"}, "open": 9.1, "high": 9.4,
                     "low": 9.0, "close": 9.2, "volume": {"$numberLong": "902"},
                     "amount": 0.0})")
                          .jsonString());
  EXPECT_EQ(lines[9], "dividDatas: ");
  // The factor without a time is still printed here, though it is dropped from the events.
  EXPECT_EQ(lines[11], json(R"({"interest": 7.0})").jsonString());

  query.debug = 2;
  testing::internal::CaptureStdout();
  run(query);
  // Level 2 prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MarketQueryTest, AnUnansweredJobFailsTheQueryWithTheTimeOutAndLeavesNoWorker) {
  // A client built with 1 here, so the unanswered 9.SH request fails within the bound below.
  client = makeClient(1);
  ASSERT_EQ(client->connect().first, 0);
  const auto begin = std::chrono::steady_clock::now();
  // The query fails with 200003 even though the other two keys are answered.
  EXPECT_EQ(errorIdOf([this] { run({{"600000.SH", "9.SH", "000001.SZ"}, "1d"}); }), 200003);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // Worker threads are named "dov_" with an index; none may outlive the failed query.
  for (int i = 0; i < se::RequestData::workerCount(); ++i) {
    EXPECT_EQ(threadsNamedOnceGone("dov_" + std::to_string(i)), 0);
  }
}

// Ctrl-C as the Python module hears it: only on the thread that runs the query.
std::thread::id queryThread;
// Set by the test to decide when to report an interrupt.
std::function<bool()> interruptWhen;
bool interruptTheQueryThread() {
  // Only the query thread sees the interrupt; checks from any other thread return false.
  return std::this_thread::get_id() == queryThread && interruptWhen();
}

// Ctrl-C while the service holds the bar replies back: the query ends before they come, with
// nothing loaded; jobs not begun by then ask for nothing (each begun one asks for at most twice
// the workers ahead); its threads are gone with it. The client serves the next query, whose
// held reply comes after every one of the interrupted query's.
TEST_F(MarketQueryTest, AnInterruptEndsTheQueryBeforeItsHeldRepliesAndTheClientGoesOn) {
  constexpr auto kHeld = 3s;
  // 7.SH replies carry a day-12 bar held for kHeld; every other key gets a day-11 bar at once.
  script(R"({"requestFromCache": [{"when": {"stockCode": "7.SH"}, "delayMs": )" +
         std::to_string(std::chrono::milliseconds(kHeld).count()) +
         R"(, "window": true, "bars": [)" + barJson(day(12), 7.0, 7) +
         R"(]}, {"window": true, "bars": [)" + barJson(day(11), 6.0, 6) + "]}]}");
  // The request time-out would end the waits only long after the replies.
  client = makeClient(30);
  ASSERT_EQ(client->connect().first, 0);
  const int workers = se::RequestData::workerCount();
  queryThread = std::this_thread::get_id();
  // Interrupts as soon as any cache request has gone out.
  interruptWhen = [this] { return !paramsOf("requestFromCache").empty(); };
  InstalledInterruptCheck installed(&interruptTheQueryThread);
  forgetRequests();
  const auto begin = std::chrono::steady_clock::now();
  {
    se::RequestData query;
    // Eight times as many jobs as workers, so most have not begun when the interrupt comes.
    query.stockList.assign(8 * workers, "7.SH");
    query.periodText = "1d";
    query.adjustText = "none";
    EXPECT_THROW(se::runMarketQuery(*client, query, se::AlignMode::kAlignAndRebuild),
                 se::WaitInterrupted);
    // The throw comes before any held reply could arrive.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kHeld);
    for (const se::StockJob& job : query.jobs) EXPECT_TRUE(job.records.empty());
  }
  // At most three requests per worker went out before the query ended.
  EXPECT_LE(paramsOf("requestFromCache").size(), 3u * workers);
  for (int i = 0; i < workers; ++i) EXPECT_EQ(threadsNamedOnceGone("dov_" + std::to_string(i)), 0);
  // The thread named "dov_py_0" must be gone as well.
  EXPECT_EQ(threadsNamedOnceGone("dov_py_0"), 0);

  interruptWhen = [] { return false; };
  // With interrupts off, 600000.SH gets the day-11 bar at once and 7.SH the held day-12 bar, so
  // the axis joins both days.
  const Result next = run({{"600000.SH", "7.SH"}, "1d"});
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(next.axis, (Axis{"11 00:00", "12 00:00"}));
  EXPECT_EQ(next.rows, (Rows{{"11 00:00 5.90/6.20/5.80/6.00 6", "-"},
                             {"-", "12 00:00 6.90/7.20/6.80/7.00 7"}}));
}

// A loader sends the next instruments' cache requests before it waits for its own reply. Nothing
// answers 9.SH: one blocking round trip per worker could not have more requests out than
// workers before the first time-out, and each job still fails with its own time-out.
TEST_F(MarketQueryTest, LaterInstrumentsAreRequestedBeforeTheFirstReply) {
  client = makeClient(1);
  ASSERT_EQ(client->connect().first, 0);
  // Twice as many never-answered jobs as workers.
  const std::size_t workers = static_cast<std::size_t>(se::RequestData::workerCount());
  auto cacheRequests = [this] { return paramsOf("requestFromCache").size(); };
  forgetRequests();
  auto failed = std::async(std::launch::async, [&] {
    return errorIdOf([&] { run({std::vector<std::string>(2 * workers, "9.SH"), "1d"}); });
  });
  // More requests than workers within 800 ms shows that later instruments are asked before any
  // reply arrives.
  EXPECT_TRUE(testsupport::eventually([&] { return cacheRequests() > workers; }, 800ms));
  // The query ends with 200003 and every one of its instruments has been asked.
  EXPECT_EQ(failed.get(), 200003);
  EXPECT_EQ(cacheRequests(), 2 * workers);
}

// A refused instrument among many whose requests are out at once: the query fails with its
// error, and every other instrument is loaded with its own reply.
TEST_F(MarketQueryTest, ARefusedInstrumentFailsTheQueryAndTheOthersLoad) {
  // 8.SH is refused with 77; every other key gets one day-12 bar with close 10.0.
  script(R"({"requestFromCache": [{"when": {"stockCode": "8.SH"},
                                    "error": {"ErrorID": 77, "ErrorMsg": "refused"}},
                                   {"window": true, "bars": [)" +
         barJson(day(12), 10.0, 5) + "]}]}");
  se::RequestData query;
  // Keys 0.SH to 23.SH, so 8.SH sits among many others in flight.
  for (int i = 0; i < 24; ++i) query.stockList.push_back(std::to_string(i) + ".SH");
  query.periodText = "1d";
  query.adjustText = "none";
  // kNone skips alignment, so each job's records show what its own reply loaded.
  EXPECT_EQ(errorIdOf([&] { se::runMarketQuery(*client, query, se::AlignMode::kNone); }), 77);
  ASSERT_EQ(query.jobs.size(), 24u);
  for (const se::StockJob& job : query.jobs) {
    SCOPED_TRACE(job.key);
    ASSERT_EQ(job.records.size(), job.code == "8" ? 0u : 1u);
    if (job.code != "8") {
      EXPECT_EQ(cell(job.records[0]), "12 00:00 9.90/10.20/9.80/10.00 5");
    }
  }
  // Loaded again with the same loader, each job asks again and appends its reply once more.
  forgetRequests();
  // Running the same jobs again asks all 24 again and appends each reply to the records already
  // held.
  EXPECT_EQ(errorIdOf([&] { query.runJobs(); }), 77);
  EXPECT_EQ(paramsOf("requestFromCache").size(), 24u);
  for (const se::StockJob& job : query.jobs) {
    EXPECT_EQ(job.records.size(), job.code == "8" ? 0u : 2u) << job.key;
  }
}

// Kilobytes by which the process's peak resident size grew over body (0 where the kernel cannot
// reset the peak).
template <typename Body>
long peakGrowthKb(Body body) {
  // Reads the kB value after the given key in the process status.
  auto status = [](const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return 0L;
  };
  // Writing "5" to clear_refs resets the peak resident size (VmHWM) on Linux; if the write fails,
  // the growth is reported as 0.
  const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const long before = status("VmRSS:");
  body();
  // Growth is the peak after body minus the resident size before it.
  return reset ? status("VmHWM:") - before : 0;
}

// The peer's session list sizes the resampler's work. Two five-minute bars a year apart: a
// list too long, or with a session the bar-end walk cannot place, fails the instrument's load as
// the loader's other failures do; any other list resamples them, however far apart.
TEST_F(MarketQueryTest, OnlySessionListsTheWalkCannotPlaceFailTheLoad) {
  // Two five-minute bars on day 2 and day 368, a year apart, so any walk from one bar end to the
  // next spans a year.
  testsupport::writeBytes(std::filesystem::path(dataDir) / "SH/300/600001.DAT",
                          testsupport::kLineFileBytes({storedBar(day(2) + hm(9, 35), 7000, 1),
                                                       storedBar(day(368) + hm(9, 35), 7100, 2)},
                                                      true));
  // Sessions are sent as epoch pairs on day 2 built from time-of-day offsets.
  auto sessionsReply = [](const std::vector<std::pair<int64_t, int64_t>>& sessions) {
    std::string list;
    for (const auto& [open, close] : sessions) {
      list += (list.empty() ? "[" : ", [") + std::to_string(day(2) + open) + ", " +
              std::to_string(day(2) + close) + "]";
    }
    return R"({"getOpenCloseTime": {"result": {"result": [)" + list + "]}}}";
  };
  std::vector<std::pair<int64_t, int64_t>> many;
  // 4000 sessions of 500 ms, one starting every second from 09:30.
  for (int i = 0; i < 4000; ++i)
    many.emplace_back(hm(9, 30) + i * 1000, hm(9, 30) + i * 1000 + 500);
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> sessions;
    const char* error;  // nothing: the bars load
  };
  const Case kCases[] = {
      {"4000 sessions", many, "4000 trading sessions, more than 16"},
      {"stock day", {{hm(9, 30), hm(11, 30)}, {hm(13, 0), hm(15, 0)}}, nullptr},
      {"afternoon first", {{hm(13, 0), hm(15, 0)}, {hm(9, 30), hm(11, 30)}}, nullptr},
      {"whole day", {{hm(0, 0), hm(23, 59)}}, nullptr},
      // The test quote server's default list, 17:30-19:30 and 21:00-23:00.
      {"quote server default", {{hm(17, 30), hm(19, 30)}, {hm(21, 0), hm(23, 0)}}, nullptr},
      {"night through midnight",
       {{hm(21, 0), hm(23, 59) + 59000}, {hm(0, 0), hm(2, 30)}, {hm(9, 0), hm(11, 30)}},
       nullptr},
      {"night as one session",
       {{hm(21, 0), hm(2, 30)}, {hm(9, 0), hm(11, 30)}},
       "trading session 21:00:00-02:30:00 (UTC+8) closes before it opens"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    script(sessionsReply(c.sessions));
    std::chrono::steady_clock::duration took{};
    const long grewKb = peakGrowthKb([&] {
      const auto begin = std::chrono::steady_clock::now();
      try {
        // 15m from local five-minute files only, with no alignment, so each usable list yields two
        // bars.
        const Result result = run(
            {{"600001.SH"}, "15m", "", "", 0, "none", false, true, false, se::AlignMode::kNone});
        EXPECT_EQ(c.error, nullptr);
        ASSERT_EQ(result.rows.size(), 1u);
        EXPECT_EQ(result.rows[0].size(), 2u);
      } catch (const std::runtime_error& e) {
        ASSERT_NE(c.error, nullptr) << e.what();
        // The exception text is a JSON object carrying the error id and message.
        const bson::BSONObj error = json(e.what());
        EXPECT_EQ(error.getField("ErrorID").numberInt(), 300000);
        EXPECT_EQ(error.getField("ErrorMsg").str(), c.error);
      }
      took = std::chrono::steady_clock::now() - begin;
    });
    // What a walk that the list made too long would cost shows in the memory it takes; the
    // time bound only catches a walk that never ends, whatever runs beside this test.
    EXPECT_LT(took, 30s);
    // A peak growth under 16 MiB is the bound that shows the walk stayed small.
    EXPECT_LT(grewKb, 16 * 1024);
  }
}

// An empty problem means the list is usable; only more than 16 sessions or a close earlier in the
// day than its open are refused.
TEST(StockLoaderTest, OnlyLongListsAndSessionsClosingBeforeTheyOpenAreRefused) {
  using Sessions = quoter::TradingSessions;
  // Epoch times on 2024-01-02 (UTC+8); only the time of day counts.
  auto at = [](int h, int m) { return day(2) + hm(h, m); };
  // Sixteen half-minute sessions, one a minute from 09:00: the most allowed.
  Sessions sixteen;
  for (int i = 0; i < 16; ++i)
    sixteen.emplace_back(at(9, 0) + i * 60000, at(9, 0) + i * 60000 + 30000);
  // One more session makes seventeen and is refused.
  Sessions seventeen = sixteen;
  seventeen.emplace_back(at(15, 0), at(15, 30));
  struct Case {
    const char* name;
    Sessions sessions;
    const char* problem;  // "": usable
  };
  const Case kCases[] = {
      {"none", {}, ""},
      {"stock day", {{at(9, 30), at(11, 30)}, {at(13, 0), at(15, 0)}}, ""},
      {"night first", {{at(21, 0), at(23, 0)}, {at(9, 0), at(10, 15)}}, ""},
      {"night on the evening before", {{at(-3, 0), at(-1, 0)}, {at(9, 0), at(11, 0)}}, ""},
      {"through midnight",
       {{at(21, 0), at(23, 59) + 59000}, {at(0, 0), at(2, 30)}, {at(9, 0), at(10, 15)}},
       ""},
      {"sessions touching", {{at(9, 0), at(10, 0)}, {at(10, 0), at(11, 0)}}, ""},
      {"whole day", {{at(0, 0), at(23, 59)}}, ""},
      {"quote server default", {{at(17, 30), at(19, 30)}, {at(21, 0), at(23, 0)}}, ""},
      {"afternoon first", {{at(13, 0), at(15, 0)}, {at(9, 30), at(11, 30)}}, ""},
      {"night last", {{at(9, 0), at(10, 15)}, {at(21, 0), at(23, 0)}}, ""},
      {"overlapping", {{at(9, 30), at(11, 30)}, {at(11, 0), at(15, 0)}}, ""},
      {"across 21:00", {{at(20, 0), at(22, 0)}}, ""},
      {"opening as it closes", {{at(10, 0), at(10, 0)}}, ""},
      {"sixteen", sixteen, ""},
      {"seventeen", seventeen, "17 trading sessions, more than 16"},
      {"closing before it opens",
       {{at(9, 30), at(11, 30)}, {at(15, 0), at(9, 30)}},
       "trading session 15:00:00-09:30:00 (UTC+8) closes before it opens"},
      {"night as one session",
       {{at(21, 0), at(2, 30)}},
       "trading session 21:00:00-02:30:00 (UTC+8) closes before it opens"},
      {"closing at 0:00",
       {{at(21, 0), at(24, 0)}},
       "trading session 21:00:00-00:00:00 (UTC+8) closes before it opens"},
  };
  // Unordered, overlapping and zero-length sessions pass; at(24, 0) is 00:00 of the next day,
  // which as a time of day comes before 21:00 and is refused.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(se::tradingSessionsProblem(c.sessions), c.problem);
  }
}

// Five entries become two events: the NaN time, the string time and the number under "9" are all
// dropped.
TEST(StockLoaderTest, ExRightsObjectsConvertWithSaturation) {
  bson::BSONObjBuilder reply;
  auto add = [&reply, n = 0](const bson::BSONObj& o) mutable {
    reply.append(std::to_string(n++), o);
  };
  bson::BSONObjBuilder a;
  // The fractional time is truncated to 1704816000000, gugai 1e20 becomes INT32_MAX, and the
  // missing dr reads 0.0.
  a.append("time", 1704816000000.7).append("interest", 3).append("gugai", 1e20);
  add(a.obj());
  bson::BSONObjBuilder b;
  b.append("time", std::numeric_limits<double>::quiet_NaN()).append("interest", 1.0);
  add(b.obj());
  bson::BSONObjBuilder c;
  // A time of 1e300 becomes INT64_MAX, and gugai 2^32 + 7 comes out as 7.
  c.append("time", 1e300).append("gugai", static_cast<long long>((1LL << 32) + 7));
  c.append("recordDate", 5);
  add(c.obj());
  bson::BSONObjBuilder d;
  d.append("time", "20240110").append("dr", 2.0);
  add(d.obj());
  reply.append("9", 42);  // not an object
  const se::DividList events = se::dividEvents(reply.obj());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->time, 1704816000000);
  EXPECT_EQ(events[0]->interest, 3.0);
  EXPECT_EQ(events[0]->gugai, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(events[0]->dr, 0.0);
  EXPECT_EQ(events[1]->time, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(events[1]->gugai, 7);
  EXPECT_EQ(events[1]->recordDate, 5);
}

// Periods held as files are read as they are; others read the base file widened by one period at
// each end, with count (count + 2) times the period ratio: 3m from 1m with count 10 reads 36.
TEST(StockLoaderTest, LocalReadsGoToTheBasePeriodWidenedByOnePeriod) {
  struct Case {
    int64_t periodMs;
    const char* market;
    se::LocalDataRange local;
    int64_t filePeriodMs;
    se::LocalDataRange read;
  };
  const int64_t s = day(3), e = day(5);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case kCases[] = {
      {0, "SH", {s, e, 10}, 0, {s, e, 10}},
      {60000, "SH", {s, e, 10}, 60000, {s, e, 10}},
      {300000, "SH", {s, e, 10}, 300000, {s, e, 10}},
      {86400000, "SH", {s, e, 10}, 86400000, {s, e, 10}},
      {3600000, "ED", {s, e, 10}, 3600000, {s, e, 10}},
      {180000, "SH", {s, e, 10}, 60000, {s - 180000, e + 180000, 36}},
      {600000, "SH", {s, e, 10}, 300000, {s - 600000, e + 600000, 24}},
      {3600000, "SH", {s, e, 10}, 300000, {s - 3600000, e + 3600000, 144}},
      {3600000,
       "ed",
       {se::kOpenStartMs, se::kOpenEndMs, se::kNoCountLimit},
       300000,
       {se::kOpenStartMs, se::kOpenEndMs, se::kNoCountLimit}},
      {900000, "SH", {s, e, 2147483000}, 300000, {s - 900000, e + 900000, se::kNoCountLimit}},
      // Times at the ends of int64 (a server bar at the very end, say) saturate.
      {900000, "SH", {kMin + 1, kMax - 1, 10}, 300000, {kMin, kMax, 36}},
      {900000, "SH", {kMin + 900000, kMax - 900000, 10}, 300000, {kMin, kMax, 36}},
      {kMax, "SH", {s, e, 10}, 86400000, {s - kMax, kMax, se::kNoCountLimit}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.periodMs) + c.market);
    // Market text must match exactly: "ed" is planned like SH, reading 5m files to make hours.
    const se::LocalReadPlan plan = se::planLocalRead(c.periodMs, c.market, c.local);
    EXPECT_EQ(plan.filePeriodMs, c.filePeriodMs);
    EXPECT_EQ(plan.resample, c.filePeriodMs != c.periodMs);
    EXPECT_EQ(plan.range.startMs, c.read.startMs);
    EXPECT_EQ(plan.range.endMs, c.read.endMs);
    EXPECT_EQ(plan.range.count, c.read.count);
  }
}

// Merges two time-sorted lists; on an equal time only the server record is kept, so time 2 shows
// close 1.
TEST(StockLoaderTest, MergeKeepsTheServerRecordOnAnEqualTime) {
  auto at = [](int64_t t, double close) {
    auto b = std::make_shared<quoter::KLineData>();
    b->time = t;
    b->close = close;
    return quoter::QuoterPtr(b);
  };
  const quoter::RecordList server = {at(2, 1), at(4, 1), at(6, 1)};
  const quoter::RecordList local = {at(1, 2), at(2, 2), at(5, 2), at(7, 2)};
  std::string merged;
  for (const auto& r : se::mergeByTime(server, local)) {
    merged += std::to_string(r->time) + ":" +
              std::to_string(static_cast<int>(static_cast<quoter::KLineData&>(*r).close)) + " ";
  }
  // Every time from both lists appears once, in order.
  EXPECT_EQ(merged, "1:2 2:1 4:1 5:2 6:1 7:2 ");
}

}  // namespace
}  // namespace tesora_test
