#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "net/net_socket.h"

namespace net {

// Plain TCP. Asynchronous connects resolve host names; synchronous ones take IP literals only.
class CommonSocket : public TSocket<boost::asio::ip::tcp::socket> {
 public:
  explicit CommonSocket(const boost::shared_ptr<NetStrand>& strand);
  ~CommonSocket() override;

  // A proxy exchange runs at once on the calling thread; a direct connect resolves a host name
  // (families with a configured address only) and tries each address in turn.
  void asyncConnect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                    ConnectHandler completion) override;
  void connect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
               boost::system::error_code& error) override;
  // The resolved addresses, tried in order, closing the socket between attempts; the completion
  // gets the first success or the last failure.
  void asyncConnectInOrder(std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                           ConnectHandler completion);

 private:
  boost::shared_ptr<boost::asio::ip::tcp::resolver> resolver_;
};

}  // namespace net
