#pragma once

// The service half's reply senders, one per reply form, generated from the form table:
//   void send<Form>(result values..., const bson::BSONObj& error, int64_t seq,
//                   boost::shared_ptr<RPCPeerSession> session, net::NetResponseType kind);
// A reply is {status, params, marker}: status 0 with the form's values (and "last" on a
// chunked reply), or status 1 with the error document when it is not empty; kinds other than 1
// and 2 are written as a single reply. The document is built in the frame's own buffer and
// queued on the session's connection; a closed connection drops it silently. An empty session
// throws std::invalid_argument, a reply over 0x8020000 bytes the BSON size error, and nothing
// is sent then.

#include <boost/shared_ptr.hpp>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "net/rpc_connection.h"
#include "quote_service/reply_forms.h"

namespace verarovur::rpc_Quorle {

class RPCPeerSession;

// What a result value starts as before a service slot fills it, and goes out as when the slot
// leaves it untouched: the largest int32, int64 and finite double, false, empty otherwise.
template <typename T>
T initialResult() {
  if constexpr (std::is_same_v<T, int>) {
    return INT_MAX;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return INT64_MAX;
  } else if constexpr (std::is_same_v<T, double>) {
    return DBL_MAX;
  } else {
    return T();
  }
}

// One result value under its key, as the senders write it: int32, int64, double, bool, string,
// document; arrays of int32, int64 and strings; pairs as [[a, b], ...]; maps as flat arrays in
// ascending key order; the nested map as [outer, [middle, [key, value, ...], ...], ...]; an
// error as {ErrorID, ErrorMsg}.
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, bool v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, int v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, int64_t v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, double v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const std::string& v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const bson::BSONObj& v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const std::vector<int>& v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const std::vector<int64_t>& v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key,
                      const std::vector<std::string>& v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const Int64PairVector& v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const Int64Map& v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const StringDoubleMap& v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key,
                      const utils::NestedDoubleMap& v);
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const utils::GKError& v);

#define QUOTE_DETAIL_SENDER_ARG(type, key) QUOTE_RESULT_ARG_##type,
#define QUOTE_DETAIL_DECLARE_SENDER(form, ...)                                              \
  void send##form(QUOTE_RESULTS_##form(QUOTE_DETAIL_SENDER_ARG) const bson::BSONObj& error, \
                  int64_t seq, boost::shared_ptr<RPCPeerSession> session,                   \
                  net::NetResponseType kind);
QUOTE_REPLY_FORMS(QUOTE_DETAIL_DECLARE_SENDER)
#undef QUOTE_DETAIL_DECLARE_SENDER
#undef QUOTE_DETAIL_SENDER_ARG

}  // namespace verarovur::rpc_Quorle
