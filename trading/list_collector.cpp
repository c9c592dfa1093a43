/*
 * Gathers raw record bytes per (type, seq) in a map and keeps bytes_ equal to the sum of all open
 * lists on every add and removal. append first evicts by age until the new bytes fit, which
 * empties every list for a record larger than the byte cap, and evicts again before it opens a key
 * past the list cap.
 */
#include "trading/list_collector.h"

#include <algorithm>

namespace zirediru {

void ListCollector::append(std::uint32_t type, std::uint64_t seq, const void* record,
                           std::size_t size) {
  while (bytes_ + size > kMaxOpenBytes && !lists_.empty()) dropOldest();
  const auto key = std::make_pair(type, seq);
  auto it = lists_.find(key);
  if (it == lists_.end()) {
    while (lists_.size() >= kMaxOpenLists) dropOldest();
    it = lists_.emplace(key, Open{nextAge_++, {}}).first;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  it->second.bytes.insert(it->second.bytes.end(), bytes, bytes + size);
  bytes_ += size;
}

std::vector<std::uint8_t> ListCollector::take(std::uint32_t type, std::uint64_t seq) {
  const auto it = lists_.find({type, seq});
  if (it == lists_.end()) return {};
  std::vector<std::uint8_t> bytes = std::move(it->second.bytes);
  bytes_ -= bytes.size();
  lists_.erase(it);
  return bytes;
}

void ListCollector::drop(std::uint64_t seq) {
  for (auto it = lists_.begin(); it != lists_.end();) {
    if (it->first.second == seq) {
      bytes_ -= it->second.bytes.size();
      it = lists_.erase(it);
    } else {
      ++it;
    }
  }
}

void ListCollector::dropOldest() {
  // Age decides here, not the map's key order, so the scan covers every open list.
  const auto oldest =
      std::min_element(lists_.begin(), lists_.end(),
                       [](const auto& a, const auto& b) { return a.second.age < b.second.age; });
  if (oldest == lists_.end()) return;
  bytes_ -= oldest->second.bytes.size();
  lists_.erase(oldest);
}

}  // namespace zirediru
