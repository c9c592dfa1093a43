#include "quoter/quote_data_decoder.h"

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "quoter/level2_decoders.h"
#include "quoter/market_data_decoders.h"
#include "quoter/record_block.h"
#include "quoter/refdata_decoders.h"
#include "utils/gklog.h"
#include "utils/payload_codec.h"

namespace quoter {
namespace {

// The by-value decoders fill records in place column by column; only a complete result is
// shared out to the caller's list. Each pointer shares ownership of the one decoded block
// rather than a copy of its record: a second copy of every record would double the memory
// of a large reply at its peak.
template <typename R>
using ValueDecoder = bool (*)(std::string_view, std::string_view, const bson::BSONObj&,
                              std::vector<R>&, double);

template <typename R>
bool decodeByValue(ValueDecoder<R> decoder, std::string_view market, std::string_view code,
                   const bson::BSONObj& reply, RecordList& out, double unit) {
  std::vector<R> records;
  if (!decoder(market, code, reply, records, unit)) return false;
  columns::RecordBlock<R>(std::move(records)).appendTo(out);
  return true;
}

// A by-value decoder in the dispatch's form; the record class comes from its vector.
template <auto Decoder>
bool byValue(std::string_view market, std::string_view code, const bson::BSONObj& reply,
             RecordList& out, double unit) {
  return decodeByValue(Decoder, market, code, reply, out, unit);
}

// A record class named in the table that does not exist breaks the build here.
#define QUOTER_RECORD_EXISTS(name, id, Record, decode, push, numpy) \
  static_assert(sizeof(Record) > 0);
QUOTER_DATA_TYPES(QUOTER_RECORD_EXISTS)
#undef QUOTER_RECORD_EXISTS

// Data types with a field table but no payload form of their own.
bool noDecoder(std::string_view, std::string_view, const bson::BSONObj&, RecordList&, double) {
  return false;
}

bool decodeType(std::string_view market, std::string_view code, int32_t dataType,
                const bson::BSONObj& reply, RecordList& out, double unit);

}  // namespace

bool readPackedPayload(const bson::BSONObj& reply, std::vector<char>& bytes) {
  int length = 0;
  if (const bson::BSONElement z = reply.getField("Z"); !z.eoo()) {
    if (z.type() != bson::BinData) return false;
    const char* data = z.binData(length);
    return utils::zlibUnpack(data, static_cast<std::size_t>(length), bytes, -1);
  }
  const bson::BSONElement b = reply.getField("B");
  if (b.type() != bson::BinData) return false;
  const char* data = b.binData(length);
  return utils::unpackPayload(data, static_cast<std::size_t>(length), bytes, -1,
                              reply.getField("T").numberInt());
}

bool decodeQuoteData(std::string_view market, std::string_view code, int32_t dataType,
                     const bson::BSONObj& reply, RecordList& out, double priceUnit) {
  // Presence only: decoders check the types.
  if (!reply.hasField("B") || !reply.hasField("T")) return false;
  double unit = priceUnit;
  if (const bson::BSONElement pt = reply.getField("PT"); !pt.eoo()) unit = pt.numberDouble();
  try {
    return decodeType(market, code, dataType, reply, out, unit);
  } catch (const std::bad_alloc&) {
    // The decoders' guards have taken back what they appended.
  } catch (const std::length_error&) {
  }
  GKLOG_AT(utils::kLogWarn, nullptr, "quoter::decodeQuoteData",
           "data type %1%: out of memory while decoding %2%.%3%", dataType, code, market);
  return false;
}

namespace {

bool decodeType(std::string_view market, std::string_view code, int32_t dataType,
                const bson::BSONObj& reply, RecordList& out, double unit) {
#define QUOTER_DECODE_CASE(name, id, Record, decode, push, numpy) \
  case id:                                                        \
    return decode(market, code, reply, out, unit);
  switch (dataType) {
    QUOTER_DATA_TYPES(QUOTER_DECODE_CASE)
    default:
      return false;
  }
#undef QUOTER_DECODE_CASE
}

}  // namespace
}  // namespace quoter
