// Records laid out as field columns by short field codes (toUISMData) for the classes that know
// their codes; the base version (times and zero columns) lives with the record classes.

#include <cstddef>
#include <string_view>
#include <vector>

#include "quoter/klinedatadef.h"
#include "utils/gklog.h"

namespace quoter {
namespace {

template <typename R>
struct ColumnCode {
  std::string_view code;
  double (*value)(const R&);
};

// Codes match whole strings, case-sensitively; "00" to "06" repeat some one-character codes.
constexpr ColumnCode<KLineData> kKLineCodes[] = {
    {"0", [](const KLineData& r) { return r.open; }},
    {"1", [](const KLineData& r) { return r.high; }},
    {"2", [](const KLineData& r) { return r.low; }},
    {"3", [](const KLineData& r) { return r.close; }},
    {"4", [](const KLineData& r) { return r.preClose; }},
    {"5", [](const KLineData& r) { return static_cast<double>(r.volume); }},
    {"6", [](const KLineData& r) { return r.amount; }},
    {"7", [](const KLineData& r) { return static_cast<double>(r.openInterest); }},
    {"a", [](const KLineData& r) { return r.dr; }},
    {"b", [](const KLineData& r) { return r.totaldr; }},
    {"d", [](const KLineData& r) { return r.settelementPrice; }},
    {"00", [](const KLineData& r) { return r.open; }},
    {"01", [](const KLineData& r) { return r.high; }},
    {"02", [](const KLineData& r) { return r.low; }},
    {"03", [](const KLineData& r) { return r.close; }},
    {"06", [](const KLineData& r) { return r.amount; }},
};

// Snapshots and depth snapshots share their codes; the book codes take the best level only.
template <typename R>
constexpr ColumnCode<R> kBookCodes[] = {
    {"0", [](const R& r) { return r.lastPrice; }},
    {"1", [](const R& r) { return static_cast<double>(r.volume); }},
    {"2", [](const R& r) { return r.amount; }},
    {"3", [](const R& r) { return static_cast<double>(r.openInt); }},
    {"4", [](const R& r) { return r.lastSettlementPrice; }},
    {"5", [](const R& r) { return static_cast<double>(r.transactionNum); }},
    {"6", [](const R& r) { return r.pe; }},
    {"8", [](const R& r) { return r.open; }},
    {"9", [](const R& r) { return r.high; }},
    {"a", [](const R& r) { return r.low; }},
    {"b", [](const R& r) { return r.settlementPrice; }},
    {"c", [](const R& r) { return r.lastClose; }},
    {"d", [](const R& r) { return r.bidPrice[0]; }},
    {"e", [](const R& r) { return static_cast<double>(r.bidVol[0]); }},
    {"f", [](const R& r) { return r.askPrice[0]; }},
    {"g", [](const R& r) { return static_cast<double>(r.askVol[0]); }},
    {"h", [](const R& r) { return static_cast<double>(r.stockStatus); }},
    {"v", [](const R& r) { return static_cast<double>(r.pvolume); }},
};

constexpr ColumnCode<BuySellData> kBuySellCodes[] = {
    {"0", [](const BuySellData& r) { return static_cast<double>(r.item0); }},
    {"1", [](const BuySellData& r) { return static_cast<double>(r.item1); }},
};

constexpr ColumnCode<RealTimeData> kRealTimeCodes[] = {
    {"0", [](const RealTimeData& r) { return r.item0; }},
    {"1", [](const RealTimeData& r) { return static_cast<double>(r.item1); }},
};

// Appends the times of the records of class R and, to column i, the field that request entry i
// names; a column whose code R does not know stays as it was. Returns how many records were
// not of class R (skipped).
template <typename R, std::size_t N>
std::size_t appendColumns(const ColumnCode<R> (&codes)[N], const TSMRequest& request,
                          TSMColumns& out, const RecordList& records) {
  std::vector<const R*> typed;
  typed.reserve(records.size());
  for (const QuoterPtr& record : records) {
    if (const auto* r = dynamic_cast<const R*>(record.get())) typed.push_back(r);
  }
  out.first.reserve(out.first.size() + typed.size());
  for (const R* r : typed) out.first.push_back(r->time);

  // The caller sizes the columns; one too few would otherwise be written past.
  if (out.second.size() < request.fields.size()) out.second.resize(request.fields.size());
  for (std::size_t i = 0; i < request.fields.size(); ++i) {
    const ColumnCode<R>* code = nullptr;
    for (const ColumnCode<R>& candidate : codes) {
      if (candidate.code == request.fields[i].code) {
        code = &candidate;
        break;
      }
    }
    if (code == nullptr) continue;
    std::vector<double>& column = out.second[i];
    column.reserve(column.size() + typed.size());
    for (const R* r : typed) column.push_back(code->value(*r));
  }
  return records.size() - typed.size();
}

}  // namespace

void KLineData::toUISMData(const TSMRequest& request, TSMColumns& out,
                           const RecordList& records) const {
  appendColumns(kKLineCodes, request, out, records);
}

void QuoterAllData::toUISMData(const TSMRequest& request, TSMColumns& out,
                               const RecordList& records) const {
  appendColumns(kBookCodes<QuoterAllData>, request, out, records);
}

void QuoterDepthData::toUISMData(const TSMRequest& request, TSMColumns& out,
                                 const RecordList& records) const {
  appendColumns(kBookCodes<QuoterDepthData>, request, out, records);
}

void BuySellData::toUISMData(const TSMRequest& request, TSMColumns& out,
                             const RecordList& records) const {
  const std::size_t skipped = appendColumns(kBuySellCodes, request, out, records);
  for (std::size_t i = 0; i < skipped; ++i) {
    GKLOG_ERROR("quoter::BuySellData::toUISMData", "null data in buysell");
  }
}

void RealTimeData::toUISMData(const TSMRequest& request, TSMColumns& out,
                              const RecordList& records) const {
  const std::size_t skipped = appendColumns(kRealTimeCodes, request, out, records);
  for (std::size_t i = 0; i < skipped; ++i) {
    GKLOG_ERROR("quoter::RealTimeData::toUISMData", "null data in realtime");
  }
}

}  // namespace quoter
