// The loader's local branch: see tests/support/local_load_fuzz.h for the input.

#include "tests/support/local_load_fuzz.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::runLocalLoad(data, size);
  return 0;
}
