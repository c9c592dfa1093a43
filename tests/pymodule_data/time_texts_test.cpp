#include "pymodule_data/time_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "client/request_helpers.h"
#include "tests/support/scoped_time_zone.h"

namespace pymodule_data {
namespace {

// The kept offset must never change a text: every zone, period and instant gives exactly what
// the shared formatter gives, across summer-time changes (whole and half hours) and a zone
// whose clock counts leap seconds.
TEST(TimeTextWriter, WritesExactlyTheSharedTextsAcrossOffsetChanges) {
  struct Span {
    int64_t fromMs, toMs, stepMs;
  };
  const Span kSpans[] = {
      {1711846800000 - 7200000, 1711846800000 + 7200000, 59999},  // Europe/London, spring
      {1729990800000 - 7200000, 1729990800000 + 7200000, 61001},  // Europe/London, autumn
      {1712415600000 - 7200000, 1712415600000 + 7200000, 60007},  // Lord Howe's half hour
      {1704159000000, 1704159000000 + 86400000, 3005},            // an ordinary day
      {-5000, 5000, 999},                                         // around the epoch
      {1483228800000 - 3000, 1483228800000 + 3000, 250},          // the 2016 leap second
  };
  for (const char* zone : {"Asia/Shanghai", "UTC", "Europe/London", "America/New_York",
                           "Australia/Lord_Howe", "right/UTC"}) {
    testsupport::ScopedTimeZone scope(zone);
    for (int64_t period : {int64_t{0}, int64_t{60000}, int64_t{86400000}, int64_t{-1}}) {
      TimeTextWriter writer(period);
      for (const Span& span : kSpans) {
        for (int64_t ms = span.fromMs; ms <= span.toMs; ms += span.stepMs) {
          char text[TimeTextWriter::kMaxText];
          const std::size_t size = writer.write(ms, text);
          ASSERT_EQ(std::string(text, size), se::formatTimeByPeriod(ms, period))
              << zone << " " << period << " " << ms;
        }
      }
    }
  }
}

TEST(TimeTextWriter, TickTextsCarryMillisecondsWithoutLeadingZeros) {
  testsupport::ScopedTimeZone scope("Asia/Shanghai");
  TimeTextWriter writer(0);
  char text[TimeTextWriter::kMaxText];
  EXPECT_EQ(std::string(text, writer.write(1704159003005, text)), "20240102093003.5");
  EXPECT_EQ(std::string(text, writer.write(1704159003050, text)), "20240102093003.50");
}

}  // namespace
}  // namespace pymodule_data
