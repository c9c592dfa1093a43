#pragma once

// Test-side builders of the quote service's cache replies: column payloads (counted "SIZE" or
// numbered "L" layouts, one p4delta block per column) and the reply around a payload, stored
// or compressed with any codec the decoders accept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"

namespace testsupport {

enum class BlockForm { kNarrow64, kNarrow32, kWide64 };

// Codec numbers of "T".
inline constexpr int32_t kCodecZlib = 0;
inline constexpr int32_t kCodecLzma = 3;
inline constexpr int32_t kCodecBrotli = 4;
inline constexpr int32_t kCodecStored = 9;

// One block that decodes to exactly `values`: running sum with two flag bits when the steps
// fit 63 bits, plain signed values otherwise. Narrow32 values are taken modulo 2^32.
std::vector<uint8_t> quotePayloadBlock(const std::vector<int64_t>& values,
                                       BlockForm form = BlockForm::kNarrow64);

// Appends a column as a binary element holding its block.
void appendQuoteColumn(bson::BSONObjBuilder& b, std::string_view key,
                       const std::vector<int64_t>& values, BlockForm form = BlockForm::kNarrow64);
// Appends arbitrary bytes as a binary element (corrupt blocks).
void appendQuoteBytes(bson::BSONObjBuilder& b, std::string_view key,
                      const std::vector<uint8_t>& bytes);

struct QuoteColumn {
  std::string key;
  std::vector<int64_t> values;
};

// A payload document: the row count as int32 under countKey ("SIZE" or "L"; none when
// countKey is empty), then the columns in order.
bson::BSONObj quotePayload(std::string_view countKey, int32_t rows,
                           const std::vector<QuoteColumn>& columns,
                           BlockForm form = BlockForm::kNarrow64);

// The payload bytes as the codec sends them (zlib with its marker).
std::vector<char> quotePayloadPacked(const bson::BSONObj& payload, int32_t codec);

struct QuoteReplyOptions {
  int32_t codec = kCodecStored;
  std::optional<double> priceUnit;  // "PT"
  bool withCodec = true;            // "T"
};

// {"B": packed payload, "T": codec, "PT": unit}.
bson::BSONObj quotePayloadReply(const bson::BSONObj& payload,
                                const QuoteReplyOptions& options = {});
// A reply whose "B" holds the given bytes unchanged, stored.
bson::BSONObj quotePayloadRawReply(std::string_view bytes, int32_t codec = kCodecStored);

}  // namespace testsupport
