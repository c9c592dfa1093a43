/*
 * Checks the RPC parameter builder, which writes a request document directly into its allocator's
 * buffer after 12 bytes left free for the package header. The document holds a "func" string and
 * an optional "params" sub-document. The tests read the document back both at offset 12 and
 * through obj(), and compare it with bytes built by the bson_bytes helpers. They also pack the
 * buffer in place and confirm that calls made out of order throw rather than mix up bytes.
 */
#include "net/rpc_param_builder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonelement.h"
#include "net/net_package.h"
#include "tests/support/bson_bytes.h"
#include "utils/payload_codec.h"

namespace {

using namespace testsupport;

// A BSON document begins with its total size as a 4-byte integer, so the size read at offset 12
// says how many bytes to take. A buffer shorter than 16 bytes has no size to read, and the empty
// string is returned.
std::string documentAt12(net::IRPCParamBuilder& builder) {
  const auto& bytes = builder.allocator().bytes();
  if (bytes.size() < 16) return {};
  int32_t n = 0;
  std::memcpy(&n, bytes.data() + 12, 4);
  return std::string(bytes.data() + 12, static_cast<std::size_t>(n));
}

TEST(RPCParamBuilderTest, StartsWith512BytesBehindTheHeaderRoom) {
  net::RPCCommonParamBuilder builder;
  // 524 is the 12 header bytes plus 512 bytes of starting room.
  EXPECT_EQ(builder.allocator().bytes().size(), 524u);
  EXPECT_TRUE(builder.obj().isEmpty());
}

TEST(RPCParamBuilderTest, WritesFuncAndParamsInPlace) {
  struct Case {
    const char* name;
    void (*fill)(net::IRPCParamBuilder&);
    std::string expected;
  };
  const Case kCases[] = {
      {"empty params", [](net::IRPCParamBuilder& b) { b.params(); },
       doc(elem(2, "func", str("getTag")) + elem(4, "params", doc("")))},
      {"named fields in a type-4 element",
       [](net::IRPCParamBuilder& b) {
         b.params().append("code", "600000.SH");
         // params() returns the same open sub-builder on every call, so both fields land in one
         // params element.
         b.params().append("n", int32_t{3});  // the same builder; the header is written once
       },
       doc(elem(2, "func", str("getTag")) +
           elem(4, "params", doc(elem(2, "code", str("600000.SH")) + elem(16, "n", le32(3)))))},
      {"no params element", [](net::IRPCParamBuilder&) {}, doc(elem(2, "func", str("getTag")))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto builder = net::makeParamBuilder();
    builder->setFunc("getTag");
    c.fill(*builder);
    // done() closes the params sub-document, if one is open, and then the top-level document.
    builder->done();
    EXPECT_EQ(documentAt12(*builder), c.expected);
    const bson::BSONObj o = builder->obj();
    EXPECT_EQ(std::string(o.objdata(), static_cast<std::size_t>(o.objsize())), c.expected);
  }
  // The size worked out by hand for the first case.
  EXPECT_EQ(doc(elem(2, "func", str("getTag")) + elem(4, "params", doc(""))).size(), 35u);
}

TEST(RPCParamBuilderTest, PacksInPlaceAndTheReadDocumentSurvivesPacking) {
  for (const unsigned code : {unsigned{net::kPackageZlib}, 5u}) {
    SCOPED_TRACE(code);
    auto builder = net::makeParamBuilder();
    builder->setFunc("getTag");
    builder->params().append("code", "000001.SZ");
    builder->done();
    const bson::BSONObj before = builder->obj();
    const std::string document(before.objdata(), static_cast<std::size_t>(before.objsize()));
    // Sequence 9 and type 3 must come back out of the decoded header, and header.length must equal
    // the whole package, header included.
    std::vector<char>& package = builder->allocator().pack(9, 3, nullptr, code);
    net::NetPackageHeader header;
    header.decode(package.data(), 0);
    EXPECT_EQ(header.length, package.size());
    EXPECT_EQ(header.sequence, 9u);
    EXPECT_EQ(header.type, 3u);
    std::string body(package.data() + 12, package.size() - 12);
    if (code == net::kPackageZlib) {
      std::vector<char> plain;
      // Only zlib needs unpacking. With the other code, the body after the 12 header bytes is
      // expected to be the document byte for byte.
      ASSERT_TRUE(utils::zlibUnpack(body.data(), body.size(), plain, 0));
      body.assign(plain.begin(), plain.end());
    }
    EXPECT_EQ(body, document);
    // obj() must still return the original document after the buffer has been packed in place.
    const bson::BSONObj after = builder->obj();
    EXPECT_EQ(std::string(after.objdata(), static_cast<std::size_t>(after.objsize())), document);
  }
}

// While params is open, setFunc would write a top-level field inside it, so it throws. After
// done(), params can no longer be appended to. The field written before the misuse is still
// intact.
TEST(RPCParamBuilderTest, MisuseThrowsInsteadOfInterleavingBytes) {
  net::RPCCommonParamBuilder builder;
  builder.params().append("a", int32_t{1});
  // "params" is still open: a top-level field now would land inside it.
  EXPECT_THROW(builder.setFunc("late"), bson::AssertionException);
  builder.done();
  EXPECT_THROW(builder.params().append("b", int32_t{2}), bson::AssertionException);
  EXPECT_EQ(builder.obj().getField("params").embeddedObject().getField("a").numberInt(), 1);
}

}  // namespace
