/*
 * Checks that mapSystemError folds platform and asio error codes into fixed socket error numbers
 * in the project's own category. Codes with no counterpart pass through unchanged, as does a value
 * that only matches by number in another category. It also checks that every SystemError value has
 * its own non-empty text, that an unknown value gets a numbered fallback text, and that the
 * category is a separate object from Boost's system category.
 */
#include "utils/system_error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <set>
#include <string>

namespace {

using boost::system::error_code;

TEST(SystemError, PlatformErrorsMapOntoSocketNumbers) {
  struct Case {
    const char* what;
    error_code input;
    error_code expected;
  };
  const auto& sys = boost::system::system_category();
  const auto& ours = utils::systemErrorCategory();
  const Case kCases[] = {
      {"operation_aborted", boost::asio::error::operation_aborted, {995, ours}},
      {"ECANCELED generic", {ECANCELED, boost::system::generic_category()}, {995, ours}},
      {"ETIMEDOUT", {ETIMEDOUT, sys}, {10060, ours}},
      {"ECONNREFUSED", boost::asio::error::connection_refused, {10061, ours}},
      {"ECONNRESET", {ECONNRESET, sys}, {10054, ours}},
      {"EPIPE", boost::asio::error::broken_pipe, {10054, ours}},
      {"ENETUNREACH", {ENETUNREACH, sys}, {10051, ours}},
      {"EHOSTUNREACH", {EHOSTUNREACH, sys}, {10065, ours}},
      {"ECONNABORTED", {ECONNABORTED, sys}, {10053, ours}},
      {"ENOTCONN", {ENOTCONN, sys}, {10057, ours}},
      {"EADDRINUSE", {EADDRINUSE, sys}, {10048, ours}},
      {"EADDRNOTAVAIL", {EADDRNOTAVAIL, sys}, {10049, ours}},
      // Passed through: nothing is folded into the codes that carry this system's own meanings.
      {"ESHUTDOWN", {ESHUTDOWN, sys}, {ESHUTDOWN, sys}},
      {"ENETDOWN", {ENETDOWN, sys}, {ENETDOWN, sys}},
      {"ENOENT", {ENOENT, sys}, {ENOENT, sys}},
      {"eof", boost::asio::error::eof, boost::asio::error::eof},
      {"host_not_found", boost::asio::error::host_not_found, boost::asio::error::host_not_found},
      {"success", {}, {}},
      {"already ours", utils::SystemError::kCrcMismatch, {10058, ours}},
      {"110 in another category",
       {ETIMEDOUT, boost::asio::error::get_misc_category()},
       {ETIMEDOUT, boost::asio::error::get_misc_category()}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const error_code mapped = utils::mapSystemError(c.input);
    EXPECT_EQ(mapped, c.expected);
    EXPECT_EQ(mapped.category(), c.expected.category());
  }
}

TEST(SystemError, EveryValueHasItsOwnText) {
  const utils::SystemError kAll[] = {
      utils::SystemError::kOperationAborted,    utils::SystemError::kAddressInUse,
      utils::SystemError::kAddressNotAvailable, utils::SystemError::kNetworkDown,
      utils::SystemError::kNetworkUnreachable,  utils::SystemError::kConnectionAborted,
      utils::SystemError::kConnectionReset,     utils::SystemError::kNotConnected,
      utils::SystemError::kCrcMismatch,         utils::SystemError::kTimedOut,
      utils::SystemError::kConnectionRefused,   utils::SystemError::kHostUnreachable,
      utils::SystemError::kNoConnection,        utils::SystemError::kProxyStatusNotOk,
      utils::SystemError::kSocks5AuthRefused,   utils::SystemError::kSocks5ConnectRefused,
  };
  std::set<std::string> texts;
  for (auto value : kAll) {
    const error_code ec = value;
    SCOPED_TRACE(ec.value());
    EXPECT_TRUE(ec.failed());
    // A known value must never fall back to the "unknown error N" text shown below.
    EXPECT_EQ(ec.message().find("unknown"), std::string::npos);
    texts.insert(ec.message());
  }
  // The set holds one entry for each distinct text, so 16 entries from 16 values means no two
  // share a message.
  EXPECT_EQ(texts.size(), std::size(kAll));
  EXPECT_EQ(error_code(utils::SystemError::kCrcMismatch).message(), "CRC mismatch");
  EXPECT_EQ(error_code(utils::SystemError::kTimedOut).message(), "connection timed out");
  EXPECT_EQ(error_code(4242, utils::systemErrorCategory()).message(), "unknown error 4242");
  // The category is named "system", the same as Boost's system category, so only object identity
  // tells the two apart.
  EXPECT_STREQ(utils::systemErrorCategory().name(), "system");
}

TEST(SystemError, CategoryIsNotTheBoostSystemCategory) {
  // 10060 in Boost's own category would be an errno text; ours must not compare equal to it.
  EXPECT_NE(error_code(utils::SystemError::kTimedOut),
            error_code(10060, boost::system::system_category()));
}

}  // namespace
