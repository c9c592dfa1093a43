/*
 * Supplies Handler's default bodies. Every request passes checkRequest, and parameter builders
 * come from net::makeParamBuilder. Each service slot throws GKError with kNotRealizedError and
 * kNotRealizedText. Each push slot forwards its arguments and the session to its signal.
 */
#include "quote_service/handler.h"

#include "quote_service/rpc_peer_session.h"
#include "utils/gk_error.h"

namespace verarovur::rpc_Quorle {

Handler::~Handler() = default;

bool Handler::checkRequest(const std::string&, const bson::BSONObj&, int64_t, SessionPtr) {
  return true;
}

boost::shared_ptr<net::IRPCParamBuilder> Handler::createParamBuilder() {
  return net::makeParamBuilder();
}

// Default slot parameters stay unnamed because no default body reads them, and each macro ends
// with a comma, so the sequence number follows the last argument directly.
#define QUOTE_DETAIL_ARG(type, key) QUOTE_PARAM_ARG_##type,
#define QUOTE_DETAIL_RESULT_REF(type, key) QUOTE_VALUE_##type&,
#define QUOTE_DETAIL_SLOT(name, form, stub)                                     \
  bool Handler::name(QUOTE_PARAMS_##name(QUOTE_DETAIL_ARG)                      \
                         QUOTE_RESULTS_##form(QUOTE_DETAIL_RESULT_REF) int64_t, \
                     SessionPtr) {                                              \
    throw utils::GKError(kNotRealizedError, kNotRealizedText);                  \
  }
// Expands once per table row, so every method gets a throwing slot, with or without a client stub.
QUOTE_METHODS(QUOTE_DETAIL_SLOT)
#undef QUOTE_DETAIL_SLOT
#undef QUOTE_DETAIL_RESULT_REF
#undef QUOTE_DETAIL_ARG

#define QUOTE_DETAIL_NAMED_ARG(type, key) QUOTE_PARAM_ARG_##type key,
#define QUOTE_DETAIL_PASS(type, key) key,
#define QUOTE_DETAIL_PUSH_SLOT(name)                                                        \
  void Handler::name(QUOTE_PUSH_PARAMS_##name(QUOTE_DETAIL_NAMED_ARG) SessionPtr session) { \
    name##Signal(QUOTE_PUSH_PARAMS_##name(QUOTE_DETAIL_PASS) session);                      \
  }
QUOTE_PUSHES(QUOTE_DETAIL_PUSH_SLOT)
#undef QUOTE_DETAIL_PUSH_SLOT
#undef QUOTE_DETAIL_PASS
#undef QUOTE_DETAIL_NAMED_ARG

}  // namespace verarovur::rpc_Quorle
