/*
 * Runs a loopback TCP server for tests in which each connection is handled by a caller-supplied
 * script. The constructor binds a kernel-chosen port and starts an accept thread. That thread
 * polls every 20 ms and starts one thread per accepted socket, wrapping the socket in a
 * NetPeerConnection that shares the peer's stop flag. Every connection read waits through
 * waitReadable, which polls in slices of at most 20 ms, so setting stop in the destructor ends
 * blocked scripts within about that time.
 */
#include "tests/support/net_scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace testsupport {

using Clock = std::chrono::steady_clock;

// Disables Nagle so each write, and in writeByteByByte each single byte, goes out as its own
// segment instead of being merged; a failure of setsockopt is ignored.
NetPeerConnection::NetPeerConnection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

NetPeerConnection::~NetPeerConnection() { close(); }

// A second call does nothing since fd_ is set to -1; after close every read returns empty at once
// because waitReadable checks fd_.
void NetPeerConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Polls in slices of at most 20 ms instead of once for the whole time, so a stop seen between
// slices ends the wait early; with 50 ms left it polls 20, 20, then 10. A poll error just retries
// until the deadline, and a hang-up or error event counts as readable so the next recv sees the
// close.
bool NetPeerConnection::waitReadable(Clock::time_point deadline) {
  while (!stop_.load() && fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20)));
    if (n > 0) return true;
  }
  return false;
}

// Each recv asks for at most what is still missing, so bytes after the nth stay in the socket for
// the next call.
std::string NetPeerConnection::read(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buffer[4096];
  while (out.size() < n && waitReadable(deadline)) {
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Reads one byte per recv so nothing past the terminator is consumed, and the tail check after
// each byte finds `end` even when it straddles two segments; with an empty `end` it returns after
// the first byte.
std::string NetPeerConnection::readUntil(std::string_view end, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char c;
  while (waitReadable(deadline)) {
    const ssize_t got = ::recv(fd_, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.push_back(c);
    if (out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0) {
      break;
    }
  }
  return out;
}

// Unlike read, it keeps collecting until the deadline even after data arrives; only a close, a
// receive error or stop ends it sooner.
std::string NetPeerConnection::readFor(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buffer[4096];
  while (waitReadable(deadline)) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Loops only to retry EINTR, and each retry starts a fresh timeout. It also returns empty without
// *closed on timeout or stop, which lets echo tell a quiet connection from a closed one.
std::string NetPeerConnection::readSome(std::chrono::milliseconds timeout, bool* closed) {
  *closed = false;
  char buffer[65536];
  while (waitReadable(Clock::now() + timeout)) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *closed = true;
      return {};
    }
    return std::string(buffer, static_cast<std::size_t>(got));
  }
  return {};
}

// MSG_NOSIGNAL turns a send on a closed socket into an error return instead of a SIGPIPE that
// would end the test process; failures are silent, so scripts learn of a close from their next
// read.
void NetPeerConnection::write(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The sleep after each byte, together with TCP_NODELAY, gives the receiver a chance to see each
// byte in a separate receive; a 5-byte string takes at least five pauses.
void NetPeerConnection::writeByteByByte(std::string_view bytes, std::chrono::milliseconds pause) {
  for (char c : bytes) {
    write(std::string_view(&c, 1));
    std::this_thread::sleep_for(pause);
  }
}

// Incoming data is read and discarded, so the other side's sends do not back up; returns true on
// end of stream or a receive error, and false on timeout or stop.
bool NetPeerConnection::waitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  while (waitReadable(deadline)) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
  return false;
}

// Binding port 0 lets the kernel pick a free port, and getsockname then reads that port back into
// address, which is why size is passed by pointer.
NetScriptedPeer::NetScriptedPeer(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("scripted peer cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, after port_ is set, because acceptLoop uses listenFd_ and script_.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The stop flag ends the accept loop and makes every blocked script read return. The acceptor is
// joined first so that sessions_, which only that thread appends to, no longer grows while it is
// walked.
NetScriptedPeer::~NetScriptedPeer() {
  stop_.store(true);
  acceptor_.join();
  for (auto& session : sessions_) session.join();
  ::close(listenFd_);
}

void NetScriptedPeer::acceptLoop() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms poll lets the loop see stop_ without blocking in accept.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    // The session thread owns its connection, which closes when the script returns; scripts for
    // different connections run at once and share script_ and notes_, so note() takes the mutex.
    sessions_.emplace_back([this, fd] {
      NetPeerConnection connection(fd, stop_);
      script_(connection);
    });
  }
}

std::vector<std::string> NetScriptedPeer::notes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return notes_;
}

void NetScriptedPeer::note(std::string text) {
  std::lock_guard<std::mutex> guard(mutex_);
  notes_.push_back(std::move(text));
}

// readSome returns empty on a timeout without a close, so the loop simply waits again; writing
// that empty view sends nothing.
NetScriptedPeer::Script NetScriptedPeer::echo() {
  return [](NetPeerConnection& connection) {
    bool closed = false;
    while (!closed && !connection.stopping()) connection.write(connection.readSome(10s, &closed));
  };
}

}  // namespace testsupport
