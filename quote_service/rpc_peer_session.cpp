#include "quote_service/rpc_peer_session.h"

#include <atomic>
#include <boost/make_shared.hpp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "quote_service/quote_method_table.h"
#include "quote_service/rpc_session_handler.h"
#include "quote_service/rpc_session_holder.h"
#include "utils/forced_unwind.h"
#include "utils/gk_error.h"
#include "utils/gklog.h"
#include "utils/method_key.h"

namespace verarovur::rpc_Quorle {

namespace {

// Drops the push once the session or its handler is gone.
void onPushReceived(const boost::weak_ptr<RPCPeerSession>& weakSession, const std::string& method,
                    const bson::BSONObj& params) {
  const auto session = weakSession.lock();
  if (!session) return;
  const auto handler = session->handler().lock();
  if (!handler) return;
  handler->onPush(method, params, session);
}

// The text of the exception being handled.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const utils::GKError& error) {
    return std::to_string(error.getErrorId()) + " " + error.getErrorMsg();
  } catch (const bson::BSONObj& error) {
    return error.jsonString();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// The name a completion logs under: the table's own text for the service's methods, so the
// common case copies nothing per request.
class MethodName {
 public:
  explicit MethodName(const std::string& method) {
    const MethodInfo* info = findMethod(utils::methodKey(method));
    if (info && info->name == method) {
      interned_ = info->name;
    } else {
      owned_ = method;
    }
  }
  std::string_view text() const { return owned_.empty() ? interned_ : std::string_view(owned_); }

 private:
  std::string_view interned_;
  std::string owned_;
};

// The strand's threads run every connection's completions: a throwing callback must not end
// them. Neither GKError nor a thrown document is a std::exception, so catch everything.
class GuardedCompletion {
 public:
  GuardedCompletion(const std::string& method, const RPCSessionResult::Completion& completion)
      : name_(method), completion_(completion) {}

  void operator()(const bson::BSONObj& reply, const bson::BSONObj& error, bool first) const {
    try {
      completion_(reply, error, first);
    } catch (...) {
      utils::rethrowForcedUnwind();
      GKLOG_AT(utils::kLogError, nullptr, "verarovur::rpc_Quorle::RPCPeerSession::sendRequest",
               "callback of %1% threw: %2%", name_.text(), currentExceptionText());
    }
  }

 private:
  const MethodName name_;
  const RPCSessionResult::Completion completion_;
};

// Every delivery posts a copy of the callback: shared, a copy is one count and no allocation.
net::IoserviceResult::Callback guardCompletion(const std::string& method,
                                               const RPCSessionResult::Completion& completion) {
  if (!completion) return nullptr;
  return [guarded = std::make_shared<const GuardedCompletion>(method, completion)](
             const bson::BSONObj& reply, const bson::BSONObj& error, bool first) {
    (*guarded)(reply, error, first);
  };
}

}  // namespace

RPCPeerSession::RPCPeerSession(boost::shared_ptr<net::RPCConnection> connection,
                               boost::weak_ptr<RPCSessionHolder> holder,
                               boost::weak_ptr<RPCSessionHandler> handler)
    : connection_(std::move(connection)),
      holder_(std::move(holder)),
      handler_(std::move(handler)) {}

RPCPeerSession::~RPCPeerSession() = default;

void RPCPeerSession::process(const std::string& func, const bson::BSONObj& params, int64_t seq,
                             boost::shared_ptr<net::NetConnection> connection) {
  onRequestByName(func, params, seq, connection);
}

void RPCPeerSession::onRequestByName(const std::string& func, const bson::BSONObj& params,
                                     int64_t seq,
                                     const boost::shared_ptr<net::NetConnection>& connection) {
  onRequestByKey(utils::methodKey(func), params, seq, connection);
}

void RPCPeerSession::onRequestByKey(uint64_t key, const bson::BSONObj& params, int64_t seq,
                                    const boost::shared_ptr<net::NetConnection>&) {
  // The reply goes out on the session's own connection, the one the request came in on.
  if (const auto handler = handler_.lock()) {
    handler->dispatchRequest(key, params, seq, shared_from_this());
  }
}

void RPCPeerSession::attach() {
  if (!connection_) return;
  const boost::shared_ptr<RPCPeerSession> self = shared_from_this();
  connection_->requestProcessor = boost::weak_ptr<net::RPCRequestProcessor>(self);
  connection_->pushCallback = [weak = boost::weak_ptr<RPCPeerSession>(self)](
                                  const std::string& method, const bson::BSONObj& params) {
    onPushReceived(weak, method, params);
  };
}

void RPCPeerSession::onConnected() {
  const boost::shared_ptr<RPCPeerSession> self = shared_from_this();
  if (const auto holder = holder_.lock()) holder->addSession(self);
  if (const auto handler = handler_.lock()) handler->onSessionConnected(self);
}

void RPCPeerSession::onError(const bson::BSONObj& error) {
  const boost::shared_ptr<RPCPeerSession> self = shared_from_this();
  if (const auto handler = handler_.lock()) handler->onSessionError(self, error);
  if (const auto holder = holder_.lock()) holder->removeSession(self, error);
}

boost::shared_ptr<RPCSessionResult> RPCPeerSession::sendRequest(
    const std::string& method, boost::shared_ptr<net::IRPCParamBuilder> builder, bool multiReply,
    bool syncWait, const RPCSessionResult::Completion& completion, const char* compress,
    const int* timeout) {
  const int seconds = (timeout && *timeout >= 1) ? *timeout : kDefaultRequestTimeoutSeconds;
  const char code = compress ? *compress : 0;
  auto result =
      boost::make_shared<RPCSessionResult>(connection_->dispatchStrand(), multiReply, seconds,
                                           syncWait, guardCompletion(method, completion));
  // Chunks and multiple replies keep their order on the strand; a single reply may go straight
  // to a caller that waits for it.
  if (!multiReply && WaiterScope::active()) result->handOffToWaiter();
  if (!builder) {
    // The shared empty allocator holds no document: such a request still carries params {}.
    builder = net::makeParamBuilder();
    builder->setFunc(method.c_str());
    builder->params();
    builder->done();
  }
  const int64_t seq = connection_->sendRPCRequest(method, builder->allocator(), result,
                                                  static_cast<unsigned char>(code));
  result->seq.store(seq, std::memory_order_release);
  return result;
}

}  // namespace verarovur::rpc_Quorle
