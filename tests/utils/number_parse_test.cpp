/*
 * Checks parseInt32Strict and parseDoubleStrict against tables of accepted and refused texts. A
 * text is accepted only when the whole of it is a number: an optional sign, no blanks, no hex, and
 * within range. checkAllCases runs both tables. It runs once normally and once inside a
 * comma-decimal C locale, to show that the result does not depend on the locale.
 */
#include "utils/number_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "tests/support/comma_locale.h"

namespace {

// An expected value of nullopt means the text must be refused.
struct IntCase {
  const char* text;
  std::optional<int32_t> expected;
};

// Both int32 limits are accepted, while values one past either limit, or far past, are refused
// rather than clamped.
const IntCase kIntCases[] = {
    {"+7", 7},  // from_chars refuses the '+'
    {"-2147483648", std::numeric_limits<int32_t>::min()},
    {"2147483647", std::numeric_limits<int32_t>::max()},
    {"0042", 42},
    {"-0", 0},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"12abc", std::nullopt},  // strtol stops early and reports 12
    {"1 2", std::nullopt},
    {" 7", std::nullopt},  // strtol skips leading blanks
    {"7 ", std::nullopt},
    {"0x10", std::nullopt},  // strtol with base 0 reads hex
    {"", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"+-1", std::nullopt},
    {"1.0", std::nullopt},
};

struct DoubleCase {
  const char* text;
  std::optional<double> expected;  // NaN compares by kind, not value
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Infinity and NaN words are read in any case and with either sign, and NaN may carry a
// parenthesised payload. An exponent needs digits, and values that overflow or underflow to zero
// are refused, while denorm_min is still read.
const DoubleCase kDoubleCases[] = {
    {"1.5e3", 1500.0},
    {"+2.5", 2.5},  // from_chars refuses the '+'
    {"-0.125", -0.125},
    {"1.", 1.0},
    {".5", 0.5},
    {"1E-2", 0.01},
    {"1e+2", 100.0},
    {"0.1", 0.1},  // correctly rounded
    {"1.7976931348623157e308", std::numeric_limits<double>::max()},
    {"4.9e-324", std::numeric_limits<double>::denorm_min()},
    {"inf", kInf},
    {"-Infinity", -kInf},
    {"+INF", kInf},
    {"NaN", kNan},
    {"-nan", kNan},
    {"nan(0x1f)", kNan},
    {"nAn()", kNan},
    {"1e", std::nullopt},
    {"1e+", std::nullopt},
    {"1e-", std::nullopt},
    {"1+", std::nullopt},
    {".", std::nullopt},
    {"", std::nullopt},
    {"-", std::nullopt},
    {"e5", std::nullopt},
    {" 1.5", std::nullopt},  // strtod skips leading blanks
    {"1.5 ", std::nullopt},
    {"1,5", std::nullopt},    // what a comma-decimal locale's strtod would read
    {"0x1p3", std::nullopt},  // strtod reads hex floats
    {"0x10", std::nullopt},
    {"12abc", std::nullopt},
    {"1e400", std::nullopt},  // beyond a double
    {"1e-400", std::nullopt},
    {"infinit", std::nullopt},
    {"nan(", std::nullopt},
    {"nanx", std::nullopt},
    {"--1", std::nullopt},
};

void expectDouble(const std::optional<double>& actual, const std::optional<double>& expected) {
  // Asserting that both sides are present first ensures actual is only dereferenced when it holds
  // a value.
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!expected) return;
  // NaN never equals itself, so a NaN expectation only checks the kind of value.
  if (std::isnan(*expected)) {
    EXPECT_TRUE(std::isnan(*actual));
  } else {
    EXPECT_EQ(*actual, *expected);
  }
}

// Both tests share this helper, so the locale test repeats exactly the same expectations.
void checkAllCases() {
  for (const auto& c : kIntCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::parseInt32Strict(c.text), c.expected);
  }
  for (const auto& c : kDoubleCases) {
    SCOPED_TRACE(c.text);
    expectDouble(utils::parseDoubleStrict(c.text), c.expected);
  }
}

TEST(NumberParse, FollowsTheConfigurationGrammar) { checkAllCases(); }

TEST(NumberParse, SignOfZeroAndInfinityIsKept) {
  // -0.0 compares equal to 0.0, so only signbit can show the sign was kept.
  EXPECT_TRUE(std::signbit(*utils::parseDoubleStrict("-0.0")));
  EXPECT_TRUE(std::signbit(*utils::parseDoubleStrict("-inf")));
}

TEST(NumberParse, CommaDecimalLocaleChangesNothing) {
  const bool ran = testsupport::runInCommaDecimalLocale([] {
    // An assertion failure here returns only from the lambda, which stops checkAllCases from
    // running under the wrong locale.
    ASSERT_EQ(std::strtod("1,5", nullptr), 1.5);  // the locale is really in effect
    checkAllCases();
  });
  // When the helper reports that it could not run, the test is skipped rather than passed.
  if (!ran) GTEST_SKIP() << "no comma-decimal locale installed";
}

}  // namespace
