#pragma once

// The pending result of one quote-service request: a strand-delivered result that also knows the
// sequence number its request went out under.

#include <atomic>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "bson/bsonobj.h"
#include "net/net_socket.h"
#include "net/rpc_result.h"

namespace verarovur::rpc_Quorle {

class RPCSessionResult : public net::IoserviceResult {
 public:
  // (reply, error, first): one call per completion, on the connection's completion strand.
  using Completion =
      boost::function<void(const bson::BSONObj& reply, const bson::BSONObj& error, bool first)>;

  RPCSessionResult(const boost::shared_ptr<net::NetStrand>& strand, bool multiReply,
                   int timeoutSeconds, bool syncWait, Callback completion);
  ~RPCSessionResult() override;

  // 0 until the send has returned. Written by the sending thread while a completion may already
  // run on the strand, hence atomic.
  std::atomic<int64_t> seq{0};
};

}  // namespace verarovur::rpc_Quorle
