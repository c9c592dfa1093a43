#pragma once

// What this side answers when the peer asks: incoming requests and the connection events
// "onConnected" and "onError" go to handlers registered by name, and type-10 log records go to
// logSignal. The RPC client and the quote-service session derive from it.

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bson/bsonobj.h"

namespace net {

class CLogInfo;  // a log record; defined with the log-center client
class NetConnection;

// Returns the reply's params; an empty document (5 bytes or less) sends no reply. Throwing
// utils::GKError or a bson::BSONObj answers with that error; anything else with 300000.
using RequestHandler =
    std::function<bson::BSONObj(const bson::BSONObj& params, int64_t sequence,
                                const boost::shared_ptr<NetConnection>& connection)>;

// Sends {params, status} under the sequence as a type-3 package, compressed as the connection
// asks; the send's result is not looked at.
void sendProcessReply(const bson::BSONObj& params, int32_t status, int64_t sequence,
                      const boost::shared_ptr<NetConnection>& connection);

// Serves one request and answers it: a non-empty document from serve as {params, status 0};
// whatever serve (or that reply) throws as {params: error, status 1}, whatever the sequence:
// utils::GKError as its document, a thrown bson::BSONObj as it is, anything else as
// 300000 "未知错误". An exception while the error reply is sent passes to the caller.
void answerRequest(const std::function<bson::BSONObj()>& serve, int64_t sequence,
                   const boost::shared_ptr<NetConnection>& connection);

class RPCRequestProcessor {
 public:
  using LogSignal = boost::signals2::signal<void(const std::vector<boost::shared_ptr<CLogInfo>>&)>;

  RPCRequestProcessor() = default;
  virtual ~RPCRequestProcessor();
  RPCRequestProcessor(const RPCRequestProcessor&) = delete;
  RPCRequestProcessor& operator=(const RPCRequestProcessor&) = delete;

  // Serves one request (sequence > 0 is answered under that sequence) or event (sequence 0).
  // Replies are type-3 packages {params, status}. The handler runs without any lock held, so it
  // may add handlers or send requests of its own.
  virtual void process(const std::string& func, const bson::BSONObj& params, int64_t sequence,
                       boost::shared_ptr<NetConnection> connection);
  // A type-9 package; the base ignores it.
  virtual void onSequenceNotice(const int64_t& sequence,
                                boost::shared_ptr<NetConnection> connection);

  // Replaces any handler under the name. Callable from any thread, handlers included.
  void addHandler(const std::string& name, RequestHandler handler);

  // Raised by the connection on its network thread; listeners run synchronously there.
  LogSignal logSignal;

 private:
  std::shared_mutex handlerMutex_;
  std::map<std::string, RequestHandler> handlers_;
};

}  // namespace net
