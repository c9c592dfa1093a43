#pragma once

#include <array>
#include <cstddef>

// What Python shows of VelqoAsyncClient's methods: the names of their parameters, registered
// positional-only so that help() and the generated stub show them while keywords stay refused,
// and one line of doc each (empty: the method shows its signature alone).
//
// Methods made from the request and callback tables (trading/request_table.h,
// trading/callback_table.h) take the face of their form; the others have a row of their own.

// Forms: F(form, doc, parameter names...)
// clang-format off
#define PYMODULE_TRADE_FORM_FACES(F) \
  F(Request, "", "seq", "request") \
  F(Binder, "", "callback")

// Methods of their own, in registration order (`constructor` is __init__):
//   M(method, doc, parameter names...)
#define PYMODULE_TRADE_METHOD_FACES(M) \
  M(constructor, "", "directory", "queue_name", "session_id") \
  M(init, "") \
  M(start, "") \
  M(stop, "") \
  M(connect, "") \
  M(nextSeq, "") \
  M(setTimeout, "", "milliseconds") \
  M(setCommandOrderParamWithSeq, "", "seq", "params") \
  M(queryBatchSMTSecuRateWithSeq, "", "seq", "account_id", "stock_codes") \
  M(smartOrderStockWithSeq, "", "seq", "order_params", "algo_params")
// clang-format on

namespace pymodule_trade::faces {

template <std::size_t N>
struct Face {
  const char* doc;
  std::array<const char*, N> parameters;
};

template <typename... Names>
constexpr Face<sizeof...(Names)> face(const char* doc, Names... parameters) {
  return {doc, {parameters...}};
}

#define PYMODULE_TRADE_FACE(name, ...) inline constexpr auto name = face(__VA_ARGS__);
PYMODULE_TRADE_FORM_FACES(PYMODULE_TRADE_FACE)
PYMODULE_TRADE_METHOD_FACES(PYMODULE_TRADE_FACE)
#undef PYMODULE_TRADE_FACE

}  // namespace pymodule_trade::faces
