#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// Certificates made once per test process with the openssl command, in a temporary directory:
// a CA; from it a server certificate for 127.0.0.1 and localhost and one for other.example; and
// a second CA with a server certificate for 127.0.0.1 that the first CA does not know.
struct NetTestCertificates {
  std::string caPem;
  std::string serverPem, serverKey;        // IP:127.0.0.1, DNS:localhost
  std::string otherNamePem, otherNameKey;  // DNS:other.example
  std::string strangerPem, strangerKey;    // IP:127.0.0.1, signed by the unknown CA

  // Throws std::runtime_error when openssl fails.
  static const NetTestCertificates& get();
};

// A TLS echo server on 127.0.0.1 with its own thread: completes handshakes as a server, echoes
// every byte, and records the name a client asked for (SNI).
class NetTlsEchoServer {
 public:
  // maxVersion: an OpenSSL protocol version (TLS1_1_VERSION ...) to cap the server at; 0 leaves
  // the library's range, a cap below TLS 1.2 also lowers the security level so the old version
  // is really offered.
  NetTlsEchoServer(const std::string& certificatePem, const std::string& keyPem,
                   int maxVersion = 0);
  ~NetTlsEchoServer();
  NetTlsEchoServer(const NetTlsEchoServer&) = delete;
  NetTlsEchoServer& operator=(const NetTlsEchoServer&) = delete;

  uint16_t port() const { return port_; }
  std::string serverName() const;
  int handshakes() const { return handshakes_.load(); }

 private:
  struct Session;
  void accept();

  // Before the service, so sessions that the service still holds go first.
  boost::asio::ssl::context context_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  mutable std::mutex mutex_;
  std::string serverName_;
  std::thread thread_;
};

}  // namespace testsupport
