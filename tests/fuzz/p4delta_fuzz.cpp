// Random bytes into every p4delta block decoder, with an output span bounded by the first
// bytes; each decoder, through every kernel this machine runs, must agree with the
// field-by-field reference and write nowhere else.

#include <cstddef>
#include <cstdint>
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned kind = data[0] % 4;
  const std::size_t capacity = (std::size_t{data[1]} << 4 | data[2] >> 4) % 4097;
  // The block is copied so that AddressSanitizer sees its exact end.
  const std::vector<uint8_t> block(data + 3, data + size);
  const uint8_t* begin = block.data();
  const uint8_t* end = begin + block.size();
  namespace ref = p4delta::reference;
  const std::optional<std::vector<int64_t>> expected =
      kind == 0   ? ref::decodeNarrow(begin, block.size(), 64, capacity)
      : kind == 1 ? ref::decodeNarrow(begin, block.size(), 32, capacity)
      : kind == 2 ? ref::decodeWide(begin, block.size(), capacity)
                  : ref::decodeDelta(begin, block.size(), capacity);
  using p4delta::Kernel;
  for (Kernel kernel : {Kernel::kScalar, Kernel::kAvx2, Kernel::kAvx512}) {
    if (!p4delta::useKernel(kernel)) continue;
    if (kind == 0 || kind == 2) {
      std::vector<int64_t> out(capacity);
      check(kind == 0 ? p4delta::p4DecodeBlock64(begin, end, out)
                      : p4delta::p4DecodeWideBlock64(begin, end, out),
            out, expected);
    } else {
      std::vector<int32_t> out(capacity);
      check(kind == 1 ? p4delta::p4DecodeBlock32(begin, end, out)
                      : p4delta::p4DecodeDeltaBlock(begin, end, out),
            out, expected);
    }
  }
  return 0;
}
