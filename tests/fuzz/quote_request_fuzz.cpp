// Bytes as the params of every request of the quote service and of every push: the dispatchers
// read them, the slots accept them, and the replies are built and packed for a connection that
// was never connected, so they go nowhere.
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "bson/bsonobj.h"
#include "net/common_socket.h"
#include "net/rpc_connection.h"
#include "quote_service/handler.h"
#include "quote_service/quote_method_table.h"
#include "quote_service/rpc_peer_session.h"

namespace {

using namespace verarovur::rpc_Quorle;

// Every slot leaves its results as they start and asks for the reply.
class AcceptingHandler : public Handler {
 public:
#define QF_ARG(type, key) QUOTE_PARAM_ARG_##type,
#define QF_RESULT(type, key) QUOTE_VALUE_##type&,
#define QF_SLOT(name, form, stub)                                                            \
  using Handler::name;                                                                       \
  bool name(QUOTE_PARAMS_##name(QF_ARG) QUOTE_RESULTS_##form(QF_RESULT) int64_t, SessionPtr) \
      override {                                                                             \
    return true;                                                                             \
  }
  QUOTE_METHODS(QF_SLOT)
#undef QF_SLOT
#undef QF_RESULT
#undef QF_ARG
};

struct Rig {
  Rig() {
    auto strand = boost::make_shared<net::NetStrand>(io.get_executor());
    auto socket = boost::make_shared<net::CommonSocket>(strand);
    connection = boost::make_shared<net::RPCConnection>(strand, strand, socket);
    handler = boost::make_shared<AcceptingHandler>();
    handler->registerMethods();
    session = boost::make_shared<RPCPeerSession>(connection, boost::weak_ptr<RPCSessionHolder>(),
                                                 handler);
  }

  boost::asio::io_context io;
  boost::shared_ptr<net::RPCConnection> connection;
  boost::shared_ptr<AcceptingHandler> handler;
  SessionPtr session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* const rig = new Rig();  // threads of nothing; kept for the whole run
  const std::optional<bson::BSONObj> params = bson::BSONObj::tryFromBytes(data, size);
  if (!params) return 0;
  for (const MethodInfo& method : kQuoteMethods) {
    rig->handler->dispatchRequest(method.key, *params, 1, rig->session);
  }
  for (const PushInfo& push : kQuotePushes) {
    rig->handler->onPush(std::string(push.name), *params, rig->session);
  }
  return 0;
}
