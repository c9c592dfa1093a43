/*
 * Builds quote payload documents and cache replies for tests. Each column becomes one p4delta
 * block through the test encoder, and the blocks are gathered into BSON behind an optional row
 * count. A reply carries the packed payload under "B", the codec under "T" and the price unit
 * under "PT".
 */
#include "tests/support/quote_payload_builder.h"

#include <cstddef>
#include <stdexcept>

#include "tests/support/p4delta_encoder.h"
#include "tests/support/payload_encoders.h"
#include "utils/payload_codec.h"

namespace testsupport {

std::vector<uint8_t> quotePayloadBlock(const std::vector<int64_t>& values, BlockForm form) {
  p4delta::testing::BlockPlan plan;
  plan.values = values;
  // Only the narrow 32 form wraps differences modulo 2^32; both 64-bit forms keep the full steps.
  plan.arithmetic32 = form == BlockForm::kNarrow32;
  p4delta::testing::chooseWidths(plan);
  // The widest field each form may carry: 32 bits for narrow 32 and 63 bits otherwise, the same
  // limits the reference decoders check.
  const unsigned limit = form == BlockForm::kNarrow32 ? 32 : 63;
  // Differences between large values can need more bits than the values do, for example a step
  // from a very negative value to a very positive one. So widths are chosen again with the running
  // sum turned off.
  if (plan.widthB > limit) {  // steps too wide for a running sum: store the values themselves
    plan.runningSum = false;
    p4delta::testing::chooseWidths(plan);
  }
  if (plan.widthB > limit) throw std::invalid_argument("values too wide for the block form");
  // Only kWide64 uses the wide layout; both narrow forms share the narrow encoder and differ only
  // by arithmetic32.
  return form == BlockForm::kWide64 ? p4delta::testing::encodeWideBlock(plan)
                                    : p4delta::testing::encodeNarrowBlock(plan);
}

void appendQuoteColumn(bson::BSONObjBuilder& b, std::string_view key,
                       const std::vector<int64_t>& values, BlockForm form) {
  appendQuoteBytes(b, key, quotePayloadBlock(values, form));
}

void appendQuoteBytes(bson::BSONObjBuilder& b, std::string_view key,
                      const std::vector<uint8_t>& bytes) {
  b.appendBinData(key, static_cast<int>(bytes.size()), 0, bytes.data());
}

bson::BSONObj quotePayload(std::string_view countKey, int32_t rows,
                           const std::vector<QuoteColumn>& columns, BlockForm form) {
  bson::BSONObjBuilder b;
  // The count goes in before the columns, so it is the document's first element.
  if (!countKey.empty()) b.append(countKey, rows);
  for (const QuoteColumn& c : columns) appendQuoteColumn(b, c.key, c.values, form);
  return b.obj();
}

std::vector<char> quotePayloadPacked(const bson::BSONObj& payload, int32_t codec) {
  const auto size = static_cast<std::size_t>(payload.objsize());
  std::vector<char> out;
  // Stored copies the BSON bytes, and Brotli adds its 8-byte size prefix. LZMA and zlib go through
  // the utils packers and throw if packing fails.
  switch (codec) {
    case kCodecStored:
      out.assign(payload.objdata(), payload.objdata() + size);
      return out;
    case kCodecBrotli:
      return brotliPayload(std::string_view(payload.objdata(), size));
    case kCodecLzma:
      if (!utils::lzmaPack(payload.objdata(), size, out, -1))
        throw std::runtime_error("lzma pack failed");
      return out;
    case kCodecZlib:
      if (!utils::zlibPack(payload.objdata(), size, out, -1))
        throw std::runtime_error("zlib pack failed");
      return out;
    default:
      throw std::invalid_argument("codec without a test packer");
  }
}

bson::BSONObj quotePayloadReply(const bson::BSONObj& payload, const QuoteReplyOptions& options) {
  const std::vector<char> packed = quotePayloadPacked(payload, options.codec);
  bson::BSONObjBuilder b;
  b.appendBinData("B", static_cast<int>(packed.size()), 0, packed.data());
  // With withCodec off, "T" is left out, so tests can build replies that have no codec.
  if (options.withCodec) b.append("T", options.codec);
  if (options.priceUnit) b.append("PT", *options.priceUnit);
  return b.obj();
}

// The bytes go into "B" unchanged, so a test can send corrupt or hand-built payloads under any
// codec number.
bson::BSONObj quotePayloadRawReply(std::string_view bytes, int32_t codec) {
  bson::BSONObjBuilder b;
  b.appendBinData("B", static_cast<int>(bytes.size()), 0, bytes.data());
  b.append("T", codec);
  return b.obj();
}

}  // namespace testsupport
