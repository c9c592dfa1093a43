/*
 * Opens TCP connections to a target directly or through an HTTP CONNECT, SOCKS4 or SOCKS5 proxy,
 * using blocking steps that each get their own deadline. connectThrough picks the path from
 * proxy.type. Each proxy handshake first reaches the proxy with directConnect, then sends its
 * request, waits for the first reply bytes and checks the answer. Each path returns a kProxy
 * result code and leaves the error in error. directConnect uses an IP literal as it is or resolves
 * the name, and connectInOrder tries the endpoints one by one until one connects. The shared step
 * timeout can be changed at any time with setProxyStepTimeout.
 */
#include "net/proxy_connect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "net/big_endian.h"
#include "net/deadline_io.h"
#include "utils/address.h"
#include "utils/base64.h"
#include "utils/system_error.h"

namespace net {
namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

// The step timeout in milliseconds, shared by all threads; relaxed order is enough because only
// the value itself is exchanged.
std::atomic<int64_t> stepTimeoutMs{10000};

// A proxy's reply header larger than this is refused.
constexpr std::size_t kMaxReplyHeader = 8192;

// Each call starts a new deadline, so every send and receive step gets the full timeout and does
// not share one budget.
Deadline stepDeadline() { return Deadline(proxyStepTimeout()); }

// Consumes the reply up to and including its blank line and nothing after it, so bytes the
// target sends early stay in the socket for the connection.
bool readReplyHeader(tcp::socket& socket, std::string& header, const Deadline& deadline,
                     error_code& error) {
  const int fd = socket.native_handle();
  char buffer[kMaxReplyHeader];
  for (;;) {
    // room keeps the header within kMaxReplyHeader and also caps each peek, so buffer never
    // overflows.
    const std::size_t room = kMaxReplyHeader - header.size();
    if (room == 0) {
      error = boost::asio::error::message_size;
      return false;
    }
    // Peeking leaves the bytes in the socket until it is known how many belong to the header;
    // MSG_DONTWAIT turns an empty socket into EAGAIN, which is handled by the wait below.
    const ssize_t n = ::recv(fd, buffer, room, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      error = boost::asio::error::eof;
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = lastSystemError();
        return false;
      }
      // Waits until readable or until the deadline; the same deadline covers every round of the
      // loop.
      if (!waitFor(fd, POLLIN, deadline, error)) return false;
      continue;
    }
    const std::size_t before = header.size();
    header.append(buffer, static_cast<std::size_t>(n));
    // The search starts 3 bytes before the old end because the terminator may span two reads.
    // Example: header ends in CR LF CR at 7-9 and the peek brings LF plus XYZ, so end is 7, header
    // is cut to 11 bytes and take is 1, leaving XYZ unread.
    const std::size_t end = header.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    std::size_t take = static_cast<std::size_t>(n);
    if (end != std::string::npos) {
      header.resize(end + 4);
      take = header.size() - before;
    }
    // Removes exactly the bytes now held in header from the socket, which the peek only looked at.
    if (!recvExact(socket, buffer, take, deadline, error)) return false;
    if (end != std::string::npos) return true;
  }
}

// "HTTP/x.y 200" followed by a space or the end of the line.
bool statusIsOk(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Checks the fixed shape first: "HTTP/1.1 200 Connection established" passes, while "HTTP/1.1
  // 2000" fails because the byte after the code is not a space.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !digit(line[5]) || line[6] != '.' ||
      !digit(line[7]) || line[8] != ' ' || !digit(line[9]) || !digit(line[10]) ||
      !digit(line[11])) {
    return false;
  }
  return line.substr(9, 3) == "200" && (line.size() == 12 || line[12] == ' ');
}

// The target goes into the request line as it is: no byte may end or split that line.
bool isSafeRequestTarget(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Rejects space, every control byte including CR and LF, and DEL.
    return b <= 0x20 || b == 0x7F;
  });
}

// "host:port" as the request line needs it: an IPv6 literal goes in brackets, or its colons would
// run into the port.
std::string requestTarget(const std::string& target) {
  // Examples: "::1:443" splits into host "::1", which parses as IPv6 and gives "[::1]:443";
  // "example.com:443" and "[::1]:443" have hosts that do not parse, so they go unchanged, as does
  // a target without a colon.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return target;
  const std::string host = target.substr(0, colon);
  error_code notIpv6;
  boost::asio::ip::make_address_v6(host, notIpv6);
  if (notIpv6) return target;
  return "[" + host + "]" + target.substr(colon);
}

uint16_t proxyPort(const ProxyConfig& proxy) { return static_cast<uint16_t>(proxy.port); }

bool connectToProxy(const ProxyConfig& proxy, tcp::socket& socket, error_code& error) {
  // The TCP connect to the proxy uses the same step timeout as the handshake steps.
  return directConnect(proxy.ip, proxyPort(proxy), socket, error, proxyStepTimeout());
}

// The classic dotted-quad parser: a host name gives 255.255.255.255, which the proxy refuses.
void putIpv4(unsigned char* out, const std::string& host) {
  const in_addr_t address = ::inet_addr(host.c_str());
  std::memcpy(out, &address, 4);
}

}  // namespace

std::chrono::milliseconds proxyStepTimeout() {
  return std::chrono::milliseconds(stepTimeoutMs.load(std::memory_order_relaxed));
}

void setProxyStepTimeout(std::chrono::milliseconds timeout) {
  stepTimeoutMs.store(timeout.count(), std::memory_order_relaxed);
}

bool waitReadable(tcp::socket& socket, std::chrono::milliseconds timeout) {
  error_code error;
  // True when waitFor fails, meaning nothing became readable before the timeout or the wait itself
  // failed; callers read true as a silent proxy, and the wait's error is discarded.
  return !waitFor(socket.native_handle(), POLLIN, Deadline(timeout), error);
}

bool directConnect(const std::string& host, uint16_t port, tcp::socket& socket, error_code& error,
                   std::chrono::milliseconds timeout) {
  std::vector<tcp::endpoint> endpoints;
  error_code parse;
  // An IP literal skips the resolver and gives a single endpoint.
  const auto address = boost::asio::ip::make_address(host, parse);
  if (!parse) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(socket.get_executor());
    const auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured, error);
    if (error) {
      error = utils::mapSystemError(error);
      return false;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  return connectInOrder(endpoints, socket, error, timeout);
}

bool connectInOrder(const std::vector<tcp::endpoint>& endpoints, tcp::socket& socket,
                    error_code& error, std::chrono::milliseconds timeout) {
  if (endpoints.empty()) {
    error = boost::asio::error::host_not_found;
    return false;
  }
  for (const auto& endpoint : endpoints) {
    // Clearing before each try means a failure reports only the last endpoint's error.
    error.clear();
    if (connectEndpoint(socket, endpoint, timeout, error)) return true;
  }
  return false;
}

int connectThrough(const ProxyConfig& proxy, const std::string& target, tcp::socket& socket,
                   error_code& error) {
  switch (proxy.type) {
    case 0: {
      std::string host;
      uint16_t port = 0;
      utils::splitHostPort(target, host, port);
      // Type 0 is the direct path, so the proxy fields are not used.
      return directConnect(host, port, socket, error) ? kProxyConnected : kProxyRefused;
    }
    case 1:
      return tunnelConnect(proxy, target, socket, error);
    case 2:
      return socks4Connect(proxy, target, socket, error);
    case 3:
      return socks5Connect(proxy, target, socket, error);
    default:
      // Nothing is connected: success here would hand the caller a dead socket.
      error = boost::asio::error::operation_not_supported;
      return kProxyUnknownType;
  }
}

int tunnelConnect(const ProxyConfig& proxy, const std::string& target, tcp::socket& socket,
                  error_code& error) {
  // Checked before any connection is made, so a bad target costs no traffic.
  if (!isSafeRequestTarget(target)) {
    error = boost::asio::error::invalid_argument;
    return kProxyFirstStepFailed;
  }
  if (!connectToProxy(proxy, socket, error)) return kProxyFirstStepFailed;
  // The same Basic credentials go in both headers on every CONNECT request.
  const std::string user = proxy.userName + ":" + proxy.password;
  std::string credentials;
  utils::base64Encode(user.data(), user.size(), credentials);
  const std::string request = "CONNECT " + requestTarget(target) +
                              " HTTP/1.1\r\nProxy-Authorization: Basic " + credentials +
                              "\r\nAuthorization: Basic " + credentials + "\r\n\r\n";
  if (!sendAll(socket, request.data(), request.size(), stepDeadline(), error)) {
    return kProxyRefused;
  }
  // After the request has gone, a proxy that sends nothing in time counts as silent rather than as
  // refused.
  if (waitReadable(socket)) {
    error = utils::SystemError::kTimedOut;
    return kProxySilent;
  }
  std::string reply;
  if (!readReplyHeader(socket, reply, stepDeadline(), error)) return kProxyRefused;
  if (!statusIsOk(reply)) {
    error = utils::SystemError::kProxyStatusNotOk;
    return kProxyRefused;
  }
  return kProxyConnected;
}

int socks4Connect(const ProxyConfig& proxy, const std::string& target, tcp::socket& socket,
                  error_code& error) {
  if (!connectToProxy(proxy, socket, error)) return kProxyFirstStepFailed;
  std::string host;
  uint16_t port = 0;
  utils::splitHostPort(target, host, port);
  // SOCKS4 connect request: version 4, command 1, port at bytes 2-3, IPv4 address at bytes 4-7,
  // then the zero byte that ends the user id.
  unsigned char request[9] = {0x04, 0x01};
  writeU16BE(request + 2, port);
  putIpv4(request + 4, host);
  request[8] = 0x00;  // empty user id
  if (!sendAll(socket, request, sizeof request, stepDeadline(), error)) {
    return kProxyFirstStepFailed;
  }
  if (waitReadable(socket)) {
    error = utils::SystemError::kTimedOut;
    return kProxySilent;
  }
  unsigned char reply[8];
  if (!recvExact(socket, reply, sizeof reply, stepDeadline(), error)) {
    return kProxyFirstStepFailed;
  }
  // Byte 1 equal to 0x5A means the proxy granted the request; any other value is a refusal.
  if (reply[0] != 0x00 || reply[1] != 0x5A) {
    error = utils::SystemError::kConnectionRefused;
    return kProxyRefused;
  }
  return kProxyConnected;
}

int socks5Connect(const ProxyConfig& proxy, const std::string& target, tcp::socket& socket,
                  error_code& error) {
  if (!connectToProxy(proxy, socket, error)) return kProxyFirstStepFailed;
  // The greeting offers one method only: 2 (user name and password) when the low byte of needCheck
  // is set, else 0 (no authentication).
  const bool authenticate = (proxy.needCheck & 0xFF) != 0;
  const unsigned char greeting[3] = {0x05, 0x01,
                                     static_cast<unsigned char>(authenticate ? 0x02 : 0x00)};
  if (!sendAll(socket, greeting, sizeof greeting, stepDeadline(), error)) {
    return kProxyFirstStepFailed;
  }
  if (waitReadable(socket)) {
    error = utils::SystemError::kTimedOut;
    return kProxySilent;
  }
  unsigned char method[2];
  if (!recvExact(socket, method, sizeof method, stepDeadline(), error)) {
    return kProxyFirstStepFailed;
  }
  // Any version other than 5, or a method other than 0 or 2, ends the handshake.
  if (method[0] != 0x05 || (method[1] != 0x00 && method[1] != 0x02)) {
    error = utils::SystemError::kConnectionRefused;
    return kProxyFirstStepFailed;
  }
  // The credentials go only to a proxy that asked for them.
  if (authenticate && method[1] == 0x02) {
    // Each length goes in one byte, so user name and password are cut to at most 255 bytes.
    const std::size_t userLength = std::min<std::size_t>(proxy.userName.size(), 255);
    const std::size_t passwordLength = std::min<std::size_t>(proxy.password.size(), 255);
    std::string request;
    request.reserve(3 + userLength + passwordLength);
    request.push_back(0x01);
    request.push_back(static_cast<char>(userLength));
    request.append(proxy.userName, 0, userLength);
    request.push_back(static_cast<char>(passwordLength));
    request.append(proxy.password, 0, passwordLength);
    if (!sendAll(socket, request.data(), request.size(), stepDeadline(), error)) {
      return kProxyFirstStepFailed;
    }
    unsigned char status[2];
    if (!recvExact(socket, status, sizeof status, stepDeadline(), error)) {
      return kProxyFirstStepFailed;
    }
    // The subnegotiation reply is version 1 and status 0 on success.
    if (status[0] != 0x01 || status[1] != 0x00) {
      error = utils::SystemError::kSocks5AuthRefused;
      return kProxyFirstStepFailed;
    }
  }
  std::string host;
  uint16_t port = 0;
  utils::splitHostPort(target, host, port);
  // Connect request: version 5, command 1, reserved 0, address type 1 (IPv4), then 4 address bytes
  // and the big-endian port.
  unsigned char request[10] = {0x05, 0x01, 0x00, 0x01};
  putIpv4(request + 4, host);
  writeU16BE(request + 8, port);
  if (!sendAll(socket, request, sizeof request, stepDeadline(), error)) return kProxyRefused;
  // VER REP RSV ATYP, then the bound address by its type and the port: read exactly that much,
  // so nothing of the target's stream is taken.
  unsigned char reply[4];
  if (!recvExact(socket, reply, sizeof reply, stepDeadline(), error)) return kProxyRefused;
  if (reply[0] != 0x05 || reply[1] != 0x00) {
    error = utils::SystemError::kSocks5ConnectRefused;
    return kProxyRefused;
  }
  std::size_t rest = 0;
  // The remaining reply length depends on the address type: 4+2 bytes for IPv4, 16+2 for IPv6, and
  // for a name its length byte, then that many bytes plus 2.
  switch (reply[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      unsigned char nameLength = 0;
      if (!recvExact(socket, &nameLength, 1, stepDeadline(), error)) return kProxyRefused;
      rest = std::size_t{nameLength} + 2;
      break;
    }
    default:
      error = utils::SystemError::kSocks5ConnectRefused;
      return kProxyRefused;
  }
  // 257 bytes hold the longest case, a 255-byte name plus the port.
  unsigned char bound[255 + 2];
  if (!recvExact(socket, bound, rest, stepDeadline(), error)) return kProxyRefused;
  return kProxyConnected;
}

}  // namespace net
