#pragma once

// The answers of the test quote server: per method, rules tried in order. A script is a JSON
// document {method: [rule, ...]} (a lone rule object counts as a list of one). A rule:
//   "when"     params that must all be present and equal (numbers compare by value)
//   "result"   the reply form's values by key, e.g. {"result": "D:/data"} or
//              {"seq": 3, "error": {"ErrorID": 0, "ErrorMsg": ""}}
//   "error"    {ErrorID, ErrorMsg}: the error reply; with "login": true an authPid error
//              still logs the session in
//   "raw"      a document sent as the reply's params as it is
//   "rawHex"   the same given as hex bytes, for documents JSON cannot carry
//   "replyHex" the whole reply document ({status, params}) as hex bytes, sent unchecked
//   "noReply"  true: never answered
//   "delayMs"  the answer leaves after this many milliseconds; the connection's other requests
//              are served meanwhile (a held authPid logs the session in only when it leaves)
//   "chunks"   [values, ...]: the answer in parts (kinds 1 ... 1, 2)
//   "then"     [{"method": push name, "params": {...}}, ...]: pushes sent after the reply
//   "bars" / "ticks" (requestFromCache): rows packed into the "result" payload, with
//              "codec" ("stored", "zlib", "lzma", "brotli"; stored by default) and
//              "priceUnit" (0.01 by default), which is also the "priceTick", and
//              "window": true to send only the rows of the request's startTime, endTime
//              and count (the latest ones).
//   "columns" (requestFromCache): a payload of any layout, key by key in the given order:
//              an array is a column of integers, a number a row count ("SIZE", "L"); with
//              "codec" and "priceUnit" as above.
// The string "$id" as any value of a rule's answer ("result", "then", ...) stands for the
// server's next id: 1, 2, ... in the order the requests are served, one number throughout one
// answer, so each subscription gets its own id and its pushes carry it. An id so given by
// subscribeQuote or subscribeWholeQuote (with no "error") is the session's subscription until
// an unsubscribeQuote with that "seq" (and no "error"); the string "$subscriptions" stands for
// the session's subscriptions, an array of their ids, oldest first (for getAllSubscribeQuote).
// Loading a script over another replaces the rules of the methods it names.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bsonobj.h"

namespace testsupport {

// The whole file; false (and *why) when it cannot be read.
bool readTextFile(const std::string& path, std::string* text, std::string* why);
// A JSON document read by libbson; nullopt (and *why) when it is not one.
std::optional<bson::BSONObj> documentFromJson(std::string_view text, std::string* why);

class QuoteServerScript {
 public:
  // Reads a file or a text and lays its rules over the current ones. On failure nothing
  // changes and *why tells the reason.
  bool loadFile(const std::string& path, std::string* why);
  bool loadText(std::string_view json, std::string* why);

  // The first rule of the method whose "when" matches the params.
  std::optional<bson::BSONObj> match(std::string_view method, const bson::BSONObj& params) const;
  std::vector<std::string> methods() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<bson::BSONObj>, std::less<>> rules_;
};

// Whether every field of `when` is in params with an equal value.
bool ruleMatches(const bson::BSONObj& when, const bson::BSONObj& params);

}  // namespace testsupport
