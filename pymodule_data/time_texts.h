#pragma once

// The time texts of bar and "v4" results, written many per call: the same text as
// se::formatTimeByPeriod, but with the zone offset of the current hour kept, so that most
// times cost arithmetic instead of a localtime call.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace pymodule_data {

class TimeTextWriter {
 public:
  // Longest text written: a 20-character number, ".", and "-999".
  static constexpr std::size_t kMaxText = 32;

  explicit TimeTextWriter(int64_t periodMs) : periodMs_(periodMs) {}

  // Writes formatTimeByPeriod(ms, period) at out (kMaxText bytes) and returns its length.
  std::size_t write(int64_t ms, char* out);

 private:
  // Caches the offset of the hour holding `seconds`, or marks it uncached when that hour holds
  // a change of offset or any second where arithmetic and the zone's calendar disagree.
  void enterHour(int64_t hour);

  int64_t periodMs_;
  int64_t hour_ = INT64_MIN;
  bool cached_ = false;
  int64_t offsetSeconds_ = 0;
};

// A str of ASCII text; needs the interpreter lock.
pybind11::str asciiText(const char* text, std::size_t size);

// A str of the time text of ms; needs the interpreter lock.
pybind11::str timeText(TimeTextWriter& writer, int64_t ms);

}  // namespace pymodule_data
