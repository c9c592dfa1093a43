#pragma once

// Blocking I/O on a TCP socket's descriptor where every wait ends at a deadline: what the proxy
// exchanges and the bounded direct connect are made of.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>

namespace net {

class Deadline {
 public:
  // A timeout of 0 or less never expires.
  explicit Deadline(std::chrono::milliseconds timeout);

  // Milliseconds left for poll: -1 without limit, 0 once expired.
  int pollTimeout() const;

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

// The calling thread's errno as the system's error value.
boost::system::error_code lastSystemError();

// False with error set (10060 when the deadline passed) when the descriptor is not ready in time.
bool waitFor(int fd, short events, const Deadline& deadline, boost::system::error_code& error);

bool sendAll(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t length,
             const Deadline& deadline, boost::system::error_code& error);

// A short read before the deadline is not enough: exactly length bytes, or an error.
bool recvExact(boost::asio::ip::tcp::socket& socket, void* out, std::size_t length,
               const Deadline& deadline, boost::system::error_code& error);

// Closes the socket, opens it for the endpoint's family and connects, bounded by timeout when it
// is positive. The socket is left blocking.
bool connectEndpoint(boost::asio::ip::tcp::socket& socket,
                     const boost::asio::ip::tcp::endpoint& endpoint,
                     std::chrono::milliseconds timeout, boost::system::error_code& error);

}  // namespace net
