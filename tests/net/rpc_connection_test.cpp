/*
 * Exercises net::RPCConnection over real loopback TCP. RpcConnectionTest pairs it with a plain
 * NetConnection whose recording handler keeps every byte and package, so each test writes the
 * peer's frames by hand and reads back what the client put on the wire. RpcPeerTest instead talks
 * to a loopback peer that runs the same connection class and answers requests such as echo, delay,
 * multi, push and silence. The client tracks requests in its pending map by sequence number.
 * Results record their completions, so tests can check that each request ends exactly once,
 * whether by reply, time-out, close or broken frame; a close ends a connection for good, so tests
 * that need another one call SetUp again.
 */
#include "net/rpc_connection.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_HEAP 1
#endif
#if SANITIZED_HEAP
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonelement.h"
#include "bson/bsonobjbuilder.h"
#include "net/common_socket.h"
#include "net/net_package.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_loopback.h"
#include "tests/support/rpc_loopback_peer.h"
#include "utils/payload_codec.h"
#include "utils/system_error.h"

namespace {

using std::chrono::milliseconds;
using testsupport::eventually;
using testsupport::NetRecordingManager;

// Builds a one-field document, which is what most requests and replies here carry.
bson::BSONObj docWith(const char* name, int32_t value) {
  bson::BSONObjBuilder b;
  b.append(name, value);
  return b.obj();
}

// Every zlib inflate of the connections that take countedInflate.
std::atomic<int> inflateAttempts{0};
// Has the signature of the zlibInflate hook it is installed as, so calls are counted without
// changing what is inflated. Relaxed ordering is enough because the total is read only after every
// package has been seen handled.
bool countedInflate(const void* input, std::size_t length, std::vector<char>& output,
                    int32_t offset) {
  inflateAttempts.fetch_add(1, std::memory_order_relaxed);
  return utils::zlibUnpack(input, length, output, offset);
}

// Bytes the heap hands out now, as the allocator in use counts them.
int64_t heapInUse() {
#if SANITIZED_HEAP
  // A sanitizer's allocator takes over malloc, so mallinfo2 would not see its blocks, and the
  // sanitizer's own counter is read instead.
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  // uordblks counts bytes in use in the arenas and hblkhd counts bytes in mmapped blocks, where
  // glibc puts large allocations such as megabyte bodies, so the two are summed.
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

// A zlib push package whose body is the document followed by `zeros` zero bytes.
std::vector<char> pushWithZerosBehind(const bson::BSONObj& document, std::size_t zeros) {
  // Copies objsize bytes from objdata, which is the document's whole encoding, then appends the
  // zeros, which deflate to very little.
  std::string body(document.objdata(), static_cast<std::size_t>(document.objsize()));
  body.append(zeros, '\0');
  // Room for the header is left at the front, and zlibPack writes the deflated body after it.
  std::vector<char> package(net::kPackageHeaderSize);
  EXPECT_TRUE(utils::zlibPack(body.data(), body.size(), package, net::kPackageHeaderSize));
  net::NetPackageHeader header(4, 0, net::kPackageZlib, 0, false);
  // The length is set once the packed size is known and covers the whole package, header included.
  // The header is then written over the room reserved at the front.
  header.length = static_cast<uint32_t>(package.size());
  header.encode(package, 0);
  return package;
}

// A result that reads the connection's pending map from inside complete, which would deadlock
// if a completion ran under the map's mutex.
class ReentrantResult : public net::BaseResult {
 public:
  ReentrantResult(net::RPCConnection* connection, bool multiReply, milliseconds timeout)
      : BaseResult(multiReply, timeout, true), connection_(connection) {}
  void complete(unsigned status, const bson::BSONObj& document) override {
    connection_->pendingCount();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // getOwned copies the document, so it stays valid after the buffer it was read from is
      // reused.
      completions.emplace_back(status, document.getOwned());
    }
    // The completion is stored before the base class wakes waiters, so a thread returning from
    // wait finds it in taken.
    BaseResult::complete(status, document);
  }
  // Deliveries and timer hooks do nothing here, and only complete records anything.
  void deliver(const bson::BSONObj&, const bson::BSONObj&, bool) override {}
  void startTimer() override {}
  void cancelTimer() override {}

  // Returns a copy made under the lock, because completions are appended from the connection's
  // threads while tests poll.
  std::vector<std::pair<unsigned, bson::BSONObj>> taken() {
    std::lock_guard<std::mutex> guard(mutex_);
    return completions;
  }

 private:
  net::RPCConnection* connection_;
  std::vector<std::pair<unsigned, bson::BSONObj>> completions;
};

// Client: our RPC connection. Server: a plain connection that records every byte, so each test
// scripts the peer's frames exactly.
class RpcConnectionTest : public ::testing::Test {
 protected:
  // The acceptor binds port 0 so the system picks a free port. accept blocks, so it runs on its
  // own task while this thread connects.
  void SetUp() override {
    using boost::asio::ip::tcp;
    auto& io = ioThread_.io();
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    // Client and server each get a strand on the one network io thread. The dispatch strand uses
    // dispatchIo_ when a test has set it.
    auto clientStrand = boost::make_shared<net::NetStrand>(io.get_executor());
    auto serverStrand = boost::make_shared<net::NetStrand>(io.get_executor());
    auto dispatchStrand = boost::make_shared<net::NetStrand>(
        dispatchIo_ != nullptr ? dispatchIo_->get_executor() : io.get_executor());
    auto serverSocket = boost::make_shared<net::CommonSocket>(serverStrand);
    auto accepted = std::async(std::launch::async, [&acceptor, serverSocket] {
      boost::system::error_code error;
      acceptor.accept(serverSocket->lowestLayer(), error);
      return error;
    });
    auto clientSocket = boost::make_shared<net::CommonSocket>(clientStrand);
    boost::system::error_code error;
    clientSocket->connect(net::ProxyConfig{}, "127.0.0.1", port, error);
    ASSERT_FALSE(error);
    ASSERT_FALSE(accepted.get());

    clientEvents_ = boost::make_shared<NetRecordingManager>();
    serverEvents_ = boost::make_shared<NetRecordingManager>(true);
    client_ = boost::make_shared<net::RPCConnection>(clientStrand, dispatchStrand, clientSocket);
    server_ = boost::make_shared<net::NetConnection>(serverStrand, serverSocket);
    // Handlers are set before start, so the first bytes read already have a handler to report to.
    client_->setHandler(clientEvents_);
    server_->setHandler(serverEvents_);
    client_->setRemote("127.0.0.1", port);
    client_->start();
    server_->start();
  }

  void TearDown() override {
    client_->close(true);
    server_->close(true);
  }

  // One frame from the peer; protocol 2 adds the CRC trailer.
  void peerSend(const bson::BSONObj& document, uint64_t sequence, uint16_t type,
                uint8_t protocol = 1, unsigned compression = 0) {
    std::vector<char> package;
    // Compression 0 with protocol 1, the defaults, sends a plain body with no trailer.
    net::packPackage(document, sequence, type, package, compression, protocol);
    peerSendBytes(package);
  }
  void peerSendBytes(const std::vector<char>& bytes) {
    ASSERT_TRUE(server_->send(bytes, static_cast<int32_t>(bytes.size()), true));
  }
  void peerReply(uint64_t sequence, int32_t status, const bson::BSONObj& params, int marker = -1) {
    // A reply body holds status, params and, for part replies, a marker. A marker of -1 leaves the
    // field out.
    bson::BSONObjBuilder b;
    b.append("status", status);
    b.append("params", params);
    if (marker >= 0) b.append("marker", marker);
    // Replies travel as type 3, the same type requests use, and are matched by sequence.
    peerSend(b.obj(), sequence, 3);
  }
  // The sequence numbers of the requests the peer has seen.
  std::vector<uint64_t> requestsSeen() {
    std::vector<uint64_t> sequences;
    for (const auto& package : serverEvents_->packages()) {
      // The client's requests are the type-3 packages the peer recorded, and packages of other
      // types are not counted.
      if (package.header.type == 3) sequences.push_back(package.header.sequence);
    }
    return sequences;
  }
  bool waitForRequests(std::size_t count) {
    // Polled through eventually, because requests arrive on the network thread.
    return eventually([&] { return requestsSeen().size() >= count; });
  }
  boost::shared_ptr<ReentrantResult> makeResult(bool multiReply = false) {
    return boost::make_shared<ReentrantResult>(client_.get(), multiReply, milliseconds(3000));
  }

  // A fresh pair whose client dispatches on dispatchIo. The old client is gone when this
  // returns, so the io_context it dispatched on may go too.
  void restartDispatchingOn(boost::asio::io_context* dispatchIo) {
    // TearDown closes both ends. The fixture then waits until it holds the only reference, so
    // handlers still queued on the old strands have let go and reset destroys the client here.
    TearDown();
    ASSERT_TRUE(eventually([&] { return client_.use_count() == 1; }));
    client_.reset();
    // The next SetUp builds its dispatch strand on this io_context.
    dispatchIo_ = dispatchIo;
    SetUp();
  }

  testsupport::NetIoThread ioThread_;
  boost::asio::io_context* dispatchIo_ = nullptr;  // the network thread's when null
  boost::shared_ptr<NetRecordingManager> clientEvents_;
  boost::shared_ptr<NetRecordingManager> serverEvents_;
  boost::shared_ptr<net::RPCConnection> client_;
  boost::shared_ptr<net::NetConnection> server_;
};

// The three requests get positive sequences and reach the peer in send order, and the peer answers
// them in reverse.
TEST_F(RpcConnectionTest, RepliesMatchRequestsBySequenceInAnyOrder) {
  std::vector<boost::shared_ptr<ReentrantResult>> results;
  std::vector<int64_t> sequences;
  for (int i = 0; i < 3; ++i) {
    results.push_back(makeResult());
    sequences.push_back(client_->sendRPCRequest("echo", docWith("i", i), results.back(), 0));
    EXPECT_GT(sequences.back(), 0);
  }
  ASSERT_TRUE(waitForRequests(3));
  EXPECT_EQ(requestsSeen(), (std::vector<uint64_t>(sequences.begin(), sequences.end())));
  EXPECT_EQ(client_->pendingCount(), 3u);
  // Replies in reverse order, each carrying its request's number.
  for (int i = 2; i >= 0; --i) peerReply(sequences[i], 0, docWith("answer", i * 10));
  for (int i = 0; i < 3; ++i) {
    results[i]->wait();
    bson::BSONObj error;
    const bson::BSONObj reply = results[i]->getResult(&error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(reply.getField("answer").numberInt(), i * 10);
    EXPECT_EQ(results[i]->taken().size(), 1u);
  }
  // Removal from the map may land after the waiter wakes, so it is polled.
  EXPECT_TRUE(eventually([&] { return client_->pendingCount() == 0; }));
}

// Which replies leave the request waiting, and what each delivers.
TEST_F(RpcConnectionTest, ReplyKindsDecideWhenARequestLeavesTheMap) {
  struct Case {
    const char* name;
    bool multiReply;
    std::vector<std::pair<int32_t, int>> replies;  // status, marker (-1: none)
    std::size_t pendingAfter;
    std::vector<bool> wrappedError;  // each delivery
  };
  // Marker 0 marks a part reply that keeps the request waiting, and marker 1 marks the final one.
  // Status 2 wraps params under error and ends a single-reply request but not a multi-reply one,
  // while status 1 ends a multi-reply request and is wrapped too.
  const std::vector<Case> cases = {
      {"single reply", false, {{0, -1}}, 0, {false}},
      {"partial then final", false, {{0, 0}, {0, 1}}, 0, {false, false}},
      {"partial stays", false, {{0, 0}}, 1, {false}},
      {"status 2 wraps and removes single", false, {{2, -1}}, 0, {true}},
      {"status 2 keeps multi", true, {{2, -1}}, 1, {true}},
      {"status 1 removes multi", true, {{0, -1}, {1, -1}}, 0, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = makeResult(c.multiReply);
    const int64_t sequence = client_->sendRPCRequest("f", docWith("x", 1), result, 0);
    // Each reply carries n equal to its index, which is checked inside the wrapper when the status
    // wraps it.
    int n = 0;
    for (const auto& [status, marker] : c.replies) {
      peerReply(static_cast<uint64_t>(sequence), status, docWith("n", n++), marker);
    }
    ASSERT_TRUE(eventually([&] { return result->taken().size() == c.replies.size(); }));
    const auto taken = result->taken();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].first, static_cast<unsigned>(c.replies[i].first));
      const bson::BSONObj params = taken[i].second;
      const bson::BSONObj inner =
          c.wrappedError[i] ? params.getField("error").embeddedObject() : params;
      EXPECT_EQ(inner.getField("n").numberInt(), static_cast<int32_t>(i));
    }
    EXPECT_TRUE(eventually([&] { return client_->pendingCount() == c.pendingAfter; }));
    client_->close(false);  // not needed by the next case: clears what stays
    ASSERT_TRUE(eventually([&] { return client_->pendingCount() == 0; }));
    SetUp();  // a fresh pair: close ends a connection for good
  }
}

// A reply reaches its request whatever its names hold; one that cannot be read fails it at
// once (a subscription stays), with the reason, and is logged.
TEST_F(RpcConnectionTest, RepliesAreReadWhateverTheirNamesAndUnreadableOnesFailAtOnce) {
  const std::string legacyName = "\xb9\xc9\xc6\xb1";  // not UTF-8
  bson::BSONObjBuilder named;
  named.append(legacyName, 5);
  bson::BSONObjBuilder wrongParams;
  wrongParams.append("status", 0);
  wrongParams.append("params", 5);
  // Body bytes of {status: 0, params: {a: 1}}, broken after packing.
  const auto breakLastByte = [](std::vector<char>& package) { package.back() = 1; };
  // Byte 12 is the first body byte after the 12-byte header, the low byte of the document's
  // little-endian size, so adding 1 claims one byte more than the body holds. breakLastByte
  // instead replaces the document's closing zero byte.
  const auto growSize = [](std::vector<char>& package) { package[12] += 1; };
  struct Case {
    const char* name;
    bool multiReply;
    std::function<std::vector<char>(uint64_t sequence)> package;
    int errorId;  // 0: delivered as a reply
    std::size_t pendingAfter;
  };
  // Builds one package maker per case, because the sequence is known only once the request is
  // sent. spoil runs after packing and protocol 1 adds no CRC trailer, so the damage reaches the
  // reply reader instead of failing the whole connection as a CRC mismatch does.
  auto packed = [](const bson::BSONObj& document, std::function<void(std::vector<char>&)> spoil) {
    return [document, spoil](uint64_t sequence) {
      std::vector<char> package;
      net::packPackage(document, sequence, 3, package, 0, 1);
      if (spoil) spoil(package);
      return package;
    };
  };
  bson::BSONObjBuilder reply;
  reply.append("status", 0);
  reply.append("params", named.obj());
  const bson::BSONObj replyWithLegacyName = reply.obj();
  bson::BSONObjBuilder plain;
  plain.append("status", 0);
  plain.append("params", docWith("a", 1));
  const bson::BSONObj plainReply = plain.obj();
  // Only the subscription case is multi-reply: it fails with the same error as the single-reply
  // case yet stays in the map.
  const std::vector<Case> cases = {
      {"legacy name", false, packed(replyWithLegacyName, nullptr), 0, 0},
      {"no zero byte at the end", false, packed(plainReply, breakLastByte), 22, 0},
      {"size beyond the body", false, packed(plainReply, growSize), 10334, 0},
      {"params not a document", false, packed(wrongParams.obj(), nullptr), 10065, 0},
      {"subscription stays", true, packed(plainReply, breakLastByte), 22, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures lines of the named logger while this case runs.
    testsupport::LogCapture log("GKStdFile");
    auto result = makeResult(c.multiReply);
    const int64_t sequence = client_->sendRPCRequest("f", docWith("x", 1), result, 0);
    const auto sent = std::chrono::steady_clock::now();
    peerSendBytes(c.package(static_cast<uint64_t>(sequence)));
    ASSERT_TRUE(eventually([&] { return result->taken().size() == 1; }));
    // Well before the 3 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, milliseconds(2000));
    // Exactly one completion was awaited above, so front is that completion.
    const auto [status, document] = result->taken().front();
    // Other lines may come from the connections of earlier cases as they close.
    std::vector<std::string> refused;
    for (const std::string& line : log.messages()) {
      if (line.find("refused") != std::string::npos) refused.push_back(line);
    }
    if (c.errorId == 0) {
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(document.getField(legacyName).numberInt(), 5);
      EXPECT_TRUE(refused.empty());
    } else {
      // Status 2 carries ErrorID and a non-empty ErrorMsg, and the log line repeats the same
      // message after the sequence.
      EXPECT_EQ(status, 2u);
      const bson::BSONObj error = document.getField("error").embeddedObject();
      EXPECT_EQ(error.getField("ErrorID").numberInt(), c.errorId);
      EXPECT_FALSE(error.getField("ErrorMsg").str().empty());
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_NE(refused[0].find("refused the reply of seq = " + std::to_string(sequence) + ": " +
                                error.getField("ErrorMsg").str()),
                std::string::npos)
          << refused[0];
    }
    EXPECT_TRUE(eventually([&] { return client_->pendingCount() == c.pendingAfter; }));
    client_->close(false);
    ASSERT_TRUE(eventually([&] { return client_->pendingCount() == 0; }));
    SetUp();
  }
}

// A push is type 4 with sequence 0, and its method and params go to pushCallback.
TEST_F(RpcConnectionTest, PushesReachThePushHandler) {
  std::promise<std::pair<std::string, int32_t>> pushed;
  client_->pushCallback = [&](const std::string& method, const bson::BSONObj& params) {
    pushed.set_value({method, params.getField("a").numberInt()});
  };
  bson::BSONObjBuilder b;
  b.append("method", "onQuote");
  b.append("params", docWith("a", 7));
  peerSend(b.obj(), 0, 4);
  auto future = pushed.get_future();
  ASSERT_EQ(future.wait_for(milliseconds(3000)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::make_pair(std::string("onQuote"), 7));
}

// The pushes of one read, compressed and stored, each kept by the handler without a copy: every
// params document must keep its own bytes once the receive and inflate buffers are reused.
TEST_F(RpcConnectionTest, PushParamsOutliveTheBuffersTheyWereReadFrom) {
  std::mutex mutex;
  std::vector<bson::BSONObj> kept;
  client_->pushCallback = [&](const std::string&, const bson::BSONObj& params) {
    std::lock_guard<std::mutex> guard(mutex);
    kept.push_back(params);
  };
  constexpr int kPushes = 600;  // several shared blocks, and packages split across reads
  std::vector<char> wire;
  for (int i = 0; i < kPushes; ++i) {
    bson::BSONObjBuilder params;
    params.append("i", i);
    // Pad lengths cycle from 0 to 240 bytes, so package sizes vary and boundaries fall at
    // different points within the reads.
    params.append("pad", std::string(static_cast<std::size_t>(i % 7) * 40, 'x'));
    bson::BSONObjBuilder b;
    b.append("method", "onQuote");
    b.append("params", params.obj());
    std::vector<char> package;
    // Every third push is stored and the rest are zlib-compressed.
    net::packPackage(b.obj(), 0, 4, package, i % 3 == 0 ? 0 : 1, 1);
    wire.insert(wire.end(), package.begin(), package.end());
  }
  peerSendBytes(wire);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return kept.size() == kPushes;
  }));
  std::lock_guard<std::mutex> guard(mutex);
  for (int i = 0; i < kPushes; ++i) {
    SCOPED_TRACE(i);
    // isOwned shows each document holds its own bytes. The fields are read only after all 600
    // pushes arrived, by which time the buffers have been reused.
    EXPECT_TRUE(kept[i].isOwned());
    EXPECT_EQ(kept[i].getField("i").numberInt(), i);
    EXPECT_EQ(kept[i].getField("pad").strView(),
              std::string(static_cast<std::size_t>(i % 7) * 40, 'x'));
  }
}

// The zlib packages of one read may be inflated on a dispatcher thread as well; they are still
// handled one by one in the order sent, each inflated once, a broken one dropped alone and logged
// once, and with no dispatcher thread running the reader inflates them all itself.
TEST_F(RpcConnectionTest, ZlibPackagesOfOneReadAreHandledInOrder) {
  testsupport::NetIoThread dispatcher;
  boost::asio::io_context idle;
  // Letters drawn at random: bodies that stay large when deflated, as pushes of quotes do.
  const auto blob = [](int32_t n) {
    // Seeded by n, so the callback can rebuild the same text and compare.
    std::mt19937 gen(static_cast<unsigned>(n));
    std::string text(300 + 13 * n, ' ');
    for (char& c : text) c = static_cast<char>('a' + gen() % 26);
    return text;
  };
  // idle is never run, so nothing posted to a strand on it executes and the reader must handle
  // every package itself.
  for (boost::asio::io_context* io : {&dispatcher.io(), &idle}) {
    SCOPED_TRACE(io == &idle ? "no dispatcher thread" : "a dispatcher thread");
    restartDispatchingOn(io);
    testsupport::LogCapture log("GKStdFile");
    inflateAttempts = 0;
    // Set after the restart, so it becomes the new client's hook.
    client_->zlibInflate = &countedInflate;
    std::mutex mutex;
    std::vector<int32_t> seen;
    client_->pushCallback = [&](const std::string& method, const bson::BSONObj& params) {
      const int32_t n = params.getField("n").numberInt();
      std::lock_guard<std::mutex> lock(mutex);
      // A wrong method or body records -n instead of n, so a damaged delivery shows up in seen.
      seen.push_back(method == "onQuote" && params.getField("blob").String() == blob(n) ? n : -n);
    };
    std::vector<char> bytes;
    std::vector<int32_t> expected;
    for (int32_t n = 0; n < 16; ++n) {
      bson::BSONObjBuilder params;
      params.append("n", n);
      params.append("blob", blob(n));
      bson::BSONObjBuilder push;
      push.append("method", "onQuote");
      push.append("params", params.obj());
      std::vector<char> package;
      // Package 9 is stored and all the others are zlib.
      net::packPackage(push.obj(), 0, 4, package, n == 9 ? 0 : 1, 1);
      if (n == 5) {
        package[12 + 10] ^= 0x55;  // inside the deflate stream: refused, and dropped alone
      } else {
        expected.push_back(n);
      }
      bytes.insert(bytes.end(), package.begin(), package.end());
    }
    peerSendBytes(bytes);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return seen.size() == expected.size();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, expected);
    // Sixteen packages less the stored one gives 15, so each zlib package, the broken one
    // included, is inflated exactly once, whichever thread does it.
    EXPECT_EQ(inflateAttempts.load(), 15);  // every package but the stored one
    int refused = 0;
    for (const std::string& line : log.messages()) {
      refused += line.find("decompress error") != std::string::npos;
    }
    // The broken package is logged once, although two threads could reach it.
    EXPECT_EQ(refused, 1);
  }
  // Switches back to the network thread before dispatcher and idle are destroyed at the end of
  // this scope. restartDispatchingOn makes sure the old client is gone first.
  restartDispatchingOn(nullptr);
}

// A body is freed once its package is handled: a read of pushes that inflate to megabytes each
// (a small document and zeros behind it) holds one of them, not all, by the time the last is
// handled, though a dispatcher thread inflates ahead of the reader.
TEST_F(RpcConnectionTest, AReadHoldsNotEveryInflatedBody) {
  testsupport::NetIoThread dispatcher;
  restartDispatchingOn(&dispatcher.io());
  constexpr int32_t kPushes = 8;
  // 2 << 20 is 2 MiB of zeros per body, 16 MiB for all eight. The check below allows 6 MiB, which
  // is room for one body but not for all of them.
  constexpr std::size_t kZeros = std::size_t{2} << 20;
  std::vector<char> bytes;
  for (int32_t n = 0; n < kPushes; ++n) {
    bson::BSONObjBuilder push;
    push.append("method", "onQuote");
    push.append("params", docWith("n", n));
    const std::vector<char> package = pushWithZerosBehind(push.obj(), kZeros);
    bytes.insert(bytes.end(), package.begin(), package.end());
  }
  // The zeros deflate to little, so all eight packages fit one receive buffer and arrive in a
  // single read.
  ASSERT_LT(bytes.size(), net::NetConnection::kRecvBufferSize);  // one read
  std::promise<int64_t> heldAtLast;
  client_->pushCallback = [&](const std::string&, const bson::BSONObj& params) {
    // The heap is sampled when the last push is handled, the moment every earlier body would still
    // be held if bodies lived as long as the read.
    if (params.getField("n").numberInt() == kPushes - 1) heldAtLast.set_value(heapInUse());
  };
  const int64_t before = heapInUse();
  peerSendBytes(bytes);
  auto future = heldAtLast.get_future();
  ASSERT_EQ(future.wait_for(milliseconds(10000)), std::future_status::ready);
  // The last body, in room of up to twice its size, and nothing of the others.
  EXPECT_LT(future.get() - before, static_cast<int64_t>(3 * kZeros));
  restartDispatchingOn(nullptr);
}

// The answer's exact bytes for a peer with and without CRC trailers.
TEST_F(RpcConnectionTest, KeepAliveIsAnsweredWithTheSameSequence) {
  struct Case {
    uint8_t versionMark;
    std::vector<unsigned char> expected;
  };
  // In both answers, bytes 0 to 3 are the big-endian length (20 with the trailer, 16 without),
  // bytes 4 to 7 echo sequence 7, and byte 10 differs with the version mark.
  const std::vector<Case> cases = {
      {1, {0, 0, 0, 20, 0, 0, 0, 7, 0, 8, 0x20, 0x40, 0, 0, 0, 0}},
      {0, {0, 0, 0, 16, 0, 0, 0, 7, 0, 8, 0x00, 0x40, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.versionMark));
    // Sixteen bytes: the 12-byte header and a 4-byte zero body, with the length field covering
    // both.
    std::vector<char> package(16, 0);
    net::NetPackageHeader header(1, 7, 0, 0, false);
    header.versionMark = c.versionMark;
    header.length = 16;
    header.encode(package, 0);
    peerSendBytes(package);
    // The answer to a package with a version mark is 4 bytes longer because of its CRC trailer.
    const std::size_t want = c.versionMark ? 20 : 16;
    ASSERT_TRUE(serverEvents_->waitForBytes(want, milliseconds(3000)));
    const std::string received = serverEvents_->received();
    ASSERT_EQ(received.size(), want);
    EXPECT_EQ(std::vector<unsigned char>(received.begin(), received.begin() + 16), c.expected);
    if (c.versionMark) {
      std::vector<char> withCrc(received.begin(), received.end());
      // From offset 12, the 4 body bytes and the 4-byte trailer are checked together.
      uint32_t length = 8;  // body plus trailer
      EXPECT_TRUE(net::checkPackageCrc(withCrc.data() + 12, length));
    }
    // A fresh pair is made for each case, so the recorder holds only this case's bytes.
    TearDown();
    SetUp();
  }
}

TEST_F(RpcConnectionTest, CrcMismatchFailsPendingAndLaterRequests) {
  auto waiting = makeResult();
  client_->sendRPCRequest("f", docWith("x", 1), waiting, 0);
  std::vector<char> package;
  // Protocol 2 adds a CRC trailer, and flipping the last byte breaks it. Sequence 99 matches no
  // request, so the waiting request fails along with the connection rather than through a reply.
  net::packPackage(docWith("status", 0), 99, 3, package, 0, 2);
  package.back() ^= 0x5A;
  peerSendBytes(package);
  waiting->wait();
  bson::BSONObj error;
  waiting->getResult(&error);
  // Connection failures fill error id and isNetError, unlike the ErrorID field of request-level
  // failures.
  EXPECT_EQ(error.getField("error id").numberInt(), 10058);
  EXPECT_TRUE(error.getField("isNetError").boolean());
  EXPECT_EQ(client_->pendingCount(), 0u);

  // Sent while the close is still on its way: fails at once, never waits.
  auto late = makeResult();
  // The connection is already failing, so this request completes inside sendRPCRequest with 200000
  // and does not enter the map.
  client_->sendRPCRequest("f", docWith("x", 2), late, 0);
  EXPECT_TRUE(late->isDone());
  late->getResult(&error);
  EXPECT_EQ(error.getField("ErrorID").numberInt(), 200000);
  EXPECT_EQ(client_->pendingCount(), 0u);
  ASSERT_TRUE(clientEvents_->waitFor([&] { return clientEvents_->errorCountLocked() > 0; },
                                     milliseconds(3000)));
  // The handler is told the same 10058.
  EXPECT_EQ(clientEvents_->errors().front().value(), 10058);
}

TEST_F(RpcConnectionTest, LengthErrorClosesTheConnection) {
  auto waiting = makeResult();
  client_->sendRPCRequest("f", docWith("x", 1), waiting, 0);
  ASSERT_TRUE(waitForRequests(1));
  // A length field below the header's own size, then a frame that must never be read.
  std::vector<char> bad = {0, 0, 0, 5, 0, 0, 0, 1, 0, 3, 0, 0x40};
  std::vector<char> reply;
  net::packPackage(docWith("status", 0), requestsSeen().front(), 3, reply, 0, 1);
  bad.insert(bad.end(), reply.begin(), reply.end());
  peerSendBytes(bad);
  waiting->wait();
  bson::BSONObj error;
  waiting->getResult(&error);
  // The reply behind the bad header is not read, so the request ends once, with the
  // aborted-connection error.
  EXPECT_TRUE(error.getField("isNetError").boolean());
  EXPECT_EQ(error.getField("error id").numberInt(),
            static_cast<int>(utils::SystemError::kConnectionAborted));
  // isClosing is already set when the waiter wakes, and the disconnect follows.
  EXPECT_TRUE(client_->isClosing());
  EXPECT_TRUE(eventually([&] { return !client_->isConnected(); }));
  EXPECT_EQ(waiting->taken().size(), 1u);
}

TEST_F(RpcConnectionTest, CloseWakesEveryWaiter) {
  std::vector<boost::shared_ptr<ReentrantResult>> results;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    // The third result is multi-reply. Each waiter blocks in wait on its own thread until
    // close(true) completes them all.
    results.push_back(makeResult(i == 2));
    client_->sendRPCRequest("f", docWith("x", i), results.back(), 0);
    waiters.push_back(std::async(std::launch::async, [r = results.back()] { r->wait(); }));
  }
  client_->close(true);
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_EQ(waiters[i].wait_for(milliseconds(2000)), std::future_status::ready);
    bson::BSONObj error;
    results[i]->getResult(&error);
    // 995 with isNetError, for single-reply and multi-reply requests alike.
    EXPECT_EQ(error.getField("error id").numberInt(), 995);
    EXPECT_TRUE(error.getField("isNetError").boolean());
  }
  EXPECT_EQ(client_->pendingCount(), 0u);
}

TEST_F(RpcConnectionTest, PseudoRequestsNeverGoOnTheWire) {
  auto connect = makeResult();
  // "connect" returns -1 and fails with 200000, while "disconnect" returns -2 and completes at
  // once with no error. Neither is added to the map or sent.
  EXPECT_EQ(client_->sendRPCRequest("connect", bson::BSONObj(), connect, 0), -1);
  bson::BSONObj error;
  connect->getResult(&error);
  EXPECT_EQ(error.getField("ErrorID").numberInt(), 200000);
  auto disconnect = makeResult();
  EXPECT_EQ(client_->sendRPCRequest("disconnect", bson::BSONObj(), disconnect, 0), -2);
  ASSERT_TRUE(disconnect->isDone());
  bson::BSONObj disconnectError;
  disconnect->getResult(&disconnectError);
  EXPECT_TRUE(disconnectError.isEmpty());
  EXPECT_EQ(client_->pendingCount(), 0u);
  EXPECT_TRUE(requestsSeen().empty());
}

// A request that cannot be sent because packing it throws (here its allocator holds no
// document) is failed through its result alone, once, with 200000: a caller that went on from
// both the completion and a throw would go on twice. Without a result the throw is all there is
// to tell, and it reaches the caller.
TEST_F(RpcConnectionTest, ARequestThatCannotBePackedFailsOnceThroughItsResult) {
  testsupport::LogCapture log("GKStdFile");
  auto result = makeResult();
  int64_t sequence = 0;
  // With a result given, the call must not throw. It still returns a sequence, which the log line
  // names.
  EXPECT_NO_THROW(sequence = client_->sendRPCRequest("f", net::emptyRequestParams(), result, 0));
  const auto completions = result->taken();
  ASSERT_EQ(completions.size(), 1u);
  // Status 1 with kNotConnectedError, the 200000 of the comment above.
  EXPECT_EQ(completions[0].first, 1u);
  EXPECT_EQ(completions[0].second.getField("ErrorID").numberInt(), net::kNotConnectedError);
  EXPECT_EQ(client_->pendingCount(), 0u);
  const auto messages = log.messages();
  const std::string told = "did not send f, seq = " + std::to_string(sequence);
  // Exactly one log line, so the failure is reported once.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.find(told) != std::string::npos; }),
            1);

  try {
    // Without a result, the packing exception reaches the caller.
    client_->sendRPCRequest("f", net::emptyRequestParams(), nullptr, 0);
    ADD_FAILURE() << "nothing thrown";
  } catch (const bson::AssertionException& e) {
    EXPECT_EQ(e.code(), bson::kInvalidObjectSize);
  }
  // Nothing of either went out: the next request is the first the peer sees.
  const int64_t next = client_->sendRPCRequest("f", docWith("x", 1), makeResult(), 0);
  ASSERT_TRUE(waitForRequests(1));
  EXPECT_EQ(requestsSeen(), std::vector<uint64_t>{static_cast<uint64_t>(next)});
}

TEST_F(RpcConnectionTest, TimedOutRequestLeavesTheMapAndItsLateReplyIsDropped) {
  // A real result whose 50 ms timer runs on the dispatch strand, with no callback.
  auto result = boost::make_shared<net::IoserviceResult>(client_->dispatchStrand(), false,
                                                         milliseconds(50), true, nullptr);
  const int64_t sequence = client_->sendRPCRequest("f", docWith("x", 1), result, 0);
  result->wait();
  bson::BSONObj error;
  result->getResult(&error);
  EXPECT_EQ(error.getField("ErrorID").numberInt(), net::kRequestTimeoutError);
  EXPECT_TRUE(eventually([&] { return client_->pendingCount() == 0; }));
  // A reply after the time-out finds no request, and 50 ms later the result still holds the
  // time-out.
  peerReply(static_cast<uint64_t>(sequence), 0, docWith("late", 1));
  std::this_thread::sleep_for(milliseconds(50));
  result->getResult(&error);
  EXPECT_EQ(error.getField("ErrorID").numberInt(), net::kRequestTimeoutError);
}

// The body of a package the peer recorded, decompressed and without its trailer.
bson::BSONObj bodyOf(const NetRecordingManager::Package& package) {
  // The trailer is stripped when crcFlag is set, and compression 0 means the body is the document
  // itself.
  std::string body = package.body;
  if (package.header.crcFlag) body.resize(body.size() - net::kPackageCrcSize);
  if (package.header.compression == 0) return bson::BSONObj::fromBytes(body.data(), body.size());
  std::vector<char> unpacked;
  EXPECT_TRUE(utils::zlibUnpack(body.data(), body.size(), unpacked, 0));
  return bson::BSONObj::fromBytes(unpacked.data(), unpacked.size());
}

// Incoming requests: "keepAlive" is answered here, others by the request processor.
TEST_F(RpcConnectionTest, IncomingRequestsAreAnsweredUnderTheirSequence) {
  // The hello handler answers n + 1, which is 8 for n = 7. keepAlive is answered by the connection
  // with success true, with no handler registered.
  auto processor = boost::make_shared<net::RPCRequestProcessor>();
  processor->addHandler("hello", [](const bson::BSONObj& params, int64_t,
                                    const boost::shared_ptr<net::NetConnection>&) {
    return docWith("hi", params.getField("n").numberInt() + 1);
  });
  client_->requestProcessor = processor;
  struct Case {
    const char* func;
    uint64_t sequence;
    const char* field;
    int32_t value;  // of field in the reply's params; -1: boolean true
  };
  const std::vector<Case> cases = {{"keepAlive", 42, "success", -1}, {"hello", 43, "hi", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.func);
    bson::BSONObjBuilder request;
    request.append("func", c.func);
    request.append("params", docWith("n", 7));
    peerSend(request.obj(), c.sequence, 3);
  }
  // The peer records both replies, each carrying its request's sequence, in the order the requests
  // were sent.
  ASSERT_TRUE(serverEvents_->waitFor([&] { return serverEvents_->packageCountLocked() >= 2; },
                                     milliseconds(3000)));
  const auto packages = serverEvents_->packages();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].func);
    EXPECT_EQ(packages[i].header.sequence, cases[i].sequence);
    const bson::BSONObj reply = bodyOf(packages[i]);
    EXPECT_EQ(reply.getField("status").numberInt(), 0);
    const bson::BSONElement value =
        reply.getField("params").embeddedObject().getField(cases[i].field);
    if (cases[i].value < 0) {
      EXPECT_TRUE(value.boolean());
    } else {
      EXPECT_EQ(value.numberInt(), cases[i].value);
    }
  }
}

// Packages without a reply go to the handler of their type.
TEST_F(RpcConnectionTest, OtherPackagesReachTheHandlerOfTheirType) {
  auto processor = boost::make_shared<net::RPCRequestProcessor>();
  std::mutex mutex;
  std::vector<std::string> seen;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back(what);
  };
  processor->logSignal.connect([&](const std::vector<boost::shared_ptr<net::CLogInfo>>& logs) {
    note("logs:" + std::to_string(logs.size()) + ":" + (logs.at(0) ? logs[0]->content : ""));
  });
  client_->requestProcessor = processor;
  client_->packageCallback = [&](int type, const bson::BSONObj& document) {
    note("package:" + std::to_string(type) + ":" +
         std::to_string(document.getField("g").numberInt()));
  };
  // body[4] is the first element's type byte, which follows the 4-byte size.
  client_->rawPackageCallback = [&](int type, const char* body, unsigned length) {
    note("raw:" + std::to_string(type) + ":" + std::to_string(length) + ":" +
         std::to_string(static_cast<int>(body[4])));
  };
  bson::BSONObjBuilder entry;
  entry.append("content", "started");
  bson::BSONObjBuilder array;
  array.append("0", entry.obj());
  bson::BSONObjBuilder logs;
  logs.appendArray("logs", array.obj());
  struct Case {
    uint16_t type;
    bson::BSONObj document;
    std::string expected;
  };
  // A raw length of 12 is the whole of {r: 9}: 4 size bytes, 1 type byte, 2 for the name r and its
  // zero, 4 for the int32 and 1 closing zero.
  const std::vector<Case> cases = {
      {10, logs.obj(), "logs:1:started"},
      {12, docWith("g", 4), "package:12:4"},
      {0, docWith("g", 5), "package:0:5"},
      {11, docWith("r", 9), "raw:11:12:16"},  // the first element's type byte: int32
  };
  // All four are sent with sequence 1, and each kind reaches its own callback once, in send order.
  for (const Case& c : cases) peerSend(c.document, 1, c.type);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return seen.size() >= cases.size();
  }));
  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].expected);
}

// A reply compressed in the sticky zlib mode makes the client compress what it sends next the same
// way.
TEST_F(RpcConnectionTest, StickyZlibReplySwitchesLaterSends) {
  auto result = makeResult();
  const int64_t sequence = client_->sendRPCRequest("f", docWith("x", 1), result, 0);
  bson::BSONObjBuilder reply;
  reply.append("status", 0);
  reply.append("params", docWith("zipped", 1));
  peerSend(reply.obj(), static_cast<uint64_t>(sequence), 3, 1, net::kPackageZlibSticky);
  result->wait();
  EXPECT_EQ(result->getResult(nullptr).getField("zipped").numberInt(), 1);
  EXPECT_EQ(client_->sendCompression(), net::kPackageZlibSticky);
}

TEST_F(RpcConnectionTest, ReceiveDumpIsNamedFromTheAddresses) {
  const testsupport::TempDirectory made;
  const std::string& dir = made.path();
  // With packageDir set, received bytes go to a file named _remote_local with each ':' turned into
  // '_'. Its content must be exactly the package the peer sent.
  client_->packageDir = dir;
  auto result = makeResult();
  const int64_t sequence = client_->sendRPCRequest("f", docWith("x", 1), result, 0);
  std::vector<char> package;
  bson::BSONObjBuilder reply;
  reply.append("status", 0);
  reply.append("params", docWith("y", 2));
  net::packPackage(reply.obj(), static_cast<uint64_t>(sequence), 3, package, 0, 1);
  peerSendBytes(package);
  result->wait();
  std::string name = "_" + client_->getRemoteAddress() + "_" + client_->getLocalAddress();
  std::replace(name.begin(), name.end(), ':', '_');
  std::ifstream dumped(dir + "/" + name, std::ios::binary);
  ASSERT_TRUE(dumped.is_open()) << name;
  const std::string bytes((std::istreambuf_iterator<char>(dumped)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(package.begin(), package.end()));
}

// A request leaves from the caller's thread while no other caller waits for an answer (the
// service does not run here, so what is on the wire went out directly); while one does, it is
// queued for the network thread. Multi-reply requests, which may stay for good, do not count.
TEST(RpcDirectWriteTest, RequestLeavesAtOnceUnlessAnotherAwaitsItsAnswer) {
  using boost::asio::ip::tcp;
  struct Case {
    const char* name;
    int waitingSingles;
    int waitingMultis;
    bool atOnce;
  };
  const Case kCases[] = {
      {"nothing waits", 0, 0, true},
      {"a subscription stays", 0, 1, true},
      {"another caller waits", 1, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // This io_context is not run while the checks read the wire, so bytes found there went out
    // from this thread. One strand serves as both the network strand and the dispatch strand.
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto strand = boost::make_shared<net::NetStrand>(io.get_executor());
    auto socket = boost::make_shared<net::CommonSocket>(strand);
    boost::system::error_code error;
    socket->connect(net::ProxyConfig{}, "127.0.0.1", acceptor.local_endpoint().port(), error);
    ASSERT_FALSE(error);
    tcp::socket server(io);
    acceptor.accept(server);
    auto client = boost::make_shared<net::RPCConnection>(strand, strand, socket);
    client->start();
    // Builds a result with no callback. It stays waiting because the server never answers.
    const auto waiting = [&](bool multi) {
      return boost::make_shared<net::IoserviceResult>(strand, multi, milliseconds(0), false,
                                                      net::IoserviceResult::Callback());
    };
    // Sleeps 20 ms, then reads and discards whatever arrived, so each call counts only the bytes
    // sent since the previous one.
    const auto onWireNow = [&] {
      std::this_thread::sleep_for(milliseconds(20));
      std::vector<char> bytes(server.available());
      if (!bytes.empty()) boost::asio::read(server, boost::asio::buffer(bytes));
      return bytes.size();
    };
    for (int i = 0; i < c.waitingMultis; ++i) {
      client->sendRPCRequest("subscribe", docWith("i", i), waiting(true), 0);
    }
    for (int i = 0; i < c.waitingSingles; ++i) {
      client->sendRPCRequest("slow", docWith("i", i), waiting(false), 0);
    }
    // The requests before went out directly too, and the line is idle again.
    EXPECT_EQ(onWireNow() > 0, c.waitingSingles + c.waitingMultis > 0);
    client->sendRPCRequest("echo", docWith("v", 1), waiting(false), 0);
    const std::size_t now = onWireNow();
    EXPECT_EQ(now > 0, c.atOnce) << now;
    if (!c.atOnce) {
      // Running the io_context lets the queued request leave.
      io.run_for(milliseconds(50));
      EXPECT_GT(onWireNow(), 0u);  // the network thread sends what waited
    }
    client->close(true);
    // restart clears a stop left by run_for, so the close's handlers run before the io_context is
    // destroyed at the end of the iteration.
    io.restart();
    io.run_for(milliseconds(20));
  }
}

// The client against the loopback peer, whose side runs the same connection class.
class RpcPeerTest : public ::testing::Test {
 protected:
  // The client strand and the dispatch strand share the io thread. waitForConnection waits until
  // the peer has accepted.
  void SetUp() override {
    auto& io = ioThread_.io();
    auto strand = boost::make_shared<net::NetStrand>(io.get_executor());
    dispatch_ = boost::make_shared<net::NetStrand>(io.get_executor());
    auto socket = boost::make_shared<net::CommonSocket>(strand);
    boost::system::error_code error;
    socket->connect(net::ProxyConfig{}, "127.0.0.1", peer_.port(), error);
    ASSERT_FALSE(error);
    client_ = boost::make_shared<net::RPCConnection>(strand, dispatch_, socket);
    client_->setRemote("127.0.0.1", peer_.port());
    client_->start();
    ASSERT_TRUE(peer_.waitForConnection());
  }
  void TearDown() override { client_->close(true); }

  // Every delivery of one request, in order, as (first, result, error).
  struct Recorder {
    std::mutex mutex;
    std::vector<std::tuple<bool, bson::BSONObj, bson::BSONObj>> deliveries;
    std::size_t size() {
      std::lock_guard<std::mutex> guard(mutex);
      return deliveries.size();
    }
  };
  // The callback copies result and error with getOwned. It holds the recorder by shared_ptr, so
  // the recorder lives as long as the result.
  boost::shared_ptr<net::IoserviceResult> resultFor(const std::shared_ptr<Recorder>& recorder,
                                                    bool multiReply = false,
                                                    milliseconds timeout = milliseconds(3000)) {
    return boost::make_shared<net::IoserviceResult>(
        dispatch_, multiReply, timeout, true,
        [recorder](const bson::BSONObj& result, const bson::BSONObj& error, bool first) {
          std::lock_guard<std::mutex> guard(recorder->mutex);
          recorder->deliveries.emplace_back(first, result.getOwned(), error.getOwned());
        });
  }

  testsupport::RpcLoopbackPeer peer_;
  testsupport::NetIoThread ioThread_;
  boost::shared_ptr<net::NetStrand> dispatch_;
  boost::shared_ptr<net::RPCConnection> client_;
};

TEST_F(RpcPeerTest, DelayedReplyIsOvertakenByALaterOne) {
  auto slow = std::make_shared<Recorder>();
  auto fast = std::make_shared<Recorder>();
  bson::BSONObjBuilder delay;
  delay.append("ms", 100);
  // The peer holds this reply for 100 ms while echo answers at once. Replies are matched by
  // sequence, not by arrival order.
  client_->sendRPCRequest("delay", delay.obj(), resultFor(slow), 0);
  client_->sendRPCRequest("echo", docWith("v", 5), resultFor(fast), 0);
  ASSERT_TRUE(eventually([&] { return fast->size() == 1; }));
  EXPECT_EQ(slow->size(), 0u);
  ASSERT_TRUE(eventually([&] { return slow->size() == 1; }));
  const auto& [first, result, error] = fast->deliveries.front();
  EXPECT_TRUE(first);
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(result.getField("echo").embeddedObject().getField("v").numberInt(), 5);
  EXPECT_EQ(std::get<1>(slow->deliveries.front())
                .getField("echo")
                .embeddedObject()
                .getField("ms")
                .numberInt(),
            100);
  EXPECT_EQ(client_->pendingCount(), 0u);
}

TEST_F(RpcPeerTest, MultiPartRepliesArriveInOrderThenLeave) {
  auto recorder = std::make_shared<Recorder>();
  bson::BSONObjBuilder params;
  params.append("count", 4);
  // A count of 4 gives four replies: first is set only on the first, and each i equals its index.
  // The request still leaves after the last part, although it is single-reply.
  client_->sendRPCRequest("multi", params.obj(), resultFor(recorder), 0);
  ASSERT_TRUE(eventually([&] { return recorder->size() == 4; }));
  for (int i = 0; i < 4; ++i) {
    const auto& [first, result, error] = recorder->deliveries[i];
    EXPECT_EQ(first, i == 0);
    EXPECT_EQ(result.getField("i").numberInt(), i);
  }
  EXPECT_TRUE(eventually([&] { return client_->pendingCount() == 0; }));
}

TEST_F(RpcPeerTest, PushAndSilence) {
  std::promise<std::string> pushed;
  client_->pushCallback = [&](const std::string& method, const bson::BSONObj& params) {
    pushed.set_value(method + ":" + std::to_string(params.getField("k").numberInt()));
  };
  bson::BSONObjBuilder push;
  push.append("method", "tick");
  push.append("params", docWith("k", 3));
  auto answered = std::make_shared<Recorder>();
  // "push" makes the peer push tick with k = 3 and then answer. "silence" below gets no answer, so
  // its 50 ms timer ends it with kRequestTimeoutError.
  client_->sendRPCRequest("push", push.obj(), resultFor(answered), 0);
  auto future = pushed.get_future();
  ASSERT_EQ(future.wait_for(milliseconds(3000)), std::future_status::ready);
  EXPECT_EQ(future.get(), "tick:3");
  ASSERT_TRUE(eventually([&] { return answered->size() == 1; }));

  auto silent = std::make_shared<Recorder>();
  client_->sendRPCRequest("silence", docWith("x", 1), resultFor(silent, false, milliseconds(50)),
                          0);
  ASSERT_TRUE(eventually([&] { return silent->size() == 1; }));
  EXPECT_EQ(std::get<2>(silent->deliveries.front()).getField("ErrorID").numberInt(),
            net::kRequestTimeoutError);
  EXPECT_TRUE(eventually([&] { return client_->pendingCount() == 0; }));
}

// A package split across reads is handled once whole.
TEST_F(RpcPeerTest, TruncatedFrameCompletesWithItsRest) {
  auto recorder = std::make_shared<Recorder>();
  const int64_t sequence =
      client_->sendRPCRequest("silence", docWith("x", 1), resultFor(recorder), 0);
  bson::BSONObjBuilder reply;
  reply.append("status", 0);
  reply.append("params", docWith("whole", 1));
  const bson::BSONObj document = reply.obj();
  const auto half = testsupport::RpcLoopbackPeer::truncatedFrame(document, sequence);
  const auto whole = testsupport::RpcLoopbackPeer::frame(document, sequence, 3);
  // truncatedFrame is a prefix of frame, so the remainder is sent next. The 20 ms pause shows that
  // the prefix alone delivers nothing.
  ASSERT_TRUE(peer_.sendRaw(half));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(recorder->size(), 0u);
  ASSERT_TRUE(peer_.sendRaw(std::vector<char>(whole.begin() + half.size(), whole.end())));
  ASSERT_TRUE(eventually([&] { return recorder->size() == 1; }));
  EXPECT_EQ(std::get<1>(recorder->deliveries.front()).getField("whole").numberInt(), 1);
}

// Exactly one completion whichever comes first: the reply or the connection's failure.
TEST_F(RpcPeerTest, ReplyRacingAFaultEndsEachRequestOnce) {
  constexpr int kRequests = 200;
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (int i = 0; i < kRequests; ++i) {
    recorders.push_back(std::make_shared<Recorder>());
    client_->sendRPCRequest("echo", docWith("i", i), resultFor(recorders.back()), 0);
  }
  // 200 requests are in flight when this bad-CRC frame fails the connection, and some echo replies
  // may already have landed. The 50 ms sleep below gives any second delivery time to show.
  ASSERT_TRUE(peer_.sendRaw(testsupport::RpcLoopbackPeer::badCrcFrame(docWith("status", 0), 1)));
  for (const auto& recorder : recorders) {
    ASSERT_TRUE(eventually([&] { return recorder->size() == 1; }));
  }
  std::this_thread::sleep_for(milliseconds(50));
  for (const auto& recorder : recorders) EXPECT_EQ(recorder->size(), 1u);
  EXPECT_EQ(client_->pendingCount(), 0u);
}

// A close racing sends from another thread: every request still ends exactly once, with its
// reply, 200000 or the network-error document.
TEST_F(RpcPeerTest, CloseRacingSendsEndsEachRequestOnce) {
  constexpr int kRounds = 1000;
  std::vector<std::shared_ptr<Recorder>> all;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) SetUp();
    std::vector<std::shared_ptr<Recorder>> recorders(8);
    for (auto& recorder : recorders) recorder = std::make_shared<Recorder>();
    std::thread sender([&] {
      for (auto& recorder : recorders) {
        client_->sendRPCRequest("echo", docWith("v", 1), resultFor(recorder), 0);
      }
    });
    // Sleeps 0 to 245 microseconds, in steps of 5 per round, so the close lands at varying points
    // during the sends.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 50 * 5));
    client_->close(true);
    sender.join();
    for (const auto& recorder : recorders) {
      ASSERT_TRUE(eventually([&] { return recorder->size() >= 1; }));
    }
    EXPECT_EQ(client_->pendingCount(), 0u);
    all.insert(all.end(), recorders.begin(), recorders.end());
  }
  // Time for any second completion to show.
  std::this_thread::sleep_for(milliseconds(20));
  for (const auto& recorder : all) {
    ASSERT_EQ(recorder->size(), 1u);
    const auto& [first, result, error] = recorder->deliveries.front();
    EXPECT_TRUE(first);
    if (error.isEmpty()) {
      EXPECT_EQ(result.getField("echo").embeddedObject().getField("v").numberInt(), 1);
    } else {
      // Request-level failures use ErrorID and connection failures use error id, so either field
      // may hold the id.
      const int32_t id = error.hasField("ErrorID") ? error.getField("ErrorID").numberInt()
                                                   : error.getField("error id").numberInt();
      EXPECT_TRUE(id == 200000 || id == 995) << id;
    }
  }
}

// A reply due when its request times out, through the whole connection: one completion each,
// the reply or 200003, and nothing left in the pending map.
TEST_F(RpcPeerTest, ReplyRacingItsTimeoutEndsEachRequestOnce) {
  constexpr int kRequests = 1000;
  bson::BSONObjBuilder delay;
  delay.append("ms", 1);
  const bson::BSONObj params = delay.obj();
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (int i = 0; i < kRequests; ++i) {
    recorders.push_back(std::make_shared<Recorder>());
    // Time-outs of 1 or 2 ms against the peer's 1 ms delay put each reply and its timer close
    // together. Each request is awaited before the next is sent, so only one races at a time.
    client_->sendRPCRequest("delay", params,
                            resultFor(recorders.back(), false, milliseconds(1 + i % 2)), 0);
    ASSERT_TRUE(eventually([&] { return recorders.back()->size() >= 1; }));
  }
  std::this_thread::sleep_for(milliseconds(20));
  int timeouts = 0;
  for (const auto& recorder : recorders) {
    ASSERT_EQ(recorder->size(), 1u);
    const auto& [first, result, error] = recorder->deliveries.front();
    EXPECT_TRUE(first);
    if (error.isEmpty()) {
      EXPECT_EQ(result.getField("echo").embeddedObject().getField("ms").numberInt(), 1);
    } else {
      EXPECT_EQ(error.getField("ErrorID").numberInt(), net::kRequestTimeoutError);
      ++timeouts;
    }
  }
  EXPECT_EQ(client_->pendingCount(), 0u);
  // Puts the number of time-outs into the test report.
  RecordProperty("timeouts", timeouts);
}

TEST(RpcConnectionLogs, ParseLogsKeepsIndexesOfNonDocuments) {
  bson::BSONObjBuilder entry;
  entry.append("typeID", "t");
  entry.append("logLevel", "INFO");
  entry.append("serviceTag", "svc");
  entry.append("content", "hello");
  bson::BSONObjBuilder array;
  array.append("0", entry.obj());
  array.append("1", 5);
  bson::BSONObjBuilder top;
  top.appendArray("logs", array.obj());
  const bson::BSONObj document = top.obj();
  std::vector<boost::shared_ptr<net::CLogInfo>> records;
  // parseLogs makes one slot per array element. Element 1 is an int, so its slot is null and later
  // records keep their indexes.
  net::RPCConnection::parseLogs(document.getField("logs"), records);
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(records[0]);
  EXPECT_EQ(records[0]->content, "hello");
  EXPECT_EQ(records[0]->serviceTag, "svc");
  EXPECT_FALSE(records[1]);
}

}  // namespace
