/*
 * Tests RPCRequestProcessor by sending its replies into CapturingConnection, which decodes each
 * package back into a header and a BSON document instead of writing to a socket. Each test
 * registers handlers on a fresh processor and calls process with a function name, parameters, a
 * sequence and the connection. It then checks how many packages came back and compares their bytes
 * with the expected reply. A handler that returns a document is answered with status 0. A handler
 * that throws, an empty handler or an unknown function is answered with status 1, while an empty
 * result or an unhandled event gets no reply.
 */
#include "net/request_processor.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bson/bsonelement.h"
#include "bson/bsonobjbuilder.h"
#include "net/net_connection.h"
#include "net/net_package.h"
#include "tests/support/net_loopback.h"
#include "utils/error_bson.h"
#include "utils/gk_error.h"
#include "utils/payload_codec.h"

namespace {

// One captured package: its decoded header and its BSON body after any decompression.
struct Sent {
  net::NetPackageHeader header;
  bson::BSONObj document;
};

// Keeps every package queued on it instead of writing to a socket.
class CapturingConnection : public net::NetConnection {
 public:
  // The strand comes from the fixture's IO thread; the null second argument is never used by these
  // tests, since only send is overridden.
  explicit CapturingConnection(const boost::shared_ptr<net::NetStrand>& strand)
      : net::NetConnection(strand, nullptr) {}

  bool send(const std::vector<char>& data, int32_t length, bool /*buffered*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Sent sent;
    sent.header.decode(data.data(), 0);
    // The header's length counts the whole package, header included, so it must equal the length
    // handed to send.
    EXPECT_EQ(sent.header.length, static_cast<uint32_t>(length));
    const char* body = data.data() + net::kPackageHeaderSize;
    // The body is whatever follows the fixed-size header, so a package of exactly
    // kPackageHeaderSize bytes has an empty body.
    const std::size_t bodyLength = static_cast<std::size_t>(length) - net::kPackageHeaderSize;
    std::vector<char> plain;
    // Compressed bodies are unpacked first, so the comparison is made on the same BSON whether or
    // not the processor compressed the reply.
    if (sent.header.compression == net::kPackageZlib) {
      EXPECT_TRUE(utils::zlibUnpack(body, bodyLength, plain, 0));
    } else {
      plain.assign(body, body + bodyLength);
    }
    sent.document = bson::BSONObj::fromBytes(plain.data(), plain.size());
    packages_.push_back(sent);
    return true;
  }

  // Returns a copy taken under the lock, so a test can compare counts before and after a call.
  std::vector<Sent> packages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packages_;
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> packages_;
};

// Every expected reply has this shape: the handler's document or the error document under
// "params", then a status of 0 for success or 1 for failure.
bson::BSONObj reply(const bson::BSONObj& params, int32_t status) {
  bson::BSONObjBuilder b;
  b.append("params", params);
  b.append("status", status);
  return b.obj();
}

bson::BSONObj docWith(const char* key, int32_t value) {
  bson::BSONObjBuilder b;
  b.append(key, value);
  return b.obj();
}

// Comparing raw bytes checks field order and types as well as values.
std::string bytesOf(const bson::BSONObj& o) {
  return std::string(o.objdata(), static_cast<std::size_t>(o.objsize()));
}

class RequestProcessorTest : public ::testing::Test {
 protected:
  RequestProcessorTest()
      : strand_(boost::make_shared<net::NetStrand>(io_.io().get_executor())),
        connection_(boost::make_shared<CapturingConnection>(strand_)) {}

  testsupport::NetIoThread io_;
  boost::shared_ptr<net::NetStrand> strand_;
  boost::shared_ptr<CapturingConnection> connection_;
  net::RPCRequestProcessor processor_;
};

TEST_F(RequestProcessorTest, RepliesByHandlerOutcome) {
  const bson::BSONObj answer = docWith("x", 1);
  const bson::BSONObj thrownDoc = docWith("ErrorID", 77);
  processor_.addHandler("returns",
                        [&](const bson::BSONObj&, int64_t, const auto&) { return answer; });
  processor_.addHandler("returnsEmpty",
                        [](const bson::BSONObj&, int64_t, const auto&) { return bson::BSONObj(); });
  processor_.addHandler("throwsGKError",
                        [](const bson::BSONObj&, int64_t, const auto&) -> bson::BSONObj {
                          throw utils::GKError(210000, "bad");
                        });
  processor_.addHandler(
      "throwsBson",
      [&](const bson::BSONObj&, int64_t, const auto&) -> bson::BSONObj { throw thrownDoc; });
  processor_.addHandler(
      "throwsInt", [](const bson::BSONObj&, int64_t, const auto&) -> bson::BSONObj { throw 3; });
  processor_.addHandler("throwsStd",
                        [](const bson::BSONObj&, int64_t, const auto&) -> bson::BSONObj {
                          throw std::runtime_error("x");
                        });
  // A default-constructed, empty handler, which is answered with the same generic error as a
  // handler that throws.
  processor_.addHandler("empty", net::RequestHandler());

  // Expected for any exception other than GKError or BSONObj, and for the empty handler.
  const bson::BSONObj unknown = utils::makeGenericErrorBson("未知错误");
  struct Case {
    const char* func;
    int64_t sequence;
    bool replied;
    bson::BSONObj expected;
  };
  const Case kCases[] = {
      {"returns", 5, true, reply(answer, 0)},
      {"returns", 0, true, reply(answer, 0)},  // answered whatever the sequence
      {"returnsEmpty", 6, false, {}},
      {"throwsGKError", 7, true, reply(utils::GKError(210000, "bad").toBson(), 1)},
      {"throwsBson", 8, true, reply(thrownDoc, 1)},
      {"throwsInt", 9, true, reply(unknown, 1)},
      {"throwsStd", 10, true, reply(unknown, 1)},
      {"empty", 11, true, reply(unknown, 1)},
      {"noSuchMethod", 5, true, reply(utils::makeErrorBson(200005), 1)},
      {"onError", 0, false, {}},  // an event nobody handles
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.func) + " seq " + std::to_string(c.sequence));
    // Counting from the previous total lets each case check only the packages its own call
    // produced.
    const std::size_t before = connection_->packages().size();
    processor_.process(c.func, bson::BSONObj(), c.sequence, connection_);
    const auto sent = connection_->packages();
    ASSERT_EQ(sent.size() - before, c.replied ? 1u : 0u);
    if (!c.replied) continue;
    const Sent& s = sent.back();
    EXPECT_EQ(s.header.type, static_cast<uint16_t>(net::NetPackageType::Rpc));
    // The reply carries the request's sequence unchanged, including 0, as the second case shows.
    EXPECT_EQ(s.header.sequence, static_cast<uint64_t>(c.sequence));
    EXPECT_EQ(bytesOf(s.document), bytesOf(c.expected));
  }
  // Confirms the expected error for the unknown function really carries code 200005, so the byte
  // comparison is not between two empty documents.
  EXPECT_EQ(utils::makeErrorBson(200005).getField("ErrorID").numberInt(), 200005);
}

TEST_F(RequestProcessorTest, HandlerGetsItsArgumentsAndMayAddHandlers) {
  const bson::BSONObj params = docWith("code", 600000);
  processor_.addHandler("register", [&](const bson::BSONObj& p, int64_t sequence,
                                        const boost::shared_ptr<net::NetConnection>& c) {
    EXPECT_EQ(bytesOf(p), bytesOf(params));
    EXPECT_EQ(sequence, 42);
    EXPECT_EQ(c.get(), connection_.get());
    // Would wait forever if the handler ran under the handler table's lock.
    processor_.addHandler(
        "added", [](const bson::BSONObj&, int64_t, const auto&) { return docWith("added", 1); });
    return bson::BSONObj();
  });
  // "register" returns an empty document and so sends nothing; only the handler it added replies,
  // which leaves exactly one package.
  processor_.process("register", params, 42, connection_);
  processor_.process("added", bson::BSONObj(), 43, connection_);
  const auto sent = connection_->packages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(bytesOf(sent[0].document), bytesOf(reply(docWith("added", 1), 0)));
}

TEST_F(RequestProcessorTest, LaterHandlerReplacesEarlierOneAndEventsReachHandlers) {
  int connected = 0;
  processor_.addHandler("onConnected", [&](const bson::BSONObj&, int64_t, const auto&) {
    connected = 1;
    return bson::BSONObj();
  });
  processor_.addHandler("onConnected", [&](const bson::BSONObj&, int64_t, const auto&) {
    connected = 2;
    return bson::BSONObj();
  });
  // Only the second registration runs. It returns an empty document, so no package is sent.
  processor_.process("onConnected", bson::BSONObj(), 0, connection_);
  EXPECT_EQ(connected, 2);
  EXPECT_TRUE(connection_->packages().empty());
}

}  // namespace
