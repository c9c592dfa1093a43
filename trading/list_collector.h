#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace zirediru {

// The parts of list replies received so far, kept apart per (reply type, seq) so that two
// queries of one type answered interleaved each get their own list. Holds raw record bytes;
// the decoder gives them their type on hand-over. A terminal that never ends its lists cannot
// grow this without bound: past the limits the oldest open list is dropped.
class ListCollector {
 public:
  static constexpr std::size_t kMaxOpenLists = 256;
  static constexpr std::size_t kMaxOpenBytes = 64u << 20;

  void append(std::uint32_t type, std::uint64_t seq, const void* record, std::size_t size);
  // The bytes collected for (type, seq), which are forgotten; empty when none are.
  std::vector<std::uint8_t> take(std::uint32_t type, std::uint64_t seq);
  // Drops every list of `seq`: its request failed.
  void drop(std::uint64_t seq);
  std::size_t openLists() const { return lists_.size(); }
  std::size_t openBytes() const { return bytes_; }

 private:
  struct Open {
    std::uint64_t age;
    std::vector<std::uint8_t> bytes;
  };
  void dropOldest();

  std::map<std::pair<std::uint32_t, std::uint64_t>, Open> lists_;
  std::uint64_t nextAge_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace zirediru
