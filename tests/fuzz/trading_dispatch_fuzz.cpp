// The down queue carries whatever the terminal wrote: any header and any payload, however
// short, must be dispatched without reading past the payload, on a connected client whose
// callbacks are all bound. Input: entries of
//   24-byte header, 2-byte little-endian payload length, payload (cut to what is left).
// The header's two reserved bytes steer the run: bit 0 of the first sends the entry to the
// client that never connected (the gate); a non-zero second registers the entry's seq under
// request type id (second % 42) first, so errors and completions reach every decoder. Seqs
// are taken modulo 2^16.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tests/support/fuzz_bytes.h"
#include "tests/support/trading_fuzz_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& link = testsupport::tradingFuzzLink();
  base::ipmq::MessageHeader header;
  std::uint16_t length;
  while (testsupport::take(data, size, header) && testsupport::take(data, size, length)) {
    length = static_cast<std::uint16_t>(std::min<std::size_t>(length, size));
    header.sequence &= 0xFFFF;  // registrations that never complete stay few
    const bool toGate = (header.reserved[0] & 1) != 0;
    if (header.reserved[1] != 0) {
      (toGate ? link.idle : link.client)
          ->registry()
          .registerRequest(header.sequence, header.reserved[1] % 42);
    }
    testsupport::TradingFuzzLink::dispatch(toGate ? *link.gated : *link.processor, header, data,
                                           length);
    data += length;
    size -= length;
  }
  return 0;
}
