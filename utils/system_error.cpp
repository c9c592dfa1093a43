/*
 * Gives SystemError values a Boost error category with fixed English texts, and turns errno-based
 * codes into those values. message scans kTexts for the value and falls back to "unknown error N".
 * mapSystemError scans kFromErrno only for codes in Boost's system or generic category and returns
 * every other code as it came. Both tables are read front to back and the first match wins, so two
 * errno values may share one SystemError, as ECONNRESET and EPIPE share 10054.
 */
#include "utils/system_error.h"

#include <cerrno>
#include <string>

namespace utils {
namespace {

struct Text {
  SystemError error;
  const char* text;
};

// message takes the first entry whose value matches; a value missing here gets the fallback text.
constexpr Text kTexts[] = {
    {SystemError::kOperationAborted, "operation aborted"},
    {SystemError::kAddressInUse, "address already in use"},
    {SystemError::kAddressNotAvailable, "address not available"},
    {SystemError::kNetworkDown, "network down"},
    {SystemError::kNetworkUnreachable, "network unreachable"},
    {SystemError::kConnectionAborted, "connection aborted"},
    {SystemError::kConnectionReset, "connection reset by peer"},
    {SystemError::kNotConnected, "socket not connected"},
    {SystemError::kCrcMismatch, "CRC mismatch"},
    {SystemError::kTimedOut, "connection timed out"},
    {SystemError::kConnectionRefused, "connection refused"},
    {SystemError::kHostUnreachable, "host unreachable"},
    {SystemError::kNoConnection, "no connection object could be made"},
    {SystemError::kProxyStatusNotOk, "HTTP proxy refused the connection"},
    {SystemError::kSocks5AuthRefused, "SOCKS5 proxy refused the user name and password"},
    {SystemError::kSocks5ConnectRefused, "SOCKS5 proxy refused the connect request"},
};

struct FromErrno {
  int errnoValue;
  SystemError error;
};

// Many-to-one: both ECONNRESET and EPIPE give kConnectionReset.
constexpr FromErrno kFromErrno[] = {
    {ECANCELED, SystemError::kOperationAborted},
    {ETIMEDOUT, SystemError::kTimedOut},
    {ECONNREFUSED, SystemError::kConnectionRefused},
    {ECONNRESET, SystemError::kConnectionReset},
    {EPIPE, SystemError::kConnectionReset},
    {ENETUNREACH, SystemError::kNetworkUnreachable},
    {EHOSTUNREACH, SystemError::kHostUnreachable},
    {ECONNABORTED, SystemError::kConnectionAborted},
    {ENOTCONN, SystemError::kNotConnected},
    {EADDRINUSE, SystemError::kAddressInUse},
    {EADDRNOTAVAIL, SystemError::kAddressNotAvailable},
};

class SystemErrorCategory final : public boost::system::error_category {
 public:
  // Fixed and random: the same category in both modules' copies of the core library.
  constexpr SystemErrorCategory() : error_category(0x7e50a5c1d3b24f19ULL) {}

  const char* name() const noexcept override { return "system"; }

  std::string message(int value) const override {
    for (const auto& entry : kTexts) {
      if (static_cast<int>(entry.error) == value) return entry.text;
    }
    // For example, 12345 gives "unknown error 12345".
    return "unknown error " + std::to_string(value);
  }
};

}  // namespace

const boost::system::error_category& systemErrorCategory() {
  // Never destroyed: error codes may be made and read by threads that outlive static cleanup.
  static const auto* category = new SystemErrorCategory();
  return *category;
}

boost::system::error_code make_error_code(SystemError error) {
  // kTimedOut becomes value 10060 in this category.
  return {static_cast<int>(error), systemErrorCategory()};
}

boost::system::error_code mapSystemError(const boost::system::error_code& error) {
  // Codes in any other category, SystemError's own among them, are returned untouched.
  if (error.category() != boost::system::system_category() &&
      error.category() != boost::system::generic_category()) {
    return error;
  }
  for (const auto& entry : kFromErrno) {
    // ETIMEDOUT thus becomes kTimedOut (10060); an errno absent from the table, such as ENOENT,
    // falls through unchanged.
    if (entry.errnoValue == error.value()) return make_error_code(entry.error);
  }
  return error;
}

}  // namespace utils
