/*
 * Builds, once in the constructor, the table mapping market codes to numeric ids from a fixed
 * list, assigned in list order so a repeated code ends with its last id. Rule queries return false
 * for every input.
 */
#include "quoter/market_code_registry.h"

#include <utility>

namespace quoter {

MarketCodeRegistry::MarketCodeRegistry() { loadMarketIds(); }

void MarketCodeRegistry::loadMarketIds() {
  // In filling order; "WP" and "CME" come twice and keep their later ids.
  static constexpr std::pair<const char*, int32_t> kIds[] = {
      {"SH", 0},        {"SZ", 1},      {"IF", 2},     {"SF", 3},      {"DF", 4},
      {"ZF", 5},        {"SHO", 7},     {"SZO", 67},   {"HGT", 8},     {"NEEQ", 9},
      {"SHGE", 10},     {"SGT", 11},    {"IFO", 12},   {"SFO", 13},    {"DFO", 14},
      {"ZFO", 15},      {"HK", 18},     {"FU", 19},    {"OF", 20},     {"XX", 21},
      {"YHJ", 22},      {"CFFEX", 23},  {"SHFE", 24},  {"DCE", 25},    {"CZCE", 26},
      {"INE", 27},      {"WP", 28},     {"WP", 29},    {"HKIF", 30},   {"LME", 31},
      {"NYMEX", 32},    {"CBOT", 33},   {"NYBOT", 34}, {"TOCOM", 35},  {"MYX", 36},
      {"CME", 37},      {"CME", 42},    {"IPE", 38},   {"SGX", 39},    {"COMEX", 40},
      {"YSWP", 41},     {"ASX", 43},    {"DGCX", 44},  {"EUREX", 45},  {"EURONEXT", 46},
      {"HKFE", 47},     {"HKMEX", 48},  {"KCBT", 49},  {"KRX", 50},    {"LIFFE", 51},
      {"LIFFE-US", 52}, {"MDEX", 53},   {"MGEX", 54},  {"MX", 55},     {"NYBOT-OS", 56},
      {"OSE", 57},      {"OSE-OS", 58}, {"SGX-A", 59}, {"SGX-B", 60},  {"TSE", 61},
      {"WCE", 62},      {"GLOBEX", 63}, {"NYSE", 64},  {"NASDAQ", 65}, {"BANK", 66},
      {"BKZS", 68},
  };
  // Cleared first, so a repeated load yields the same table rather than leftovers.
  marketIds_.clear();
  for (const auto& [code, id] : kIds) marketIds_[code] = id;
}

// The answer never depends on the rule, market or code.
bool MarketCodeRegistry::matchRule(int32_t, std::string_view, std::string_view) const {
  return false;
}

}  // namespace quoter
