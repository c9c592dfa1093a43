/*
 * Tests net::connectThrough and net::tunnelConnect, which connect socket_ to a proxy and negotiate
 * a tunnel to a host:port target, returning an int result and filling an error_code. Proxy type 1
 * speaks HTTP CONNECT, type 2 SOCKS4 and type 3 SOCKS5, while 0 connects directly. FakeProxy peers
 * play the proxy side from a list of Steps and note every request they read, so a case can check
 * both the client's bytes and its result. Bytes a proxy sends after its reply ("EARLY") must still
 * be readable from the socket. RealProxyTest repeats the main paths against installed tinyproxy,
 * microsocks and dante, sharing one echo target.
 */
#include "net/proxy_connect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/net_peer_process.h"
#include "tests/support/net_real_proxy.h"
#include "tests/support/net_scripted_peer.h"
#include "utils/system_error.h"

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using testsupport::NetPeerConnection;
using testsupport::NetScriptedPeer;
using namespace std::chrono_literals;

// Used in an expected-error column to mean any error at all; expectError then checks only that one
// was set.
constexpr int kAnyError = -1;

// One step of a scripted proxy.
struct Step {
  // kind picks the action: writes use bytes, plain reads use count, and the other field stays
  // empty. kReadHttpRequest and kReadSocks5Auth read messages whose length only their own content
  // gives.
  enum Kind { kRead, kReadHttpRequest, kReadSocks5Auth, kWrite, kWriteSplit, kClose } kind;
  std::string bytes;      // to write
  std::size_t count = 0;  // to read
};
Step readBytes(std::size_t n) { return {Step::kRead, {}, n}; }
Step readHttpRequest() { return {Step::kReadHttpRequest, {}, 0}; }
Step readSocks5Auth() { return {Step::kReadSocks5Auth, {}, 0}; }
Step write(std::string bytes) { return {Step::kWrite, std::move(bytes), 0}; }
Step writeSplit(std::string bytes) { return {Step::kWriteSplit, std::move(bytes), 0}; }
Step closeNow() { return {Step::kClose, {}, 0}; }

// Runs the steps, notes every request it reads, then stays silent until the client closes.
NetScriptedPeer::Script scripted(std::vector<Step> steps, NetScriptedPeer*& self) {
  // steps is copied into the script, while self is held by reference, so the script sees the
  // address FakeProxy stores after its peer exists.
  return [steps, &self](NetPeerConnection& connection) {
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::kRead:
          self->note(connection.read(step.count));
          break;
        case Step::kReadHttpRequest:
          // Reads through the blank line that ends the header block, so the note holds the whole
          // CONNECT request.
          self->note(connection.readUntil("\r\n\r\n"));
          break;
        case Step::kReadSocks5Auth: {
          // Reads a SOCKS5 user/password request by its own length bytes: version and user length,
          // the user, the password length, then the password; a piece that never arrives leaves
          // the note as far as it got.
          std::string request = connection.read(2);
          // Length bytes go through uint8_t so that 255 stays 255; a signed char would turn it
          // negative.
          if (request.size() == 2) request += connection.read(static_cast<uint8_t>(request[1]));
          const std::string passwordLength = connection.read(1);
          request += passwordLength;
          if (!passwordLength.empty()) {
            request += connection.read(static_cast<uint8_t>(passwordLength[0]));
          }
          self->note(request);
          break;
        }
        case Step::kWrite:
          connection.write(step.bytes);
          break;
        case Step::kWriteSplit:
          // The same bytes go out one per write, so the client has to gather a reply across many
          // reads.
          connection.writeByteByByte(step.bytes);
          break;
        case Step::kClose:
          connection.close();
          // Closing and returning gives the client end of file instead of the silence below.
          return;
      }
    }
    // Silence rather than a close, so a client still waiting for bytes runs into the proxy step
    // timeout.
    connection.waitForClose(5s);
  };
}

// A fake proxy running one script; the pointer dance lets the script note into its own peer.
class FakeProxy {
 public:
  // self_ is declared before peer_, so it holds null while peer_ is built around a reference to
  // it; the body then points it at peer_.
  explicit FakeProxy(std::vector<Step> steps)
      : self_(nullptr), peer_(scripted(std::move(steps), self_)) {
    self_ = &peer_;
  }
  uint16_t port() const { return peer_.port(); }
  int accepted() const { return peer_.accepted(); }
  std::vector<std::string> requests() const { return peer_.notes(); }

 private:
  NetScriptedPeer* self_;
  NetScriptedPeer peer_;
};

// Builds a byte string from small integers, one char per value, e.g. {5, 1, 0} gives three bytes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

class ProxyConnectTest : public ::testing::Test {
 protected:
  // A 1 s step timeout makes the silent cases fail with 10060 quickly; the setting is
  // process-wide, so the destructor restores 10 s.
  ProxyConnectTest() : socket_(io_) { net::setProxyStepTimeout(1000ms); }
  ~ProxyConnectTest() override { net::setProxyStepTimeout(10s); }

  net::ProxyConfig proxy(int type, uint16_t port) const {
    net::ProxyConfig config;
    config.type = type;
    config.ip = "127.0.0.1";
    config.port = port;
    return config;
  }

  // What the socket holds after the exchange: the target's first bytes.
  std::string readBack(std::size_t n) {
    // Reads exactly n bytes; any error yields an empty string, which cannot equal the expected
    // bytes.
    std::string out(n, '\0');
    error_code error;
    boost::asio::read(socket_, boost::asio::buffer(out), error);
    return error ? "" : out;
  }

  static void expectError(const error_code& error, int expected) {
    if (expected == kAnyError) {
      EXPECT_TRUE(error);
    } else {
      EXPECT_EQ(error.value(), expected) << error.message();
    }
  }

  boost::asio::io_context io_;
  tcp::socket socket_;
};

// A numeric target whose port, 4567, appears as 0x11D7 in the SOCKS requests below.
const std::string kTarget = "127.0.0.1:4567";

TEST_F(ProxyConnectTest, HttpStatusLineAndReplyHeader) {
  const int kEof = boost::asio::error::eof;
  const int kTooLong = boost::asio::error::message_size;
  struct Case {
    const char* name;
    std::vector<Step> reply;
    int result;
    int error;
  };
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Only the status code of the first line counts: 407 with 1200 in its reason, 2000, a missing
  // version and a 200 in a later header all give 11130. A header past 8 KiB without its end gives
  // message_size, a close before the blank line gives eof, and a stall gives 10060.
  const Case kCases[] = {
      {"200", {write(established + "EARLY")}, 0, 0},
      {"1.0 with headers", {write("HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\nEARLY")}, 0, 0},
      {"split byte by byte", {writeSplit(established + "EARLY")}, 0, 0},
      {"407 with 200 further on", {write("HTTP/1.1 407 Denied (ref 1200)\r\n\r\n")}, 2, 11130},
      {"2000", {write("HTTP/1.1 2000 OK\r\n\r\n")}, 2, 11130},
      {"no version", {write("HTTP/ 200 OK\r\n\r\n")}, 2, 11130},
      {"200 in a later line", {write("HTTP/1.1 403 No\r\nX: HTTP/1.1 200\r\n\r\n")}, 2, 11130},
      {"garbage", {write("\x05\x01garbage\r\n\r\n")}, 2, 11130},
      {"header over 8 KiB",
       {write("HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'))},
       2,
       kTooLong},
      {"closed before the blank line", {write("HTTP/1.1 200 OK\r\n"), closeNow()}, 2, kEof},
      {"stalls before the blank line", {write("HTTP/1.1 200 OK\r\n")}, 2, 10060},
      {"silent", {}, 3, 10060},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case first has the proxy read the CONNECT request up to its blank line.
    std::vector<Step> steps{readHttpRequest()};
    steps.insert(steps.end(), c.reply.begin(), c.reply.end());
    FakeProxy fake(steps);
    error_code error;
    EXPECT_EQ(net::connectThrough(proxy(1, fake.port()), kTarget, socket_, error), c.result);
    expectError(error, c.error);
    if (c.result == 0) {
      // The five bytes sent after the reply must still be on the socket, so the client read no
      // further than the blank line.
      EXPECT_EQ(readBack(5), "EARLY");
    }
    socket_.close();
  }
}

TEST_F(ProxyConnectTest, HttpRequestCarriesPaddedCredentialsTwice) {
  struct Case {
    std::string user, password, credentials;
  };
  // Each credentials value is the Basic encoding of user:password with its '=' padding kept; an
  // empty user and password still produce a value.
  const Case kCases[] = {{"ab", "c", "YWI6Yw=="}, {"", "", "Og=="}, {"abc", "d", "YWJjOmQ="}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.credentials);
    FakeProxy fake({readHttpRequest(), write("HTTP/1.1 200 OK\r\n\r\n")});
    net::ProxyConfig config = proxy(1, fake.port());
    config.userName = c.user;
    config.password = c.password;
    error_code error;
    ASSERT_EQ(net::connectThrough(config, kTarget, socket_, error), 0) << error.message();
    // The whole request is one CONNECT line plus the same credentials in Proxy-Authorization and
    // in Authorization, and nothing else.
    EXPECT_EQ(fake.requests(),
              std::vector<std::string>{"CONNECT 127.0.0.1:4567 HTTP/1.1\r\n"
                                       "Proxy-Authorization: Basic " +
                                       c.credentials + "\r\nAuthorization: Basic " + c.credentials +
                                       "\r\n\r\n"});
    socket_.close();
  }
}

// An IPv6 literal without brackets would run into the port in the request line.
TEST_F(ProxyConnectTest, HttpRequestLineBracketsIpv6Targets) {
  struct Case {
    std::string target, requestTarget;
  };
  // A host containing colons gets brackets, e.g. "fe80::1:8080" becomes "[fe80::1]:8080";
  // bracketed, IPv4 and named hosts go out as given.
  const Case kCases[] = {{"::1:443", "[::1]:443"},
                         {"[::1]:443", "[::1]:443"},
                         {"fe80::1:8080", "[fe80::1]:8080"},
                         {"127.0.0.1:443", "127.0.0.1:443"},
                         {"proxy.local:443", "proxy.local:443"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    FakeProxy fake({readHttpRequest(), write("HTTP/1.1 200 OK\r\n\r\n")});
    error_code error;
    ASSERT_EQ(net::connectThrough(proxy(1, fake.port()), c.target, socket_, error), 0)
        << error.message();
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].substr(0, fake.requests()[0].find("\r\n")),
              "CONNECT " + c.requestTarget + " HTTP/1.1");
    socket_.close();
  }
}

TEST_F(ProxyConnectTest, HttpRefusesTargetsThatWouldBreakTheRequestLine) {
  FakeProxy fake({readHttpRequest(), write("HTTP/1.1 200 OK\r\n\r\n")});
  // A CR/LF pair, a space, a control byte, a lone LF, DEL and the empty string would each break or
  // extend the request line.
  for (const std::string& target :
       {std::string("127.0.0.1:80\r\nX-Evil: 1"), std::string("a b:80"), std::string("host\x01:80"),
        std::string("host\n:80"), std::string("host\x7F:80"), std::string()}) {
    SCOPED_TRACE(target);
    error_code error;
    EXPECT_EQ(net::tunnelConnect(proxy(1, fake.port()), target, socket_, error), 1);
    EXPECT_EQ(error, boost::asio::error::invalid_argument);
  }
  // tunnelConnect rejects each target with 1 and invalid_argument, and no accept shows this
  // happens before any connection to the proxy.
  EXPECT_EQ(fake.accepted(), 0);
}

TEST_F(ProxyConnectTest, Socks4ReplyIsReadExactly) {
  // A SOCKS4 reply is 8 bytes: a zero version byte, 0x5A for granted, then 6 bytes of port and
  // address.
  const std::string granted = bytes({0x00, 0x5A, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<Step> reply;
    int result;
    int error;
  };
  // Only a zero first byte followed by 0x5A passes; a reply cut short fails at result 1, with eof
  // when the proxy closes and 10060 when it stalls.
  const Case kCases[] = {
      {"granted", {write(granted + "EARLY")}, 0, 0},
      {"granted byte by byte", {writeSplit(granted + "EARLY")}, 0, 0},
      {"rejected", {write(bytes({0x00, 0x5B, 0, 0, 0, 0, 0, 0}))}, 2, kAnyError},
      {"wrong version", {write(bytes({0x04, 0x5A, 0, 0, 0, 0, 0, 0}))}, 2, kAnyError},
      {"short, then closed", {write(bytes({0x00, 0x5A})), closeNow()}, 1, boost::asio::error::eof},
      {"short, then silent", {write(bytes({0x00, 0x5A}))}, 1, 10060},
      {"silent", {}, 3, 10060},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps{readBytes(9)};
    steps.insert(steps.end(), c.reply.begin(), c.reply.end());
    FakeProxy fake(steps);
    error_code error;
    EXPECT_EQ(net::connectThrough(proxy(2, fake.port()), "127.0.0.1:4567", socket_, error),
              c.result);
    expectError(error, c.error);
    if (c.result == 0) {
      EXPECT_EQ(readBack(5), "EARLY");
    }
    EXPECT_EQ(fake.requests(),
              std::vector<std::string>{bytes({4, 1, 0x11, 0xD7, 127, 0, 0, 1, 0})});
    socket_.close();
  }
}

TEST_F(ProxyConnectTest, SocksTargetsGivenByNameGoOutAsBroadcastAddress) {
  // A name cannot fit the 4 address bytes, so they go out as 0xFF each with port 80; the rejecting
  // reply makes the result 2.
  FakeProxy fake({readBytes(9), write(bytes({0x00, 0x5B, 0, 0, 0, 0, 0, 0}))});
  error_code error;
  EXPECT_EQ(net::connectThrough(proxy(2, fake.port()), "example.com:80", socket_, error), 2);
  EXPECT_EQ(fake.requests(),
            std::vector<std::string>{bytes({4, 1, 0, 80, 0xFF, 0xFF, 0xFF, 0xFF, 0})});
}

TEST_F(ProxyConnectTest, Socks5ExchangeStepByStep) {
  const std::string connectRequest = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x11, 0xD7});
  // A reply's bound address has type 1 (4 bytes), 3 (a length byte then the name) or 4 (16 bytes),
  // each followed by a 2-byte port; the client must read exactly that much to leave EARLY on the
  // socket.
  const std::string ipv4Reply = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38});
  const std::string nameReply = bytes({5, 0, 0, 3, 11}) + "proxy.local" + bytes({0x04, 0x38});
  const std::string ipv6Reply = bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({0, 80});
  const std::string userPass = bytes({1, 4}) + "user" + bytes({4}) + "pass";
  struct Case {
    const char* name;
    bool needCheck;
    std::vector<Step> steps;
    int result;
    int error;
    std::vector<std::string> requests;
  };
  // needCheck decides the single method the greeting offers, 0 without credentials or 2 with them,
  // and the client sends credentials only when it offered 2 and the proxy chose 2. Refused
  // credentials give result 1 with 27526, and reply code 5 gives result 2 with 31826. An unknown
  // address type or a cut-short address fails at result 2.
  const Case kCases[] = {
      {"no auth, IPv4 bound address",
       false,
       {readBytes(3), write(bytes({5, 0})), readBytes(10), write(ipv4Reply + "EARLY")},
       0,
       0,
       {bytes({5, 1, 0}), connectRequest}},
      {"no auth, everything byte by byte",
       false,
       {readBytes(3), writeSplit(bytes({5, 0})), readBytes(10), writeSplit(nameReply + "EARLY")},
       0,
       0,
       {bytes({5, 1, 0}), connectRequest}},
      {"no auth, IPv6 bound address",
       false,
       {readBytes(3), write(bytes({5, 0})), readBytes(10), write(ipv6Reply + "EARLY")},
       0,
       0,
       {bytes({5, 1, 0}), connectRequest}},
      {"proxy picks user and password unasked: no sub-negotiation",
       false,
       {readBytes(3), write(bytes({5, 2})), readBytes(10), write(ipv4Reply + "EARLY")},
       0,
       0,
       {bytes({5, 1, 0}), connectRequest}},
      {"proxy picks no authentication: the credentials stay here",
       true,
       {readBytes(3), write(bytes({5, 0})), readBytes(10), write(ipv4Reply + "EARLY")},
       0,
       0,
       {bytes({5, 1, 2}), connectRequest}},
      {"user and password",
       true,
       {readBytes(3), write(bytes({5, 2})), readSocks5Auth(), write(bytes({1, 0})), readBytes(10),
        write(ipv4Reply + "EARLY")},
       0,
       0,
       {bytes({5, 1, 2}), userPass, connectRequest}},
      {"no acceptable method",
       false,
       {readBytes(3), write(bytes({5, 0xFF}))},
       1,
       kAnyError,
       {bytes({5, 1, 0})}},
      {"credentials refused",
       true,
       {readBytes(3), write(bytes({5, 2})), readSocks5Auth(), write(bytes({1, 1}))},
       1,
       27526,
       {bytes({5, 1, 2}), userPass}},
      {"connect refused",
       false,
       {readBytes(3), write(bytes({5, 0})), readBytes(10),
        write(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
       2,
       31826,
       {bytes({5, 1, 0}), connectRequest}},
      {"unknown bound address type",
       false,
       {readBytes(3), write(bytes({5, 0})), readBytes(10), write(bytes({5, 0, 0, 9}))},
       2,
       kAnyError,
       {bytes({5, 1, 0}), connectRequest}},
      {"silent after the greeting", false, {readBytes(3)}, 3, 10060, {bytes({5, 1, 0})}},
      {"silent after the credentials",
       true,
       {readBytes(3), write(bytes({5, 2})), readSocks5Auth()},
       1,
       10060,
       {bytes({5, 1, 2}), userPass}},
      {"bound address cut short",
       false,
       {readBytes(3), write(bytes({5, 0})), readBytes(10), write(bytes({5, 0, 0, 1, 10}))},
       2,
       10060,
       {bytes({5, 1, 0}), connectRequest}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeProxy fake(c.steps);
    net::ProxyConfig config = proxy(3, fake.port());
    config.needCheck = c.needCheck ? 1 : 0;
    config.userName = "user";
    config.password = "pass";
    error_code error;
    EXPECT_EQ(net::connectThrough(config, "127.0.0.1:4567", socket_, error), c.result);
    expectError(error, c.error);
    if (c.result == 0) {
      EXPECT_EQ(readBack(5), "EARLY");
    }
    socket_.close();
    EXPECT_EQ(fake.requests(), c.requests);
  }
}

TEST_F(ProxyConnectTest, Socks5SendsAtMost255BytesOfEachCredential) {
  FakeProxy fake({readBytes(3), write(bytes({5, 2})), readSocks5Auth(), write(bytes({1, 1}))});
  net::ProxyConfig config = proxy(3, fake.port());
  config.needCheck = 0x101;  // only the low byte counts
  config.userName = std::string(300, 'u');
  config.password = std::string(256, 'p');
  error_code error;
  // The 300-byte user and the 256-byte password are each cut to 255 bytes behind a 255 length
  // byte; the proxy then refuses, giving 1 and 27526.
  EXPECT_EQ(net::connectThrough(config, kTarget, socket_, error), 1);
  EXPECT_EQ(error.value(), 27526);
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests()[1],
            bytes({1, 255}) + std::string(255, 'u') + bytes({255}) + std::string(255, 'p'));
}

TEST_F(ProxyConnectTest, DirectAndUnknownTypes) {
  NetScriptedPeer target(NetScriptedPeer::echo());
  error_code error;
  // Type 0 connects straight to the host:port target, with no proxy exchange; refused, it gives
  // result 2 with 10061.
  EXPECT_EQ(net::connectThrough(proxy(0, 0), "127.0.0.1:" + std::to_string(target.port()), socket_,
                                error),
            0);
  EXPECT_FALSE(error);
  socket_.close();

  const uint16_t unused = testsupport::freeLoopbackPort();
  EXPECT_EQ(net::connectThrough(proxy(0, 0), "127.0.0.1:" + std::to_string(unused), socket_, error),
            2);
  EXPECT_EQ(error.value(), 10061);

  socket_.close();
  error.clear();
  // Type 5 is not a known type: result 4, an error, and the socket left closed.
  EXPECT_EQ(net::connectThrough(proxy(5, target.port()), kTarget, socket_, error), 4);
  EXPECT_TRUE(error) << "an unknown type must not look like a connection";
  EXPECT_FALSE(socket_.is_open());
}

TEST_F(ProxyConnectTest, ProxyThatIsNotThereFailsTheFirstStep) {
  const uint16_t unused = testsupport::freeLoopbackPort();
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    error_code error;
    // Whatever the type, a proxy port with no listener fails at result 1 with 10061.
    EXPECT_EQ(net::connectThrough(proxy(type, unused), kTarget, socket_, error), 1);
    EXPECT_EQ(error.value(), 10061);
  }
}

// ---- Real proxies, started here on 127.0.0.1 ----

class RealProxyTest : public ::testing::Test {
 protected:
  // The temporary directory and the echo target are created once for the suite and reached through
  // static pointers; teardown deletes the target before the directory.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDirectory;
    target_ = new NetScriptedPeer(NetScriptedPeer::echo());
  }
  static void TearDownTestSuite() {
    delete target_;
    delete dir_;
  }

  RealProxyTest() : socket_(io_) {}

  // Null (with a failure) when the program would not start; null alone when it is absent.
  std::unique_ptr<testsupport::NetPeerProcess> start(testsupport::RealProxy kind, uint16_t port,
                                                     const std::string& user = {},
                                                     const std::string& password = {}) {
    try {
      return testsupport::startRealProxy(kind, port, dir_->path(), user, password);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return nullptr;
    }
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(target_->port()); }

  // A round trip through the tunnel reaches the echo target.
  void expectEcho() {
    const std::string ping = "ping through the proxy";
    // Blocking write and read of the same length; a tunnel that drops or alters bytes fails the
    // comparison, and read throws on error.
    boost::asio::write(socket_, boost::asio::buffer(ping));
    std::string back(ping.size(), '\0');
    boost::asio::read(socket_, boost::asio::buffer(back));
    EXPECT_EQ(back, ping);
  }

  net::ProxyConfig proxy(int type, uint16_t port) const {
    net::ProxyConfig config;
    config.type = type;
    config.ip = "127.0.0.1";
    config.port = port;
    return config;
  }

  static testsupport::TempDirectory* dir_;
  static NetScriptedPeer* target_;
  boost::asio::io_context io_;
  tcp::socket socket_;
};

testsupport::TempDirectory* RealProxyTest::dir_ = nullptr;
NetScriptedPeer* RealProxyTest::target_ = nullptr;

TEST_F(RealProxyTest, TinyproxyTunnelsWithoutAuthentication) {
  const uint16_t port = testsupport::freeLoopbackPort();
  auto tinyproxy = start(testsupport::RealProxy::kTinyproxy, port);
  ASSERT_TRUE(tinyproxy) << "tinyproxy is not installed";
  error_code error;
  ASSERT_EQ(net::connectThrough(proxy(1, port), target(), socket_, error), 0) << error.message();
  expectEcho();
}

// tinyproxy with BasicAuth "ab c" refuses "YWI6Yw" and accepts "YWI6Yw==".
TEST_F(RealProxyTest, TinyproxyAcceptsOnlyPaddedCredentials) {
  const uint16_t port = testsupport::freeLoopbackPort();
  auto tinyproxy = start(testsupport::RealProxy::kTinyproxy, port, "ab", "c");
  ASSERT_TRUE(tinyproxy) << "tinyproxy is not installed";

  {
    // A raw socket sends the CONNECT request with unpadded credentials, without going through
    // connectThrough.
    tcp::socket raw(io_);
    raw.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    const std::string unpadded = "CONNECT " + target() +
                                 " HTTP/1.1\r\nProxy-Authorization: Basic YWI6Yw\r\n"
                                 "Authorization: Basic YWI6Yw\r\n\r\n";
    boost::asio::write(raw, boost::asio::buffer(unpadded));
    std::string reply(12, '\0');
    boost::asio::read(raw, boost::asio::buffer(reply));
    // The first 12 bytes are "HTTP/1.1 " and a status code, so the characters from 9 on are the
    // code.
    EXPECT_EQ(reply.substr(9), "401");
  }

  net::ProxyConfig config = proxy(1, port);
  config.userName = "ab";
  config.password = "c";
  error_code error;
  ASSERT_EQ(net::connectThrough(config, target(), socket_, error), 0) << error.message();
  expectEcho();
  socket_.close();

  config.password = "wrong";
  // A wrong password gets a non-200 reply, which connectThrough reports like the scripted
  // refusals: 2 and 11130.
  EXPECT_EQ(net::connectThrough(config, target(), socket_, error), 2);
  EXPECT_EQ(error.value(), 11130);
}

TEST_F(RealProxyTest, MicrosocksSocks5WithUserAndPassword) {
  const uint16_t port = testsupport::freeLoopbackPort();
  auto microsocks = start(testsupport::RealProxy::kMicrosocks, port, "user", "secret");
  ASSERT_TRUE(microsocks) << "microsocks is not installed";
  net::ProxyConfig config = proxy(3, port);
  config.needCheck = 1;
  config.userName = "user";
  config.password = "secret";
  error_code error;
  ASSERT_EQ(net::connectThrough(config, target(), socket_, error), 0) << error.message();
  expectEcho();
  socket_.close();

  config.password = "wrong";
  // A refused password fails at result 1 with 27526, matching the scripted credentials-refused
  // case.
  EXPECT_EQ(net::connectThrough(config, target(), socket_, error), 1);
  EXPECT_EQ(error.value(), 27526);
}

TEST_F(RealProxyTest, DanteSocks4AndSocks5WithoutAuthentication) {
  if (testsupport::findProgram("danted").empty()) {
    GTEST_SKIP() << "danted is not installed (Debian 13 has no dante-server); the SOCKS4 and "
                    "SOCKS5 exchanges are covered by the scripted proxies";
  }
  const uint16_t port = testsupport::freeLoopbackPort();
  auto dante = start(testsupport::RealProxy::kDante, port);
  ASSERT_TRUE(dante);

  for (int type : {2, 3}) {
    SCOPED_TRACE(type);
    error_code error;
    ASSERT_EQ(net::connectThrough(proxy(type, port), target(), socket_, error), 0)
        << error.message();
    expectEcho();
    socket_.close();
  }
  // For a target with no listener, dante's SOCKS4 refusal gives result 2 with some error, and its
  // SOCKS5 refusal gives result 2 with 31826.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  error_code error;
  EXPECT_EQ(net::connectThrough(proxy(2, port), nowhere, socket_, error), 2);
  EXPECT_TRUE(error);
  socket_.close();
  EXPECT_EQ(net::connectThrough(proxy(3, port), nowhere, socket_, error), 2);
  EXPECT_EQ(error.value(), 31826);
}

}  // namespace
