/*
 * Converts query argument texts into values and back. Period and adjust-type names are looked up
 * by exact name in their tables, date texts become epoch milliseconds, and instrument keys are
 * split at their last dot. Axis times are formatted as text at a precision chosen by the period.
 * The BSON readers return false, leaving the output untouched, when the field is missing or not of
 * the wanted type.
 */
#include "client/request_helpers.h"

#include <algorithm>
#include <cstddef>

#include "bson/bsonobj.h"
#include "quoter/period_ends.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace se {

namespace {

// Linear search on each row's name; the first match wins, and null means the name is unknown.
template <typename Table>
const auto* findRow(const Table& table, std::string_view name) {
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// The digits of text[from, from + count), already checked to be digits.
int32_t digitsAt(std::string_view text, size_t from, size_t count) {
  int32_t value = 0;
  for (size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Gregorian leap rule, used so a day text can be clamped to the real end of its month.
int32_t daysInMonth(int32_t year, int32_t month) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool numberField(const bson::BSONObj& obj, const char* name, bson::BSONElement& element) {
  element = obj.getField(name);
  return element.isNumber();
}

}  // namespace

bool lookupPeriod(std::string_view name, int64_t& periodMs, int32_t& dataType) {
  const PeriodRow* row = findRow(periodTable, name);
  if (row == nullptr) return false;
  periodMs = row->info.periodMs;
  dataType = row->info.dataType;
  return true;
}

bool lookupAdjustType(std::string_view name, int32_t& adjustType) {
  const AdjustTypeRow* row = findRow(adjustTypeTable, name);
  if (row == nullptr) return false;
  adjustType = row->adjustType;
  return true;
}

// Out-of-range parts are clamped rather than rejected: month 13 becomes 12, and day 31 in a 30-day
// month becomes 30. Only the length (8 or 14) and the all-digit check can fail.
bool parseDateTimeText(std::string_view text, bool endOfDay, int64_t& ms) {
  if (text.size() != 8 && text.size() != 14) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int32_t year = std::clamp(digitsAt(text, 0, 4), 1900, 2100);
  const int32_t month = std::clamp(digitsAt(text, 4, 2), 1, 12);
  const int32_t day = std::clamp(digitsAt(text, 6, 2), 1, daysInMonth(year, month));
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  if (text.size() == 14) {
    hour = std::min(digitsAt(text, 8, 2), 24);
    minute = std::min(digitsAt(text, 10, 2), 59);
    second = std::min(digitsAt(text, 12, 2), 59);
  }
  ms = quoter::civilToEpochSeconds(year, month, day, hour, minute, second) * 1000;
  // An 8-digit end date covers its whole day: 86399999 is one day less a millisecond, so the range
  // ends on that day's last millisecond.
  if (endOfDay && text.size() == 8) ms += 86399999;
  return true;
}

// Negative periods give an empty text, daily and longer give a date number, and shorter give a
// date-time number; a zero period also appends the milliseconds after a dot.
std::string formatTimeByPeriod(int64_t ms, int64_t periodMs) {
  if (periodMs < 0) return {};
  if (periodMs >= 86400000) return std::to_string(utils::localDateOfMs(ms));
  std::string text = std::to_string(utils::localDateTimeNumberOfMs(ms));
  if (periodMs == 0) {
    text += '.';
    text += std::to_string(ms % 1000);
  }
  return text;
}

bool splitInstrumentKey(std::string_view key, std::string& market, std::string& code) {
  // The last dot splits, so "a.b.x" gives code "a.b" and market "X".
  const size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return false;
  market = utils::toUpper(key.substr(dot + 1));
  code = std::string(key.substr(0, dot));
  return true;
}

bool getBsonInt(int32_t& out, const bson::BSONObj& obj, const char* name) {
  bson::BSONElement element;
  if (!numberField(obj, name, element)) return false;
  out = element.numberInt();
  return true;
}

bool getBsonInt64(int64_t& out, const bson::BSONObj& obj, const char* name) {
  bson::BSONElement element;
  if (!numberField(obj, name, element)) return false;
  out = element.numberLong();
  return true;
}

bool getBsonString(std::string& out, const bson::BSONObj& obj, const char* name) {
  const bson::BSONElement element = obj.getField(name);
  if (element.type() != bson::String) return false;
  out = element.valuestr();
  return true;
}

}  // namespace se
