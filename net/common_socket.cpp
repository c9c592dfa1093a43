/*
 * Opens the client's TCP connection, either through a configured proxy or directly, resolving host
 * names and trying each resolved endpoint in turn. The socket and the resolver are made on the
 * given strand, so their completions run there. Each asynchronous completion captures a shared
 * pointer to the object, keeping it alive until the completion runs. Asio errors reach the caller
 * through utils::mapSystemError, and proxy results through proxyResultError.
 */
#include "net/common_socket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "utils/address.h"
#include "utils/system_error.h"

namespace net {

using boost::asio::ip::tcp;
using boost::system::error_code;

CommonSocket::CommonSocket(const boost::shared_ptr<NetStrand>& strand)
    : TSocket(boost::make_shared<tcp::socket>(*strand)),
      resolver_(boost::make_shared<tcp::resolver>(*strand)) {}

CommonSocket::~CommonSocket() {
  error_code ignored;
  if (stream_->is_open()) stream_->close(ignored);
}

void CommonSocket::asyncConnect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                                ConnectHandler completion) {
  // A nonzero proxy type connects synchronously, blocking this call, and calls completion before
  // returning.
  if (proxy.type != 0) {
    error_code error;
    const int result = connectThrough(proxy, host + ":" + std::to_string(port), *stream_, error);
    completion(proxyResultError(result, error));
    return;
  }
  auto self = shared_from_this();
  error_code parse;
  const auto address = boost::asio::ip::make_address(host, parse);
  // The direct connect needs both checks to pass; anything else, host names included, goes to the
  // resolver.
  if (utils::isIpAddress(host) && !parse) {
    stream_->async_connect(tcp::endpoint(address, port),
                           [self, completion = std::move(completion)](const error_code& error) {
                             completion(utils::mapSystemError(error));
                           });
    return;
  }
  resolver_->async_resolve(host, std::to_string(port), tcp::resolver::address_configured,
                           [this, self, completion = std::move(completion)](
                               const error_code& error, const tcp::resolver::results_type& found) {
                             if (error) {
                               completion(utils::mapSystemError(error));
                               return;
                             }
                             std::vector<tcp::endpoint> endpoints;
                             for (const auto& entry : found) endpoints.push_back(entry.endpoint());
                             asyncConnectInOrder(std::move(endpoints), completion);
                           });
}

void CommonSocket::asyncConnectInOrder(std::vector<tcp::endpoint> endpoints,
                                       ConnectHandler completion) {
  // An empty result reports host_not_found unmapped, instead of starting a connect with nothing to
  // try.
  if (endpoints.empty()) {
    completion(boost::asio::error::host_not_found);
    return;
  }
  // The range overload tries the endpoints in order and stops at the first that connects.
  boost::asio::async_connect(*stream_, std::move(endpoints),
                             [self = shared_from_this(), completion = std::move(completion)](
                                 const error_code& result, const tcp::endpoint&) {
                               completion(utils::mapSystemError(result));
                             });
}

void CommonSocket::connect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                           error_code& error) {
  // The result is discarded, so this blocking path never resolves a name before connecting.
  boost::asio::ip::make_address(host);  // throws for anything but an IP literal
  const int result = connectThrough(proxy, host + ":" + std::to_string(port), *stream_, error);
  error = proxyResultError(result, error);
}

}  // namespace net
