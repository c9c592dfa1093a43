#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// Type-10009 fragments as a terminal writes them: a 38-byte fragment header (content kind,
// embedded type, total, length, offset, 6 reserved bytes; little-endian) and the bytes.
inline constexpr std::uint32_t kFragmentType = 10009;
inline constexpr std::size_t kFragmentHeaderBytes = 38;
// Content bytes one fragment carries in an entry of `entrySize` bytes.
constexpr std::size_t fragmentRoom(std::size_t entrySize) {
  return entrySize > 24 + kFragmentHeaderBytes ? entrySize - 24 - kFragmentHeaderBytes : 0;
}
// The client's bounds on what it reassembles, as a peer runs into them.
inline constexpr std::uint64_t kClientContentCap = 16u << 20;
inline constexpr std::size_t kClientOpenContents = 64;

struct FragmentEntry {
  std::uint64_t seq;
  std::uint8_t lastPart;
  std::vector<std::uint8_t> payload;  // header, then the content bytes it carries
};

struct FragmentHeaderFields {
  std::int32_t contentKind;
  std::int32_t embeddedType;
  std::uint64_t total;
  std::uint64_t length;
  std::uint64_t offset;
};
inline FragmentHeaderFields headerOf(const FragmentEntry& entry) {
  FragmentHeaderFields fields{};
  const std::uint8_t* p = entry.payload.data();
  std::memcpy(&fields.contentKind, p, 4);
  std::memcpy(&fields.embeddedType, p + 4, 4);
  std::memcpy(&fields.total, p + 8, 8);
  std::memcpy(&fields.length, p + 16, 8);
  std::memcpy(&fields.offset, p + 24, 8);
  return fields;
}

inline void setHeader(FragmentEntry& entry, const FragmentHeaderFields& fields) {
  std::uint8_t* p = entry.payload.data();
  std::memcpy(p, &fields.contentKind, 4);
  std::memcpy(p + 4, &fields.embeddedType, 4);
  std::memcpy(p + 8, &fields.total, 8);
  std::memcpy(p + 16, &fields.length, 8);
  std::memcpy(p + 24, &fields.offset, 8);
}

// `content` cut into fragments of at most `chunk` bytes, in order; the final one carries
// `lastPart` (the content ends its reply) and no other does.
inline std::vector<FragmentEntry> fragmentsOf(std::uint64_t seq, std::int32_t contentKind,
                                              std::int32_t embeddedType,
                                              const std::vector<std::uint8_t>& content,
                                              std::size_t chunk, std::uint8_t lastPart = 1) {
  std::vector<FragmentEntry> out;
  chunk = std::max<std::size_t>(chunk, 1);
  for (std::size_t offset = 0; offset < content.size(); offset += chunk) {
    const std::size_t length = std::min(chunk, content.size() - offset);
    FragmentEntry entry{seq, 0, std::vector<std::uint8_t>(kFragmentHeaderBytes + length)};
    setHeader(entry, {contentKind, embeddedType, content.size(), length, offset});
    std::memcpy(entry.payload.data() + kFragmentHeaderBytes, content.data() + offset, length);
    out.push_back(std::move(entry));
  }
  if (!out.empty()) out.back().lastPart = lastPart;
  return out;
}

// Ways a peer breaks a good sequence of at least three fragments, one row each. `room` is the
// content bytes an entry carries; rows that bring in another seq use seqs of the form
// seq + 2^32 + i, so they meet no request of the test's.
struct FragmentBreak {
  const char* name;
  std::vector<FragmentEntry> (*apply)(std::vector<FragmentEntry> good, std::size_t room);
};
// The seq of the other content that a row brings in.
inline constexpr std::uint64_t otherSeq(std::uint64_t seq, std::uint64_t i = 0) {
  return seq + (std::uint64_t{1} << 32) + i;
}
namespace fragment_faults_detail {

using Entries = std::vector<FragmentEntry>;

template <typename Change>
void eachHeader(Entries& entries, Change change) {
  for (auto& entry : entries) {
    auto fields = headerOf(entry);
    change(fields);
    setHeader(entry, fields);
  }
}

template <typename Change>
void oneHeader(FragmentEntry& entry, Change change) {
  auto fields = headerOf(entry);
  change(fields);
  setHeader(entry, fields);
}

inline Entries withSeq(Entries entries, std::uint64_t seq) {
  for (auto& entry : entries) entry.seq = seq;
  return entries;
}

inline const std::vector<FragmentBreak> kBreaks = {
    // offset + length wraps past 2^64 and lands inside the content.
    {"wrapping",
     [](Entries e, std::size_t) {
       oneHeader(e[1], [](auto& h) { h.length = ~std::uint64_t{0} - h.offset + 2; });
       return e;
     }},
    // A fragment claims one byte more than its entry holds.
    {"length-past-entry",
     [](Entries e, std::size_t room) {
       oneHeader(e[0], [room](auto& h) { h.length = room + 1; });
       return e;
     }},
    {"total-past-cap",
     [](Entries e, std::size_t) {
       eachHeader(e, [](auto& h) { h.total = kClientContentCap + 1; });
       return e;
     }},
    {"total-changing",
     [](Entries e, std::size_t) {
       oneHeader(e[1], [](auto& h) { ++h.total; });
       return e;
     }},
    {"gap",
     [](Entries e, std::size_t) {
       e.erase(e.begin() + 1);
       return e;
     }},
    {"duplicate",
     [](Entries e, std::size_t) {
       e.insert(e.begin() + 1, e[0]);
       return e;
     }},
    {"out-of-order",
     [](Entries e, std::size_t) {
       std::swap(e[1], e[2]);
       return e;
     }},
    {"total-zero",
     [](Entries e, std::size_t) {
       eachHeader(e, [](auto& h) { h.total = 0; });
       return e;
     }},
    // A document whose own length says one byte more than the content holds.
    {"bad-bson-length",
     [](Entries e, std::size_t) {
       std::uint32_t length;
       std::memcpy(&length, e[0].payload.data() + kFragmentHeaderBytes, sizeof length);
       ++length;
       std::memcpy(e[0].payload.data() + kFragmentHeaderBytes, &length, sizeof length);
       return e;
     }},
    // The content ends one byte short of the record its type stands for.
    {"short-embedded",
     [](Entries e, std::size_t) {
       eachHeader(e, [](auto& h) { --h.total; });
       oneHeader(e.back(), [](auto& h) { --h.length; });
       e.back().payload.pop_back();
       return e;
     }},
    {"embedded-fragment",
     [](Entries e, std::size_t) {
       eachHeader(e, [](auto& h) { h.embeddedType = static_cast<std::int32_t>(kFragmentType); });
       return e;
     }},
    {"unknown-kind",
     [](Entries e, std::size_t) {
       eachHeader(e, [](auto& h) { h.contentKind = 7; });
       return e;
     }},
    // The same content on another seq, fragment by fragment in turn with this one.
    {"interleaved",
     [](Entries e, std::size_t) {
       const Entries other = withSeq(e, otherSeq(e[0].seq));
       Entries out;
       for (std::size_t i = 0; i < e.size(); ++i) {
         out.push_back(e[i]);
         out.push_back(other[i]);
       }
       return out;
     }},
    // After the first fragment, one more open content than the client keeps.
    {"too-many-open",
     [](Entries e, std::size_t) {
       Entries out{e[0]};
       for (std::size_t i = 0; i < kClientOpenContents; ++i) {
         FragmentEntry first = e[0];
         first.seq = otherSeq(e[0].seq, i);
         out.push_back(std::move(first));
       }
       out.insert(out.end(), e.begin() + 1, e.end());
       return out;
     }},
};

}  // namespace fragment_faults_detail

inline const std::vector<FragmentBreak>& fragmentBreaks() {
  return fragment_faults_detail::kBreaks;
}

inline const FragmentBreak* findFragmentBreak(std::string_view name) {
  for (const auto& row : fragment_faults_detail::kBreaks) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

}  // namespace testsupport
