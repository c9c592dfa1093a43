#pragma once

// The quote service as one class: the client's request stubs (non-virtual), the six push
// signals, and the service half's virtual slots, one per method of the method table.
//
// A stub and the service slot of a method share the method's name as overloads. A subclass that
// overrides a slot hides the stub of that name in its own scope: add `using Handler::<name>;`.
// Slots take the request parameters, the reply form's result values by reference, the request's
// sequence number and the session; their defaults throw GKError(300000, "function not realize").

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bson/bsonobj.h"
#include "net/rpc_param_builder.h"
#include "quote_service/quote_method_table.h"
#include "quote_service/reply_forms.h"
#include "quote_service/rpc_session_handler.h"
#include "quote_service/rpc_session_result.h"

namespace verarovur::rpc_Quorle {

// The code and text every service slot left at its default throws.
inline constexpr int32_t kNotRealizedError = 300000;
inline constexpr const char* kNotRealizedText = "function not realize";

using ResultPtr = boost::shared_ptr<RPCSessionResult>;

#define QUOTE_DETAIL_ARG(type, key) QUOTE_PARAM_ARG_##type,
#define QUOTE_DETAIL_NAMED_ARG(type, key) QUOTE_PARAM_ARG_##type key,
#define QUOTE_DETAIL_RESULT_REF(type, key) QUOTE_VALUE_##type&,

class Handler : public RPCSessionHandler {
 public:
#define QUOTE_DETAIL_SIGNAL(name) \
  using name##SignalType =        \
      boost::signals2::signal<void(QUOTE_PUSH_PARAMS_##name(QUOTE_DETAIL_ARG) SessionPtr)>;
  QUOTE_PUSHES(QUOTE_DETAIL_SIGNAL)
#undef QUOTE_DETAIL_SIGNAL

  Handler() = default;
  ~Handler() override;

  // The login hook of the service half; every request passes.
  virtual bool checkRequest(const std::string& method, const bson::BSONObj& params, int64_t seq,
                            SessionPtr session);
  virtual boost::shared_ptr<net::IRPCParamBuilder> createParamBuilder();

#define QUOTE_DETAIL_SLOT(name, form, stub)                                        \
  virtual bool name(QUOTE_PARAMS_##name(QUOTE_DETAIL_ARG)                          \
                        QUOTE_RESULTS_##form(QUOTE_DETAIL_RESULT_REF) int64_t seq, \
                    SessionPtr session);
  QUOTE_METHODS(QUOTE_DETAIL_SLOT)
#undef QUOTE_DETAIL_SLOT

  // Each emits its signal with the same values.
#define QUOTE_DETAIL_PUSH_SLOT(name) \
  virtual void name(QUOTE_PUSH_PARAMS_##name(QUOTE_DETAIL_NAMED_ARG) SessionPtr session);
  QUOTE_PUSHES(QUOTE_DETAIL_PUSH_SLOT)
#undef QUOTE_DETAIL_PUSH_SLOT

  // Request stubs. Without a session the callback gets 200000 at once, on this thread, and the
  // result is null. Otherwise the request is queued and the callback runs on the connection's
  // completion strand, once per completion. compress: 0 default, 1-2 zlib, 3-4 LZMA, above 4
  // stored. timeout in seconds; below 1 means 120. An over-large document throws from here and
  // nothing is sent.
#define QUOTE_DETAIL_STUB(name, form, stub)                                       \
  QUOTE_IF_STUB_##stub(ResultPtr name(QUOTE_PARAMS_##name(QUOTE_DETAIL_NAMED_ARG) \
                                          const form##Callback& callback,         \
                                      SessionPtr session, char compress, int timeout);)
  QUOTE_METHODS(QUOTE_DETAIL_STUB)
#undef QUOTE_DETAIL_STUB

  // Fills both registries: 50 request dispatchers, then 6 push dispatchers, each bound to a
  // weak pointer to this handler.
  void registerMethods();

#define QUOTE_DETAIL_SIGNAL_MEMBER(name) name##SignalType name##Signal;
  QUOTE_PUSHES(QUOTE_DETAIL_SIGNAL_MEMBER)
#undef QUOTE_DETAIL_SIGNAL_MEMBER

 private:
  // registerMethods fills the registries once: a second init must not rewrite them under the
  // network thread's feet.
  std::once_flag methodsRegistered_;
};

#undef QUOTE_DETAIL_ARG
#undef QUOTE_DETAIL_NAMED_ARG
#undef QUOTE_DETAIL_RESULT_REF

}  // namespace verarovur::rpc_Quorle
