#include "utils/time_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "tests/support/scoped_time_zone.h"

namespace {

using testsupport::ScopedTimeZone;

TEST(TimeUtils, Utc8DatesIgnoreTheMachineZone) {
  ScopedTimeZone zone("EST5EDT");
  struct Case {
    int64_t seconds;
    int32_t date;
  };
  const Case kCases[] = {
      {0, 19700101},          {57599, 19700101},
      {57600, 19700102},       // 16:00 UTC is midnight in UTC+8
      {1704412800, 20240105},  // 2024-01-05 00:00 UTC+8
      {951753600, 20000229},   // leap day of a century leap year
      {-28800, 19700101},      // 1970-01-01 00:00 UTC+8
      {-28801, 19691231},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(utils::dateOfSecondsUtc8(c.seconds), c.date);
  }
}

TEST(TimeUtils, LocalHelpersFollowTheMachineZone) {
  {
    ScopedTimeZone zone("CST-8");
    int32_t date = 0, time = 0;
    EXPECT_EQ(utils::localDateTimeOfMs(0, &date, &time), 800);
    EXPECT_EQ(date, 19700101);
    EXPECT_EQ(time, 80000);
    EXPECT_EQ(utils::localDateOfMs(57600 * 1000LL), 19700102);
    EXPECT_EQ(utils::localDateTimeNumberOfMs(1704422096789LL), 20240105103456LL);
  }
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(utils::localDateOfMs(57600 * 1000LL), 19700101);
    EXPECT_EQ(utils::localDateTimeNumberOfMs(1704422096789LL), 20240105023456LL);
    // Milliseconds are cut toward zero before the conversion.
    EXPECT_EQ(utils::localDateTimeNumberOfMs(-1), 19700101000000LL);
    // Far beyond the calendar's YYYYMMDD range: defined, never an overflow trap under UBSan.
    utils::localDateOfMs(int64_t{1} << 53);
  }
}

TEST(TimeUtils, ClocksAgree) {
  const double ms = utils::nowSecondsMs();
  const double us = utils::nowSeconds();
  EXPECT_GE(us + 1e-3, ms);
  EXPECT_LT(us - ms, 1.0);
  EXPECT_EQ(ms * 1000, static_cast<double>(static_cast<int64_t>(ms * 1000 + 0.5)));
}

}  // namespace
