#include "quote_service/rpc_session_result.h"

#include <utility>

namespace verarovur::rpc_Quorle {

RPCSessionResult::RPCSessionResult(const boost::shared_ptr<net::NetStrand>& strand, bool multiReply,
                                   int timeoutSeconds, bool syncWait, Callback completion)
    : net::IoserviceResult(strand, multiReply, timeoutSeconds, syncWait, std::move(completion)) {}

RPCSessionResult::~RPCSessionResult() = default;

}  // namespace verarovur::rpc_Quorle
