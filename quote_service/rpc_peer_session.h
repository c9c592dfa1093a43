#pragma once

// The quote-service session of one RPC connection: the connection's request processor and push
// receiver, and the sender of the client's requests. Held by its holder's map; the connection
// holds it only weakly. Always owned by a shared pointer (made with make_shared).

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <string>

#include "bson/bsonobj.h"
#include "net/request_processor.h"
#include "net/rpc_connection.h"
#include "net/rpc_param_builder.h"
#include "quote_service/rpc_session_result.h"

namespace verarovur::rpc_Quorle {

class RPCSessionHolder;
class RPCSessionHandler;

// A request's time-out when the caller gives less than one second.
inline constexpr int kDefaultRequestTimeoutSeconds = 120;

class RPCPeerSession : public net::RPCRequestProcessor,
                       public boost::enable_shared_from_this<RPCPeerSession> {
 public:
  RPCPeerSession(boost::shared_ptr<net::RPCConnection> connection,
                 boost::weak_ptr<RPCSessionHolder> holder,
                 boost::weak_ptr<RPCSessionHandler> handler);
  ~RPCPeerSession() override;

  // A request from the peer: routed by name, then by key, to the handler's dispatch.
  void process(const std::string& func, const bson::BSONObj& params, int64_t seq,
               boost::shared_ptr<net::NetConnection> connection) override;
  virtual void onRequestByKey(uint64_t key, const bson::BSONObj& params, int64_t seq,
                              const boost::shared_ptr<net::NetConnection>& connection);
  virtual void onRequestByName(const std::string& func, const bson::BSONObj& params, int64_t seq,
                               const boost::shared_ptr<net::NetConnection>& connection);

  // Becomes the connection's request processor and push receiver. Runs on the connection's
  // network strand before its first read, so the fields are set directly.
  void attach();
  // Holder first, then handler.
  void onConnected();
  // Handler first, then holder.
  void onError(const bson::BSONObj& error);

  // Queues one request with a new pending result and returns it (never null). A null builder
  // sends {func, params: {}}. compress and timeout may be null (0 and 120 s). The completion
  // runs on the completion strand; whatever it throws is logged there with the method's name.
  boost::shared_ptr<RPCSessionResult> sendRequest(const std::string& method,
                                                  boost::shared_ptr<net::IRPCParamBuilder> builder,
                                                  bool multiReply, bool syncWait,
                                                  const RPCSessionResult::Completion& completion,
                                                  const char* compress, const int* timeout);

  const boost::shared_ptr<net::RPCConnection>& connection() const { return connection_; }
  const boost::weak_ptr<RPCSessionHandler>& handler() const { return handler_; }

 private:
  const boost::shared_ptr<net::RPCConnection> connection_;
  const boost::weak_ptr<RPCSessionHolder> holder_;
  const boost::weak_ptr<RPCSessionHandler> handler_;
};

}  // namespace verarovur::rpc_Quorle
