/*
 * Turns fuzzer input into a run of type-10009 reply fragments for the client's reassembly: each
 * call to next() reads steps until one yields a fragment. A non-raw step either opens a new
 * content for its seq or sends the next slice of the open one, so open_ carries each of the four
 * seqs' progress between calls. Raw steps write their header as given and leave open_ untouched.
 */
#include "tests/support/trading_fragment_steps.h"

#include <algorithm>
#include <cstring>

#include "tests/support/fuzz_bytes.h"
#include "trading/fragment_store.h"
#include "trading/velqo_async_client.h"

namespace testsupport {
namespace {

// Indexed modulo its size, so every type byte picks an entry.
constexpr std::array<std::int32_t, 42> kTypes = {
    3008,  3010,  3012,  3014,  3016,  10002, 10007, 10010, 20002, 20004, 20010,
    20012, 30001, 30002, 30003, 30004, 30020, 30022, 30024, 30027, 30031, 30033,
    30035, 30037, 30040, 40003, 50002, 50004, 50006, 50008, 50010, 50012, 50014,
    50016, 50018, 50020, 50022, 50024, 10009, 20000, 3005,  -1};
constexpr std::size_t kEntryPayload = 488;  // 512-byte entries
// Content bytes one fragment can carry in an entry's payload area.
constexpr std::size_t kRoom = kEntryPayload - zirediru::kFragmentHeaderSize;

}  // namespace

std::optional<FragmentStep> FragmentSteps::next() {
  std::uint8_t control, typeIndex;
  std::uint16_t count;
  while (take(data_, size_, control) && take(data_, size_, typeIndex) &&
         take(data_, size_, count)) {
    // The same two bits pick the seq (1 to 4) and its open content.
    const std::uint64_t seq = 1 + (control & 3);
    Open& o = open_[control & 3];
    zirediru::FragmentHeader header{};
    std::int32_t kind = (control >> 4) & 3;
    // Kind 2 is replaced by four more input bytes; input too short for them ends the run.
    if (kind == 2 && !take(data_, size_, kind)) break;
    if (kind == 3) kind = 1;
    const std::int32_t type = kTypes[typeIndex % kTypes.size()];
    std::vector<std::uint8_t> bytes;
    if (control & 4) {
      if (!take(data_, size_, header.total) || !take(data_, size_, header.length) ||
          !take(data_, size_, header.offset)) {
        break;
      }
      header.contentKind = kind;
      header.embeddedType = type;
      bytes.assign(data_,
                   data_ + std::min<std::size_t>(size_, std::min<std::size_t>(count, kRoom)));
      data_ += bytes.size();
      size_ -= bytes.size();
    } else {
      // Also true for an empty content, so a zero-length one never sends and the next step opens
      // again.
      if (o.sent == o.content.size()) {
        // A new content of `count` bytes, framed as a document unless told otherwise.
        const std::size_t total = count & 0x7FFF;
        o = Open{std::vector<std::uint8_t>(total), 0, kind, type};
        // Input that runs out leaves the rest of the content zero.
        const std::size_t used = std::min(size_, total);
        std::copy(data_, data_ + used, o.content.begin());
        data_ += used;
        size_ -= used;
        // Example: count 0x0010 gives 16 bytes whose first four hold 16 and whose last is zero;
        // 0x8010 leaves them as read.
        if (kind == 0 && (count & 0x8000) == 0 && total >= 5) {
          const auto length = static_cast<std::int32_t>(total);
          std::memcpy(o.content.data(), &length, sizeof length);
          o.content.back() = 0;
        }
        // Opening yields no fragment; the loop reads the next step.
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
    FragmentStep step{};
    step.entry.sequence = seq;
    step.entry.type = zirediru::kFragment;
    step.entry.kind = zirediru::kReply;
    step.entry.lastPart = completes && (control & 8) ? 1 : 0;
    step.entry.sessionId = 9;
    step.payload.resize(sizeof header + bytes.size());
    std::memcpy(step.payload.data(), &header, sizeof header);
    std::copy(bytes.begin(), bytes.end(), step.payload.begin() + sizeof header);
    // Pads with zeros, never cuts.
    if (control & 64) step.payload.resize(std::max(step.payload.size(), kEntryPayload));
    // Always 1 to 41.
    step.requestType = 1 + typeIndex % 41;
    return step;
  }
  return std::nullopt;
}

}  // namespace testsupport
