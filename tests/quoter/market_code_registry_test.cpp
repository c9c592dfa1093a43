/*
 * Checks the single market registry returned by instance(). Its code-to-id map must hold 64
 * entries, with the expected ids for sampled codes. matchRule must answer false for each query
 * tried. Eight threads making the first concurrent call must all get the same registry.
 */
#include "quoter/market_code_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quoter {
namespace {

// When a code repeats, the later id is expected to win. The second loop also requires that no
// entry maps to any of five ids that must stay unused.
TEST(MarketCodeRegistry, HoldsSixtyFourCodesWithTheLaterIdOfRepeatedOnes) {
  const auto& ids = MarketCodeRegistry::instance()->marketIds();
  EXPECT_EQ(ids.size(), 64u);
  struct Case {
    const char* code;
    int32_t id;
  };
  const Case kCases[] = {{"SH", 0},     {"SZ", 1},      {"SHO", 7},   {"SZO", 67},
                         {"WP", 29},    {"CME", 42},    {"IPE", 38},  {"LIFFE-US", 52},
                         {"SGX-B", 60}, {"NASDAQ", 65}, {"BKZS", 68}, {"INE", 27}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // ASSERT rather than EXPECT, so at() below is never reached for a missing code, where it would
    // throw.
    ASSERT_EQ(ids.count(c.code), 1u);
    EXPECT_EQ(ids.at(c.code), c.id);
  }
  for (const auto& [code, id] : ids) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(id != 6 && id != 16 && id != 17 && id != 28 && id != 37) << "unassigned id";
  }
  EXPECT_EQ(ids.count("sh"), 0u);  // codes are matched as written
}

TEST(MarketCodeRegistry, EveryRuleQueryIsFalse) {
  const MarketCodeRegistry* registry = MarketCodeRegistry::instance();
  EXPECT_FALSE(registry->matchRule(100005, "SH", "600000"));
  EXPECT_FALSE(registry->matchRule(126, "SZ", "000001"));
  EXPECT_FALSE(registry->matchRule(100017, "SH", "510050"));
  EXPECT_FALSE(registry->matchRule(-1, "", ""));
}

// Runs in a fresh process (the threadsafe death-test style re-executes the binary), so the
// threads race on the registry's real first use.
TEST(MarketCodeRegistry, ConcurrentFirstUseYieldsOneRegistry) {
  // The style must be set before EXPECT_EXIT. The child reports through its exit code, which is 0
  // only when all eight pointers agree and the map holds 64 codes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<const MarketCodeRegistry*> seen(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
          threads.emplace_back([&seen, i] { seen[i] = MarketCodeRegistry::instance(); });
        for (auto& t : threads) t.join();
        bool same = true;
        for (const MarketCodeRegistry* r : seen) same = same && r == seen[0];
        std::exit(same && seen[0]->marketIds().size() == 64 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quoter
