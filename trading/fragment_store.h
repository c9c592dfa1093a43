#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace zirediru {

// The part in front of each fragment's bytes in a type-10009 entry.
#pragma pack(push, 1)
struct FragmentHeader {
  std::int32_t contentKind;  // 0 a document, 1 an embedded queue message
  std::int32_t embeddedType;
  std::uint64_t total;
  std::uint64_t length;
  std::uint64_t offset;
  std::uint8_t reserved[6];
};
#pragma pack(pop)
static_assert(sizeof(FragmentHeader) == 38);
inline constexpr std::size_t kFragmentHeaderSize = 38;
inline constexpr std::uint64_t kMaxFragmentedContent = 16u << 20;

// Puts fragmented contents back together, trusting nothing the peer says: a fragment is taken
// only when it continues its content exactly where the bytes received so far end, with the
// content's total, kind and type; anything else drops the fragment and what had arrived of
// its content. Open contents are bounded in number and bytes, the oldest giving way.
class FragmentStore {
 public:
  static constexpr std::size_t kMaxOpenContents = 64;
  static constexpr std::size_t kMaxOpenBytes = 64u << 20;
  // Content kinds; fragments of any other kind are dropped.
  static constexpr std::int32_t kDocument = 0;  // one BSON document of exactly total bytes
  static constexpr std::int32_t kEmbedded = 1;  // a queue message under the embedded type

  struct Content {
    std::int32_t kind;
    std::int32_t embeddedType;
    std::vector<std::uint8_t> bytes;
  };

  // One fragment entry's payload; the content once its last byte has arrived. A document
  // whose own length or terminator does not frame exactly its content is dropped there.
  std::optional<Content> add(std::uint64_t sessionId, std::uint64_t seq,
                             std::span<const std::uint8_t> payload);
  std::size_t openContents() const { return count_; }
  std::size_t openBytes() const { return bytes_; }

 private:
  struct Open {
    FragmentHeader first;
    std::uint64_t age;
    std::uint64_t received;
    std::vector<std::uint8_t> bytes;
  };
  using Session = std::unordered_map<std::uint64_t, Open>;

  static bool framesOneDocument(std::span<const std::uint8_t> bytes);
  void erase(std::uint64_t sessionId, std::uint64_t seq);
  void dropOldest();

  std::unordered_map<std::uint64_t, Session> sessions_;
  std::uint64_t nextAge_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace zirediru
