#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "net/proxy_connect.h"

namespace net {

// Serialises every handler of a connection; its I/O service is the owning client's network one.
using NetStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The transport under one connection: plain TCP or TLS over TCP. Always held by a shared
// pointer; asynchronous operations hold one until their completions have run. The stream is
// built on the connection's strand, so its completions run there.
class NetSocket : public boost::enable_shared_from_this<NetSocket> {
 public:
  using ConnectHandler = std::function<void(const boost::system::error_code&)>;

  virtual ~NetSocket() = default;

  virtual void cancel(boost::system::error_code& error) = 0;
  virtual void close(boost::system::error_code& error) = 0;
  virtual void shutdown(boost::asio::socket_base::shutdown_type how,
                        boost::system::error_code& error) = 0;
  // Connects directly or through the proxy; the completion is called exactly once, with the
  // error already in the system's values (10060 for a silent proxy). Never throws.
  virtual void asyncConnect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                            ConnectHandler completion) = 0;
  // Blocks the caller. host must be an IP literal, else boost::system::system_error is thrown
  // before any traffic.
  virtual void connect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                       boost::system::error_code& error) = 0;
  // Writes every byte or throws boost::system::system_error.
  virtual void write(const char* data, std::size_t length) = 0;
  virtual boost::asio::ip::tcp::endpoint localEndpoint() = 0;   // throws
  virtual boost::asio::ip::tcp::endpoint remoteEndpoint() = 0;  // throws
  virtual boost::asio::ip::tcp::socket& lowestLayer() = 0;
  // Blocks until at least one byte or an error.
  virtual std::size_t readSome(char* buffer, std::size_t length,
                               boost::system::error_code& error) = 0;
};

// What the plain and the TLS socket do alike, through the TCP socket underneath.
template <typename Stream>
class TSocket : public NetSocket {
 public:
  Stream& stream() { return *stream_; }

  void cancel(boost::system::error_code& error) override { lowestLayer().cancel(error); }
  void close(boost::system::error_code& error) override { lowestLayer().close(error); }
  void shutdown(boost::asio::socket_base::shutdown_type how,
                boost::system::error_code& error) override {
    lowestLayer().shutdown(how, error);
  }
  void write(const char* data, std::size_t length) override {
    boost::asio::write(*stream_, boost::asio::buffer(data, length));
  }
  boost::asio::ip::tcp::endpoint localEndpoint() override { return lowestLayer().local_endpoint(); }
  boost::asio::ip::tcp::endpoint remoteEndpoint() override {
    return lowestLayer().remote_endpoint();
  }
  boost::asio::ip::tcp::socket& lowestLayer() override {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      return *stream_;
    } else {
      return stream_->next_layer();
    }
  }
  std::size_t readSome(char* buffer, std::size_t length,
                       boost::system::error_code& error) override {
    return stream_->read_some(boost::asio::buffer(buffer, length), error);
  }

 protected:
  explicit TSocket(boost::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  boost::shared_ptr<Stream> stream_;
};

// The error a connect reports for a proxy result: 10060 for a silent proxy, else the routine's.
boost::system::error_code proxyResultError(int result, const boost::system::error_code& error);

}  // namespace net
