#include "client/bson_data_file.h"

#include <stdexcept>

#include "client/local_data.h"
#include "client/request_helpers.h"

namespace se {

std::optional<std::string> readBsonDataFile(const std::string& dataDir, std::string_view key,
                                            std::string_view period) {
  std::string market;
  std::string code;
  int64_t periodMs = 0;
  int32_t dataType = 0;
  if (!splitInstrumentKey(key, market, code)) return std::nullopt;
  if (!lookupPeriod(period, periodMs, dataType)) return std::nullopt;
  const std::string relative = makeBoFilePath(market, periodMs, code, dataType);
  std::optional<std::string> path;
  if (!relative.empty()) path = joinDataPath(dataDir, relative);
  if (!path) {
    // The error names the path that a plain join would have made.
    std::string shown = market + "/" + std::to_string(periodMs / 1000) + "/" + code + "_" +
                        std::to_string(dataType) + ".bo";
    if (!dataDir.empty() && dataDir.back() != '/') shown = "/" + shown;
    throw std::runtime_error("Failed to open BSON file: " + dataDir + shown);
  }
  return readBsonFile(*path);
}

}  // namespace se
