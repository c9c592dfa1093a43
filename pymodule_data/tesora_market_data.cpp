/*
 * Runs one get_market_data3 query: copies the Python arguments into a RequestData, picks an
 * alignment mode, runs the query on the client, then chooses a packer from the resolved data type
 * and `data_format`. The result is None when the query fails or the kind has no field table,
 * column bytes for "v4", the "v2" array result or a kline dict for bars, and otherwise a dict of
 * arrays over the selected fields.
 */
#include "pymodule_data/tesora_market_data.h"

#include <vector>

#include "client/market_query.h"
#include "client/request_data.h"
#include "client/tesora_client.h"
#include "pymodule_data/array_packer.h"
#include "pymodule_data/column_packer.h"
#include "pymodule_data/kline_packers.h"
#include "quoter/quote_data_types.h"

namespace pymodule_data::queries {

namespace py = pybind11;

namespace {

// The table of the structured-array and "v4" results, or null for a kind without one.
const FieldTable* arrayTableOf(int32_t dataType) {
// One case for each QUOTER_DATA_TYPES row whose numpy flag is set, returning that record's field
// table; every other row falls to default.
#define PYMODULE_ARRAY_TABLE_CASE(name, id, Record, decode, push, numpy) \
  QUOTER_IF(numpy)(case id : return &fieldTable<quoter::Record>();)
  switch (dataType) {
    QUOTER_DATA_TYPES(PYMODULE_ARRAY_TABLE_CASE)
    default:
      return nullptr;
  }
#undef PYMODULE_ARRAY_TABLE_CASE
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
  // The data directory is read only when local files are to be read.
  if (readLocal) query.dataDir = self.client->get_data_dir();

  const bool columns = dataFormat == "v4";
  se::AlignMode mode = se::AlignMode::kAlign;
  // fill_data true keeps kAlign for any format; false gives kNone for "v4" and kAlignAndRebuild
  // otherwise.
  if (!fillData) mode = columns ? se::AlignMode::kNone : se::AlignMode::kAlignAndRebuild;
  if (!se::runMarketQuery(*self.client, query, mode)) return py::none();

  // Read after the run, so this is the kind the query resolved from the period, not an argument.
  const int32_t dataType = query.request.dataType;
  const FieldTable* table = arrayTableOf(dataType);
  if (table == nullptr) return py::none();
  // Checked before the bar case, so bars asked for as "v4" also come back as columns.
  if (columns) return packColumnBytes(*table, query, fieldNames);
  if (dataType == quoter::data_type::kBar) {
    if (dataFormat == "v2") return klineV2Result(query, fieldNames);
    return packKLineDict(query);
  }
  return packArrayDict(*table, query, selectFields(*table, fieldNames));
}

}  // namespace pymodule_data::queries
