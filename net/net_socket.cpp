/*
 * Turns a proxy connect's result code and error into the error reported: timeout for a silent
 * proxy, otherwise "not connected" or the mapped error.
 */
#include "net/net_socket.h"

#include "utils/system_error.h"

namespace net {

boost::system::error_code proxyResultError(int result, const boost::system::error_code& error) {
  if (result == kProxySilent) return utils::SystemError::kTimedOut;
  if (result != kProxyConnected && !error) return utils::SystemError::kNotConnected;
  return utils::mapSystemError(error);
}

}  // namespace net
