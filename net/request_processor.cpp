/*
 * Dispatches incoming requests and events to handlers registered by name, and turns each handler's
 * outcome into a reply package. process looks the handler up under a shared lock, copies it out
 * and runs it with no lock held, so addHandler, which takes the exclusive lock, may be called from
 * inside a handler. answerRequest maps a return value or a thrown value to a status 0 or status 1
 * reply, and sendProcessReply builds the {params, status} document and sends it.
 */
#include "net/request_processor.h"

#include <mutex>
#include <utility>

#include "bson/bsonobjbuilder.h"
#include "net/net_connection.h"
#include "net/net_package.h"
#include "utils/error_bson.h"
#include "utils/forced_unwind.h"
#include "utils/gk_error.h"

namespace net {

namespace {

constexpr int32_t kNoSuchMethodError = 200005;
constexpr const char* kUnknownErrorText = "未知错误";

}  // namespace

void sendProcessReply(const bson::BSONObj& params, int32_t status, int64_t sequence,
                      const boost::shared_ptr<NetConnection>& connection) {
  bson::BSONObjBuilder reply;
  reply.append("params", params);
  reply.append("status", status);
  sendPackage(reply.obj(), static_cast<uint64_t>(sequence), connection,
              static_cast<uint16_t>(NetPackageType::Rpc), kPackageStored);
}

void answerRequest(const std::function<bson::BSONObj()>& serve, int64_t sequence,
                   const boost::shared_ptr<NetConnection>& connection) {
  bson::BSONObj error;
  try {
    if (!serve) throw 0;  // an empty handler fails like one that throws something unknown
    const bson::BSONObj document = serve();
    // An empty document sends nothing; a non-empty one is answered under the given sequence, even
    // when that sequence is 0.
    if (!document.isEmpty()) sendProcessReply(document, 0, sequence, connection);
    return;
  } catch (const utils::GKError& e) {
    error = e.toBson();
  } catch (const bson::BSONObj& thrown) {
    // getOwned copies the thrown document so the error outlives the exception object that held it.
    error = thrown.getOwned();
  } catch (...) {
    // utils::rethrowForcedUnwind may rethrow the current exception before it is turned into the
    // generic error reply.
    utils::rethrowForcedUnwind();
    error = utils::makeGenericErrorBson(kUnknownErrorText);
  }
  // This is reached only from a catch block, so an exception thrown while sending the error reply
  // escapes to the caller.
  sendProcessReply(error, 1, sequence, connection);
}

RPCRequestProcessor::~RPCRequestProcessor() = default;

void RPCRequestProcessor::process(const std::string& func, const bson::BSONObj& params,
                                  int64_t sequence, boost::shared_ptr<NetConnection> connection) {
  RequestHandler handler;
  bool found = false;
  {
    std::shared_lock<std::shared_mutex> lock(handlerMutex_);
    if (const auto it = handlers_.find(func); it != handlers_.end()) {
      handler = it->second;
      found = true;
    }
  }
  // An unknown name gets the 200005 error only when it is a request; an event (sequence 0) with no
  // handler is dropped silently.
  if (!found) {
    if (sequence != 0) {
      sendProcessReply(utils::makeErrorBson(kNoSuchMethodError), 1, sequence, connection);
    }
    return;
  }
  // An empty stored handler is passed on as an empty function, so answerRequest replies with the
  // generic error. The lambda captures by reference, which works because answerRequest runs it
  // before returning.
  answerRequest(handler ? std::function<bson::BSONObj()>(
                              [&] { return handler(params, sequence, connection); })
                        : std::function<bson::BSONObj()>(),
                sequence, connection);
}

void RPCRequestProcessor::onSequenceNotice(const int64_t& /*sequence*/,
                                           boost::shared_ptr<NetConnection> /*connection*/) {}

void RPCRequestProcessor::addHandler(const std::string& name, RequestHandler handler) {
  RequestHandler previous;
  std::unique_lock<std::shared_mutex> lock(handlerMutex_);
  RequestHandler& slot = handlers_[name];
  previous = std::move(slot);  // released after the lock, with whatever it holds
  slot = std::move(handler);
  lock.unlock();
}

}  // namespace net
