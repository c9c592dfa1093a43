// Fragment sequences as a terminal may write them, mostly well formed so reassembly goes deep:
// each step sends one type-10009 reply fragment for one of four seqs. Input: steps of
//   control byte: bits 0-1 the seq; bit 2 raw (the next 24 bytes are total, length and
//     offset as written); bit 3 the last-part flag of a completing fragment; bits 4-5 the
//     content kind (0 a document, 1 and 3 an embedded message, 2 the next 4 bytes); bit 6
//     the entry's payload area is a real entry's 488 bytes rather than just the fragment;
//   type byte: the embedded type, from the replies the client knows (and 10009, 20000);
//   2-byte little-endian length: this fragment's content bytes (the content's total when the
//     seq has none open), then those bytes (cut to what is left).
// A document's content is framed as one (its length first, a zero last) unless the length's
// top bit is set, so sound documents reach the reply path and torn ones the checks.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/trading_fuzz_link.h"
#include "trading/fragment_store.h"

namespace {

constexpr std::array<std::int32_t, 42> kTypes = {
    3008,  3010,  3012,  3014,  3016,  10002, 10007, 10010, 20002, 20004, 20010,
    20012, 30001, 30002, 30003, 30004, 30020, 30022, 30024, 30027, 30031, 30033,
    30035, 30037, 30040, 40003, 50002, 50004, 50006, 50008, 50010, 50012, 50014,
    50016, 50018, 50020, 50022, 50024, 10009, 20000, 3005,  -1};
constexpr std::size_t kEntryPayload = 488;  // 512-byte entries
constexpr std::size_t kRoom = kEntryPayload - zirediru::kFragmentHeaderSize;

struct Open {
  std::vector<std::uint8_t> content;
  std::size_t sent = 0;
  std::int32_t kind = 1;
  std::int32_t type = 30031;
};

template <typename T>
bool take(const std::uint8_t*& data, std::size_t& size, T& value) {
  if (size < sizeof value) return false;
  std::memcpy(&value, data, sizeof value);
  data += sizeof value;
  size -= sizeof value;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& link = tradingfuzz::link();
  std::array<Open, 4> open;
  std::uint8_t control, typeIndex;
  std::uint16_t count;
  while (take(data, size, control) && take(data, size, typeIndex) && take(data, size, count)) {
    const std::uint64_t seq = 1 + (control & 3);
    Open& o = open[control & 3];
    zirediru::FragmentHeader header{};
    std::int32_t kind = (control >> 4) & 3;
    if (kind == 2 && !take(data, size, kind)) break;
    if (kind == 3) kind = 1;
    const std::int32_t type = kTypes[typeIndex % kTypes.size()];
    std::vector<std::uint8_t> bytes;
    if (control & 4) {
      if (!take(data, size, header.total) || !take(data, size, header.length) ||
          !take(data, size, header.offset)) {
        break;
      }
      header.contentKind = kind;
      header.embeddedType = type;
      bytes.assign(data, data + std::min<std::size_t>(size, std::min<std::size_t>(count, kRoom)));
      data += bytes.size();
      size -= bytes.size();
    } else {
      if (o.sent == o.content.size()) {
        // A new content of `count` bytes, framed as a document unless told otherwise.
        const std::size_t total = count & 0x7FFF;
        o = Open{std::vector<std::uint8_t>(total), 0, kind, type};
        std::copy(data, data + std::min(size, total), o.content.begin());
        const std::size_t used = std::min(size, total);
        data += used;
        size -= used;
        if (kind == 0 && (count & 0x8000) == 0 && total >= 5) {
          const auto length = static_cast<std::int32_t>(total);
          std::memcpy(o.content.data(), &length, sizeof length);
          o.content.back() = 0;
        }
        continue;
      }
      const std::size_t length =
          std::min<std::size_t>({count == 0 ? kRoom : count, kRoom, o.content.size() - o.sent});
      header.contentKind = o.kind;
      header.embeddedType = o.type;
      header.total = o.content.size();
      header.length = length;
      header.offset = o.sent;
      bytes.assign(o.content.begin() + o.sent, o.content.begin() + o.sent + length);
      o.sent += length;
    }
    const bool completes = header.offset + header.length == header.total;
    base::ipmq::MessageHeader entry{};
    entry.sequence = seq;
    entry.type = zirediru::kFragment;
    entry.kind = zirediru::kReply;
    entry.lastPart = completes && (control & 8) ? 1 : 0;
    entry.sessionId = 9;
    std::vector<std::uint8_t> payload(sizeof header + bytes.size());
    std::memcpy(payload.data(), &header, sizeof header);
    std::copy(bytes.begin(), bytes.end(), payload.begin() + sizeof header);
    if (control & 64) payload.resize(std::max(payload.size(), kEntryPayload));
    const auto exact = tradingfuzz::exactCopy(payload.data(), payload.size());
    if (link.client->registry().lookup(seq) == 0) {
      link.client->registry().registerRequest(seq, 1 + typeIndex % 41);
    }
    tradingfuzz::Link::dispatch(*link.processor, entry,
                                std::span<const std::uint8_t>(exact.get(), payload.size()));
  }
  return 0;
}
