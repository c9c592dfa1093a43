/*
 * Unpacks a reply's payload into an owned buffer and views it as BSON, decodes columns whose block
 * kind is chosen at run time, and checks declared row counts. CountedPayload runs the steps in
 * order: unpack, read SIZE with countedRows, apply the RowCountRule, then test the count with
 * holds. Only after all four does it set ready and rows. Every failure returns false or leaves
 * ready unset rather than throwing to the caller.
 */
#include "quoter/quote_columns.h"

#include <algorithm>

#include "bson/assertion_exception.h"
#include "quoter/p4delta.h"
#include "quoter/quote_data_decoder.h"
#include "utils/bson_rpc_types.h"
#include "utils/gklog.h"
#include "utils/payload_codec.h"

namespace quoter::columns {
// Both unpack forms write into bytes_ and then parse views it, so doc_ stays usable only while
// bytes_ is not written again.
bool Payload::unpack(const bson::BSONObj& reply) { return parse(readPackedPayload(reply, bytes_)); }

bool Payload::unpackZlib(const bson::BSONObj& reply) {
  // No "T" codec is read here: "B" must already be in the zlib payload form.
  const bson::BSONElement b = reply.getField("B");
  if (b.type() != bson::BinData) return false;
  int length = 0;
  const char* data = b.binData(length);
  return parse(utils::zlibUnpack(data, static_cast<std::size_t>(length), bytes_, -1));
}

bool Payload::parse(bool unpacked) {
  if (!unpacked) {
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::Payload::parse", "payload cannot be unpacked");
    return false;
  }
  try {
    // viewOf throws on a bad document; catching it here turns a bad payload into a false return.
    doc_ = bson::BSONObj::viewOf(bytes_.data(), bytes_.size());
  } catch (const bson::AssertionException& e) {
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::Payload::parse",
             "payload of %1% bytes is not a BSON document: %2%", bytes_.size(), e.what());
    return false;
  }
  return true;
}

template <typename T>
bool Column<T>::decode(const bson::BSONElement& e, std::size_t needed, BlockKind kind) {
  values_.clear();
  if (e.eoo()) return true;
  bool ok = e.type() == bson::BinData;
  if (ok) {
    int length = 0;
    const auto* block = reinterpret_cast<const uint8_t*>(e.binData(length));
    const uint8_t* end = block + length;
    // Only kWide64 has its own header reader; both narrow kinds are counted by the narrow one.
    const std::ptrdiff_t count = kind == BlockKind::kWide64
                                     ? p4delta::p4WideBlockCount(block, end)
                                     : p4delta::p4NarrowBlockCount(block, end);
    ok = count != p4delta::kMalformed;
    if (ok) {
      // resize value-initialises, so entries the decoder does not write read as 0.
      values_.resize(std::min(needed, static_cast<std::size_t>(count)));
      std::ptrdiff_t written;
      // An int32_t column always takes the 32-bit decoder whatever kind says; for int64_t the kind
      // chooses between wide and narrow.
      if constexpr (std::is_same_v<T, int32_t>) {
        written = p4delta::p4DecodeBlock32(block, end, values_);
      } else if (kind == BlockKind::kWide64) {
        written = p4delta::p4DecodeWideBlock64(block, end, values_);
      } else {
        written = p4delta::p4DecodeBlock64(block, end, values_);
      }
      ok = written != p4delta::kMalformed;
    }
  }
  if (!ok) {
    values_.clear();
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::Column::decode", "column %1%: malformed block",
             e.fieldName());
  }
  return ok;
}

// These are the instantiations that the header's extern declarations point other units to.
template class Column<int32_t>;
template class Column<int64_t>;

int32_t countedRows(const bson::BSONObj& payload, int32_t start) {
  int32_t n = start;
  utils::readBsonInt(payload, "SIZE", &n);
  return n;
}

CountedPayload::CountedPayload(const bson::BSONObj& reply, BlockKind kind, RowCountRule rule)
    : kind_(kind) {
  // Without "B", or when unpacking fails, the object stays not ready and result stays false.
  if (!reply.hasField("B") || !payload_.unpack(reply)) return;
  const int32_t n = countedRows(payload_.doc(), rule.start);
  // Checked before the zero case: with lowerBound 1 and SIZE 0, the decoder returns belowBound,
  // not true.
  if (n < rule.lowerBound) {
    result_ = rule.belowBound;
    return;
  }
  // An empty payload succeeds with nothing to decode; ready stays false, so no column is read.
  if (n == 0) {
    result_ = true;
    return;
  }
  // A count larger than the payload can carry leaves result false, and no column is sized from it.
  if (!payload_.holds(n, "SIZE")) return;
  rows_ = static_cast<std::size_t>(n);
  ready_ = true;
}

bool Payload::holds(int64_t values, std::string_view what) const {
  // A 100-byte document gives 800 bits, so SIZE 801 is refused; from 131072 bytes on, the bit
  // count passes kMaxBlockValues (1048575) and that limit applies instead.
  const int64_t bits = int64_t{doc_.objsize()} * 8;
  if (values <= std::min(kMaxBlockValues, bits)) return true;
  GKLOG_AT(utils::kLogWarn, nullptr, "quoter::Payload::holds",
           "%1% of %2% exceeds any column of a %3%-byte payload", what, values, doc_.objsize());
  return false;
}

}  // namespace quoter::columns
