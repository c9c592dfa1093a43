#include "pymodule_data/time_texts.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>

#include "client/request_helpers.h"
#include "utils/time_utils.h"

namespace pymodule_data {

namespace {

constexpr int64_t kHour = 3600;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// YYYYMMDDhhmmss of an instant shifted into a zone of a fixed offset.
int64_t shiftedDateTime(int64_t seconds, int64_t offset) {
  const int64_t local = seconds + offset;
  const int64_t secondOfDay = local - floorDiv(local, 86400) * 86400;
  const int64_t hhmmss =
      secondOfDay / 3600 * 10000 + secondOfDay % 3600 / 60 * 100 + secondOfDay % 60;
  return int64_t{utils::dateOfSecondsUtc(local)} * 1000000 + hhmmss;
}

}  // namespace

void TimeTextWriter::enterHour(int64_t hour) {
  hour_ = hour;
  cached_ = false;
  const int64_t first = hour * kHour;
  const int64_t last = first + kHour - 1;
  std::tm tm{};
  const time_t at = static_cast<time_t>(first);
  if (localtime_r(&at, &tm) == nullptr) return;
  const int64_t offset = tm.tm_gmtoff;
  // Both ends must agree with the zone's own calendar: a change of offset inside the hour, or
  // leap seconds counted by the zone, leave the hour to localtime.
  for (const int64_t s : {first, last}) {
    if (shiftedDateTime(s, offset) != utils::localDateTimeNumberOfMs(s * 1000)) return;
  }
  offsetSeconds_ = offset;
  cached_ = true;
}

std::size_t TimeTextWriter::write(int64_t ms, char* out) {
  // Negative instants, and years beyond four digits, are rare: the shared text covers them.
  constexpr int64_t kYear10000Ms = 253402300800000;
  if (periodMs_ < 0 || ms < 0 || ms >= kYear10000Ms) {
    const std::string text = se::formatTimeByPeriod(ms, periodMs_);
    const std::size_t size = std::min(text.size(), kMaxText);
    std::memcpy(out, text.data(), size);
    return size;
  }
  const int64_t seconds = ms / 1000;
  const int64_t hour = seconds / kHour;
  if (hour != hour_) enterHour(hour);
  const int64_t dateTime =
      cached_ ? shiftedDateTime(seconds, offsetSeconds_) : utils::localDateTimeNumberOfMs(ms);
  const int64_t number = periodMs_ >= 86400000 ? dateTime / 1000000 : dateTime;
  char* end = std::to_chars(out, out + kMaxText, number).ptr;
  if (periodMs_ == 0) {
    *end++ = '.';
    end = std::to_chars(end, out + kMaxText, ms % 1000).ptr;
  }
  return static_cast<std::size_t>(end - out);
}

pybind11::str asciiText(const char* text, std::size_t size) {
  PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (made == nullptr) throw pybind11::error_already_set();
  std::memcpy(PyUnicode_1BYTE_DATA(made), text, size);
  return pybind11::reinterpret_steal<pybind11::str>(made);
}

pybind11::str timeText(TimeTextWriter& writer, int64_t ms) {
  char text[TimeTextWriter::kMaxText];
  return asciiText(text, writer.write(ms, text));
}

}  // namespace pymodule_data
