/*
 * Feeds hand-built entry payloads straight into FragmentStore::add and checks which sequences of
 * fragments produce a completed content. Each payload is a FragmentHeader followed by up to kRoom
 * content bytes. A good content is returned only by the add that brings its last fragment. After
 * every broken sequence the store must hold no open contents and no open bytes, and the same seq
 * must still reassemble a good content. Further tests cover eviction once more than
 * kMaxOpenContents are open, and payloads shorter than a header or shorter than their claimed
 * length.
 */
#include "trading/fragment_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zirediru {
namespace {

constexpr std::size_t kRoom = 450;  // content bytes a 512-byte entry carries
// The three fragments below cut this total as 100 bytes at offset 0, 100 at offset 100 and 88 at
// offset 200, and 200 + 88 = 288 closes it.
constexpr std::uint64_t kTotal = 288;

// With its defaults this is a fragment of seq 1 that carries no bytes. kind is copied into the
// header's contentKind, and each completed content must report it back.
struct Fragment {
  std::uint64_t seq = 1;
  std::uint64_t total = kTotal;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  std::int32_t kind = 1;
};

// The entry payload of one fragment of the content whose byte i is i * 5 + 1.
std::vector<std::uint8_t> entryPayload(const Fragment& f) {
  // Bytes past the fragment's length are filled with 0xEE. A store that copied more than length
  // bytes would therefore not match wholeContent.
  std::vector<std::uint8_t> payload(kFragmentHeaderSize + kRoom, 0xEE);
  FragmentHeader header{};
  header.contentKind = f.kind;
  header.embeddedType = 30031;
  header.total = f.total;
  header.length = f.length;
  header.offset = f.offset;
  std::memcpy(payload.data(), &header, sizeof header);
  // Each byte is written from its position in the whole content, (offset + i) * 5 + 1, so a
  // fragment placed at the wrong offset shows up as a mismatch. The kRoom bound keeps the
  // oversized-length cases inside the buffer.
  for (std::size_t i = 0; i < kRoom && i < f.length; ++i) {
    payload[kFragmentHeaderSize + i] = static_cast<std::uint8_t>((f.offset + i) * 5 + 1);
  }
  return payload;
}

// The expected reassembly: byte i is i * 5 + 1 cut to 8 bits, the same rule entryPayload uses for
// each offset.
std::vector<std::uint8_t> wholeContent(std::uint64_t total) {
  std::vector<std::uint8_t> bytes(total);
  for (std::size_t i = 0; i < total; ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 1);
  return bytes;
}

// Together these three cover bytes 0 to 288 with no gap and no overlap.
const Fragment kA{1, kTotal, 100, 0}, kB{1, kTotal, 100, 100}, kC{1, kTotal, 88, 200};

Fragment withSeq(Fragment f, std::uint64_t seq) {
  f.seq = seq;
  return f;
}

TEST(FragmentStoreTest, BrokenSequencesDropTheirContentAndLeaveTheStoreUsable) {
  struct Case {
    const char* name;
    std::vector<Fragment> fragments;
    std::vector<std::uint64_t> completed;  // seqs whose content completes, in order
  };
  // Copies a fragment and applies one edit to it, so each case differs from the good sequence in a
  // single field.
  auto with = [](Fragment f, auto change) {
    change(f);
    return f;
  };
  // Contents are kept per seq, so interleaved seqs 1 and 2 reassemble independently and complete
  // in the order of their last fragments, 2 then 1. A zero-length fragment before kA still lets
  // the content complete, while every other edit loses it.
  const std::vector<Case> cases = {
      {"good", {kA, kB, kC}, {1}},
      {"wrapping offset + length",
       {kA, with(kB, [](Fragment& f) { f.length = ~std::uint64_t{0} - 50; }), kC},
       {}},
      {"length past the entry", {with(kA, [](Fragment& f) { f.length = kRoom + 1; })}, {}},
      {"total past the cap",
       {with(kA, [](Fragment& f) { f.total = kMaxFragmentedContent + 1; })},
       {}},
      {"total changing", {kA, with(kB, [](Fragment& f) { f.total = 300; }), kC}, {}},
      {"kind changing", {kA, with(kB, [](Fragment& f) { f.kind = 0; }), kC}, {}},
      {"gap", {kA, with(kB, [](Fragment& f) { f.offset = 150; }), kC}, {}},
      {"duplicate", {kA, kA, kB, kC}, {}},
      {"out of order", {kA, kC, kB}, {}},
      {"total 0", {with(kA, [](Fragment& f) { f.total = 0; })}, {}},
      {"empty fragment", {with(kA, [](Fragment& f) { f.length = 0; }), kA, kB, kC}, {1}},
      {"two seqs interleaved",
       {kA, with(kA, [](Fragment& f) { f.seq = 2; }), kB, with(kB, [](Fragment& f) { f.seq = 2; }),
        with(kC, [](Fragment& f) { f.seq = 2; }), kC},
       {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentStore store;
    std::vector<std::uint64_t> completed;
    for (const Fragment& f : c.fragments) {
      // add returns an engaged optional only for the fragment that completes a content.
      if (auto content = store.add(7, f.seq, entryPayload(f))) {
        EXPECT_EQ(content->kind, f.kind);
        EXPECT_EQ(content->embeddedType, 30031);
        EXPECT_EQ(content->bytes, wholeContent(f.total));
        completed.push_back(f.seq);
      }
    }
    EXPECT_EQ(completed, c.completed);
    // Both counters at zero show that a broken content was discarded rather than left open,
    // whichever fragment broke it.
    EXPECT_EQ(store.openContents(), 0u);
    EXPECT_EQ(store.openBytes(), 0u);
    // A good content afterwards, on the same seq, still arrives.
    EXPECT_FALSE(store.add(7, 1, entryPayload(kA)));
    EXPECT_FALSE(store.add(7, 1, entryPayload(kB)));
    EXPECT_TRUE(store.add(7, 1, entryPayload(kC)));
  }
}

TEST(FragmentStoreTest, TooManyOpenContentsDropTheOldest) {
  FragmentStore store;
  // Opens kMaxOpenContents + 1 contents, seqs 0 up to kMaxOpenContents, spread over three values
  // of the first argument. Only seq 0, the oldest, should be dropped, so seq 1 can still finish
  // with kB then kC.
  for (std::uint64_t seq = 0; seq <= FragmentStore::kMaxOpenContents; ++seq) {
    EXPECT_FALSE(store.add(seq % 3, seq, entryPayload(withSeq(kA, seq))));
  }
  EXPECT_EQ(store.openContents(), FragmentStore::kMaxOpenContents);
  EXPECT_FALSE(store.add(0, 0, entryPayload(withSeq(kB, 0))));  // seq 0 went: dropped
  EXPECT_FALSE(store.add(1, 1, entryPayload(withSeq(kB, 1))));
  EXPECT_TRUE(store.add(1, 1, entryPayload(withSeq(kC, 1))));
}

TEST(FragmentStoreTest, ShortEntryIsDropped) {
  FragmentStore store;
  EXPECT_FALSE(store.add(7, 1, entryPayload(kA)));
  // An entry one byte shorter than a header is refused, and the store is left with nothing open,
  // not even the seq 1 content that kA had started.
  const std::vector<std::uint8_t> shortEntry(kFragmentHeaderSize - 1);
  EXPECT_FALSE(store.add(7, 1, shortEntry));
  EXPECT_EQ(store.openContents(), 0u);
  // A fragment claiming more bytes than its entry holds.
  auto payload = entryPayload(kA);
  // This leaves 50 content bytes, against kA's claimed length of 100.
  payload.resize(kFragmentHeaderSize + 50);
  EXPECT_FALSE(store.add(7, 1, payload));
  EXPECT_EQ(store.openContents(), 0u);
}

}  // namespace
}  // namespace zirediru
