#include "net/document_arena.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonobjbuilder.h"

namespace {

using bson::BSONObj;
using net::DocumentArena;

std::string bytesOf(int i, std::size_t pad = 0) {
  bson::BSONObjBuilder b;
  b.append("i", i);
  b.append("pad", std::string(pad, 'p'));
  const BSONObj obj = b.obj();
  return std::string(obj.objdata(), static_cast<std::size_t>(obj.objsize()));
}

TEST(DocumentArena, CopiesShareABlockAndOutliveTheArenaAndTheirSource) {
  std::vector<BSONObj> kept;
  {
    DocumentArena arena;
    for (int i = 0; i < 3; ++i) {
      std::string source = bytesOf(i);
      kept.push_back(arena.copy(source.data(), source.size()));
      source.assign(source.size(), '\xEE');  // the receive buffer is reused
    }
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(kept[i].isOwned());
    EXPECT_EQ(kept[i]["i"].numberInt(), i);
  }
  // One behind the other: a block, not an allocation per document.
  EXPECT_EQ(kept[1].objdata(), kept[0].objdata() + kept[0].objsize());
  EXPECT_EQ(kept[2].objdata(), kept[1].objdata() + kept[1].objsize());
}

// A block is written again from its start only when no document holds it any more.
TEST(DocumentArena, AHeldBlockIsNeverWrittenAgain) {
  DocumentArena arena;
  const std::string source = bytesOf(0, 1000);
  const std::size_t perBlock = DocumentArena::kBlockBytes / source.size();
  BSONObj first = arena.copy(source.data(), source.size());
  const char* const start = first.objdata();
  std::vector<BSONObj> rest;
  for (std::size_t i = 1; i < perBlock; ++i)
    rest.push_back(arena.copy(source.data(), source.size()));
  rest.clear();

  // The block is full and first still holds it: the next copy goes to a new block.
  const std::string other = bytesOf(1, 1000);
  BSONObj second = arena.copy(other.data(), other.size());
  EXPECT_NE(second.objdata(), start);
  EXPECT_EQ(first["i"].numberInt(), 0);

  // Once nothing holds the first block, it is not kept; the arena's current block, held by
  // nothing but the arena, is filled again from its start.
  first = BSONObj();
  const char* const secondStart = second.objdata();
  second = BSONObj();
  for (std::size_t i = 1; i < perBlock; ++i) arena.copy(source.data(), source.size());
  EXPECT_EQ(arena.copy(other.data(), other.size()).objdata(), secondStart);
}

TEST(DocumentArena, LargeDocumentsGetABlockOfTheirOwn) {
  DocumentArena arena;
  const std::string small = bytesOf(1);
  const std::string large = bytesOf(2, DocumentArena::kOwnBlockAbove);
  const BSONObj a = arena.copy(small.data(), small.size());
  const BSONObj big = arena.copy(large.data(), large.size());
  const BSONObj b = arena.copy(small.data(), small.size());
  EXPECT_EQ(big["pad"].strView().size(), DocumentArena::kOwnBlockAbove);
  EXPECT_EQ(b.objdata(), a.objdata() + a.objsize());
}

// An inflated body may carry megabytes behind its document; a copy keeps the document's own bytes
// alone: a small one lands in the shared block with the next copy right behind it, a large one
// gets a block of its own size.
TEST(DocumentArena, KeepsOnlyTheDocumentsOwnBytes) {
  DocumentArena arena;
  for (const std::size_t pad : {std::size_t{30}, DocumentArena::kOwnBlockAbove}) {
    SCOPED_TRACE(pad);
    std::string body = bytesOf(1, pad);
    const std::size_t own = body.size();
    body.append(std::size_t{1} << 20, '\0');
    const BSONObj document = arena.copy(body.data(), body.size());
    ASSERT_EQ(static_cast<std::size_t>(document.objsize()), own);
    EXPECT_EQ(document["pad"].strView().size(), pad);
    if (own <= DocumentArena::kOwnBlockAbove) {
      const std::string next = bytesOf(2);
      EXPECT_EQ(arena.copy(next.data(), next.size()).objdata(), document.objdata() + own);
    } else {
      auto* const block = const_cast<char*>(document.objdata()) - bson::SharedBuffer::kHeaderSize;
      EXPECT_LT(malloc_usable_size(block), own + 4096);
    }
  }
}

// What viewOf refuses is refused with its code, and the refused bytes take no room.
TEST(DocumentArena, RefusesWhatViewOfRefuses) {
  DocumentArena arena;
  const std::string good = bytesOf(1);
  std::string bad = good;
  bad[4] = '\x7F';  // unknown element type
  const BSONObj a = arena.copy(good.data(), good.size());
  for (const std::string& bytes : {bad, good.substr(0, 3), good.substr(0, good.size() - 1)}) {
    int viewCode = 0;
    int arenaCode = 0;
    try {
      BSONObj::viewOf(bytes.data(), bytes.size());
    } catch (const bson::AssertionException& e) {
      viewCode = e.code();
    }
    try {
      arena.copy(bytes.data(), bytes.size());
    } catch (const bson::AssertionException& e) {
      arenaCode = e.code();
    }
    EXPECT_NE(viewCode, 0);
    EXPECT_EQ(arenaCode, viewCode);
  }
  const BSONObj b = arena.copy(good.data(), good.size());
  EXPECT_EQ(b.objdata(), a.objdata() + a.objsize());
  EXPECT_EQ(a["i"].numberInt(), 1);
}

}  // namespace
