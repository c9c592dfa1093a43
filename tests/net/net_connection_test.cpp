#include "net/net_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/big_endian.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_loopback.h"
#include "utils/gklog.h"
#include "utils/package_crc.h"
#include "utils/payload_codec.h"
#include "utils/system_error.h"
#include "utils/time_utils.h"

namespace {

using boost::system::error_code;
using testsupport::makeConnectionPair;
using testsupport::NetConnectionPair;
using testsupport::NetIoThread;
using testsupport::NetPairOptions;
using testsupport::NetRecordingManager;
using namespace std::chrono_literals;

std::vector<char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A stored type-3 package around the text.
std::vector<char> packageOf(const std::string& text) {
  const std::string bytes = std::string(12, '\0') + text;
  std::vector<char> out(bytes.begin(), bytes.end());
  net::NetPackageHeader header(3, 1, 5, 0, false);
  header.length = static_cast<uint32_t>(out.size());
  header.encode(out, 0);
  return out;
}

int keepAlives(const NetRecordingManager& events) {
  int count = 0;
  for (const auto& p : events.packages()) count += p.header.type == 1;
  return count;
}

class NetConnectionTest : public ::testing::TestWithParam<bool> {
 protected:
  NetPairOptions options(bool parsePackages = false) const {
    NetPairOptions o;
    o.tls = GetParam();
    o.parsePackages = parsePackages;
    return o;
  }

  NetIoThread io_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, NetConnectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Several threads queue at once, also while a batch is on the wire: each thread's bytes arrive
// whole and in its order.
TEST_P(NetConnectionTest, BytesLeaveInQueueOrder) {
  NetConnectionPair pair = makeConnectionPair(io_.io(), options());
  constexpr int kThreads = 4;
  constexpr int kMessages = 2000;
  std::vector<std::thread> senders;
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kMessages; ++i) total += std::to_string(i).size() + 3;
    senders.emplace_back([&pair, t] {
      for (int i = 0; i < kMessages; ++i) {
        const auto message = bytesOf(std::to_string(t) + ":" + std::to_string(i) + ";");
        ASSERT_TRUE(pair.client->send(message, static_cast<int32_t>(message.size()), true));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(pair.serverEvents->waitForBytes(total));
  const std::string received = pair.serverEvents->received();
  EXPECT_EQ(received.size(), total);
  std::map<int, int> next;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find(';', start);
    ASSERT_NE(end, std::string::npos);
    int thread = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(received.c_str() + start, "%d:%d;", &thread, &index), 2);
    EXPECT_EQ(index, next[thread]++) << "thread " << thread;
    start = end + 1;
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads));
  EXPECT_TRUE(pair.clientEvents->waitFor(
      [&] { return pair.clientEvents->sentBytesLocked() == static_cast<int64_t>(total); }));
}

TEST_P(NetConnectionTest, KeepAlivesOnAnIdleLineOnly) {
  NetConnectionPair pair = makeConnectionPair(io_.io(), options(true));
  net::ConnectionTimings timings;
  timings.keepAliveIdle = 250ms;
  timings.keepAliveTick = 20ms;
  pair.client->setTimings(timings);
  pair.client->setProtocol(GetParam() ? 2 : 1);
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  pair.client->startKeepAlive();
  ASSERT_TRUE(
      pair.serverEvents->waitFor([&] { return pair.serverEvents->packageCountLocked() >= 2; }, 5s));
  for (const auto& package : pair.serverEvents->packages()) {
    const bool crc = GetParam();
    EXPECT_EQ(package.header.type, 1);
    EXPECT_EQ(package.header.length, crc ? 20u : 16u);
    EXPECT_EQ(package.header.compression, 0);
    EXPECT_EQ(package.header.versionMark, 1);
    EXPECT_EQ(package.header.crcFlag, crc);
    uint32_t length = static_cast<uint32_t>(package.body.size());
    if (crc) {
      EXPECT_TRUE(net::checkPackageCrc(package.body.data(), length));
    }
    ASSERT_EQ(length, 4u);
    const uint32_t clock = net::readU32BE(package.body.data());
    EXPECT_GE(clock, before);
    EXPECT_LE(clock, static_cast<uint32_t>(std::time(nullptr)));
    const double sentAt = static_cast<double>(package.header.sequence) / 100000.0;
    const double now = std::fmod(utils::nowSeconds(), 687194.76736);  // 2^36 * 10 us
    EXPECT_NEAR(sentAt, now, 10.0);
  }

  // Something sent every 30 ms keeps the line busy: no keep-alive goes out. A keep-alive
  // already on its way arrives before the first busy package, so count once that is in.
  // A machine too loaded to keep the pace leaves idle gaps where a keep-alive is right, so
  // the count is compared only when every gap between sends stayed well under the idle time.
  const auto busy = packageOf("busy");
  auto lastSend = std::chrono::steady_clock::now();
  auto longestGap = std::chrono::steady_clock::duration::zero();
  const auto sendBusy = [&] {
    pair.client->send(busy, static_cast<int32_t>(busy.size()), true);
    const auto now = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, now - lastSend);
    lastSend = now;
  };
  sendBusy();
  longestGap = std::chrono::steady_clock::duration::zero();
  ASSERT_TRUE(pair.serverEvents->waitFor(
      [&] {
        for (const auto& p : pair.serverEvents->packagesLocked()) {
          if (p.header.type == 3) return true;
        }
        return false;
      },
      5s));
  const int seen = keepAlives(*pair.serverEvents);
  for (int i = 0; i < 15; ++i) {
    sendBusy();
    std::this_thread::sleep_for(30ms);
  }
  sendBusy();
  if (longestGap < timings.keepAliveIdle - 2 * timings.keepAliveTick) {
    EXPECT_EQ(keepAlives(*pair.serverEvents), seen);
  } else {
    std::cout << "busy sends were "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
              << " ms apart: too loaded to tell\n";
  }
}

TEST_P(NetConnectionTest, ReceiveTimeOutClosesWith10060) {
  NetConnectionPair pair = makeConnectionPair(io_.io(), options());
  net::ConnectionTimings timings;
  // Twenty times the gap between the peer's bytes, so a loaded machine cannot fake a silence.
  timings.timeout = 1000ms;
  timings.timeoutTick = 30ms;
  pair.client->setTimings(timings);
  pair.clientEvents->addConnection(pair.client);
  testsupport::LogCapture log("GKStdFile");
  pair.client->startTimeoutCheck();

  // Traffic from the peer holds the time-out off.
  const auto chatter = bytesOf("x");
  for (int i = 0; i < 12; ++i) {
    pair.server->send(chatter, 1, true);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(pair.clientEvents->errors().empty());
  EXPECT_TRUE(pair.client->isConnected());

  ASSERT_TRUE(
      pair.clientEvents->waitFor([&] { return pair.clientEvents->errorCountLocked() > 0; }, 5s));
  EXPECT_EQ(pair.clientEvents->errors(),
            std::vector<error_code>{error_code(utils::SystemError::kTimedOut)});
  EXPECT_FALSE(pair.client->isConnected());
  // The connection leaves its manager just after it reports the error.
  EXPECT_TRUE(testsupport::eventually([&] { return pair.clientEvents->connectionCount() == 0; }));
  int warnings = 0;
  for (const auto& line : log.lines()) {
    warnings += line.level == utils::kLogWarn &&
                line.message.find(
                    "net work error, time out, local addr: " + pair.client->getLocalAddress() +
                    ", remote addr: " + pair.client->getRemoteAddress()) != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_P(NetConnectionTest, PeerCloseIsReportedOnceWithoutSigpipe) {
  NetConnectionPair pair = makeConnectionPair(io_.io(), options());
  pair.clientEvents->addConnection(pair.client);
  pair.server->close(true);
  const std::vector<char> chunk(1 << 20, 'z');
  // Writing into a closed socket must fail quietly, never by signal.
  for (int i = 0; i < 200 && pair.client->send(chunk, static_cast<int32_t>(chunk.size()), true);
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(
      pair.clientEvents->waitFor([&] { return pair.clientEvents->errorCountLocked() > 0; }, 5s));
  // The connection leaves its manager just after it reports the error.
  EXPECT_TRUE(testsupport::eventually([&] { return pair.clientEvents->connectionCount() == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pair.clientEvents->errors().size(), 1u);
  EXPECT_FALSE(pair.client->isConnected());
  EXPECT_FALSE(pair.client->send(chunk, 10, true));
}

TEST_P(NetConnectionTest, StickyCompressionAndProtocolDecideWhatSendPackageWrites) {
  NetConnectionPair pair = makeConnectionPair(io_.io(), options(true));
  bson::BSONObjBuilder builder;
  builder.append("method", std::string(500, 'm'));
  const bson::BSONObj document = builder.obj();
  EXPECT_EQ(pair.client->protocol(), 0);
  ASSERT_TRUE(net::sendPackage(document, 11, pair.client, 3, 0));  // 0 goes out as 1
  EXPECT_EQ(pair.client->protocol(), 1);
  pair.client->setSendCompression(4);
  pair.client->setProtocol(2);
  ASSERT_TRUE(net::sendPackage(document, 12, pair.client, 3, 1));
  ASSERT_TRUE(
      pair.serverEvents->waitFor([&] { return pair.serverEvents->packageCountLocked() == 2; }, 5s));
  const auto packages = pair.serverEvents->packages();
  EXPECT_EQ(packages[0].header.compression, 1);
  EXPECT_FALSE(packages[0].header.crcFlag);
  EXPECT_EQ(packages[1].header.compression, 4);
  EXPECT_TRUE(packages[1].header.crcFlag);
  uint32_t length = static_cast<uint32_t>(packages[1].body.size());
  ASSERT_TRUE(net::checkPackageCrc(packages[1].body.data(), length));
  std::vector<char> unpacked;
  ASSERT_TRUE(utils::lzmaUnpack(packages[1].body.data(), length, unpacked, 0));
  EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()),
            std::string(document.objdata(), static_cast<std::size_t>(document.objsize())));
  EXPECT_FALSE(net::sendPackage(document, 13, nullptr, 3, 1));
}

// An unbuffered send waits its turn behind the queue and returns once its bytes are written.
TEST_P(NetConnectionTest, UnbufferedSendReturnsOnceWritten) {
  NetConnectionPair pair = makeConnectionPair(io_.io(), options());
  const std::vector<char> queued(1 << 20, 'q');
  ASSERT_TRUE(pair.client->send(queued, static_cast<int32_t>(queued.size()), true));
  const auto text = bytesOf("direct write");
  EXPECT_TRUE(pair.client->send(text, static_cast<int32_t>(text.size()), false));
  EXPECT_EQ(pair.clientEvents->sentBytes(), static_cast<int64_t>(queued.size() + text.size()));
  ASSERT_TRUE(pair.serverEvents->waitForBytes(queued.size() + text.size()));
  EXPECT_EQ(pair.serverEvents->received().substr(queued.size()), "direct write");
  pair.client->close(false);
  EXPECT_FALSE(pair.client->send(text, static_cast<int32_t>(text.size()), false));
}

// A keep-alive wait cancelled by close is a normal end: one DEBUG line and nothing above it; a
// second close changes nothing.
TEST(NetConnectionCloseTest, CloseCancelsTheChecks) {
  NetIoThread io;
  NetConnectionPair pair = makeConnectionPair(io.io());
  testsupport::LogCapture log("GKStdFile");
  pair.client->startKeepAlive();
  pair.client->startTimeoutCheck();
  std::this_thread::sleep_for(50ms);
  pair.client->close(false);
  std::this_thread::sleep_for(100ms);
  pair.client->close(true);
  const auto linesAt = [&](int level) {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.level == level && line.message.find("keep alive") != std::string::npos) {
        found.push_back(line.message);
      }
    }
    return found;
  };
  // The cancelled wait reports on the I/O thread, in its own time.
  ASSERT_TRUE(testsupport::eventually([&] { return !linesAt(utils::kLogDebug).empty(); }));
  std::this_thread::sleep_for(50ms);
  const std::vector<std::string> debug = linesAt(utils::kLogDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("send keep alive error, remote addr: " + pair.client->getRemoteAddress() +
                          ", error code: 995, error msg: operation aborted"),
            std::string::npos)
      << debug[0];
  for (const auto& line : log.lines()) EXPECT_LT(line.level, utils::kLogInfo) << line.message;
  EXPECT_TRUE(pair.clientEvents->errors().empty());
}

}  // namespace

// The queue and its cap, on a service that does not run: nothing leaves while the test looks.
namespace {

class NetSendQueueTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
};

TEST_F(NetSendQueueTest, RefusesBeforeStartAndAfterCloseAndIgnoresEmptySends) {
  NetPairOptions options;
  options.start = false;
  NetConnectionPair pair = makeConnectionPair(io_, options);
  const auto text = bytesOf("abc");
  EXPECT_FALSE(pair.client->send(text, 3, true));
  pair.client->start();
  EXPECT_TRUE(pair.client->send({}, 5, true));
  EXPECT_TRUE(pair.client->send(text, 0, true));
  EXPECT_TRUE(pair.client->send(text, -1, true));
  EXPECT_EQ(pair.client->pendingCapacity(), 0);
  EXPECT_FALSE(pair.client->send(text, 4, true));  // past the vector's end
  EXPECT_TRUE(pair.client->send(text, 3, true));
  pair.client->close(false);
  EXPECT_FALSE(pair.client->send(text, 3, true));
}

TEST_F(NetSendQueueTest, CapacityGrowsIn64KiBTimesPowersOfTwo) {
  struct Case {
    int32_t length;  // need = length + 4
    int32_t capacity;
  };
  const Case kCases[] = {{100, 65536}, {65532, 65536}, {65533, 131072}, {199996, 262144}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    NetConnectionPair pair = makeConnectionPair(io_);
    const std::vector<char> data(static_cast<std::size_t>(c.length), 'd');
    ASSERT_TRUE(pair.client->send(data, c.length, true));
    EXPECT_EQ(pair.client->pendingCapacity(), c.capacity);
  }
}

TEST_F(NetSendQueueTest, QueueBeyond64MiBIsDroppedAndFailsTheConnectionOnce) {
  NetConnectionPair pair = makeConnectionPair(io_);
  pair.clientEvents->addConnection(pair.client);
  const std::vector<char> exact(net::NetConnection::kMaxPendingBytes - 4, 'e');
  ASSERT_TRUE(pair.client->send(exact, static_cast<int32_t>(exact.size()), true));
  const std::vector<char> one(1, '1');
  EXPECT_FALSE(pair.client->send(one, 1, true));
  io_.run_for(200ms);
  EXPECT_EQ(pair.clientEvents->errors(),
            std::vector<error_code>{error_code(utils::SystemError::kOperationAborted)});
  EXPECT_FALSE(pair.client->isConnected());
  EXPECT_EQ(pair.clientEvents->connectionCount(), 0u);
  EXPECT_TRUE(pair.serverEvents->received().empty());  // the dropped queue never left
}

// Bytes the server's socket holds now, read without the service (the server end is not started,
// so nothing else reads it).
std::string readableNow(const NetConnectionPair& pair) {
  auto& socket = pair.server->socket()->lowestLayer();
  std::this_thread::sleep_for(20ms);
  std::string out(socket.available(), '\0');
  if (!out.empty()) boost::asio::read(socket, boost::asio::buffer(out.data(), out.size()));
  return out;
}

// With direct writes a send on an idle line leaves from the calling thread, so it is on the wire
// while the service does not run; without them, or behind bytes still queued, it waits for the
// service, and the queue order holds.
TEST_F(NetSendQueueTest, DirectWriteLeavesAtOnceOnlyOnAnIdleLine) {
  struct Case {
    const char* name;
    bool direct;
    std::size_t first;  // bytes sent before "tail"; more than the socket takes leaves a queue
    bool tailAtOnce;
  };
  const Case kCases[] = {
      {"queued by default", false, 0, false},
      {"idle line", true, 0, true},
      {"after a direct send", true, 1000, true},
      {"behind a partial write", true, std::size_t{32} << 20, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NetPairOptions options;
    options.start = false;
    NetConnectionPair pair = makeConnectionPair(io_, options);
    pair.client->setDirectWrite(c.direct);
    pair.client->start();
    std::string expected;
    std::string got;
    if (c.first > 0) {
      const std::vector<char> first(c.first, 'f');
      ASSERT_TRUE(pair.client->send(first, static_cast<int32_t>(first.size()), true));
      expected.assign(first.begin(), first.end());
      if (c.first < 65536) got += readableNow(pair);
    }
    const auto tail = bytesOf("tail");
    ASSERT_TRUE(pair.client->send(tail, 4, true));
    expected += "tail";
    const std::string now = readableNow(pair);
    EXPECT_EQ(now.size() >= 4 && now.substr(now.size() - 4) == "tail", c.tailAtOnce);
    got += now;
    // The service writes whatever was queued; everything arrives once and in order.
    std::string rest(expected.size() - got.size(), '\0');
    std::atomic<bool> done{false};
    std::thread reader([&] {
      error_code error;
      boost::asio::read(pair.server->socket()->lowestLayer(),
                        boost::asio::buffer(rest.data(), rest.size()), error);
      done = true;
    });
    for (int i = 0; i < 500 && !done; ++i) {
      io_.restart();
      io_.run_for(10ms);
    }
    pair.client->close(true);
    pair.server->close(true);
    reader.join();
    got += rest;
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
    io_.restart();
    io_.poll();
  }
}

TEST_F(NetSendQueueTest, KeepAliveAnswerGivesHalfTheRoundTrip) {
  NetConnectionPair pair = makeConnectionPair(io_);
  const auto clock = static_cast<uint64_t>(utils::nowSeconds() * 100000.0) % (uint64_t{1} << 36);
  pair.client->onKeepAliveAnswer(clock - 4000);
  EXPECT_EQ(pair.client->getDelay(), 0.0);  // not measuring
  pair.client->setMeasureDelay(true);
  pair.client->onKeepAliveAnswer(clock - 4000);  // sent 40 ms ago
  EXPECT_NEAR(pair.client->getDelay(), 0.02, 0.01);
}

TEST(KeepAliveDelay, HalfTheRoundTripAlsoAcrossTheClockWrap) {
  constexpr uint64_t kWrap = uint64_t{1} << 36;
  struct Case {
    uint64_t now, sequence;
    double seconds;
  };
  const Case kCases[] = {
      {5000, 1000, 0.02},              // 40 ms round trip
      {7, 7, 0.0},                     // answered at once
      {100, kWrap - 3900, 0.02},       // sent just before the wrap, answered just after
      {0, kWrap - 1, 0.000005},        // one unit across the wrap
      {kWrap - 1, kWrap - 4001, 0.02}  // just before the wrap: no correction
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.now << " " << c.sequence);
    EXPECT_NEAR(net::keepAliveDelaySeconds(c.now, c.sequence), c.seconds, 1e-9);
  }
}

// A tick that comes later than the forcing gap after the one before (a stalled thread, a machine
// that slept) sends a keep-alive even on a busy line.
TEST(NetConnectionKeepAliveTest, LateTickForcesAKeepAliveOnABusyLine) {
  struct Case {
    std::chrono::milliseconds forceGap;
    bool forced;
  };
  const Case kCases[] = {{100ms, true}, {1h, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.forceGap.count());
    NetIoThread io;
    NetPairOptions options;
    options.parsePackages = true;
    NetConnectionPair pair = makeConnectionPair(io.io(), options);
    net::ConnectionTimings timings;
    timings.keepAliveIdle = 1h;  // the idle rule never fires
    timings.keepAliveTick = 200ms;
    timings.keepAliveForceGap = c.forceGap;
    pair.client->setTimings(timings);
    pair.client->startKeepAlive();
    const auto busy = packageOf("busy");
    for (int i = 0; i < 30; ++i) {
      pair.client->send(busy, static_cast<int32_t>(busy.size()), true);
      std::this_thread::sleep_for(30ms);
    }
    if (c.forced) {
      // Ticks on a busy machine may come late; without forcing none would come within the hour.
      EXPECT_TRUE(testsupport::eventually([&] { return keepAlives(*pair.serverEvents) >= 2; }));
    } else {
      EXPECT_EQ(keepAlives(*pair.serverEvents), 0);
    }
  }
}

// An exception from the receive path is logged; the connection keeps reading.
class ThrowingRecorder : public NetRecordingManager {
 public:
  void onDataReceived(const std::vector<char>& buffer, int32_t count,
                      const ConnectionPtr& connection) override {
    if (std::string(buffer.data(), static_cast<std::size_t>(count)).find('!') !=
        std::string::npos) {
      throw std::runtime_error("bad package");
    }
    NetRecordingManager::onDataReceived(buffer, count, connection);
  }
};

TEST(NetConnectionReceiveTest, ExceptionFromTheReceivePathIsLoggedAndReadingGoesOn) {
  NetIoThread io;
  NetPairOptions options;
  options.start = false;
  NetConnectionPair pair = makeConnectionPair(io.io(), options);
  auto recorder = boost::make_shared<ThrowingRecorder>();
  pair.server->setHandler(recorder);
  pair.client->start();
  pair.server->start();
  testsupport::LogCapture log("GKStdFile");
  const auto bad = bytesOf("!");
  pair.client->send(bad, 1, true);
  // The stream has no boundaries: "fine" goes only once the bad read has been handled, or
  // both could arrive in one read.
  ASSERT_TRUE(testsupport::eventually([&] {
    for (const auto& line : log.lines()) {
      if (line.level == utils::kLogError && line.message.find("bad package") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  const auto good = bytesOf("fine");
  pair.client->send(good, 4, true);
  ASSERT_TRUE(recorder->waitForBytes(4));
  EXPECT_EQ(recorder->received(), "fine");
}

}  // namespace
