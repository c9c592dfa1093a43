#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/net_peer_process.h"

namespace testsupport {

// The proxy programs the tests run for real on 127.0.0.1.
enum class RealProxy {
  kTinyproxy,   // HTTP CONNECT; BasicAuth when a user is given
  kMicrosocks,  // SOCKS5; user and password when a user is given
  kDante,       // SOCKS4 and SOCKS5 without authentication
};

const char* realProxyProgram(RealProxy kind);

// Writes the program's configuration into dir, starts it on port and waits until it listens.
// Null when the program is not installed; throws std::runtime_error (with the program's log)
// when it does not start.
std::unique_ptr<NetPeerProcess> startRealProxy(RealProxy kind, uint16_t port,
                                               const std::string& dir, const std::string& user = {},
                                               const std::string& password = {});

}  // namespace testsupport
