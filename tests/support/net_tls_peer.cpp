/*
 * Provides TLS fixtures for tests: certificates generated once per process by running the openssl
 * command, and an echo server built on Boost.Asio's SSL stream. NetTestCertificates::get creates
 * two independent CAs and three leaf certificates in a temporary directory on its first call and
 * returns the same paths afterwards. NetTlsEchoServer accepts on a kernel-chosen loopback port and
 * runs all asynchronous work on one background thread. Each connection gets a Session kept alive
 * by the shared_ptr captured in its pending handlers. The requested server name is recorded both
 * by the SNI callback and again after each successful handshake.
 */
#include "tests/support/net_tls_peer.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// Output is discarded, so a failure shows only as the exception naming the command; any nonzero
// status from system() throws.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// Self-signed, with the CA constraint and the certificate-signing key usage both critical, so
// verifiers accept it as an issuer; -nodes leaves the key unencrypted so servers can load it
// without a passphrase.
void makeCa(const fs::path& dir, const std::string& name) {
  const std::string base = (dir / name).string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 -keyout " +
      base + ".key -out " + base + ".pem -subj '/CN=" + name +
      "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

void makeLeaf(const fs::path& dir, const std::string& ca, const std::string& name,
              const std::string& altNames) {
  const std::string base = (dir / name).string();
  const std::string caBase = (dir / ca).string();
  std::ofstream(base + ".ext") << "subjectAltName=" << altNames << "\n"
                               << "extendedKeyUsage=serverAuth\n";
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base +
      ".key -out " + base + ".csr -subj '/CN=" + name + "'");
  // -CAcreateserial creates the CA's serial file on first use, so later leaves signed by the same
  // CA get distinct serial numbers.
  run("openssl x509 -req -days 3 -in " + base + ".csr -CA " + caBase + ".pem -CAkey " + caBase +
      ".key -CAcreateserial -out " + base + ".pem -extfile " + base + ".ext");
}

}  // namespace

// The lambda runs under the guard for static initialisation, so concurrent first callers wait and
// share one result; if openssl fails, the exception propagates and the next call tries again.
const NetTestCertificates& NetTestCertificates::get() {
  // Read by servers and clients until the process ends; the folder goes with its statics.
  static const TempDirectory folder;
  static const NetTestCertificates* const made = [] {
    const fs::path dir = folder.path();
    makeCa(dir, "ca");
    makeCa(dir, "stranger-ca");
    // server and stranger carry the same names, so only the issuing CA tells them apart; other
    // comes from the trusted CA but for a name that does not match 127.0.0.1.
    makeLeaf(dir, "ca", "server", "IP:127.0.0.1,DNS:localhost");
    makeLeaf(dir, "ca", "other", "DNS:other.example");
    makeLeaf(dir, "stranger-ca", "stranger", "IP:127.0.0.1,DNS:localhost");
    auto* certificates = new NetTestCertificates;
    certificates->caPem = (dir / "ca.pem").string();
    certificates->serverPem = (dir / "server.pem").string();
    certificates->serverKey = (dir / "server.key").string();
    certificates->otherNamePem = (dir / "other.pem").string();
    certificates->otherNameKey = (dir / "other.key").string();
    certificates->strangerPem = (dir / "stranger.pem").string();
    certificates->strangerKey = (dir / "stranger.key").string();
    return certificates;
  }();
  return *made;
}

// Each handler captures a shared_ptr to the session, so the session and its socket live while an
// operation is pending; when a handler returns without starting another, the last copy goes and
// the socket is closed.
struct NetTlsEchoServer::Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket socket, boost::asio::ssl::context& context, NetTlsEchoServer& owner)
      : stream(std::move(socket), context), owner(owner), buffer(65536) {}

  void start() {
    stream.async_handshake(boost::asio::ssl::stream_base::server,
                           [self = shared_from_this()](const boost::system::error_code& error) {
                             if (error) return;
                             // Read again after the handshake, so the recorded name is the one
                             // from this completed handshake, overwriting what the callback set; a
                             // client without SNI leaves it empty.
                             const char* name = SSL_get_servername(self->stream.native_handle(),
                                                                   TLSEXT_NAMETYPE_host_name);
                             {
                               std::lock_guard<std::mutex> guard(self->owner.mutex_);
                               self->owner.serverName_ = name ? name : "";
                             }
                             // Counted only for handshakes that succeed, and after serverName_ is
                             // updated.
                             self->owner.handshakes_.fetch_add(1);
                             self->read();
                           });
  }
  // Only one read is outstanding at a time, and the next read starts only after the echo write
  // completes, so the single buffer is never refilled while it is being sent; an error on either
  // side ends the session.
  void read() {
    stream.async_read_some(
        boost::asio::buffer(buffer),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
          if (error) return;
          boost::asio::async_write(self->stream, boost::asio::buffer(self->buffer.data(), n),
                                   [self](const boost::system::error_code& e, std::size_t) {
                                     if (!e) self->read();
                                   });
        });
  }

  boost::asio::ssl::stream<tcp::socket> stream;
  NetTlsEchoServer& owner;
  std::vector<char> buffer;
};

// The acceptor binds port 0 on loopback, and port_ later reads back the port the kernel chose.
NetTlsEchoServer::NetTlsEchoServer(const std::string& certificatePem, const std::string& keyPem,
                                   int maxVersion)
    : context_(boost::asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  context_.use_certificate_chain_file(certificatePem);
  context_.use_private_key_file(keyPem, boost::asio::ssl::context::pem);
  if (maxVersion != 0) {
    SSL_CTX* native = context_.native_handle();
    if (maxVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(native, 0);
    // A minimum of 0 removes the lower bound, so with a cap such as TLS1_1_VERSION the server
    // accepts whichever versions up to the cap the library still supports.
    SSL_CTX_set_min_proto_version(native, 0);
    SSL_CTX_set_max_proto_version(native, maxVersion);
  }
  // The name a client asks for, seen as its hello arrives.
  SSL_CTX_set_tlsext_servername_arg(context_.native_handle(), this);
  // The unary plus turns the captureless lambda into the plain function pointer the C callback
  // needs, and arg is the pointer set just above. It runs on the io thread while the hello is
  // processed and returns OK, so a missing name does not fail the handshake.
  SSL_CTX_set_tlsext_servername_callback(
      context_.native_handle(), +[](SSL* ssl, int*, void* arg) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        auto* self = static_cast<NetTlsEchoServer*>(arg);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->serverName_ = name ? name : "";
        return SSL_TLSEXT_ERR_OK;
      });
  port_ = acceptor_.local_endpoint().port();
  accept();
  // The io thread starts last, once the context and the first accept are ready; run keeps going
  // while an accept or session operation is pending.
  thread_ = std::thread([this] { io_.run(); });
}

// stop makes run return without running pending handlers; the join has to come before the members
// are destroyed, since the thread uses io_ and this.
NetTlsEchoServer::~NetTlsEchoServer() {
  io_.stop();
  thread_.join();
}

// Re-arms after every successful accept, so connections are taken one after another; an error ends
// the chain and nothing more is accepted.
void NetTlsEchoServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
    if (error) return;
    std::make_shared<Session>(std::move(socket), context_, *this)->start();
    accept();
  });
}

std::string NetTlsEchoServer::serverName() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return serverName_;
}

}  // namespace testsupport
