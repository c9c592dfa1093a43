/*
 * A TLS client socket that connects directly or through a proxy, then names the peer and runs the
 * client handshake. The direct path connects asynchronously and hands over to startHandshake from
 * the connect handler; the proxy path connects via connectThrough inside asyncConnect before the
 * handshake starts. Any failure during naming or the handshake closes the TCP layer before the
 * completion runs. The file also builds the client context and holds the certificate verification
 * callback.
 */
#include "net/ssl_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include "utils/system_error.h"

namespace net {

using boost::asio::ip::tcp;
using boost::system::error_code;
namespace ssl = boost::asio::ssl;

SSLSocket::SSLSocket(const boost::shared_ptr<NetStrand>& strand,
                     const boost::shared_ptr<ssl::context>& context)
    : TSocket(boost::make_shared<ssl::stream<tcp::socket>>(*strand, *context)), context_(context) {
  // Set on this connection's own SSL object, so the floor holds even if the shared context allows
  // older versions.
  SSL_set_min_proto_version(stream_->native_handle(), TLS1_2_VERSION);
}

SSLSocket::~SSLSocket() {
  // The close error is discarded so the destructor cannot throw.
  error_code ignored;
  if (lowestLayer().is_open()) lowestLayer().close(ignored);
}

bool SSLSocket::nameThePeer(const std::string& host, error_code& error) {
  SSL* ssl = stream_->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  error_code parse;
  boost::asio::ip::make_address(host, parse);
  bool ok;
  if (!parse) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    // The wildcard must be the whole leftmost label: *.a.b can match x.a.b, but x*.a.b matches
    // nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  // A refused name fails the connection with invalid_argument, and no handshake starts.
  if (!ok) error = boost::asio::error::invalid_argument;
  return ok;
}

// Never throws: a failure to start reaches the completion as 995.
void SSLSocket::startHandshake(const std::string& host, ConnectHandler completion) {
  error_code error;
  try {
    if (nameThePeer(host, error)) {
      // The handler holds self, so the socket lives until the handshake completes, even though the
      // lambda uses this.
      auto self = shared_from_this();
      stream_->async_handshake(ssl::stream_base::client,
                               [this, self, completion](const error_code& result) {
                                 if (result) {
                                   error_code ignored;
                                   // A failed handshake closes the TCP layer before the completion
                                   // sees the error.
                                   lowestLayer().close(ignored);
                                 }
                                 completion(utils::mapSystemError(result));
                               });
      return;
    }
  } catch (const std::exception&) {
    error = utils::SystemError::kOperationAborted;
  }
  // This is reached after a refused name or an exception, and it closes the socket before
  // reporting.
  error_code ignored;
  lowestLayer().close(ignored);
  completion(error);
}

void SSLSocket::asyncConnect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                             ConnectHandler completion) {
  try {
    if (proxy.type == 0) {
      error_code parse;
      const auto address = boost::asio::ip::make_address(host, parse);
      if (parse) {
        completion(parse);
        return;
      }
      // The cast is needed because shared_from_this yields the base type, and the handler calls
      // startHandshake on it.
      auto self = boost::static_pointer_cast<SSLSocket>(shared_from_this());
      lowestLayer().async_connect(tcp::endpoint(address, port),
                                  [self, host, completion](const error_code& error) {
                                    if (error) {
                                      completion(utils::mapSystemError(error));
                                    } else {
                                      self->startHandshake(host, completion);
                                    }
                                  });
      return;
    }
    error_code error;
    // The proxy is asked for "host:port"; any result other than kProxyConnected is turned into an
    // error code and ends the connection attempt.
    const int result =
        connectThrough(proxy, host + ":" + std::to_string(port), lowestLayer(), error);
    if (result != kProxyConnected) {
      completion(proxyResultError(result, error));
      return;
    }
  } catch (const std::exception&) {
    completion(utils::SystemError::kOperationAborted);
    return;
  }
  // This is reached only after the proxy has connected.
  startHandshake(host, std::move(completion));
}

void SSLSocket::connect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                        error_code& error) {
  // Unlike asyncConnect, the synchronous form requires an IP literal on the proxy path as well,
  // and it reports a host name by exception.
  boost::asio::ip::make_address(host);  // throws for anything but an IP literal
  const int result = connectThrough(proxy, host + ":" + std::to_string(port), lowestLayer(), error);
  error = proxyResultError(result, error);
  if (error) return;
  if (!nameThePeer(host, error)) return;
  stream_->handshake(ssl::stream_base::client, error);
  // The handshake error is mapped the same way as in the asynchronous path.
  error = utils::mapSystemError(error);
}

boost::shared_ptr<ssl::context> makeClientTlsContext(const std::string& caPath) {
  // The generic method negotiates the highest shared version, and the floor below it keeps TLS 1.2
  // as the minimum.
  auto context = boost::make_shared<ssl::context>(ssl::context::sslv23);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->load_verify_file(caPath);
  return context;
}

bool verifyCertificate(bool preverified, ssl::verify_context& context) {
  if (preverified) return true;
  X509_STORE_CTX* store = context.native_handle();
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const int error = X509_STORE_CTX_get_error(store);
  // The buffers start empty, so a missing certificate prints blank names; longer names are cut to
  // 255 characters.
  char issuer[256] = "";
  char subject[256] = "";
  if (certificate != nullptr) {
    X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, sizeof issuer);
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
  }
  std::fprintf(stderr, "-Error with certificate at depth: %i\n", depth);
  std::fprintf(stderr, "  issuer   = %s\n", issuer);
  std::fprintf(stderr, "  subject  = %s\n", subject);
  std::fprintf(stderr, "  err %i:%s\n", error, X509_verify_cert_error_string(error));
  // Returning false makes the handshake fail with this verification error.
  return false;
}

}  // namespace net
