#pragma once

// Opens a TCP connection to a target, directly or through an HTTP CONNECT, SOCKS4 or SOCKS5
// proxy. Synchronous: the calling thread blocks, but every step (connect to the proxy, each send,
// each reply) ends at the step deadline. On result 0 the socket carries a byte stream to the
// target and holds nothing of the proxy's replies.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace net {

// The proxy settings of a client section.
struct ProxyConfig {
  int32_t type = 0;  // 0 direct, 1 HTTP CONNECT, 2 SOCKS4, 3 SOCKS5
  std::string ip;
  int32_t port = 0;       // low 16 bits used
  int32_t needCheck = 0;  // SOCKS5: a non-zero low byte asks for user name and password
  std::string userName;
  std::string password;
};

enum ProxyResult : int {
  kProxyConnected = 0,
  kProxyFirstStepFailed = 1,  // proxy unreachable, or the first part of the exchange failed
  kProxyRefused = 2,          // a later part failed or the proxy refused; type 0: no connect
  kProxySilent = 3,           // no reply within the step deadline after the first request
  kProxyUnknownType = 4,      // error set to operation_not_supported
};

// Deadline of every proxy step; 10 seconds unless a test shortens it. Process-wide.
std::chrono::milliseconds proxyStepTimeout();
void setProxyStepTimeout(std::chrono::milliseconds timeout);

// Type 0: directConnect to the target "host:port"; 1-3: the proxy's exchange for the target.
// The caller passes error cleared; it holds the reason of any result but 0.
int connectThrough(const ProxyConfig& proxy, const std::string& target,
                   boost::asio::ip::tcp::socket& socket, boost::system::error_code& error);

// Resolves the host (an IP literal is taken as is) and tries each address in turn, each attempt
// bounded by timeout when it is positive (otherwise by the system). True when one connects;
// otherwise error holds the last failure.
bool directConnect(const std::string& host, uint16_t port, boost::asio::ip::tcp::socket& socket,
                   boost::system::error_code& error,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Tries each endpoint in order, closing the socket between attempts; the first that connects
// wins. Otherwise error holds the last failure (host_not_found for an empty list).
bool connectInOrder(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                    boost::asio::ip::tcp::socket& socket, boost::system::error_code& error,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

int tunnelConnect(const ProxyConfig& proxy, const std::string& target,
                  boost::asio::ip::tcp::socket& socket, boost::system::error_code& error);
int socks4Connect(const ProxyConfig& proxy, const std::string& target,
                  boost::asio::ip::tcp::socket& socket, boost::system::error_code& error);
int socks5Connect(const ProxyConfig& proxy, const std::string& target,
                  boost::asio::ip::tcp::socket& socket, boost::system::error_code& error);

// True when the socket did not become readable within timeout (or poll failed).
bool waitReadable(boost::asio::ip::tcp::socket& socket,
                  std::chrono::milliseconds timeout = proxyStepTimeout());

}  // namespace net
