/*
 * Turns an instrument key and period name into the terminal's .bo file path under dataDir and
 * reads that file whole; a key or period that does not parse gives nothing.
 */
#include "client/bson_data_file.h"

#include <cstdint>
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
  // makeBoFilePath returns an empty path when the market or code is not a single path component.
  if (relative.empty()) {
    // Nothing is opened; the error names the path that a plain join would have made.
    throw std::runtime_error(
        kBsonFileError +
        joinedDataPath(dataDir, market + "/" + std::to_string(periodMs / 1000) + "/" + code + "_" +
                                    std::to_string(dataType) + ".bo"));
  }
  return readBsonFile(dataDir, relative);
}

}  // namespace se
