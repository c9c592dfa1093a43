#pragma once

// Reading values out of a fuzzer's input, and copies that let the sanitizer see a read past
// the end of what was handed over.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace testsupport {

// The value at p, whatever its alignment.
template <typename T>
T readAt(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Takes the next value off the front of the input; false, taking nothing, when too few are left.
template <typename T>
bool take(const uint8_t*& data, std::size_t& size, T& value) {
  if (size < sizeof value) return false;
  std::memcpy(&value, data, sizeof value);
  data += sizeof value;
  size -= sizeof value;
  return true;
}

// The bytes on the heap with exactly their size, so a read past them is caught.
inline std::unique_ptr<uint8_t[]> exactCopy(const uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::copy(data, data + size, copy.get());
  return copy;
}

}  // namespace testsupport
