/*
 * Turns cache replies of reference data into records appended to a RecordList. Column-family
 * decoders hand columns::decodeColumnRows a key list and a per-row lambda that sets time and the
 * fields. Row and counted decoders unpack the payload, find the row array and pass each row to a
 * RowBuilder: recordFromElement<R>, or mainContractFromRow for main contracts. An AppendGuard
 * around the appends keeps a failed decode from leaving partial rows in out. A reply without "B"
 * gives false with no warning; malformed content is logged through refuse.
 */
#include "quoter/refdata_decoders.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quoter/append_guard.h"
#include "quoter/compact_bson.h"
#include "quoter/counted_payload.h"
#include "quoter/field_list.h"
#include "quoter/field_mapped_decoder.h"
#include "quoter/quote_column.h"
#include "quoter/quote_payload.h"
#include "quoter/row_builders.h"
#include "quoter/wrap_arithmetic.h"
#include "utils/bson_rpc_types.h"
#include "utils/gklog.h"

namespace quoter {
namespace {

using columns::AppendGuard;
using columns::BlockKind;
using columns::Column;
using columns::Payload;
using columns::secondsToMs;

using RowBuilder = std::shared_ptr<QuoterBase> (*)(const bson::BSONObj&);

// Logs why at warning level under where and returns false, so a decoder can reject in a single
// return; the early false returns that skip it log nothing.
bool refuse(const char* where, std::string_view why) {
  GKLOG_AT(utils::kLogWarn, nullptr, where, "%1%", why);
  return false;
}

// Every field after `time` is int64, filled from the columns of keys in field order.
template <typename R, std::size_t K>
void fillInt64Fields(R& record, const std::array<Column<int64_t>, K>& values, std::size_t i) {
  using Fields = RecordFields<R>;
  // The record has exactly one field more than there are columns; member 0 is left to the caller's
  // lambda, which sets time itself.
  static_assert(Fields::kList.size() == K + 1);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((record.*std::get<I + 1>(Fields::kMembers) = values[I][i]), ...);
  }
  (std::make_index_sequence<K>{});
}

// Rows of a "C" array through build; nothing stays appended unless every row is an object.
bool appendRows(const bson::BSONElement& c, RecordList& out, RowBuilder build) {
  constexpr const char* kWhere = "quoter::decodeRows";
  if (c.type() != bson::Array) return refuse(kWhere, "\"C\" is not an array");
  // Any early return below lets the guard drop this call's appends, so out keeps only the rows it
  // had before; dismiss keeps them once every row is built.
  AppendGuard guard(out);
  for (const bson::BSONElement& e : c.embeddedObject()) {
    if (!e.isABSONObj()) return refuse(kWhere, "a row is not an object");
    std::shared_ptr<QuoterBase> record = build(e.embeddedObject());
    if (!record) return refuse(kWhere, "a row could not be built");
    out.push_back(std::move(record));
  }
  guard.dismiss();
  return true;
}

bool decodeRowArray(const bson::BSONObj& reply, RecordList& out, RowBuilder build) {
  // A reply without "B" is not of this form: false, and no warning is logged.
  if (!reply.hasField("B")) return false;
  Payload payload;
  if (!payload.unpack(reply)) return false;
  const bson::BSONElement c = payload.doc().getField("C");
  // A missing "C" fails the plain row form, while decodeCompactRows treats it as an empty reply.
  if (c.eoo()) return false;
  return appendRows(c, out, build);
}

bool decodeCompactRows(const bson::BSONObj& reply, RecordList& out, RowBuilder build) {
  if (!reply.hasField("B")) return false;
  const std::optional<bson::BSONObj> doc = expandPackedBson(reply);
  if (!doc) return false;
  const bson::BSONElement c = doc->getField("C");
  // An expansion without "C" counts as empty: true, with out unchanged.
  if (c.eoo()) return true;
  return appendRows(c, out, build);
}

// The counted family: the first min(SIZE, elements) elements of "ELEMENTS".
bool decodeCountedRows(const bson::BSONObj& reply, RecordList& out, RowBuilder build) {
  constexpr const char* kWhere = "quoter::decodeCountedRows";
  if (!reply.hasField("B")) return false;
  Payload payload;
  if (!payload.unpack(reply)) return false;
  const int32_t n = columns::countedRows(payload.doc(), 0);
  // A count of 0 or below is an empty reply: true, and "ELEMENTS" is not read.
  if (n <= 0) return true;
  std::vector<bson::BSONElement> elements;
  utils::readBsonArray(payload.doc(), "ELEMENTS", &elements);
  // SIZE 5 with 3 elements gives 3 rows; SIZE 2 with 4 elements gives 2, and elements past the
  // count are never checked.
  const std::size_t rows = std::min(static_cast<std::size_t>(n), elements.size());
  AppendGuard guard(out);
  out.reserve(out.size() + rows);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!elements[i].isABSONObj()) return refuse(kWhere, "an element is not an object");
    std::shared_ptr<QuoterBase> record = build(elements[i].embeddedObject());
    if (!record) return refuse(kWhere, "an element could not be built");
    out.push_back(std::move(record));
  }
  guard.dismiss();
  return true;
}

// Built by hand rather than from the row table: "G" is read as int64 milliseconds and "33" as a
// string; it never returns an empty pointer, so appendRows never refuses a row for that reason.
std::shared_ptr<QuoterBase> mainContractFromRow(const bson::BSONObj& row) {
  auto record = std::make_shared<MainContract>();
  record->time = row.getField("G").numberLong();
  utils::elementToString(row.getField("33"), &record->item0);
  return record;
}

// No "SIZE", or one below 1: true and no records.
constexpr columns::RowCountRule kAllRows{0, 1, true};
constexpr std::array<std::string_view, 4> kKeys0To3 = {"0", "1", "2", "3"};
constexpr std::array<std::string_view, 2> kKeys0To1 = {"0", "1"};
constexpr std::array<std::string_view, 8> kKeys0To7 = {"0", "1", "2", "3", "4", "5", "6", "7"};
// Field order item0..item15; the middle eight columns are swapped in fours.
constexpr std::array<std::string_view, 16> kMoneyFlowKeys = {
    "0", "1", "2", "3", "8", "9", "a", "b", "4", "5", "6", "7", "c", "d", "e", "f"};

}  // namespace

bool decodeHighLowLimitStat(std::string_view, std::string_view, const bson::BSONObj& reply,
                            RecordList& out, double) {
  return columns::decodeColumnRows<HighLowLimitStat, BlockKind::kWide64>(
      reply, out, kAllRows, std::span(kKeys0To3),
      [](HighLowLimitStat& r, int64_t time, const auto& v, std::size_t i) {
        r.time = time;  // already milliseconds
        // Column "0" holds ten-thousandths, so 12345 becomes 1.2345.
        r.item0 = static_cast<double>(v[0][i]) * 0.0001;
        // The int64 to int32 conversion keeps the low 32 bits, so 2^32 + 5 becomes 5.
        r.item1 = static_cast<int32_t>(v[1][i]);
        r.item2 = static_cast<int32_t>(v[2][i]);
        r.item3 = static_cast<int32_t>(v[3][i]);
      });
}

bool decodeLiangRongTradeInfo(std::string_view, std::string_view, const bson::BSONObj& reply,
                              RecordList& out, double) {
  return columns::decodeColumnRows<LiangRongTradeInfo, BlockKind::kWide64>(
      reply, out, kAllRows, std::span(kKeys0To7),
      [](LiangRongTradeInfo& r, int64_t time, const auto& v, std::size_t i) {
        // Column times here are seconds, so 60 is stored as 60000.
        r.time = secondsToMs(time);
        fillInt64Fields(r, v, i);
      });
}

bool decodeSgtHgtMoneyFlowInfoData(std::string_view, std::string_view, const bson::BSONObj& reply,
                                   RecordList& out, double) {
  return columns::decodeColumnRows<SgtHgtMoneyFlowInfoData, BlockKind::kWide64>(
      reply, out, kAllRows, std::span(kMoneyFlowKeys),
      [](SgtHgtMoneyFlowInfoData& r, int64_t time, const auto& v, std::size_t i) {
        r.time = secondsToMs(time);
        fillInt64Fields(r, v, i);
      });
}

bool decodeQuoterOffsetBalance(std::string_view, std::string_view, const bson::BSONObj& reply,
                               RecordList& out, double unit) {
  return columns::decodeColumnRows<QuoterOffsetBalance, BlockKind::kNarrow64>(
      reply, out, kAllRows, std::span(kKeys0To3),
      [unit](QuoterOffsetBalance& r, int64_t time, const auto& v, std::size_t i) {
        r.time = secondsToMs(time);
        // Only item0 is scaled by the caller's unit, so 1500 with unit 0.001 gives 1.5; item1 and
        // item2 are copied as int64.
        r.item0 = static_cast<double>(v[0][i]) * unit;
        r.item1 = v[1][i];
        r.item2 = v[2][i];
        r.item3 = static_cast<int32_t>(v[3][i]);
      });
}

bool decodePrivateFundNavInfo(std::string_view, std::string_view, const bson::BSONObj& reply,
                              RecordList& out, double unit) {
  // Narrow int32 blocks hand the lambda int32 time and values; both values are scaled by unit.
  return columns::decodeColumnRows<PrivateFundNavInfo, BlockKind::kNarrow32>(
      reply, out, kAllRows, std::span(kKeys0To1),
      [unit](PrivateFundNavInfo& r, int32_t time, const auto& v, std::size_t i) {
        r.time = secondsToMs(time);
        r.item0 = static_cast<double>(v[0][i]) * unit;
        r.item1 = static_cast<double>(v[1][i]) * unit;
      });
}

// Defined only in this file: the instantiations at the end supply the classes that the header
// declares extern.
template <typename R>
bool decodeFinanceData(std::string_view, std::string_view, const bson::BSONObj& reply,
                       RecordList& out, double) {
  return decodeRowArray(reply, out, &recordFromElement<R>);
}

bool decodeMainContract(std::string_view, std::string_view, const bson::BSONObj& reply,
                        RecordList& out, double) {
  return decodeRowArray(reply, out, &mainContractFromRow);
}

bool decodeBuySellData(std::string_view, std::string_view, const bson::BSONObj& reply,
                       RecordList& out, double) {
  // A compact reply whose expansion has no "C" is true with no records.
  return decodeCompactRows(reply, out, &recordFromElement<BuySellData>);
}

bool decodeRealTimeData(std::string_view, std::string_view, const bson::BSONObj& reply,
                        RecordList& out, double) {
  return decodeCompactRows(reply, out, &recordFromElement<RealTimeData>);
}

bool decodeNotice(std::string_view, std::string_view, const bson::BSONObj& reply, RecordList& out,
                  double) {
  // The Notice builder returns an empty pointer when building throws, which decodeCountedRows logs
  // and turns into false.
  return decodeCountedRows(reply, out, &recordFromElement<Notice>);
}

bool decodeSgtHgtOwnShareStatistic(std::string_view, std::string_view, const bson::BSONObj& reply,
                                   RecordList& out, double) {
  return decodeCountedRows(reply, out, &recordFromElement<SgtHgtOwnShareStatistic>);
}

bool decodeSgtHgtOwnSharesDetail(std::string_view, std::string_view, const bson::BSONObj& reply,
                                 RecordList& out, double) {
  return decodeCountedRows(reply, out, &recordFromElement<SgtHgtOwnSharesDetail>);
}

bool decodeSnapshotIndex(std::string_view, std::string_view, const bson::BSONObj& reply,
                         RecordList& out, double) {
  return decodeCountedRows(reply, out, &recordFromElement<SnapshotIndex>);
}

// Each class here needs its own recordFromElement<Class> instantiation from the row builders, so
// it must also be listed in QUOTER_ROW_CLASSES.
#define QUOTER_DEFINE_FINANCE_DECODER(Class)                                                       \
  template bool decodeFinanceData<Class>(std::string_view, std::string_view, const bson::BSONObj&, \
                                         RecordList&, double);
QUOTER_FINANCE_CLASSES(QUOTER_DEFINE_FINANCE_DECODER)
#undef QUOTER_DEFINE_FINANCE_DECODER

}  // namespace quoter
