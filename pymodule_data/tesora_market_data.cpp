#include "pymodule_data/tesora_market_data.h"

#include "client/market_query.h"
#include "client/request_data.h"
#include "client/tesora_client.h"
#include "pymodule_data/array_packer.h"
#include "pymodule_data/column_packer.h"
#include "pymodule_data/kline_packers.h"

namespace pymodule_data::queries {

namespace py = pybind11;

namespace {

// The table of the default structured-array and "v4" results, or null for a kind without one.
const FieldTable* arrayTableOf(int32_t dataType) {
  switch (dataType) {
    case 3000:
      return &fieldTable<quoter::QuoterAllData>();
    case 1010:
      return &fieldTable<quoter::QuoterDepthData>();
    case 1011:
      return &fieldTable<quoter::QuoteAux>();
    case 1801:
      return &fieldTable<quoter::TransactionData>();
    case 1802:
      return &fieldTable<quoter::OrderData>();
    case 1803:
      return &fieldTable<quoter::LevelThousandData>();
    case 1804:
      return &fieldTable<quoter::LevelOrderData>();
    case 1806:
    case 1808:
      return &fieldTable<quoter::TransactionCount>();
    case 4003:
      return &fieldTable<quoter::PriceVolumeData>();
    default:
      return nullptr;
  }
}

}  // namespace

py::object getMarketData3(TesoraObject& self, py::object fieldList, py::object stockList,
                          const std::string& period, const std::string& startTime,
                          const std::string& endTime, int32_t count,
                          const std::string& dividendType, bool fillData,
                          const std::string& dataFormat, bool readLocal, bool readServer,
                          int32_t debugLevel) {
  const std::vector<std::string> fieldNames = textsOf(fieldList, "field_list");
  se::RequestData query;
  query.stockList = textsOf(stockList, "stock_list");
  query.periodText = period;
  query.startText = startTime;
  query.endText = endTime;
  query.countArg = count;
  query.adjustText = dividendType;
  query.fillData = fillData;
  query.readLocal = readLocal;
  query.readServer = readServer;
  query.debugLevel = debugLevel;
  if (readLocal) query.dataDir = self.client->get_data_dir();

  const bool columns = dataFormat == "v4";
  se::AlignMode mode = se::AlignMode::kAlign;
  if (!fillData) mode = columns ? se::AlignMode::kNone : se::AlignMode::kAlignAndRebuild;
  if (!se::runMarketQuery(*self.client, query, mode)) return py::none();

  const int32_t dataType = query.request.dataType;
  if (dataType == se::kKLineDataType) {
    if (columns) return packColumnBytes(fieldTable<quoter::KLineData>(), query, fieldNames);
    if (dataFormat == "v2") return klineV2Result(query, fieldNames);
    return packKLineDict(query);
  }
  const FieldTable* table = arrayTableOf(dataType);
  if (table == nullptr) return py::none();
  if (columns) return packColumnBytes(*table, query, fieldNames);
  return packArrayDict(*table, query, selectFields(*table, fieldNames));
}

}  // namespace pymodule_data::queries
