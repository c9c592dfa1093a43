#pragma once

// Plausible payloads for every column decoder, built with the quote payload builders: prices
// walking around 10.00, times a few seconds apart, ladders, lists and counters. Used by the
// tests, the benchmark and as fuzz seeds.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bson/bsonobj.h"

namespace testsupport {

struct QuotePayloadSample {
  const char* name;
  int32_t dataType;
  bson::BSONObj payload;  // decodes to `rows` records
};

std::vector<QuotePayloadSample> quotePayloadSamples(std::size_t rows, uint64_t seed = 1);

}  // namespace testsupport
