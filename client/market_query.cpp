/*
 * Drives one query through a fixed order of steps: workers, validation, each market's information,
 * loading and, for bars under an aligning mode, the time axis and alignment.
 */
#include "client/market_query.h"

#include "client/stock_loader.h"
#include "client/tesora_client.h"
#include "quoter/quote_data_types.h"

namespace se {

bool runMarketQuery(Tesora& client, RequestData& query, AlignMode mode) {
  query.startWorkers();
  if (!query.validate()) return false;
  if (query.request.periodMs > kOneDayMs) return false;
  for (auto& [market, entry] : query.markets) {
    entry.market = market;
    entry.info = client.getMarketInfo(market, false);
  }
  if (!query.loader) {
    query.loader = makeStockLoader(client, query);
  }
  query.runJobs();
  // Only bars are aligned, and kAlignAndRebuild builds the axis again from the aligned records.
  if (query.request.dataType != quoter::data_type::kBar || mode == AlignMode::kNone) return true;
  query.buildTimeAxis();
  query.runAlignJobs();
  if (mode == AlignMode::kAlignAndRebuild) query.buildTimeAxis();
  return true;
}

}  // namespace se
