/*
 * Puts fragmented contents back together, keyed by session and sequence number. add checks each
 * fragment against its open content, sizes the whole buffer on the first fragment, appends in
 * order and hands back the content once complete. erase keeps count_ and bytes_ in step with the
 * maps, and dropOldest evicts the open content with the smallest age through a full scan.
 */
#include "trading/fragment_store.h"

#include <cstring>
#include <utility>

namespace zirediru {

std::optional<FragmentStore::Content> FragmentStore::add(std::uint64_t sessionId, std::uint64_t seq,
                                                         std::span<const std::uint8_t> payload) {
  // A payload too short for a header also discards whatever had arrived for this seq.
  if (payload.size() < kFragmentHeaderSize) {
    erase(sessionId, seq);
    return std::nullopt;
  }
  FragmentHeader header;
  // memcpy, because the packed header may sit unaligned in the payload.
  std::memcpy(&header, payload.data(), sizeof header);
  const std::uint64_t room = payload.size() - kFragmentHeaderSize;
  Session* session = nullptr;
  Open* open = nullptr;
  if (const auto s = sessions_.find(sessionId); s != sessions_.end()) {
    session = &s->second;
    if (const auto o = session->find(seq); o != session->end()) open = &o->second;
  }
  // With nothing open, received is 0, so only a fragment at offset 0 can start a content.
  const std::uint64_t received = open != nullptr ? open->received : 0;
  const bool sameContent = open == nullptr || (header.total == open->first.total &&
                                               header.contentKind == open->first.contentKind &&
                                               header.embeddedType == open->first.embeddedType);
  // Subtractions only where they cannot wrap: offset == received <= total.
  const bool knownKind = header.contentKind == kDocument || header.contentKind == kEmbedded;
  // With total 100 and 60 bytes received, offset 60 and length 40 is taken; length 41 fails, since
  // 41 > 100 - 60.
  const bool taken = knownKind && header.length <= room && header.total > 0 &&
                     header.total <= kMaxFragmentedContent && sameContent &&
                     header.offset == received && header.offset <= header.total &&
                     header.length > 0 && header.length <= header.total - header.offset;
  if (!taken) {
    erase(sessionId, seq);
    return std::nullopt;
  }
  // Eviction comes before insertion so both bounds hold once the new content is counted.
  if (open == nullptr) {
    while (count_ >= kMaxOpenContents) dropOldest();
    while (bytes_ + header.total > kMaxOpenBytes && count_ > 0) dropOldest();
    // Looked up again because eviction may have erased this session's map.
    session = &sessions_[sessionId];
    open = &(*session)[seq];
    *open = Open{header, nextAge_++, 0, std::vector<std::uint8_t>(header.total)};
    ++count_;
    bytes_ += header.total;
  }
  std::memcpy(open->bytes.data() + open->received, payload.data() + kFragmentHeaderSize,
              header.length);
  open->received += header.length;
  if (open->received < open->first.total) return std::nullopt;
  // The bytes are moved out before erase destroys the Open that holds them.
  Content content{open->first.contentKind, open->first.embeddedType, std::move(open->bytes)};
  erase(sessionId, seq);
  if (content.kind == kDocument && !framesOneDocument(content.bytes)) return std::nullopt;
  return content;
}

bool FragmentStore::framesOneDocument(std::span<const std::uint8_t> bytes) {
  std::int32_t length = 0;
  // Five bytes is the least a BSON document needs: a four-byte length and the terminator.
  if (bytes.size() < 5) return false;
  std::memcpy(&length, bytes.data(), sizeof length);
  return length >= 0 && static_cast<std::uint64_t>(length) == bytes.size() && bytes.back() == 0;
}

void FragmentStore::erase(std::uint64_t sessionId, std::uint64_t seq) {
  const auto s = sessions_.find(sessionId);
  if (s == sessions_.end()) return;
  if (const auto o = s->second.find(seq); o != s->second.end()) {
    --count_;
    bytes_ -= o->second.first.total;
    s->second.erase(o);
  }
  // An emptied session map is removed, so dropOldest scans only open contents.
  if (s->second.empty()) sessions_.erase(s);
}

void FragmentStore::dropOldest() {
  std::uint64_t sessionId = 0, seq = 0, age = UINT64_MAX;
  for (const auto& [sid, session] : sessions_) {
    for (const auto& [q, open] : session) {
      if (open.age < age) {
        age = open.age;
        sessionId = sid;
        seq = q;
      }
    }
  }
  if (age != UINT64_MAX) erase(sessionId, seq);
}

}  // namespace zirediru
