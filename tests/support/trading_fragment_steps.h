#pragma once

// Fragment sequences as a terminal may write them, read from a fuzzer's input and mostly well
// formed, so reassembly goes deep: each step is one type-10009 reply fragment for one of four
// seqs. Input: steps of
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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "shm_queue/message_header.h"

namespace testsupport {

struct FragmentStep {
  base::ipmq::MessageHeader entry;
  std::vector<std::uint8_t> payload;  // the fragment header, then its content bytes
  std::int32_t requestType;           // what the seq is registered as while none is
};

class FragmentSteps {
 public:
  FragmentSteps(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // The next fragment; nullopt once the input is used up.
  std::optional<FragmentStep> next();

 private:
  // A content being sent in parts.
  struct Open {
    std::vector<std::uint8_t> content;
    std::size_t sent = 0;
    std::int32_t kind = 1;
    std::int32_t type = 30031;
  };

  const std::uint8_t* data_;
  std::size_t size_;
  std::array<Open, 4> open_;
};

}  // namespace testsupport
