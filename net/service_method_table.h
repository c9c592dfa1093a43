#pragma once

// What the service clients' method tables are generated with: a row's lists unpacked and
// walked, a request parameter appended under its name, a reply field read under its name into
// a target of its type, and the reply values a callback type hands on.

#include <boost/function.hpp>
#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "net/bson_flat_map.h"
#include "net/log_center_records.h"
#include "utils/bson_rpc_types.h"

// (a, b) written after NET_UNPACK gives a, b.
#define NET_UNPACK(...) __VA_ARGS__

// F(x) for each of up to four arguments; nothing for none.
#define NET_FOR_EACH(F, ...) \
  __VA_OPT__(                \
      NET_FOR_EACH_PICK(__VA_ARGS__, NET_FOR_4, NET_FOR_3, NET_FOR_2, NET_FOR_1)(F, __VA_ARGS__))
#define NET_FOR_EACH_PICK(a, b, c, d, which, ...) which
#define NET_FOR_1(F, a) F(a)
#define NET_FOR_2(F, a, b) F(a) F(b)
#define NET_FOR_3(F, a, b, c) F(a) F(b) F(c)
#define NET_FOR_4(F, a, b, c, d) F(a) F(b) F(c) F(d)

// A parameter goes into the params document, and a reply field is read, under its own name.
#define NET_APPEND_PARAM(name) ::net::method_table::appendParam(params, #name, name);
#define NET_READ_FIELD(name) ::net::method_table::readField(reply, #name, &name);

namespace net::method_table {

inline void appendParam(bson::BSONObjBuilder& params, const char* key, const std::string& value) {
  params.append(key, value);
}
inline void appendParam(bson::BSONObjBuilder& params, const char* key, const CTopoInfoPtr& info) {
  appendTopoInfo(params, key, info);
}
inline void appendParam(bson::BSONObjBuilder& params, const char* key,
                        const ReqStatisList& reports) {
  appendReqStatisList(params, key, reports);
}

// Each reader leaves its target as it was when the reply lacks the field.

// True only for a boolean true; an int 1 is false.
inline void readField(const bson::BSONObj& reply, const char* key, bool* out) {
  utils::readBsonBool(reply, key, out);
}
// Taken only from a string.
inline void readField(const bson::BSONObj& reply, const char* key, std::string* out) {
  utils::readBsonString(reply, key, out);
}
// An array of strings, resized to the array; entries that are not strings are kept.
inline void readField(const bson::BSONObj& reply, const char* key, std::vector<std::string>* out) {
  utils::readBsonStringVector(reply, key, out);
}
// The flat map [key, value, ...] added to the target; anything but an array leaves it.
inline void readField(const bson::BSONObj& reply, const char* key,
                      std::map<std::string, std::string>* out) {
  const bson::BSONElement e = reply.getField(key);
  if (!e.eoo()) readFlatStringMap(e, out);
}
inline void readField(const bson::BSONObj& reply, const char* key, TopoInfoList* out) {
  readTopoInfoList(reply.getField(key), out);
}
inline void readField(const bson::BSONObj& reply, const char* key, ReqStatisMap* out) {
  readReqStatisMap(reply.getField(key), out);
}

// The values a reply callback hands on before its error document, at their defaults.
template <typename Callback>
struct ReplyValues;
template <typename... Args>
struct ReplyValues<boost::function<void(Args...)>> {
  using All = std::tuple<std::decay_t<Args>...>;
  template <std::size_t... I>
  static std::tuple<std::tuple_element_t<I, All>...> head(std::index_sequence<I...>);
  using type = decltype(head(std::make_index_sequence<sizeof...(Args) - 1>()));
};
template <typename Callback>
using ReplyValuesOf = typename ReplyValues<Callback>::type;

}  // namespace net::method_table
