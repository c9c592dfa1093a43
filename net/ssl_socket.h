#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "net/net_socket.h"

namespace net {

// TLS over TCP, client role. Whatever the context allows, the socket refuses anything below
// TLS 1.2. Before the handshake it names the peer: a host name goes out as SNI and must match the
// certificate, an IP literal must match the certificate's IP addresses; both count only when the
// stream's verify mode asks for peer verification.
class SSLSocket : public TSocket<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> {
 public:
  SSLSocket(const boost::shared_ptr<NetStrand>& strand,
            const boost::shared_ptr<boost::asio::ssl::context>& context);
  ~SSLSocket() override;

  // Without a proxy the host must be an IP literal (a host name completes with the parse error);
  // through a proxy it is handed on unchanged. A failed handshake closes the socket first.
  void asyncConnect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                    ConnectHandler completion) override;
  void connect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
               boost::system::error_code& error) override;

 private:
  bool nameThePeer(const std::string& host, boost::system::error_code& error);
  void startHandshake(const std::string& host, ConnectHandler completion);

  boost::shared_ptr<boost::asio::ssl::context> context_;
};

// A client context: the generic TLS method with TLS 1.2 at least, trusting the CA file (throws
// boost::system::system_error "load_verify_file" when it cannot be read).
boost::shared_ptr<boost::asio::ssl::context> makeClientTlsContext(const std::string& caPath);

// The verification callback of TLS clients: a preverified certificate passes; any other is
// refused after four lines on standard error (depth, issuer, subject, error code and text).
bool verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context);

}  // namespace net
