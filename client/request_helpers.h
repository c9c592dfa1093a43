#pragma once

// The names and texts every market-data request is made of: period and data-kind names,
// adjust-type names, request time texts, result time texts, instrument keys, and typed reads
// of the fields of a BSON record.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quoter/quote_data_types.h"

namespace bson {
class BSONObj;
}

namespace se {

struct PeriodInfo {
  int64_t periodMs;  // 0 for ticks and for the level-2 kinds without a period
  int32_t dataType;  // selects the server request, the decoder, the record class, the file form
};

struct PeriodRow {
  std::string_view name;
  PeriodInfo info;
};

// Names are matched exactly, case included. The calendar periods are fixed lengths.
inline constexpr std::array<PeriodRow, 32> periodTable{{
    {"tick", {0, quoter::data_type::kTick}},
    {"1m", {60000, quoter::data_type::kBar}},
    {"3m", {180000, quoter::data_type::kBar}},
    {"5m", {300000, quoter::data_type::kBar}},
    {"10m", {600000, quoter::data_type::kBar}},
    {"15m", {900000, quoter::data_type::kBar}},
    {"30m", {1800000, quoter::data_type::kBar}},
    {"1h", {3600000, quoter::data_type::kBar}},
    {"1d", {86400000, quoter::data_type::kBar}},
    {"1w", {604800000, quoter::data_type::kBar}},
    {"1mon", {2592000000, quoter::data_type::kBar}},
    {"1q", {7776000000, quoter::data_type::kBar}},
    {"1hy", {15552000000, quoter::data_type::kBar}},
    {"1y", {31536000000, quoter::data_type::kBar}},
    {"l2quote", {0, quoter::data_type::kL2Quote}},
    {"l2order", {0, quoter::data_type::kL2Order}},
    {"l2transaction", {0, quoter::data_type::kL2Transaction}},
    {"l2transactioncount", {0, quoter::data_type::kL2TransactionCount}},
    {"l2quoteaux", {0, quoter::data_type::kL2QuoteAux}},
    {"l2orderqueue", {0, quoter::data_type::kL2OrderQueue}},
    {"l2thousand", {86400000, quoter::data_type::kL2Thousand}},
    {"orderflow1m", {60000, quoter::data_type::kOrderFlow}},
    {"orderflow5m", {300000, quoter::data_type::kOrderFlow}},
    {"orderflow15m", {900000, quoter::data_type::kOrderFlow}},
    {"orderflow30m", {1800000, quoter::data_type::kOrderFlow}},
    {"orderflow1h", {3600000, quoter::data_type::kOrderFlow}},
    {"orderflow1d", {86400000, quoter::data_type::kOrderFlow}},
    {"transactioncount1m", {60000, quoter::data_type::kTransactionCount}},
    {"transactioncount1d", {86400000, quoter::data_type::kTransactionCount}},
    {"warehousereceipt", {86400000, quoter::data_type::kWarehouseReceipt}},
    {"futureholderrank", {86400000, quoter::data_type::kFutureHolderRank}},
    {"interactiveqa", {86400000, quoter::data_type::kInteractiveQa}},
}};

struct AdjustTypeRow {
  std::string_view name;
  int32_t adjustType;
};

inline constexpr std::array<AdjustTypeRow, 5> adjustTypeTable{{
    {"none", 0},
    {"front", 1},
    {"back", 2},
    {"front_ratio", 3},
    {"back_ratio", 4},
}};

// Each sets its outputs only when the name is in its table.
bool lookupPeriod(std::string_view name, int64_t& periodMs, int32_t& dataType);
bool lookupAdjustType(std::string_view name, int32_t& adjustType);

// YYYYMMDD or YYYYMMDDhhmmss, digits only, read as a UTC+8 civil time with every field clamped
// into its range (hour 24 is the next midnight). An 8-digit end time stands for the last
// millisecond of its day. False, with ms untouched, for any other text.
bool parseDateTimeText(std::string_view text, bool endOfDay, int64_t& ms);

// In the machine's zone: YYYYMMDD for daily and longer periods, YYYYMMDDhhmmss below a day,
// and for period 0 that followed by "." and ms % 1000 without leading zeros (5 ms gives ".5",
// which scripts may parse). The empty text for a negative period.
std::string formatTimeByPeriod(int64_t ms, int64_t periodMs);

// "600000.sh" gives market "SH" and code "600000": split at the last dot, market upper-cased.
// False, outputs untouched, without a dot.
bool splitInstrumentKey(std::string_view key, std::string& market, std::string& code);

// The first field of the name. The number getters take only double, int32 and int64 fields
// (a double truncated toward zero, an int64 cut to its low 32 bits for getBsonInt); the string
// getter only a string field, up to its first NUL. Anything else leaves out untouched.
bool getBsonInt(int32_t& out, const bson::BSONObj& obj, const char* name);
bool getBsonInt64(int64_t& out, const bson::BSONObj& obj, const char* name);
bool getBsonString(std::string& out, const bson::BSONObj& obj, const char* name);

}  // namespace se
