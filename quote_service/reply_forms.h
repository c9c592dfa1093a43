#pragma once

// The sixteen reply forms of the quote service: the result values each carries in a successful
// reply's params, their C++ types, and the callback type of the client stubs that read it.
//
// QUOTE_REPLY_FORMS(X) calls X(Form, Client|ServiceOnly); QUOTE_IF_CLIENT_<...>(...) keeps its
// arguments for the 14 forms the client reads. QUOTE_RESULTS_<Form>(R) calls R(Type, key) per
// result value, in order; key is the wire key. QUOTE_VALUE_<Type> is the stored type (a service
// slot takes it by reference) and QUOTE_RESULT_ARG_<Type> how a callback receives it.

#include <boost/function.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"
#include "utils/bson_rpc_types.h"
#include "utils/gk_error.h"

// clang-format off
#define QUOTE_REPLY_FORMS(X) \
  X(VoidReply, Client) \
  X(SuccessReply, Client) \
  X(ObjectReply, Client) \
  X(IntMsgReply, ServiceOnly) \
  X(IntArrayReply, Client) \
  X(StringReply, Client) \
  X(StringArrayReply, Client) \
  X(Int64Reply, Client) \
  X(Int64PairArrayReply, Client) \
  X(Int64MapReply, Client) \
  X(NestedMapReply, ServiceOnly) \
  X(Int64ArrayReply, Client) \
  X(StringDoubleMapReply, Client) \
  X(BoolReply, Client) \
  X(ObjectPriceTickReply, Client) \
  X(SubscribeReply, Client)
#define QUOTE_IF_CLIENT_Client(...) __VA_ARGS__
#define QUOTE_IF_CLIENT_ServiceOnly(...)

#define QUOTE_RESULTS_VoidReply(R)
#define QUOTE_RESULTS_SuccessReply(R) R(Bool, success)
#define QUOTE_RESULTS_ObjectReply(R) R(Object, result)
#define QUOTE_RESULTS_IntMsgReply(R) R(Int32, result) R(String, msg)
#define QUOTE_RESULTS_IntArrayReply(R) R(Int32Vector, result)
#define QUOTE_RESULTS_StringReply(R) R(String, result)
#define QUOTE_RESULTS_StringArrayReply(R) R(StringVector, result)
#define QUOTE_RESULTS_Int64Reply(R) R(Int64, result)
#define QUOTE_RESULTS_Int64PairArrayReply(R) R(Int64PairVector, result)
#define QUOTE_RESULTS_Int64MapReply(R) R(Int64Map, result)
#define QUOTE_RESULTS_NestedMapReply(R) R(NestedMap, result)
#define QUOTE_RESULTS_Int64ArrayReply(R) R(Int64Vector, result)
#define QUOTE_RESULTS_StringDoubleMapReply(R) R(StringDoubleMap, result)
#define QUOTE_RESULTS_BoolReply(R) R(Bool, result)
#define QUOTE_RESULTS_ObjectPriceTickReply(R) R(Object, result) R(Double, priceTick)
#define QUOTE_RESULTS_SubscribeReply(R) R(Int64, seq) R(Error, error)

#define QUOTE_VALUE_Bool bool
#define QUOTE_VALUE_Int32 int
#define QUOTE_VALUE_Int64 int64_t
#define QUOTE_VALUE_Double double
#define QUOTE_VALUE_String std::string
#define QUOTE_VALUE_Object bson::BSONObj
#define QUOTE_VALUE_Int32Vector std::vector<int>
#define QUOTE_VALUE_Int64Vector std::vector<int64_t>
#define QUOTE_VALUE_StringVector std::vector<std::string>
#define QUOTE_VALUE_Int64PairVector ::verarovur::rpc_Quorle::Int64PairVector
#define QUOTE_VALUE_Int64Map ::verarovur::rpc_Quorle::Int64Map
#define QUOTE_VALUE_StringDoubleMap ::verarovur::rpc_Quorle::StringDoubleMap
#define QUOTE_VALUE_NestedMap ::utils::NestedDoubleMap
#define QUOTE_VALUE_Error ::utils::GKError

#define QUOTE_RESULT_ARG_Bool bool
#define QUOTE_RESULT_ARG_Int32 int
#define QUOTE_RESULT_ARG_Int64 int64_t
#define QUOTE_RESULT_ARG_Double double
#define QUOTE_RESULT_ARG_String const std::string&
#define QUOTE_RESULT_ARG_Object const bson::BSONObj&
#define QUOTE_RESULT_ARG_Int32Vector const std::vector<int>&
#define QUOTE_RESULT_ARG_Int64Vector const std::vector<int64_t>&
#define QUOTE_RESULT_ARG_StringVector const std::vector<std::string>&
#define QUOTE_RESULT_ARG_Int64PairVector const ::verarovur::rpc_Quorle::Int64PairVector&
#define QUOTE_RESULT_ARG_Int64Map const ::verarovur::rpc_Quorle::Int64Map&
#define QUOTE_RESULT_ARG_StringDoubleMap const ::verarovur::rpc_Quorle::StringDoubleMap&
#define QUOTE_RESULT_ARG_NestedMap const ::utils::NestedDoubleMap&
#define QUOTE_RESULT_ARG_Error const ::utils::GKError&
// clang-format on

namespace verarovur::rpc_Quorle {

using Int64PairVector = std::vector<std::pair<int64_t, int64_t>>;
using Int64Map = std::map<int64_t, int64_t>;
using StringDoubleMap = std::map<std::string, double>;

#define QUOTE_DETAIL_FORM_ENUM(form, reader) form,
enum class ReplyForm : uint8_t { QUOTE_REPLY_FORMS(QUOTE_DETAIL_FORM_ENUM) };
#undef QUOTE_DETAIL_FORM_ENUM

// What a client stub's caller receives: the form's result values, then the error document
// (empty, 5 bytes, when there is none). E.g. ObjectPriceTickReplyCallback is
// boost::function<void(const bson::BSONObj&, double, const bson::BSONObj&)>.
#define QUOTE_DETAIL_CALLBACK_ARG(type, key) QUOTE_RESULT_ARG_##type,
#define QUOTE_DETAIL_CALLBACK(form, reader) \
  using form##Callback =                    \
      boost::function<void(QUOTE_RESULTS_##form(QUOTE_DETAIL_CALLBACK_ARG) const bson::BSONObj&)>;
QUOTE_REPLY_FORMS(QUOTE_DETAIL_CALLBACK)
#undef QUOTE_DETAIL_CALLBACK
#undef QUOTE_DETAIL_CALLBACK_ARG

}  // namespace verarovur::rpc_Quorle
