#pragma once

// Process-wide table of market codes and their numeric ids, with the rule queries that the
// market-data decoders ask. Built once on first use, then read-only: any thread may query it
// without locking.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/singleton.h"

namespace quoter {

class MarketCodeRegistry : public utils::CSingletonT<MarketCodeRegistry> {
 public:
  // Whether an instrument of a market falls under a numbered rule. No rule is ever registered,
  // so the answer is false for every rule id.
  bool matchRule(int32_t ruleId, std::string_view market, std::string_view code) const;

  const std::unordered_map<std::string, int32_t>& marketIds() const { return marketIds_; }

 private:
  friend class utils::CSingletonT<MarketCodeRegistry>;
  MarketCodeRegistry();

  void loadMarketIds();

  std::unordered_map<std::string, int32_t> marketIds_;
};

}  // namespace quoter
