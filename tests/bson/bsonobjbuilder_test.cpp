/*
 * Tests BSONObjBuilder and BSONArrayBuilder. It checks byte-for-byte agreement with libbson for
 * every append kind, buffer hand-over on obj(), copying elements from the builder's own growing
 * buffer, index names of array entries, and the exceptions for misuse. It also covers building
 * through a caller-supplied allocator and the maximum document size. A sub-builder writes into its
 * parent's buffer and blocks the parent until it closes, so tests close sub-builders in an inner
 * block before calling obj() on the parent.
 */
#include "bson/bsonobjbuilder.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonarraybuilder.h"
#include "bson/trivial_allocator.h"
#include "tests/support/bson_bytes.h"

namespace {

using bson::BSONObj;
using bson::BSONObjBuilder;
using testsupport::thrownBy;

std::string bytesOf(const BSONObj& obj) { return std::string(obj.objdata(), obj.objsize()); }

std::string bytesOf(const bson_t* b) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

// Every kind of append, nested in place, against the same document made by libbson.
TEST(BSONObjBuilder, WritesWhatLibbsonWrites) {
  BSONObjBuilder b;
  // Both long and long long append as int64, matching the INT64 calls on the libbson side, while a
  // plain int appends as int32.
  b.append("i", 7).append("l", 1L << 40).append("ll", -3LL).append("d", 2.5).append("t", true);
  b.append("s", "text").append("sv", std::string_view("a\0b", 3)).appendNull("n");
  b.appendBinData("bin", 3, 0x80, "xyz");
  {
    BSONObjBuilder sub(b.subobjStart("o"));
    sub.append("k", std::string("v"));
    bson::BSONArrayBuilder arr(sub.subarrayStart("a"));
    // Array entries are named "0", "1", "2" in order, and the nested object takes the next index,
    // "3", as the libbson side spells out.
    arr.append(1).append(2L).append("x");
    BSONObjBuilder row(arr.subobjStart());
    row.append("r", false);
  }
  const BSONObj got = b.obj();

  bson_t* want = bson_new();
  BSON_APPEND_INT32(want, "i", 7);
  BSON_APPEND_INT64(want, "l", 1LL << 40);
  BSON_APPEND_INT64(want, "ll", -3);
  BSON_APPEND_DOUBLE(want, "d", 2.5);
  BSON_APPEND_BOOL(want, "t", true);
  BSON_APPEND_UTF8(want, "s", "text");
  // The explicit lengths let libbson keep the zero byte inside "a\0b", just as the string_view
  // append does.
  bson_append_utf8(want, "sv", 2, "a\0b", 3);
  BSON_APPEND_NULL(want, "n");
  bson_append_binary(want, "bin", 3, static_cast<bson_subtype_t>(0x80),
                     reinterpret_cast<const uint8_t*>("xyz"), 3);
  bson_t o, a, row;
  BSON_APPEND_DOCUMENT_BEGIN(want, "o", &o);
  BSON_APPEND_UTF8(&o, "k", "v");
  BSON_APPEND_ARRAY_BEGIN(&o, "a", &a);
  BSON_APPEND_INT32(&a, "0", 1);
  BSON_APPEND_INT64(&a, "1", 2);
  BSON_APPEND_UTF8(&a, "2", "x");
  BSON_APPEND_DOCUMENT_BEGIN(&a, "3", &row);
  BSON_APPEND_BOOL(&row, "r", false);
  bson_append_document_end(&a, &row);
  bson_append_array_end(&o, &a);
  bson_append_document_end(want, &o);
  EXPECT_EQ(bytesOf(got), bytesOf(want));
  bson_destroy(want);
}

TEST(BSONObjBuilder, ObjHandsOverTheBufferWithoutCopy) {
  BSONObjBuilder b(64);
  b.append("x", 1);
  const char* buffer = b.bb().buf();
  const BSONObj obj = b.obj();
  // obj() hands over the builder's own buffer, so the document starts at the address taken before.
  EXPECT_EQ(obj.objdata(), buffer);
  EXPECT_TRUE(obj.isOwned());
  EXPECT_EQ(b.obj().objdata(), buffer);  // later calls give the same document
  EXPECT_EQ(b.done().objdata(), buffer);
}

TEST(BSONObjBuilder, ElementsAndDocumentsAreCopiedAsTheyAre) {
  BSONObjBuilder src;
  src.append("a", 1).append("b", "two");
  const BSONObj from = src.obj();

  BSONObjBuilder b;
  // Appending a missing element writes nothing. appendAs keeps the value under a new name, and an
  // empty BSONObj appended as an array prints as an empty bracket pair.
  b.append(from["b"]).appendAs(from["a"], "renamed").append(from["absent"]);
  b.append("doc", from).appendArray("arr", BSONObj());
  const BSONObj obj = b.obj();
  EXPECT_EQ(obj.jsonString(),
            R"({ "b" : "two", "renamed" : 1, "doc" : { "a" : 1, "b" : "two" }, "arr" : [  ] })");
}

TEST(BSONObjBuilder, CopiesFromItsOwnBufferSurviveGrowth) {
  BSONObjBuilder b(16);  // small, so every append below moves the buffer
  BSONObjBuilder sub(b.subobjStart("first"));
  sub.append("text", std::string(40, 'a'));
  // done() gives a fresh view each time: a view is good only until the buffer is written.
  b.append("again", sub.done());
  // Each source lies inside b's buffer, which moves on these appends, yet every copy must come out
  // whole.
  b.append(sub.done()["text"]);
  b.appendAs(sub.done()["text"], "renamed");
  b.append("view", sub.done()["text"].strView());
  const BSONObj obj = b.obj();
  EXPECT_TRUE(obj["again"].Obj().binaryEqual(obj["first"].Obj()));
  EXPECT_EQ(obj["text"].String(), std::string(40, 'a'));
  EXPECT_EQ(obj["renamed"].String(), std::string(40, 'a'));
  EXPECT_EQ(obj["view"].String(), std::string(40, 'a'));
}

// Entries are named by decimal index, 0 through 12 including the null, and arrSize counts all 13.
TEST(BSONArrayBuilder, NamesEntriesByIndex) {
  bson::BSONArrayBuilder arr;
  for (int i = 0; i < 12; ++i) arr.append(i);
  arr.appendNull();
  EXPECT_EQ(arr.arrSize(), 13);
  const BSONObj obj = arr.arr();
  int expected = 0;
  for (const bson::BSONElement& e : obj) {
    EXPECT_EQ(e.fieldNameView(), std::to_string(expected));
    ++expected;
  }
  EXPECT_EQ(expected, 13);
}

TEST(BSONObjBuilder, MisuseThrowsInsteadOfCorrupting) {
  BSONObjBuilder parent;
  BSONObjBuilder child(parent.subobjStart("c"));
  // While a child is open, the parent refuses both appends and done() with one code. A name with
  // an embedded zero byte throws another code. Once closed, the child and later the parent refuse
  // further appends with the first code.
  EXPECT_EQ(thrownBy([&] { parent.append("x", 1); }).code, 10335);  // child still open
  EXPECT_EQ(thrownBy([&] { parent.done(); }).code, 10335);
  EXPECT_EQ(thrownBy([&] { child.append(std::string_view("a\0b", 3), 1); }).code, 22);
  child.append("in", 1);
  child.done();
  EXPECT_EQ(thrownBy([&] { child.append("late", 1); }).code, 10335);
  parent.append("after", 2);
  const BSONObj obj = parent.obj();
  EXPECT_EQ(obj.jsonString(), R"({ "c" : { "in" : 1 }, "after" : 2 })");
  EXPECT_EQ(thrownBy([&] { parent.append("late", 1); }).code, 10335);
  // What the builder wrote passes the entry check.
  EXPECT_TRUE(BSONObj::isValid(obj.objdata(), obj.objsize()));
}

// A caller's buffer with room in front, as the network layer keeps for its frame header.
class OffsetAllocator : public bson::TrivialAllocator {
 public:
  explicit OffsetAllocator(std::vector<char>& bytes) : bytes_(bytes) {}
  // Every allocation, growth included, resizes the vector to size plus kHeader and returns the
  // address past the header. The document therefore always starts 12 bytes into the vector, and
  // resize carries the old bytes along.
  void* allocate(std::size_t size) override {
    bytes_.resize(size + kHeader);
    ++allocations;
    return bytes_.data() + kHeader;
  }
  void* reallocate(void*, std::size_t size) override { return allocate(size); }
  // Clearing the vector lets the test see that the buffer was released.
  void release(void*) override {
    bytes_.clear();
    ++releases;
  }
  static constexpr std::size_t kHeader = 12;
  int allocations = 0;
  int releases = 0;

 private:
  std::vector<char>& bytes_;
};

TEST(BSONObjBuilder, BuildsInPlaceBehindACallersHeader) {
  std::vector<char> bytes;
  OffsetAllocator alloc(bytes);
  std::string copied;
  {
    // The 512 bytes are allocated at once; the 600-byte text below pushes past them, so at least
    // one more allocation follows.
    bson::BufBuilder buf(alloc, 512);
    EXPECT_EQ(bytes.size(), 12u + 512u);
    BSONObjBuilder top(buf);
    top.append("func", "getTag");
    {
      BSONObjBuilder params(top.subarrayStart("params"));  // named fields under type 4
      params.append("text", std::string(600, 'x'));        // forces the buffer to grow
    }
    const BSONObj view = top.done();
    EXPECT_GT(alloc.allocations, 1);
    EXPECT_EQ(view.objdata(), bytes.data() + 12);
    EXPECT_EQ(view["params"].type(), bson::Array);
    EXPECT_EQ(view["params"].Obj()["text"].String().size(), 600u);
    copied = bytesOf(top.obj());  // a copy, since the buffer is the caller's
    EXPECT_EQ(copied, std::string(bytes.data() + 12, view.objsize()));
  }
  // Leaving the block releases the caller's buffer exactly once, even though it grew.
  EXPECT_EQ(alloc.releases, 1);
  EXPECT_TRUE(bytes.empty());
}

TEST(BSONObjBuilder, SizeLimitIsTheLibraryLimit) {
  // One string element: 4 + (1 + 2 + 4 + n + 1) + 1 bytes.
  const std::size_t overhead = 4 + 1 + 2 + 4 + 1 + 1;
  // With the 11 bytes of overhead, fits makes a document of exactly kMaxObjectSize. One byte more
  // is refused with the same code as an oversized prefix, and the message names a size of
  // 134348801, one above the limit.
  const std::string fits(bson::kMaxObjectSize - overhead, 'x');
  {
    BSONObjBuilder b;
    b.append("s", fits);
    EXPECT_EQ(b.obj().objsize(), bson::kMaxObjectSize);
  }
  BSONObjBuilder b;
  std::string why;
  try {
    b.append("s", fits + "y");
    FAIL();
  } catch (const bson::AssertionException& e) {
    EXPECT_EQ(e.code(), 10334);
    why = e.what();
  }
  EXPECT_NE(why.find("Invalid BSONObj size: 134348801"), std::string::npos) << why;
  // The builder is still usable and its document intact.
  b.append("ok", 1);
  EXPECT_EQ(b.obj().jsonString(), R"({ "ok" : 1 })");
}

}  // namespace
