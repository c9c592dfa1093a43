#include "quote_service/rpc_session_handler.h"

#include <cxxabi.h>

#include "bson/bsonobjbuilder.h"
#include "net/net_package.h"
#include "quote_service/rpc_peer_session.h"
#include "utils/error_bson.h"
#include "utils/gk_error.h"
#include "utils/method_key.h"

namespace verarovur::rpc_Quorle {

namespace {

constexpr int32_t kNoHandlerError = 200005;

// {params, status} under the request's sequence number; the connection's sticky code or zlib.
void answer(const SessionPtr& session, int64_t seq, const bson::BSONObj& params, int32_t status) {
  bson::BSONObjBuilder reply;
  reply.append("params", params);
  reply.append("status", status);
  net::sendPackage(reply.obj(), static_cast<uint64_t>(seq), session->connection(),
                   static_cast<uint16_t>(net::NetPackageType::Rpc), 0);
}

}  // namespace

RPCSessionHandler::~RPCSessionHandler() = default;

void RPCSessionHandler::onSessionConnected(SessionPtr) {}

void RPCSessionHandler::onSessionError(SessionPtr, const bson::BSONObj&) {}

void RPCSessionHandler::onPush(const std::string& method, const bson::BSONObj& params,
                               SessionPtr session) {
  const auto it = pushRegistry_.find(utils::methodKey(method));
  if (it == pushRegistry_.end() || !it->second) return;
  it->second(params, std::move(session));
}

void RPCSessionHandler::addRequestHandler(const std::string& name, const RequestDispatcher& fn) {
  requestRegistry_[utils::methodKey(name)] = fn;
}

void RPCSessionHandler::addPushHandler(const std::string& name, const PushDispatcher& fn) {
  pushRegistry_[utils::methodKey(name)] = fn;
}

void RPCSessionHandler::dispatchRequest(uint64_t key, const bson::BSONObj& params, int64_t seq,
                                        SessionPtr session) {
  if (!session || !session->connection()) return;
  const auto it = requestRegistry_.find(key);
  if (it == requestRegistry_.end() || !it->second) {
    if (seq != 0) answer(session, seq, utils::makeErrorBson(kNoHandlerError), 1);
    return;
  }
  try {
    const bson::BSONObj result = it->second(params, seq, session);
    if (!result.isEmpty()) answer(session, seq, result, 0);
  } catch (const utils::GKError& error) {
    answer(session, seq, error.toBson(), 1);
  } catch (const bson::BSONObj& error) {
    answer(session, seq, error, 1);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    answer(session, seq, utils::makeGenericErrorBson("未知错误"), 1);
  }
}

}  // namespace verarovur::rpc_Quorle
