// Random bytes into every p4delta block decoder, with an output span bounded by the first
// bytes; each decoder must agree with the field-by-field reference and write nowhere else.
// TESORA_P4DELTA_KERNEL=scalar|avx2|avx512 picks the decoding path under test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "quoter/p4delta.h"
#include "quoter/p4delta_kernels.h"
#include "tests/support/p4delta_reference.h"

namespace {

template <typename T>
void check(std::ptrdiff_t n, const std::vector<T>& out,
           const std::optional<std::vector<int64_t>>& expected) {
  if (!expected) {
    if (n != p4delta::kMalformed) std::abort();
    return;
  }
  if (n != static_cast<std::ptrdiff_t>(expected->size())) std::abort();
  for (std::size_t i = 0; i < expected->size(); ++i)
    if (static_cast<int64_t>(out[i]) != (*expected)[i]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::fprintf(stderr, "p4delta kernel: %s\n",
               p4delta::kernelName(p4delta::chooseKernelFromEnvironment()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned kind = data[0] % 4;
  const std::size_t capacity = (std::size_t{data[1]} << 4 | data[2] >> 4) % 4097;
  // The block is copied so that AddressSanitizer sees its exact end.
  const std::vector<uint8_t> block(data + 3, data + size);
  const uint8_t* begin = block.data();
  const uint8_t* end = begin + block.size();
  namespace ref = p4delta::reference;
  if (kind == 0 || kind == 2) {
    std::vector<int64_t> out(capacity);
    if (kind == 0) {
      check(p4delta::p4DecodeBlock64(begin, end, out), out,
            ref::decodeNarrow(begin, block.size(), 64, capacity));
    } else {
      check(p4delta::p4DecodeWideBlock64(begin, end, out), out,
            ref::decodeWide(begin, block.size(), capacity));
    }
  } else {
    std::vector<int32_t> out(capacity);
    if (kind == 1) {
      check(p4delta::p4DecodeBlock32(begin, end, out), out,
            ref::decodeNarrow(begin, block.size(), 32, capacity));
    } else {
      check(p4delta::p4DecodeDeltaBlock(begin, end, out), out,
            ref::decodeDelta(begin, block.size(), capacity));
    }
  }
  return 0;
}
