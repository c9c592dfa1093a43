// Fragment sequences as a terminal may write them (input layout in trading_fragment_steps.h),
// dispatched to a connected client whose callbacks are all bound: reassembly must never read
// past what was written, however the totals, lengths and offsets disagree.
#include <cstddef>
#include <cstdint>

#include "tests/support/trading_fragment_steps.h"
#include "tests/support/trading_fuzz_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& link = testsupport::tradingFuzzLink();
  testsupport::FragmentSteps steps(data, size);
  while (const auto step = steps.next()) {
    const std::uint64_t seq = step->entry.sequence;
    if (link.client->registry().lookup(seq) == 0) {
      link.client->registry().registerRequest(seq, step->requestType);
    }
    testsupport::TradingFuzzLink::dispatch(*link.processor, step->entry, step->payload.data(),
                                           step->payload.size());
  }
  return 0;
}
