/*
 * Performs bounded blocking I/O on a TCP socket's raw descriptor. Each send, receive or connect is
 * first tried without blocking; when the kernel would block, waitFor polls the descriptor for
 * whatever time the Deadline still allows. Each function returns false at its first failure, with
 * the error_code set through utils::mapSystemError. sendAll and recvExact pass MSG_DONTWAIT on
 * each call and leave the socket's mode alone, while connectEndpoint switches the socket to
 * non-blocking for the connect and back to blocking afterwards.
 */
#include "net/deadline_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/error.hpp>
#include <cstdint>

#include "utils/system_error.h"

namespace net {

using boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// errno is read here, so this must be called before any other call that could overwrite it.
error_code lastSystemError() {
  return utils::mapSystemError(error_code(errno, boost::system::system_category()));
}

Deadline::Deadline(std::chrono::milliseconds timeout)
    : unlimited_(timeout.count() <= 0), end_(Clock::now() + timeout) {}

int Deadline::pollTimeout() const {
  if (unlimited_) return -1;
  // Rounding up keeps a fraction of a millisecond from becoming 0, which would end the wait early:
  // 1.2 ms left gives 2. Once the deadline has passed, the negative remainder clamps to 0, so poll
  // checks once and returns.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

bool waitFor(int fd, short events, const Deadline& deadline, error_code& error) {
  // Only EINTR repeats the poll, and the timeout is computed again each time, so interruptions
  // never stretch the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    const int timeout = deadline.pollTimeout();
    const int n = ::poll(&p, 1, timeout);
    // Readiness includes error and hang-up conditions, which poll reports whatever events asked
    // for; the next send or recv then surfaces the actual error.
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    error = n == 0 ? error_code(utils::SystemError::kTimedOut) : lastSystemError();
    return false;
  }
}

bool sendAll(tcp::socket& socket, const void* data, std::size_t length, const Deadline& deadline,
             error_code& error) {
  const int fd = socket.native_handle();
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      length -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline, error)) return false;
    } else {
      error = lastSystemError();
      return false;
    }
  }
  return true;
}

bool recvExact(tcp::socket& socket, void* out, std::size_t length, const Deadline& deadline,
               error_code& error) {
  const int fd = socket.native_handle();
  auto* p = static_cast<char*>(out);
  while (length > 0) {
    const ssize_t n = ::recv(fd, p, length, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      length -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      // recv returning 0 means the peer shut down in order before length bytes arrived.
      error = boost::asio::error::eof;
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLIN, deadline, error)) return false;
    } else {
      error = lastSystemError();
      return false;
    }
  }
  return true;
}

bool connectEndpoint(tcp::socket& socket, const tcp::endpoint& endpoint,
                     std::chrono::milliseconds timeout, error_code& error) {
  error_code ignored;
  // Any earlier descriptor is dropped first, so each attempt gets a new socket; a close error on
  // an unopened socket does not matter.
  socket.close(ignored);
  socket.open(endpoint.protocol(), error);
  if (!error) socket.non_blocking(true, error);
  if (error) return false;
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. An interrupted connect goes on in the
    // background, so both cases wait for writability.
    if (errno != EINPROGRESS && errno != EINTR) {
      error = lastSystemError();
      return false;
    }
    if (!waitFor(fd, POLLOUT, Deadline(timeout), error)) return false;
    int soError = 0;
    socklen_t size = sizeof soError;
    // After the descriptor turns writable, SO_ERROR holds the connect's actual outcome.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size) != 0) {
      error = lastSystemError();
      return false;
    }
    if (soError != 0) {
      error = utils::mapSystemError(error_code(soError, boost::system::system_category()));
      return false;
    }
  }
  // When restoring blocking mode fails, that error is the result.
  socket.non_blocking(false, error);
  return !error;
}

}  // namespace net
