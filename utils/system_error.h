#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace utils {

// Error values of the network layer. They are Windows socket numbers, the values users of the
// service already know from logs and from the network-error documents they receive; on Linux
// mapSystemError turns the platform's errors into them.
enum class SystemError : int {
  kOperationAborted = 995,        // cancelled; send queue over its limit; no socket
  kAddressInUse = 10048,          // EADDRINUSE
  kAddressNotAvailable = 10049,   // EADDRNOTAVAIL
  kNetworkDown = 10050,           // an exception while sending, flushing or starting a read
  kNetworkUnreachable = 10051,    // ENETUNREACH
  kConnectionAborted = 10053,     // ECONNABORTED
  kConnectionReset = 10054,       // ECONNRESET, EPIPE
  kNotConnected = 10057,          // ENOTCONN
  kCrcMismatch = 10058,           // a package's CRC trailer does not match its body
  kTimedOut = 10060,              // ETIMEDOUT; nothing received in time; a silent proxy
  kConnectionRefused = 10061,     // ECONNREFUSED
  kHostUnreachable = 10065,       // EHOSTUNREACH
  kNoConnection = 10109,          // no connection object could be made
  kProxyStatusNotOk = 11130,      // the HTTP proxy's status line does not show success
  kSocks5AuthRefused = 27526,     // the SOCKS5 proxy refused the user name and password
  kSocks5ConnectRefused = 31826,  // the SOCKS5 proxy refused the connect request
};

// The category of SystemError values; its name is "system". Categories of the two Python
// modules compare equal, as they share an id.
const boost::system::error_category& systemErrorCategory();

// Found by argument-dependent lookup: `boost::system::error_code ec = SystemError::kTimedOut;`.
boost::system::error_code make_error_code(SystemError error);

// The one translation of platform errors (errno values in the system or generic category, as
// Boost.Asio reports them on Linux) into SystemError values: ECANCELED (Asio's
// operation_aborted) to 995, ETIMEDOUT to 10060, ECONNREFUSED to 10061, ECONNRESET and EPIPE
// to 10054, ENETUNREACH to 10051, EHOSTUNREACH to 10065, ECONNABORTED to 10053, ENOTCONN to
// 10057, EADDRINUSE to 10048, EADDRNOTAVAIL to 10049. Everything else passes unchanged, Asio's
// end of file among them: a peer's orderly close is reported that way on Windows as well.
boost::system::error_code mapSystemError(const boost::system::error_code& error);

}  // namespace utils

namespace boost::system {
template <>
struct is_error_code_enum<utils::SystemError> : std::true_type {};
}  // namespace boost::system
