#include "quote_service/rpc_session_handler.h"

#include "quote_service/rpc_peer_session.h"

namespace verarovur::rpc_Quorle {

RPCSessionHandler::~RPCSessionHandler() = default;

void RPCSessionHandler::onSessionConnected(SessionPtr) {}

void RPCSessionHandler::onSessionError(SessionPtr, const bson::BSONObj&) {}

// The registries and the dispatch are in service_dispatch.cpp, with the dispatchers.

}  // namespace verarovur::rpc_Quorle
