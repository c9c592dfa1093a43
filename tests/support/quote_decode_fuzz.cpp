#include "tests/support/quote_decode_fuzz.h"

#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonobjbuilder.h"
#include "quoter/level2_decoders.h"
#include "quoter/quote_data_decoder.h"
#include "utils/payload_codec.h"

namespace testsupport {
namespace {

// Inflated payloads beyond this are not followed: the fuzzer's memory is for the decoders.
constexpr std::size_t kMaxInflated = std::size_t{64} << 20;

const bool gDeflate = [] {
  const char* mode = std::getenv("TESORA_FUZZ_PAYLOAD");
  return mode != nullptr && std::string_view(mode) == "deflate";
}();

// The adler-32 of what the raw deflate stream [data, data + size) inflates to, when it is one
// whole stream of at most kMaxInflated bytes.
std::optional<uLong> wholeDeflateStream(const uint8_t* data, std::size_t size) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::nullopt;
  static std::vector<Bytef> chunk(1 << 20);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  uLong adler = adler32(0, nullptr, 0);
  int rc = Z_OK;
  while (rc == Z_OK && zs.total_out <= kMaxInflated) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    adler = adler32(adler, chunk.data(), static_cast<uInt>(chunk.size() - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0 && zs.total_out <= kMaxInflated;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return adler;
}

// The zlib payload form around the input: "ZiPeDiT", then a zlib stream.
std::vector<char> compressedPayload(const uint8_t* data, std::size_t size) {
  std::vector<char> packed;
  if (const std::optional<uLong> adler = wholeDeflateStream(data, size)) {
    const std::string_view magic = utils::kZipMagic;
    packed.assign(magic.begin(), magic.end());
    packed.push_back(0x78);  // deflate, 32 KiB window
    packed.push_back(0x01);  // no dictionary, header check bits
    packed.insert(packed.end(), data, data + size);
    for (int shift = 24; shift >= 0; shift -= 8)
      packed.push_back(static_cast<char>(*adler >> shift));
    return packed;
  }
  if (!utils::zlibPack(data, size, packed, -1)) packed.clear();
  return packed;
}

}  // namespace

std::optional<bson::BSONObj> fuzzCacheReply(const uint8_t* data, std::size_t size) {
  bson::BSONObjBuilder b;
  if (gDeflate) {
    const std::vector<char> packed = compressedPayload(data, size);
    if (packed.empty()) return std::nullopt;
    b.appendBinData("B", static_cast<int>(packed.size()), 0, packed.data());
    b.append("T", int32_t{0});
  } else {
    b.appendBinData("B", static_cast<int>(size), 0, data);
    b.append("T", int32_t{9});
  }
  return b.obj();
}

void decodeAsEveryQuoteType(const bson::BSONObj& reply) {
  const auto sentinel = std::make_shared<quoter::QuoterBase>();
  quoter::RecordList out;
  for (const int32_t type : quoter::data_type::kAll) {
    out.assign(1, sentinel);
    // "GI" takes the bar decoder's wrap rule.
    if (!quoter::decodeQuoteData("GI", "000001", type, reply, out, 0.01) &&
        (out.size() != 1 || out[0] != sentinel))
      std::abort();
  }
}

void decodeAsDeepBook(const uint8_t* data, std::size_t size) {
  const auto plain = bson::BSONObj::tryFromBytes(data, size);
  if (!plain) return;
  quoter::RecordList out;
  try {
    quoter::decodeLevelThousandV2(out, *plain);
  } catch (const bson::AssertionException&) {
    // a missing or mistyped array: the documented failure
  }
}

}  // namespace testsupport
