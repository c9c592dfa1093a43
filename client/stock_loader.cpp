#include "client/stock_loader.h"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

#include "bson/bsonobjbuilder.h"
#include "client/async_caller.h"
#include "client/request_helpers.h"
#include "client/tesora_client.h"
#include "quoter/field_list.h"
#include "quoter/level2_decoders.h"
#include "quoter/quote_data_decoder.h"

namespace se {
namespace {

constexpr int32_t kLocalMethod = 2;

// The heading, then one strict one-line JSON per bar; other records print nothing.
void printRecords(const char* heading, const quoter::RecordList& records) {
  printLine(heading);
  for (const quoter::QuoterPtr& record : records) {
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

}  // namespace

DividList dividEvents(const bson::BSONObj& reply) {
  DividList out;
  for (const bson::BSONElement& e : reply) {
    if (e.type() != bson::Object) continue;
    const bson::BSONObj o = e.embeddedObject();
    auto d = std::make_shared<quoter::DividData>();
    // numberLong, numberInt and numberDouble give 0 for a field of another type or none.
    quoter::forEachField(*d, [&o](const quoter::FieldInfo& info, auto& member) {
      using T = std::decay_t<decltype(member)>;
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
    if (d->time != 0) out.push_back(std::move(d));
  }
  return out;
}

LocalReadPlan planLocalRead(int64_t periodMs, const std::string& market,
                            const LocalDataRange& local) {
  LocalReadPlan plan;
  plan.filePeriodMs = periodMs;
  plan.range = local;
  const int64_t p = periodMs;
  if (p == 0 || p == 60000 || p == 300000 || p == kOneDayMs || (p == 3600000 && market == "ED")) {
    return plan;
  }
  const int64_t w = p >= kOneDayMs ? kOneDayMs : (p % 300000 == 0 ? 300000 : 60000);
  plan.filePeriodMs = w;
  plan.resample = true;
  // One period more on each side, so the bars at the edges are built whole.
  if (local.startMs != kOpenStartMs) plan.range.startMs = local.startMs - p;
  if (local.endMs != kOpenEndMs) plan.range.endMs = local.endMs + p;
  if (local.count != kNoCountLimit) {
    const int64_t count = (static_cast<int64_t>(local.count) + 2) * p / w;
    plan.range.count = static_cast<int32_t>(std::min<int64_t>(count, kNoCountLimit));
  }
  return plan;
}

quoter::RecordList mergeByTime(const quoter::RecordList& server, const quoter::RecordList& local) {
  quoter::RecordList out;
  out.reserve(server.size() + local.size());
  std::size_t s = 0, l = 0;
  while (s < server.size() || l < local.size()) {
    if (l == local.size() || (s < server.size() && server[s]->time <= local[l]->time)) {
      if (l < local.size() && server[s]->time == local[l]->time) ++l;
      out.push_back(server[s++]);
    } else {
      out.push_back(local[l++]);
    }
  }
  return out;
}

void loadStockData(Tesora& client, const RequestData& query, StockJob& job) {
  std::string market, code;
  if (!splitInstrumentKey(job.key, market, code)) return;
  LocalDataRequest request = query.request;
  request.market = market;
  request.code = code;
  const int64_t start = query.range.startMs;
  const int64_t end = query.range.endMs;
  const int32_t count = query.range.count;
  const int32_t method = query.readLocal ? kLocalMethod : 0;

  if (query.readServer) {
    const auto reply = syncCall(stub::requestFromCache, client, client.session(), job.key,
                                request.periodMs, request.dataType, start, end, count, 0, method);
    const bson::BSONObj& data = std::get<0>(reply);
    const double priceTick = std::get<1>(reply);
    const bson::BSONElement version = data.getField("version");
    const std::string versionText = version.type() == bson::String ? version.str() : "";
    if (versionText == "v2") {
      if (request.dataType == quoter::data_type::kL2Thousand) {
        quoter::decodeLevelThousandV2(job.records, data);
      }
    } else {
      quoter::decodeQuoteData(market, code, request.dataType, data, job.records, priceTick);
    }
    if (query.debugLevel == 1) printRecords("serverDatas: ", job.records);
  }

  if (query.readLocal) {
    LocalDataRange local{start, end, count};
    if (!job.records.empty()) {
      // A time from the peer at the very bottom of the range leaves nothing before it.
      const int64_t first = job.records.front()->time;
      local.endMs = first == std::numeric_limits<int64_t>::min() ? first : first - 1;
      if (count != kNoCountLimit) {
        const int64_t left = static_cast<int64_t>(count) - static_cast<int64_t>(job.records.size());
        local.count = static_cast<int32_t>(std::max<int64_t>(left, 0));
      }
    }
    if (local.startMs <= local.endMs && local.count > 0) {
      const LocalReadPlan plan = planLocalRead(request.periodMs, market, local);
      LocalDataRequest fileRequest = request;
      fileRequest.periodMs = plan.filePeriodMs;
      quoter::RecordList read;
      readLocalData(read, query.dataDir, fileRequest, plan.range);
      if (plan.resample) {
        const auto sessions =
            std::get<0>(syncCall(stub::getOpenCloseTime, client, client.session(), market, code));
        quoter::RecordList built;
        query.resampler.resample(read, built, market, code, plan.filePeriodMs, request.periodMs,
                                 quoter::KLineResampler::kMinutes, quoter::data_type::kBar,
                                 quoter::TradingSessions(sessions.begin(), sessions.end()));
        auto byTime = [](const quoter::QuoterPtr& r, int64_t t) { return r->time < t; };
        const auto first = std::lower_bound(built.begin(), built.end(), local.startMs, byTime);
        auto last =
            std::upper_bound(first, built.end(), local.endMs,
                             [](int64_t t, const quoter::QuoterPtr& r) { return t < r->time; });
        const auto kept = std::min<int64_t>(last - first, local.count);
        read.assign(last - kept, last);
      }
      if (query.debugLevel == 1) printRecords("localDatas: ", read);
      if (!read.empty()) job.records = mergeByTime(job.records, read);
    }
  }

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
    adjustKLines(job.records, dividEvents(reply), query.adjustType);
  }
}

}  // namespace se
