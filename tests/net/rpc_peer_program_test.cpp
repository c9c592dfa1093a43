// Our RPC connection against the loopback peer run as a separate program, as the Python tests
// run it: the port comes from its first output line and the program ends when its input closes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/common_socket.h"
#include "net/rpc_connection.h"
#include "net/rpc_result.h"
#include "tests/support/child_process.h"
#include "tests/support/net_loopback.h"
#include "tests/support/net_peer_process.h"

namespace {

using std::chrono::milliseconds;

// Every delivery of one request, in order, as (first, result, error).
struct Deliveries {
  // Guards list, and is taken by the result callback running on the dispatch strand.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::tuple<bool, bson::BSONObj, bson::BSONObj>> list;

  // Waits up to 5 s for at least count deliveries. It returns false on timeout, so the assertion
  // can print the peer's log.
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return list.size() >= count; });
  }
};

bson::BSONObj docWith(const char* name, int32_t value) {
  bson::BSONObjBuilder b;
  b.append(name, value);
  return b.obj();
}

TEST(RpcPeerProgramTest, RoundTripAndMultiPartReplyThenTheProgramEndsWithItsInput) {
  const testsupport::TempDirectory dir;
  const std::string log = dir.file("peer.log");
  testsupport::NetPeerProcess peer(TESORA_RPC_PEER_PROGRAM, {}, log, true);
  const auto line = peer.waitFirstLine();
  ASSERT_TRUE(line) << peer.log();
  // atoi returns 0 for a line that is not a number, and the range check below rejects it.
  const int port = std::atoi(line->c_str());
  ASSERT_GT(port, 0) << *line;
  ASSERT_LT(port, 65536) << *line;

  testsupport::NetIoThread ioThread;
  // Both strands run on the same io thread. The socket and connection use strand; result callbacks
  // run on dispatch.
  auto strand = boost::make_shared<net::NetStrand>(ioThread.io().get_executor());
  auto dispatch = boost::make_shared<net::NetStrand>(ioThread.io().get_executor());
  auto socket = boost::make_shared<net::CommonSocket>(strand);
  boost::system::error_code error;
  // The socket connects synchronously before being wrapped, so the connection starts on an open
  // socket.
  socket->connect(net::ProxyConfig{}, "127.0.0.1", static_cast<uint16_t>(port), error);
  ASSERT_FALSE(error) << error.message();
  auto connection = boost::make_shared<net::RPCConnection>(strand, dispatch, socket);
  connection->setRemote("127.0.0.1", static_cast<uint16_t>(port));
  connection->start();

  // Each result is single- or multi-reply as asked, with a 5 s timeout. getOwned gives the list
  // its own copies of the documents, which it keeps after the callback returns.
  const auto resultFor = [&](Deliveries& deliveries, bool multiReply) {
    return boost::make_shared<net::IoserviceResult>(
        dispatch, multiReply, milliseconds(5000), false,
        [&deliveries](const bson::BSONObj& result, const bson::BSONObj& failure, bool first) {
          std::lock_guard<std::mutex> lock(deliveries.mutex);
          deliveries.list.emplace_back(first, result.getOwned(), failure.getOwned());
          deliveries.changed.notify_all();
        });
  };

  Deliveries echo;
  connection->sendRPCRequest("echo", docWith("v", 42), resultFor(echo, false), 0);
  ASSERT_TRUE(echo.waitFor(1)) << peer.log();
  {
    const auto& [first, result, failure] = echo.list.front();
    EXPECT_TRUE(first);
    EXPECT_TRUE(failure.isEmpty()) << failure.toString();
    // The peer's echo reply carries the sent params under "echo".
    EXPECT_EQ(result.getField("echo").embeddedObject().getField("v").numberInt(), 42);
  }

  constexpr int kChunks = 5;
  Deliveries multi;
  // The result is single-reply, yet the test expects all five chunks. Only the first is flagged
  // first, and chunk i carries i.
  connection->sendRPCRequest("multi", docWith("count", kChunks), resultFor(multi, false), 0);
  ASSERT_TRUE(multi.waitFor(kChunks)) << peer.log();
  for (int i = 0; i < kChunks; ++i) {
    SCOPED_TRACE(i);
    const auto& [first, result, failure] = multi.list[i];
    EXPECT_EQ(first, i == 0);
    EXPECT_TRUE(failure.isEmpty());
    EXPECT_EQ(result.getField("i").numberInt(), i);
  }
  // Once the last chunk is in, the request must no longer be pending on the connection.
  EXPECT_EQ(connection->pendingCount(), 0u);
  // Five chunks of the other request must not have added anything to the echo request's
  // deliveries.
  EXPECT_EQ(echo.list.size(), 1u);

  connection->close(true);
  // The peer program ends when its input closes, so it must exit with status 0 after this.
  peer.closeInput();
  const auto status = peer.waitExit(std::chrono::seconds(5));
  ASSERT_TRUE(status) << peer.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  std::filesystem::remove_all(std::filesystem::path(log).parent_path());
}

}  // namespace
