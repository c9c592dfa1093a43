/*
 * Tests net::CommonSocket and net::SSLSocket against peers on 127.0.0.1. It covers trying resolved
 * addresses in order, connecting by address or by name, the limits of the synchronous connect,
 * proxy steps that time out, TLS checks of chain, address and host name, and the refusal of TLS
 * below 1.2. Every socket shares the fixture's strand, which runs on the NetIoThread, so a test
 * dispatches work onto the strand and then blocks on a promise. connect() wraps that pattern with
 * a 10 s limit, and echo() does one blocking round trip over a connected socket.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "net/common_socket.h"
#include "net/ssl_socket.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/net_loopback.h"
#include "tests/support/net_peer_process.h"
#include "tests/support/net_scripted_peer.h"
#include "tests/support/net_tls_peer.h"

namespace {

using boost::system::error_code;
using testsupport::NetScriptedPeer;
using testsupport::NetTestCertificates;
using testsupport::NetTlsEchoServer;
using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;

class NetSocketTest : public ::testing::Test {
 protected:
  NetSocketTest() : strand_(boost::make_shared<net::NetStrand>(io_.io().get_executor())) {
    // At 1 s a silent proxy fails its step with 10060 well inside the 10 s wait in connect(); the
    // setting is process-wide, which is why the destructor puts 10 s back.
    net::setProxyStepTimeout(1000ms);
  }
  ~NetSocketTest() override { net::setProxyStepTimeout(10s); }

  // Runs the connect on the socket's strand and waits for its completion.
  error_code connect(const boost::shared_ptr<net::NetSocket>& socket, const std::string& host,
                     uint16_t port, net::ProxyConfig proxy = {}) {
    // The promise is shared with the handler: if the wait below gives up, the handler can still
    // fire later and must find a live promise.
    auto done = std::make_shared<std::promise<error_code>>();
    boost::asio::dispatch(*strand_, [=] {
      socket->asyncConnect(proxy, host, port, [done](const error_code& e) { done->set_value(e); });
    });
    auto result = done->get_future();
    if (result.wait_for(10s) != std::future_status::ready) return boost::asio::error::timed_out;
    return result.get();
  }

  // An empty caPem selects the test CA, under which serverPem verifies and strangerPem does not.
  boost::shared_ptr<net::SSLSocket> tlsSocket(const std::string& caPem = {}) {
    auto context =
        net::makeClientTlsContext(caPem.empty() ? NetTestCertificates::get().caPem : caPem);
    auto socket = boost::make_shared<net::SSLSocket>(strand_, context);
    // Peer verification is turned on per socket here, decided by net::verifyCertificate; the TLS
    // 1.1 test builds its SSLSocket without these two settings.
    socket->stream().set_verify_mode(ssl::verify_peer);
    socket->stream().set_verify_callback(net::verifyCertificate);
    return socket;
  }

  // One echoed round trip over the socket's stream, blocking.
  static std::string echo(net::NetSocket& socket, const std::string& text) {
    socket.write(text.data(), text.size());
    std::string back;
    char buffer[256];
    error_code error;
    // The loop stops once as many bytes came back as were written, or once readSome sets an error,
    // so a failed read returns a shorter string and fails the caller's comparison.
    while (back.size() < text.size() && !error) {
      back.append(buffer, socket.readSome(buffer, sizeof buffer, error));
    }
    return back;
  }

  testsupport::NetIoThread io_;
  boost::shared_ptr<net::NetStrand> strand_;
};

// No name on a test machine reliably resolves to a refused address and then a working one, so
// the resolved list is handed in: the blocking and the asynchronous connect alike try each
// address in order and stop at the first that connects.
TEST_F(NetSocketTest, ResolvedAddressesAreTriedInOrder) {
  NetScriptedPeer peer(NetScriptedPeer::echo());
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  const boost::asio::ip::tcp::endpoint refused(loopback, testsupport::freeLoopbackPort());
  const boost::asio::ip::tcp::endpoint refusedToo(loopback, testsupport::freeLoopbackPort());
  const boost::asio::ip::tcp::endpoint working(loopback, peer.port());
  struct Case {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    int error;  // 0: connected to the working one
  };
  // Working first means the refused address is never tried; two refused addresses report 10061; an
  // empty list fails with host_not_found.
  const Case kCases[] = {{{refused, working}, 0},
                         {{working, refused}, 0},
                         {{refused, refusedToo}, 10061},
                         {{}, boost::asio::error::host_not_found}};
  // Each passing case connects once with each socket, hence two accepts per case and four in all.
  int accepted = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.endpoints.size() << " addresses, error " << c.error);
    auto blocking = boost::make_shared<net::CommonSocket>(strand_);
    error_code error;
    // connectInOrder returns true only on success, and the error it fills must match the case as
    // well.
    EXPECT_EQ(net::connectInOrder(c.endpoints, blocking->lowestLayer(), error), c.error == 0);
    EXPECT_EQ(error.value(), c.error) << error.message();

    auto async = boost::make_shared<net::CommonSocket>(strand_);
    auto done = std::make_shared<std::promise<error_code>>();
    // The asynchronous connect starts on the strand like every handler here, and the future below
    // waits for its result.
    boost::asio::dispatch(*strand_, [&] {
      async->asyncConnectInOrder(c.endpoints, [done](const error_code& e) { done->set_value(e); });
    });
    auto result = done->get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get().value(), c.error);
    if (c.error == 0) {
      accepted += 2;
      EXPECT_EQ(blocking->remoteEndpoint(), working);
      EXPECT_EQ(async->remoteEndpoint(), working);
      EXPECT_EQ(echo(*async, "second"), "second");
    }
  }
  // The peer counts accepts on its own thread, so the total is polled; any extra connection to the
  // peer keeps it from matching.
  EXPECT_TRUE(testsupport::eventually([&] { return peer.accepted() == accepted; }));
}

TEST_F(NetSocketTest, PlainConnectsToAnAddressOrAResolvedName) {
  NetScriptedPeer peer(NetScriptedPeer::echo());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto socket = boost::make_shared<net::CommonSocket>(strand_);
    ASSERT_FALSE(connect(socket, host, peer.port()));
    EXPECT_EQ(socket->remoteEndpoint().port(), peer.port());
    EXPECT_EQ(echo(*socket, "hello"), "hello");
  }
  auto refused = boost::make_shared<net::CommonSocket>(strand_);
  EXPECT_EQ(connect(refused, "127.0.0.1", testsupport::freeLoopbackPort()).value(), 10061);
}

TEST_F(NetSocketTest, SynchronousConnectTakesAddressesOnly) {
  NetScriptedPeer peer(NetScriptedPeer::echo());
  net::ProxyConfig viaProxy;
  viaProxy.type = 1;
  viaProxy.ip = "127.0.0.1";
  viaProxy.port = peer.port();
  // Each pass asks for the name localhost, once directly and once through a type 1 proxy that is
  // really the echo peer; both socket kinds throw system_error rather than fill error.
  for (const net::ProxyConfig& proxy : {net::ProxyConfig{}, viaProxy}) {
    error_code error;
    auto plain = boost::make_shared<net::CommonSocket>(strand_);
    EXPECT_THROW(plain->connect(proxy, "localhost", peer.port(), error),
                 boost::system::system_error);
    EXPECT_THROW(tlsSocket()->connect(proxy, "localhost", peer.port(), error),
                 boost::system::system_error);
  }
  // No accept on the peer shows that each throw came before any TCP connection, even one to the
  // proxy.
  EXPECT_EQ(peer.accepted(), 0);

  auto plain = boost::make_shared<net::CommonSocket>(strand_);
  error_code error;
  plain->connect({}, "127.0.0.1", peer.port(), error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(echo(*plain, "sync"), "sync");
}

TEST_F(NetSocketTest, SilentProxyTimesOutWith10060) {
  // The peer accepts, says nothing and holds the connection for up to 5 s, longer than the 1 s
  // step timeout, so types 1, 2 and 3 all stall on the first reply with 10060, for plain and TLS
  // sockets alike.
  NetScriptedPeer silent([](testsupport::NetPeerConnection& c) { c.waitForClose(5s); });
  net::ProxyConfig proxy;
  proxy.ip = "127.0.0.1";
  proxy.port = silent.port();
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    proxy.type = type;
    EXPECT_EQ(
        connect(boost::make_shared<net::CommonSocket>(strand_), "127.0.0.1", 80, proxy).value(),
        10060);
    EXPECT_EQ(connect(tlsSocket(), "127.0.0.1", 80, proxy).value(), 10060);
  }
  proxy.type = 7;
  EXPECT_TRUE(connect(boost::make_shared<net::CommonSocket>(strand_), "127.0.0.1", 80, proxy));
  EXPECT_TRUE(connect(tlsSocket(), "127.0.0.1", 80, proxy));
}

TEST_F(NetSocketTest, TlsWithoutProxyNeedsAnAddressAndFailsAtOnce) {
  bool called = false;
  error_code error;
  // Called from the test thread, off the strand: a host name with no proxy is refused before any
  // I/O, so the handler has already run when asyncConnect returns.
  tlsSocket()->asyncConnect({}, "localhost", 443, [&](const error_code& e) {
    called = true;
    error = e;
  });
  EXPECT_TRUE(called);  // before any network work
  EXPECT_EQ(error, boost::asio::error::invalid_argument);
}

// The peer is checked by chain and by name; a failure prints the four lines and closes first.
TEST_F(NetSocketTest, TlsVerifiesChainAndAddress) {
  const auto& certificates = NetTestCertificates::get();
  struct Case {
    const char* name;
    std::string certificate, key;
    bool accepted;
    int verifyError;
  };
  const Case kCases[] = {
      {"certificate for 127.0.0.1", certificates.serverPem, certificates.serverKey, true, 0},
      {"certificate for another name", certificates.otherNamePem, certificates.otherNameKey, false,
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"certificate from an unknown CA", certificates.strangerPem, certificates.strangerKey, false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NetTlsEchoServer server(c.certificate, c.key);
    auto socket = tlsSocket();
    // stderr is captured around the connect alone, so printed holds only what verification wrote.
    testing::internal::CaptureStderr();
    const error_code error = connect(socket, "127.0.0.1", server.port());
    const std::string printed = testing::internal::GetCapturedStderr();
    if (c.accepted) {
      ASSERT_FALSE(error) << error.message();
      EXPECT_EQ(printed, "");
      EXPECT_EQ(echo(*socket, "over tls"), "over tls");
      continue;
    }
    EXPECT_TRUE(error);
    EXPECT_FALSE(socket->lowestLayer().is_open());
    // The expected report gives depth 0 and the issuer and subject as /CN= names, then the case's
    // OpenSSL error number and its text.
    const std::regex lines(
        "-Error with certificate at depth: 0\n"
        "  issuer   = /CN=[a-z-]+\n"
        "  subject  = /CN=[a-z]+\n"
        "  err " +
        std::to_string(c.verifyError) + ":[^\n]+\n");
    EXPECT_TRUE(std::regex_match(printed, lines)) << printed;
    // No completed handshake on the server side shows that the client stopped during the
    // handshake.
    EXPECT_EQ(server.handshakes(), 0);
  }
}

// Through a proxy the host name travels as SNI and must match the certificate.
TEST_F(NetSocketTest, TlsThroughProxySendsTheNameAndChecksIt) {
  const std::string tinyproxy = testsupport::findProgram("tinyproxy");
  if (tinyproxy.empty()) GTEST_SKIP() << "tinyproxy is not installed";
  const testsupport::TempDirectory dir;
  const uint16_t port = testsupport::freeLoopbackPort();
  std::ofstream(dir.file("tinyproxy.conf"))
      << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
      << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
  testsupport::NetPeerProcess process(tinyproxy, {"-d", "-c", dir.file("tinyproxy.conf")},
                                      dir.file("tinyproxy.log"));
  ASSERT_TRUE(process.waitListening(port)) << process.log();
  net::ProxyConfig proxy;
  proxy.type = 1;
  proxy.ip = "127.0.0.1";
  proxy.port = port;

  const auto& certificates = NetTestCertificates::get();
  NetTlsEchoServer good(certificates.serverPem, certificates.serverKey);
  auto socket = tlsSocket();
  // Through a proxy a host name is accepted, unlike the direct TLS case above, and the server sees
  // it as the SNI name.
  const error_code through = connect(socket, "localhost", good.port(), proxy);
  ASSERT_FALSE(through) << through.message() << "\n" << process.log();
  EXPECT_EQ(good.serverName(), "localhost");
  EXPECT_EQ(echo(*socket, "named"), "named");

  NetTlsEchoServer other(certificates.otherNamePem, certificates.otherNameKey);
  testing::internal::CaptureStderr();
  // The same name against a certificate for another name fails with the host name error, where the
  // direct connection by address gave the IP address error.
  const error_code error = connect(tlsSocket(), "localhost", other.port(), proxy);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(error);
  EXPECT_NE(printed.find("  err " + std::to_string(X509_V_ERR_HOSTNAME_MISMATCH) + ":"),
            std::string::npos)
      << printed;
}

TEST_F(NetSocketTest, TlsBelowVersion12IsRefusedWhateverTheContextAllows) {
  const auto& certificates = NetTestCertificates::get();
  NetTlsEchoServer old(certificates.serverPem, certificates.serverKey, TLS1_1_VERSION);
  // A context that would take TLS 1.1.
  auto context = net::makeClientTlsContext(certificates.caPem);
  // Security level 0 and a TLS 1.0 floor leave this context willing to use TLS 1.1.
  SSL_CTX_set_security_level(context->native_handle(), 0);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_VERSION);

  {
    // The bare stream on that context does talk TLS 1.1 to this server.
    boost::asio::io_context io;
    ssl::stream<boost::asio::ip::tcp::socket> bare(io, *context);
    bare.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), old.port()});
    error_code error;
    bare.handshake(ssl::stream_base::client, error);
    if (error) GTEST_SKIP() << "this OpenSSL cannot speak TLS 1.1 at all: " << error.message();
    EXPECT_EQ(SSL_version(bare.native_handle()), TLS1_1_VERSION);
  }
  auto socket = boost::make_shared<net::SSLSocket>(strand_, context);
  // The same context inside SSLSocket fails to connect and closes the socket, so the 1.2 floor
  // comes from SSLSocket itself.
  EXPECT_TRUE(connect(socket, "127.0.0.1", old.port()));
  EXPECT_FALSE(socket->lowestLayer().is_open());
}

}  // namespace
