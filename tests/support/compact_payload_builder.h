#pragma once

// Test-side builder of compact payloads: {"D": [descriptor, ...]} with delta-coded columns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bson/bsonobj.h"

namespace testsupport {

// One descriptor; absent optionals are left out of it. "D" is written as a delta block with
// "DS" its count unless `declared` says otherwise; "I" likewise with "IS".
struct CompactColumn {
  std::string name;                                                // "M"
  std::optional<int32_t> type = std::nullopt;                      // "T"
  std::optional<double> scale = std::nullopt;                      // "P"
  std::optional<std::vector<int64_t>> values = std::nullopt;       // "D"
  std::optional<int32_t> declared = std::nullopt;                  // "DS"
  std::optional<std::vector<int64_t>> lowParts = std::nullopt;     // "at"
  std::optional<std::vector<int64_t>> itemCounts = std::nullopt;   // "I"
  std::optional<std::vector<std::string>> strings = std::nullopt;  // "S"
};

// A delta block that decodes to exactly `values` (int32 each).
std::vector<uint8_t> compactDeltaBlock(const std::vector<int64_t>& values);

bson::BSONObj compactDescriptor(const CompactColumn& column);
bson::BSONObj compactPayload(const std::vector<CompactColumn>& columns);

}  // namespace testsupport
