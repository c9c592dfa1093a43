/*
 * Runs a scripted quote service on the loopback interface for tests. An acceptor on its own io
 * thread wraps each accepted socket in a ServerConnection. ServerNetManager turns connection
 * events into processor calls, and ServerHolder gives each connection a numbered ServerSession
 * that records every request before the normal peer dispatch. ScriptedHandler overrides every
 * quote method slot: it finds the first matching script rule, substitutes "$id" and
 * "$subscriptions", and either fills the dispatcher's reply values or sends its own answer. State
 * is owned by the server and held weakly by sessions, holder, handler and callbacks, so work that
 * completes after destruction finds nothing and stops.
 */
#include "tests/support/quote_test_server.h"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <cfloat>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "net/common_socket.h"
#include "net/net_manager.h"
#include "net/net_package.h"
#include "net/request_processor.h"
#include "net/rpc_connection.h"
#include "net/rpc_result.h"
#include "quote_service/handler.h"
#include "quote_service/quote_method_table.h"
#include "quote_service/reply_senders.h"
#include "quote_service/rpc_peer_session.h"
#include "quote_service/rpc_session_holder.h"
#include "tests/support/net_loopback.h"
#include "tests/support/quote_bar_tick_payload.h"
#include "tests/support/quote_payload_builder.h"
#include "tests/support/quote_server_script.h"
#include "tests/support/rpc_loopback_peer.h"
#include "utils/bson_rpc_types.h"
#include "utils/error_bson.h"
#include "utils/system_error.h"

namespace testsupport {

namespace rq = verarovur::rpc_Quorle;

namespace {

// Package type codes as the raw uint16 values that sendPackage and the package header take.
constexpr uint16_t kPushType = static_cast<uint16_t>(net::NetPackageType::Push);
constexpr uint16_t kRpcType = static_cast<uint16_t>(net::NetPackageType::Rpc);
constexpr double kDefaultPriceUnit = 0.01;

// Two hex digits per byte; stops at the first pair that is not one.
std::string bytesOfHex(const std::string& hex) {
  std::string bytes;
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Stops one short of the end, so an odd trailing digit is dropped: "abc" gives the single byte
  // 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    // Reading ends at the first pair holding a non-hex character, so "ab zz cd" yields only 0xab.
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// Lower-case, two digits per byte, high nibble first: the byte 0x3c becomes "3c". The result feeds
// the "hex" field of the request log.
std::string hexOf(const bson::BSONObj& obj) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(static_cast<std::size_t>(obj.objsize()) * 2);
  for (int i = 0; i < obj.objsize(); ++i) {
    const auto byte = static_cast<unsigned char>(obj.objdata()[i]);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

// A linear scan of the method table. loadScriptText uses it to reject scripts that name a method
// the server cannot serve.
bool knownMethod(std::string_view name) {
  for (const auto& method : rq::kQuoteMethods) {
    if (method.name == name) return true;
  }
  return false;
}

// Every byte it sends is dropped while the server is muted, keep-alive answers included, so
// the client meets its receive time-out.
class ServerConnection : public net::RPCConnection {
 public:
  ServerConnection(const boost::shared_ptr<net::NetStrand>& strand,
                   const boost::shared_ptr<net::NetStrand>& dispatchStrand,
                   const boost::shared_ptr<net::NetSocket>& socket,
                   std::shared_ptr<std::atomic<bool>> muted)
      : RPCConnection(strand, dispatchStrand, socket), muted_(std::move(muted)) {}

  // While muted, send reports success without writing anything, so the caller carries on as if the
  // bytes had left.
  bool send(const std::vector<char>& data, int32_t length, bool buffered) override {
    // Relaxed ordering is enough, because the flag guards no other data.
    if (muted_->load(std::memory_order_relaxed)) return true;
    return RPCConnection::send(data, length, buffered);
  }

 private:
  const std::shared_ptr<std::atomic<bool>> muted_;
};

// Raises the connection events on a request processor as the RPC client does, so the session
// holder serves accepted connections exactly as it serves the client's own.
class ServerNetManager : public net::NetManager {
 public:
  explicit ServerNetManager(boost::shared_ptr<net::RPCRequestProcessor> processor)
      : processor_(std::move(processor)) {}

  // A new connection is reported with empty params and seq 0, the same shape of event the client
  // side raises.
  void onConnected(const ConnectionPtr& connection) override {
    processor_->process("onConnected", bson::BSONObj(), 0, connection);
  }
  void onError(const boost::system::error_code& error, const ConnectionPtr& connection) override {
    // Errors that carry no connection are ignored.
    if (!connection) return;
    // The processor hears the error before the manager forgets the connection.
    processor_->process("onError", net::makeNetErrorBson(error), 0, connection);
    removeConnection(connection);
  }
  void onDataSent(int32_t, const ConnectionPtr&) override {}
  // The server never dials out: createConnection yields nothing and connect always fails.
  ConnectionPtr createConnection() override { return nullptr; }
  bool connect(bool) override { return false; }
  // Closing the manager closes every accepted connection and always reports success.
  bool close() override {
    closeAll();
    return true;
  }

 private:
  const boost::shared_ptr<net::RPCRequestProcessor> processor_;
};

class ServerSession;

}  // namespace

// Everything the server shares with its io-thread callbacks. It is held by shared_ptr, and
// callbacks hold weak_ptrs that they lock per event.
struct QuoteTestServer::State : std::enable_shared_from_this<State> {
  // The acceptor binds at construction and throws if it cannot. A port of 0 lets the system pick
  // one, which port() reports afterwards.
  explicit State(const QuoteTestServerOptions& options)
      : acceptor(io.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                         options.port)),
        dispatchStrand(boost::make_shared<net::NetStrand>(io.io().get_executor())),
        compression(options.compression),
        keepRequests(options.keepRequests) {}

  // Returns at once when neither the request list nor the log wants the entry. The log line and
  // its hex are built before taking the mutex, so only the append and the write happen under it.
  void record(const std::string& func, const bson::BSONObj& params, int64_t seq, int session) {
    if (!keepRequests && !log.is_open()) return;
    bson::BSONObj line;
    if (log.is_open()) {
      bson::BSONObjBuilder b;
      b.append("seq", static_cast<long long>(seq));
      b.append("func", func);
      b.append("params", params);
      b.append("hex", hexOf(params));
      b.append("session", static_cast<int32_t>(session));
      line = b.obj();
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (keepRequests) requests.push_back({seq, func, params.getOwned(), session});
    // writeLog is called while the guard is held, as it requires.
    writeLog(line);
    // Wakes waitForRequests, whose predicate re-checks the count.
    changed.notify_all();
  }

  // Callers hold mutex.
  void writeLog(const bson::BSONObj& line) {
    // Writes one JSON line per entry and skips empty lines. std::endl flushes each line, so the
    // log is current even if the test process dies.
    if (log.is_open() && !line.isEmpty()) log << line.jsonString() << std::endl;
  }

  NetIoThread io;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::shared_ptr<net::NetStrand> dispatchStrand;
  const int compression;
  const bool keepRequests;
  // Every ServerConnection shares this flag, so setMuted reaches connections already open as well
  // as later ones.
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  testsupport::QuoteServerScript script;
  boost::shared_ptr<net::RPCRequestProcessor> processor;
  boost::shared_ptr<ServerNetManager> manager;
  boost::shared_ptr<rq::RPCSessionHolder> holder;
  boost::shared_ptr<rq::Handler> handler;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<ServedRequest> requests;
  std::ofstream log;
  // Session ids start at 1 and grow by one per created session, across the server's whole life.
  int nextSessionId = 1;
  // Shared by all sessions, so numbered answers count up 1, 2, 3 across connections, not per
  // connection.
  int64_t nextId = 1;  // what the next "$id" of a script stands for
  // Only sessions of type ServerSession are listed here. push, pushRaw, call and sendBadCrc work
  // on copies of this list taken under the mutex.
  std::vector<boost::shared_ptr<ServerSession>> sessions;  // live, oldest first
};

namespace {

using StatePtr = std::shared_ptr<QuoteTestServer::State>;
using WeakState = std::weak_ptr<QuoteTestServer::State>;

class ServerSession : public rq::RPCPeerSession {
 public:
  ServerSession(const boost::shared_ptr<net::RPCConnection>& connection,
                const boost::weak_ptr<rq::RPCSessionHolder>& holder,
                const boost::weak_ptr<rq::RPCSessionHandler>& handler, WeakState state, int id)
      : RPCPeerSession(connection, holder, handler), id(id), state_(std::move(state)) {}

  void onRequestByName(const std::string& func, const bson::BSONObj& params, int64_t seq,
                       const boost::shared_ptr<net::NetConnection>& connection) override {
    // The request is recorded before the base dispatch, whatever that dispatch then does with it.
    if (const StatePtr state = state_.lock()) state->record(func, params, seq, id);
    // Read by the slots, which run within this call on this thread.
    currentParams = params;
    RPCPeerSession::onRequestByName(func, params, seq, connection);
    // The params are cleared again after dispatch, so a slot reached outside a request sees an
    // empty document.
    currentParams = bson::BSONObj();
  }

  const int id;
  // Atomic because it is set on the reply path, possibly from a delayed timer callback, and read
  // by checkRequest.
  std::atomic<bool> loggedIn{false};
  bson::BSONObj currentParams;
  std::vector<int64_t> subscriptions;  // ids given and not ended, oldest first; under the mutex

 private:
  const WeakState state_;
};

class ServerHolder : public rq::RPCSessionHolder {
 public:
  ServerHolder(boost::shared_ptr<net::RPCRequestProcessor> processor, WeakState state)
      : RPCSessionHolder(std::move(processor)), state_(std::move(state)) {}

  // Gives each accepted connection a ServerSession with the next id. Nothing is created once the
  // state is gone.
  boost::shared_ptr<rq::RPCPeerSession> createSession(
      const boost::shared_ptr<net::RPCConnection>& connection) override {
    const StatePtr state = state_.lock();
    if (!state) return nullptr;
    int id = 0;
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      // Ids are taken under the state mutex, so concurrent accepts never share an id.
      id = state->nextSessionId++;
    }
    return boost::make_shared<ServerSession>(
        connection, boost::weak_ptr<rq::RPCSessionHolder>(shared_from_this()), handler(), state_,
        id);
  }

  void addSession(const boost::shared_ptr<rq::RPCPeerSession>& session) override {
    // The base holder registers the session first. Only then is it listed, and waiters are
    // notified for waitForSessions.
    RPCSessionHolder::addSession(session);
    const StatePtr state = state_.lock();
    auto ours = boost::dynamic_pointer_cast<ServerSession>(session);
    if (!state || !ours) return;
    std::lock_guard<std::mutex> guard(state->mutex);
    state->sessions.push_back(ours);
    state->changed.notify_all();
  }

  void removeSession(const boost::shared_ptr<rq::RPCPeerSession>& session,
                     const bson::BSONObj& error) override {
    // The base holder removes the session first, then it is dropped from the list by pointer
    // identity and waiters are woken.
    RPCSessionHolder::removeSession(session, error);
    const StatePtr state = state_.lock();
    if (!state) return;
    std::lock_guard<std::mutex> guard(state->mutex);
    std::erase_if(state->sessions, [&](const auto& s) { return s == session; });
    state->changed.notify_all();
  }

 private:
  const WeakState state_;
};

// Result values read back from a script's JSON, by the types of the reply forms.
void readResult(const bson::BSONObj& v, std::string_view k, bool* out) {
  // Overload resolution on the pointer type picks the utils reader. This lets QS_READ_RESULT read
  // any reply form's values with a single spelling.
  utils::readBsonBool(v, k, out);
}
void readResult(const bson::BSONObj& v, std::string_view k, int* out) {
  utils::readBsonInt(v, k, out);
}
void readResult(const bson::BSONObj& v, std::string_view k, int64_t* out) {
  utils::readBsonInt64(v, k, out);
}
void readResult(const bson::BSONObj& v, std::string_view k, double* out) {
  utils::readBsonDouble(v, k, out);
}
void readResult(const bson::BSONObj& v, std::string_view k, std::string* out) {
  utils::readBsonString(v, k, out);
}
void readResult(const bson::BSONObj& v, std::string_view k, bson::BSONObj* out) {
  utils::readBsonObject(v, k, out);
}
void readResult(const bson::BSONObj& v, std::string_view k, std::vector<int>* out) {
  utils::readBsonIntVector(v, k, out);
}
void readResult(const bson::BSONObj& v, std::string_view k, std::vector<int64_t>* out) {
  utils::elementToInt64Vector(v.getField(k), out);
}
void readResult(const bson::BSONObj& v, std::string_view k, std::vector<std::string>* out) {
  utils::readBsonStringVector(v, k, out);
}
void readResult(const bson::BSONObj& v, std::string_view k, rq::Int64PairVector* out) {
  utils::elementToInt64PairVector(v.getField(k), out);
}
void readResult(const bson::BSONObj& v, std::string_view k, rq::Int64Map* out) {
  utils::elementToInt64Map(v.getField(k), out);
}
void readResult(const bson::BSONObj& v, std::string_view k, rq::StringDoubleMap* out) {
  utils::elementToStringDoubleMap(v.getField(k), out);
}
// The wire's own nesting: [outer, [middle, [key, value, ...], ...], ...].
void readResult(const bson::BSONObj& v, std::string_view k, utils::NestedDoubleMap* out) {
  // String elements set the current key, and the element after them holds that key's content. For
  // example, ["a", ["m", [1, 0.5, 2, 1.5]]] gives out["a"]["m"] = {1: 0.5, 2: 1.5}.
  const bson::BSONObj outer = v.getField(k).embeddedObject();
  std::string outerKey;
  for (const bson::BSONElement& e : outer) {
    if (e.type() == bson::String) {
      outerKey = e.str();
      continue;
    }
    std::string middleKey;
    for (const bson::BSONElement& m : e.embeddedObject()) {
      if (m.type() == bson::String) {
        middleKey = m.str();
        continue;
      }
      std::map<int64_t, double>& inner = (*out)[outerKey][middleKey];
      const bson::BSONObj pairs = m.embeddedObject();
      std::vector<bson::BSONElement> flat;
      for (const bson::BSONElement& p : pairs) flat.push_back(p);
      // Values are paired as key then value, and an odd trailing element is dropped.
      for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
        inner[flat[i].numberLong()] = flat[i + 1].numberDouble();
      }
    }
  }
}
void readResult(const bson::BSONObj& v, std::string_view k, utils::GKError* out) {
  utils::readBsonError(v, k, out);
}

// Declares r_<key> of the form's value type, starting from initialResult.
#define QS_RESULT_VAR(type, key) \
  QUOTE_VALUE_##type r_##key = rq::initialResult<QUOTE_VALUE_##type>();
// The macro's key argument, stringized, is the field name read from the values document.
#define QS_READ_RESULT(type, key) readResult(values, #key, &r_##key);
// Emits a trailing comma, so the expanded list runs straight into the next argument.
#define QS_RESULT_NAME(type, key) r_##key,

// The form's values read from a script document and sent through the form's own sender.
void sendForm(rq::ReplyForm form, const bson::BSONObj& values, const bson::BSONObj& error,
              int64_t seq, const rq::SessionPtr& session, net::NetResponseType kind) {
  // The switch has one case per reply form. Each case declares the form's result variables, reads
  // them from values by key, and passes them with the error to that form's sender. Error replies
  // pass empty values, so the variables are read from nothing.
  switch (form) {
#define QS_SEND_FORM(form, ...)                                                         \
  case rq::ReplyForm::form: {                                                           \
    QUOTE_RESULTS_##form(QS_RESULT_VAR) QUOTE_RESULTS_##form(QS_READ_RESULT)            \
        rq::send##form(QUOTE_RESULTS_##form(QS_RESULT_NAME) error, seq, session, kind); \
    return;                                                                             \
  }
    QUOTE_REPLY_FORMS(QS_SEND_FORM)
#undef QS_SEND_FORM
  }
}

std::vector<testsupport::BarRow> barRows(const bson::BSONObj& rows) {
  std::vector<testsupport::BarRow> out;
  // Each element of the bars array must be an object, whose fields are read by name.
  for (const bson::BSONElement& e : rows) {
    const bson::BSONObj r = e.embeddedObject();
    testsupport::BarRow row;
    utils::readBsonInt64(r, "time", &row.timeMs);
    utils::readBsonDouble(r, "open", &row.open);
    utils::readBsonDouble(r, "high", &row.high);
    utils::readBsonDouble(r, "low", &row.low);
    utils::readBsonDouble(r, "close", &row.close);
    utils::readBsonInt64(r, "volume", &row.volume);
    utils::readBsonDouble(r, "amount", &row.amount);
    utils::readBsonInt64(r, "openInterest", &row.openInterest);
    utils::readBsonDouble(r, "settlementPrice", &row.settlementPrice);
    utils::readBsonDouble(r, "preClose", &row.preClose);
    utils::readBsonInt(r, "suspendFlag", &row.suspendFlag);
    out.push_back(row);
  }
  return out;
}

template <std::size_t N, typename T>
void readLadder(const bson::BSONObj& r, std::string_view key, std::array<T, N>* out) {
  // At most N elements are copied; further elements are ignored, and array positions beyond the
  // given elements are not written.
  std::size_t i = 0;
  for (const bson::BSONElement& e : r.getField(key).embeddedObject()) {
    if (i == N) break;
    if constexpr (std::is_same_v<T, double>) {
      (*out)[i++] = e.numberDouble();
    } else {
      (*out)[i++] = e.numberLong();
    }
  }
}

std::vector<testsupport::TickRow> tickRows(const bson::BSONObj& rows) {
  std::vector<testsupport::TickRow> out;
  for (const bson::BSONElement& e : rows) {
    const bson::BSONObj r = e.embeddedObject();
    testsupport::TickRow row;
    utils::readBsonInt64(r, "time", &row.timeMs);
    utils::readBsonDouble(r, "lastPrice", &row.lastPrice);
    utils::readBsonInt64(r, "volume", &row.volume);
    utils::readBsonDouble(r, "amount", &row.amount);
    utils::readBsonInt(r, "openInt", &row.openInt);
    utils::readBsonDouble(r, "lastSettlementPrice", &row.lastSettlementPrice);
    utils::readBsonInt64(r, "transactionNum", &row.transactionNum);
    utils::readBsonDouble(r, "open", &row.open);
    utils::readBsonDouble(r, "high", &row.high);
    utils::readBsonDouble(r, "low", &row.low);
    utils::readBsonDouble(r, "settlementPrice", &row.settlementPrice);
    utils::readBsonDouble(r, "lastClose", &row.lastClose);
    readLadder(r, "bidPrice", &row.bidPrice);
    readLadder(r, "askPrice", &row.askPrice);
    readLadder(r, "bidVol", &row.bidVol);
    readLadder(r, "askVol", &row.askVol);
    out.push_back(row);
  }
  return out;
}

int32_t codecNamed(const std::string& name) {
  // Any other name, including the empty name of a rule with no "codec", selects the stored form.
  // For example, "gzip" gives stored.
  if (name == "zlib") return testsupport::kCodecZlib;
  if (name == "lzma") return testsupport::kCodecLzma;
  if (name == "brotli") return testsupport::kCodecBrotli;
  return testsupport::kCodecStored;
}

// With the rule's "window" set, the rows a cache request asks for: startTime <= time <=
// endTime, the latest `count` of them when count is positive.
template <typename Row>
std::vector<Row> windowed(std::vector<Row> rows, const bson::BSONObj& rule,
                          const bson::BSONObj& params) {
  // A rule without "window" gets every row unchanged.
  if (!rule.getField("window").boolean()) return rows;
  const int64_t start = params.getField("startTime").numberLong();
  const int64_t end = params.getField("endTime").numberLong();
  const int64_t count = params.getField("count").numberLong();
  std::vector<Row> kept;
  for (const Row& row : rows) {
    if (row.timeMs >= start && row.timeMs <= end) kept.push_back(row);
  }
  // Keeps the last `count` rows in the given order. For example, rows at times 1 to 10 with start
  // 3, end 8 and count 2 are filtered to times 3 to 8, and then the first four are erased, leaving
  // 7 and 8.
  if (count > 0 && static_cast<int64_t>(kept.size()) > count) {
    kept.erase(kept.begin(), kept.end() - count);
  }
  return kept;
}

// A payload spelled out key by key, in the order given: an array is a column of integers in
// one block, anything else a row count ("SIZE", "L") as int32.
bson::BSONObj columnPayload(const bson::BSONObj& columns) {
  // Fields are appended in the script's key order, so the payload's layout follows the JSON
  // exactly.
  bson::BSONObjBuilder b;
  for (const bson::BSONElement& e : columns) {
    if (e.type() != bson::Array) {
      // A non-array such as "SIZE": 3 is written as an int32 row count.
      b.append(e.fieldName(), e.numberInt());
      continue;
    }
    std::vector<int64_t> values;
    for (const bson::BSONElement& v : e.embeddedObject()) values.push_back(v.numberLong());
    testsupport::appendQuoteColumn(b, e.fieldName(), values);
  }
  return b.obj();
}

// The payload of a cache rule; none for a rule that gives its "result" as it stands.
std::optional<bson::BSONObj> payloadOf(const bson::BSONObj& rule, const bson::BSONObj& params,
                                       double unit) {
  // "columns" takes precedence over "bars", and "bars" over "ticks"; only the first of these
  // present in the rule is used.
  if (rule.hasField("columns")) return columnPayload(rule.getField("columns").embeddedObject());
  if (rule.hasField("bars")) {
    return testsupport::barPayload(
        windowed(barRows(rule.getField("bars").embeddedObject()), rule, params), unit);
  }
  if (rule.hasField("ticks")) {
    return testsupport::tickPayload(
        windowed(tickRows(rule.getField("ticks").embeddedObject()), rule, params), unit);
  }
  return std::nullopt;
}

// The document with every string value `name`, at any depth, replaced by the value of
// `value`; *found tells whether there was one.
bson::BSONObj withValue(const bson::BSONObj& doc, std::string_view name,
                        const bson::BSONElement& value, bool* found) {
  // Rebuilds the document recursively, keeping field names. For example, {"seq": "$id", "x":
  // ["$id"]} has both occurrences replaced by the same value. Any other element is copied as it
  // stands.
  bson::BSONObjBuilder b;
  for (const bson::BSONElement& e : doc) {
    if (e.type() == bson::String && e.strView() == name) {
      b.appendAs(value, e.fieldNameView());
      *found = true;
    } else if (e.type() == bson::Object) {
      b.append(e.fieldNameView(), withValue(e.embeddedObject(), name, value, found));
    } else if (e.type() == bson::Array) {
      b.appendArray(e.fieldNameView(), withValue(e.embeddedObject(), name, value, found));
    } else {
      b.append(e);
    }
  }
  return b.obj();
}

// Whether the rule holds the string value `text` anywhere, found in its bytes (the length with
// the zero, then the text): most rules have none and are served as they stand.
bool holdsString(const bson::BSONObj& rule, std::string_view text) {
  // Builds the bytes of a BSON string value: the little-endian int32 length counting the
  // terminating zero, then the text, then the zero. "$id" gives 04 00 00 00 followed by the three
  // characters and 00.
  const std::size_t length = text.size() + 1;
  std::string value;
  for (int byte = 0; byte < 4; ++byte) value.push_back(static_cast<char>(length >> (8 * byte)));
  value.append(text);
  value.push_back('\0');
  // A raw byte search over the whole rule. It only decides whether the rewriting below is
  // attempted; withValue's found flag decides whether an id is used.
  return std::string_view(rule.objdata(), static_cast<std::size_t>(rule.objsize())).find(value) !=
         std::string_view::npos;
}

// A rule's reply values: its "result", or for a cache request its rows packed as a payload.
bson::BSONObj valuesOf(const bson::BSONObj& rule, const bson::BSONObj& params) {
  // Without "priceUnit" the unit stays 0.01. The same unit scales the packed rows and is sent as
  // the priceTick.
  double unit = kDefaultPriceUnit;
  utils::readBsonDouble(rule, "priceUnit", &unit);
  const std::optional<bson::BSONObj> payload = payloadOf(rule, params, unit);
  // With no cache rows, the rule's "result" object is the reply values as written.
  if (!payload) return rule.getField("result").embeddedObject();
  std::string codec;
  utils::readBsonString(rule, "codec", &codec);
  testsupport::QuoteReplyOptions options;
  options.codec = codecNamed(codec);
  options.priceUnit = unit;
  bson::BSONObjBuilder values;
  // The packed payload goes under "result", so the form's reader picks it up like any scripted
  // result.
  values.append("result", testsupport::quotePayloadReply(*payload, options));
  values.append("priceTick", unit);
  return values.obj();
}

void pushTo(const boost::shared_ptr<net::RPCConnection>& connection, const std::string& method,
            const bson::BSONObj& params) {
  bson::BSONObjBuilder push;
  push.append("method", method);
  push.append("params", params);
  // A push goes out with seq 0 in a Push-type package.
  net::sendPackage(push.obj(), 0, connection, kPushType, 0);
}

void noteLogin(const std::string& method, const bson::BSONObj& values,
               const rq::SessionPtr& session) {
  // Only an authPid whose values carry success true marks the session as logged in.
  if (method != "authPid" || !values.getField("success").boolean()) return;
  if (auto ours = boost::dynamic_pointer_cast<ServerSession>(session)) ours->loggedIn = true;
}

class ScriptedHandler : public rq::Handler {
 public:
  explicit ScriptedHandler(WeakState state) : state_(std::move(state)) {}

  // Only authPid passes until the session's authPid has succeeded.
  bool checkRequest(const std::string& method, const bson::BSONObj&, int64_t,
                    rq::SessionPtr session) override {
    // authPid always passes, so a session can log in at all.
    if (method == "authPid") return true;
    const auto ours = boost::dynamic_pointer_cast<ServerSession>(session);
    return ours && ours->loggedIn.load();
  }

#define QS_PARAM(type, key) QUOTE_PARAM_ARG_##type p_##key,
#define QS_PARAM_NAME(type, key) p_##key,
#define QS_RESULT_REF(type, key) QUOTE_VALUE_##type &r_##key,
// Expands to one override per quote method, with that method's parameters and result references.
// With no matching rule, the base Handler's implementation runs unchanged. Otherwise serve decides
// the answer, and the fill lambda writes the rule's values into the result references captured by
// reference.
#define QS_SLOT(name, form, stub)                                                                \
  using Handler::name;                                                                           \
  bool name(QUOTE_PARAMS_##name(QS_PARAM) QUOTE_RESULTS_##form(QS_RESULT_REF) int64_t seq,       \
            rq::SessionPtr session) override {                                                   \
    const std::optional<bson::BSONObj> rule = ruleFor(#name, session);                           \
    if (!rule) {                                                                                 \
      return Handler::name(                                                                      \
          QUOTE_PARAMS_##name(QS_PARAM_NAME) QUOTE_RESULTS_##form(QS_RESULT_NAME) seq, session); \
    }                                                                                            \
    return serve(#name, rq::ReplyForm::form, *rule, seq, session,                                \
                 [&]([[maybe_unused]] const bson::BSONObj& values) {                             \
                   QUOTE_RESULTS_##form(QS_READ_RESULT)                                          \
                 });                                                                             \
  }
  // Every method in the table gets a slot, which is why loadScriptText can accept any known
  // method.
  QUOTE_METHODS(QS_SLOT)
#undef QS_SLOT
#undef QS_RESULT_REF
#undef QS_PARAM_NAME
#undef QS_PARAM

 private:
  std::optional<bson::BSONObj> ruleFor(std::string_view method, const rq::SessionPtr& session) {
    const StatePtr state = state_.lock();
    const auto ours = boost::dynamic_pointer_cast<ServerSession>(session);
    // Nothing matches for a session that is not a ServerSession or once the state is gone.
    if (!state || !ours) return std::nullopt;
    std::optional<bson::BSONObj> rule = state->script.match(method, ours->currentParams);
    if (!rule) return rule;
    // A subscription is the session's from the answer that gives it an id until an answer
    // ends it; refusals change nothing.
    const bool subscribing = method == "subscribeQuote" || method == "subscribeWholeQuote";
    // Only an unsubscribe answered without "error" ends a subscription.
    const bool ending = method == "unsubscribeQuote" && !rule->hasField("error");
    const bool numbering = holdsString(*rule, "$id");
    const bool listing = holdsString(*rule, "$subscriptions");
    // Most rules need no rewriting and are returned without taking the mutex.
    if (!ending && !numbering && !listing) return rule;
    // nextId and the session's subscription list are read and changed only under the state mutex.
    std::lock_guard<std::mutex> guard(state->mutex);
    // Removes the id named by the request's "seq". An id the session does not hold changes
    // nothing.
    if (ending) std::erase(ours->subscriptions, ours->currentParams.getField("seq").numberLong());
    // The list is filled before numbering, so a rule that both lists and subscribes shows the
    // subscriptions held before this new one.
    if (listing) {
      bson::BSONArrayBuilder ids;
      for (const int64_t id : ours->subscriptions) ids.append(static_cast<long long>(id));
      bson::BSONObjBuilder holder;
      // The array is wrapped under an empty field name, so its element can be handed to withValue
      // as a value.
      holder.appendArray("", ids.arr());
      const bson::BSONObj list = holder.obj();
      bool found = false;
      rule = withValue(*rule, "$subscriptions", *list.begin(), &found);
    }
    if (numbering) {
      bson::BSONObjBuilder holder;
      holder.append("", static_cast<long long>(state->nextId));
      const bson::BSONObj id = holder.obj();
      bool found = false;
      bson::BSONObj numbered = withValue(*rule, "$id", *id.begin(), &found);
      // An id is used up only when "$id" really stood as a value. A byte match found elsewhere in
      // the rule leaves nextId unchanged.
      if (found) {
        // Only a subscribe answered without "error" keeps its new id as a subscription.
        if (subscribing && !rule->hasField("error")) ours->subscriptions.push_back(state->nextId);
        // For example, if the first two numbered answers go to different sessions, they get 1 and
        // 2.
        ++state->nextId;
        rule = numbered;
      }
    }
    return rule;
  }

  // True leaves the filled values to the dispatcher's own reply; false when the rule answers
  // itself (later, in parts, with pushes behind it, or never).
  bool serve(const std::string& method, rq::ReplyForm form, const bson::BSONObj& rule, int64_t seq,
             const rq::SessionPtr& session, const std::function<void(const bson::BSONObj&)>& fill) {
    const auto ours = boost::dynamic_pointer_cast<ServerSession>(session);
    // Values come from the request's params, which the cache window needs.
    const bson::BSONObj values = valuesOf(rule, ours ? ours->currentParams : bson::BSONObj());
    static constexpr const char* kOwnAnswer[] = {"delayMs", "chunks", "then",    "error",
                                                 "raw",     "rawHex", "noReply", "replyHex"};
    bool plain = true;
    // A rule is plain only when it has none of the eight keys that make it answer on its own.
    for (const char* key : kOwnAnswer) plain = plain && !rule.hasField(key);
    if (plain) {
      fill(values);
      // Login is noted when the values are filled, before the dispatcher sends its reply.
      noteLogin(method, values, session);
      return true;
    }
    // False tells the dispatcher not to reply, and nothing else is sent either.
    if (rule.getField("noReply").boolean()) return false;
    // Everything is captured by value, so the answer can run later from a timer. The captured
    // session keeps its connection reachable until then.
    auto answer = [method, form, rule, values, seq, session] {
      const boost::shared_ptr<net::RPCConnection>& connection = session->connection();
      // Only the first of these kinds present is sent, in this order: error, rawHex, replyHex,
      // raw, chunks, then the values themselves.
      if (rule.hasField("error")) {
        sendForm(form, bson::BSONObj(), rule.getField("error").embeddedObject(), seq, session,
                 net::kSingleReply);
        // A service that refuses the login yet answers what follows.
        if (rule.getField("login").boolean()) {
          if (auto ours = boost::dynamic_pointer_cast<ServerSession>(session))
            ours->loggedIn = true;
        }
      } else if (rule.hasField("rawHex")) {
        // Documents that JSON cannot carry: text that is not UTF-8, repeated names.
        const std::string bytes = bytesOfHex(rule.getField("rawHex").str());
        // Hex bytes that do not form a document make the reply be skipped, while any pushes in
        // "then" are still sent.
        if (auto doc = bson::BSONObj::tryFromBytes(bytes.data(), bytes.size())) {
          net::RPCConnection::sendReply(*doc, bson::BSONObj(), seq, connection, kRpcType, 0);
        }
      } else if (rule.hasField("replyHex")) {
        // The whole reply document as given, checked by nobody: names in a legacy encoding,
        // bytes that are no document at all.
        std::vector<char> package(net::kPackageHeaderSize);
        const std::string bytes = bytesOfHex(rule.getField("replyHex").str());
        package.insert(package.end(), bytes.begin(), bytes.end());
        net::NetPackageHeader header(kRpcType, static_cast<uint64_t>(seq), 0, 0,
                                     connection->protocol() == 2);
        // The length counts the header as well as the body.
        header.length = static_cast<uint32_t>(package.size());
        header.encode(package, 0);
        connection->send(package, static_cast<int32_t>(package.size()), true);
      } else if (rule.hasField("raw")) {
        net::RPCConnection::sendReply(rule.getField("raw").embeddedObject(), bson::BSONObj(), seq,
                                      connection, kRpcType, 0);
      } else if (rule.hasField("chunks")) {
        const bson::BSONObj list = rule.getField("chunks").embeddedObject();
        std::vector<bson::BSONObj> chunks;
        for (const bson::BSONElement& chunk : list) chunks.push_back(chunk.embeddedObject());
        // Every part but the last goes out as partial, and the last as final. Three parts give
        // partial, partial, final; a single part is sent as final.
        for (std::size_t i = 0; i < chunks.size(); ++i) {
          sendForm(form, chunks[i], bson::BSONObj(), seq, session,
                   i + 1 < chunks.size() ? net::kPartialReply : net::kFinalReply);
        }
      } else {
        // Reached only by rules whose own-answer key is "delayMs" or "then".
        sendForm(form, values, bson::BSONObj(), seq, session, net::kSingleReply);
        noteLogin(method, values, session);
      }
      // Pushes follow the reply on the same connection, in the listed order.
      for (const bson::BSONElement& push : rule.getField("then").embeddedObject()) {
        const bson::BSONObj p = push.embeddedObject();
        pushTo(connection, p.getField("method").str(), p.getField("params").embeddedObject());
      }
    };
    int32_t delayMs = 0;
    // Without "delayMs" the delay stays 0 and the answer goes out at once.
    utils::readBsonInt(rule, "delayMs", &delayMs);
    const StatePtr state = state_.lock();
    // Once the state is gone there is no io loop to wait on, so even a delayed answer is sent
    // immediately.
    if (delayMs <= 0 || !state) {
      answer();
      return false;
    }
    // The timer runs on the server's io thread, so the connection's other requests are served
    // while this answer waits.
    auto timer = std::make_shared<boost::asio::steady_timer>(state->io.io(),
                                                             std::chrono::milliseconds(delayMs));
    // The handler holds the timer so it survives until it fires. An aborted wait, such as when the
    // loop stops, skips the answer.
    timer->async_wait([timer, answer](const boost::system::error_code& error) {
      if (!error) answer();
    });
    return false;
  }

  const WeakState state_;
};

#undef QS_RESULT_NAME
#undef QS_READ_RESULT
#undef QS_RESULT_VAR

void accept(const StatePtr& state) {
  // Each connection gets its own strand and socket, so their handlers run serialized per
  // connection.
  auto strand = boost::make_shared<net::NetStrand>(state->io.io().get_executor());
  auto socket = boost::make_shared<net::CommonSocket>(strand);
  // The pending accept holds only a weak reference, so it does not keep the state alive.
  const WeakState weak = state;
  state->acceptor.async_accept(
      socket->lowestLayer(), [weak, strand, socket](const boost::system::error_code& error) {
        const StatePtr state = weak.lock();
        // An error, a vanished state or a closed acceptor ends the accept chain without arming
        // another accept.
        if (error || !state || !state->acceptor.is_open()) return;
        auto connection = boost::make_shared<ServerConnection>(strand, state->dispatchStrand,
                                                               socket, state->muted);
        // A compression of 0 leaves the connection's default send setting.
        if (state->compression != 0) {
          connection->setSendCompression(static_cast<uint8_t>(state->compression));
        }
        // The handler and manager registration are set before start, so the connection's first
        // events find them.
        connection->setHandler(state->manager);
        state->manager->addConnection(connection);
        connection->start();
        // Arms the next accept only after this connection is set up.
        accept(state);
      });
}

// "push NAME JSON [COUNT]": the JSON may hold spaces, so a count is the last word only when
// what stands before it is a whole document.
bool splitJsonAndCount(const std::string& rest, bson::BSONObj* params, int* count,
                       std::string* why) {
  // For example, `{"a": 1} 3` gives params {"a": 1} and count 3. In `{"a": 1}` the last word "1}"
  // is not all digits, so the whole text is parsed as one document.
  const std::size_t space = rest.find_last_of(' ');
  if (space != std::string::npos) {
    const std::string last = rest.substr(space + 1);
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) {
      // A failed parse here is silent; the whole text is tried below and reports its own error.
      if (auto doc = testsupport::documentFromJson(rest.substr(0, space), nullptr)) {
        *params = *doc;
        *count = std::stoi(last);
        return true;
      }
    }
  }
  // Blank text succeeds and leaves params and count as the caller set them.
  if (rest.find_first_not_of(' ') == std::string::npos) return true;
  auto doc = testsupport::documentFromJson(rest, why);
  if (!doc) return false;
  *params = *doc;
  return true;
}

std::string replyLine(const bson::BSONObj& reply, const bson::BSONObj& error) {
  // A non-empty error always wins over the reply.
  if (!error.isEmpty()) return "error: " + error.jsonString();
  return "ok " + reply.jsonString();
}

}  // namespace

QuoteTestServer::QuoteTestServer(const QuoteTestServerOptions& options)
    : state_(std::make_shared<State>(options)) {
  // Scripts load in order, so a later one replaces the earlier rules of the methods it names. Any
  // failure throws with the reason.
  for (const std::string& script : options.scripts) {
    std::string why;
    if (!loadScript(script, &why)) throw std::runtime_error(why);
  }
  if (!options.logPath.empty()) {
    // The log is truncated, so each server starts a fresh file.
    state_->log.open(options.logPath, std::ios::out | std::ios::trunc);
    if (!state_->log) throw std::runtime_error("cannot write " + options.logPath);
  }
  // The wiring order matters: the handler registers its methods before the holder takes it, and
  // the holder is initialised before any connection can arrive.
  state_->processor = boost::make_shared<net::RPCRequestProcessor>();
  state_->manager = boost::make_shared<ServerNetManager>(state_->processor);
  state_->handler = boost::make_shared<ScriptedHandler>(state_);
  state_->handler->registerMethods();
  state_->holder = boost::make_shared<ServerHolder>(state_->processor, state_);
  state_->holder->setHandler(state_->handler);
  state_->holder->init();
  // The first accept is posted to the io thread, so the acceptor is only ever armed from the loop.
  boost::asio::post(state_->io.io(), [state = state_] { accept(state); });
}

QuoteTestServer::~QuoteTestServer() {
  // Closed on the loop's thread, so an accept completing meanwhile finds the acceptor closed.
  std::promise<void> closed;
  // Captures closed by reference, which holds because this thread waits on it below.
  boost::asio::post(state_->io.io(), [this, &closed] {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    state_->manager->closeAll();
    state_->holder->close();
    // The second post runs after the handlers already queued by the closing, so the wait covers
    // them.
    boost::asio::post(state_->io.io(), [&closed] { closed.set_value(); });
  });
  closed.get_future().wait();
  // The loop stops only after the acceptor and connections are closed.
  state_->io.stop();
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->sessions.clear();
}

// Reports the bound port, which is how a test learns the port picked for 0.
uint16_t QuoteTestServer::port() const { return state_->acceptor.local_endpoint().port(); }

bool QuoteTestServer::loadScript(const std::string& path, std::string* why) {
  std::string text;
  if (!testsupport::readTextFile(path, &text, why)) return false;
  if (loadScriptText(text, why)) return true;
  // Parse errors get the path as a prefix; read errors already name it.
  if (why) *why = path + ": " + *why;
  return false;
}

bool QuoteTestServer::loadScriptText(const std::string& json, std::string* why) {
  // Checked on its own first: a method name with a typo fails here instead of never matching.
  testsupport::QuoteServerScript check;
  // A throwaway script is loaded first, so nothing changes unless every method is known.
  if (!check.loadText(json, why)) return false;
  for (const std::string& method : check.methods()) {
    if (!knownMethod(method)) {
      if (why) *why = "no such method: " + method;
      return false;
    }
  }
  // The text is parsed a second time into the live script, replacing only the methods it names.
  return state_->script.loadText(json, why);
}

int QuoteTestServer::push(const std::string& method, const bson::BSONObj& params, int count) {
  bson::BSONObjBuilder body;
  body.append("method", method);
  body.append("params", params);
  const bson::BSONObj push = body.obj();
  // A count of 0 or less sends nothing and reports the current session count.
  if (count <= 0) return sessionCount();
  std::vector<boost::shared_ptr<ServerSession>> sessions;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    sessions = state_->sessions;
  }
  // Packed once per connection and written many to a write, each write waiting until it has
  // left: a burst goes out as fast as the client reads it, as a busy service sends.
  constexpr int kPerWrite = 64;
  for (const auto& session : sessions) {
    const boost::shared_ptr<net::RPCConnection> connection = session->connection();
    if (!connection) continue;
    std::vector<char> one;
    // Packed once per connection, because the send code and protocol come from that connection.
    net::packPackage(push, 0, kPushType, one, net::sendCodeFor(connection.get(), 0),
                     connection->protocol());
    std::vector<char> batch;
    for (int sent = 0; sent < count; sent += kPerWrite) {
      batch.clear();
      for (int i = sent; i < count && i < sent + kPerWrite; ++i) {
        batch.insert(batch.end(), one.begin(), one.end());
      }
      // A failed write stops the burst for this connection only.
      if (!connection->send(batch, static_cast<int32_t>(batch.size()), false)) break;
    }
  }
  // The count covers every session in the snapshot, including any skipped for having no
  // connection.
  return static_cast<int>(sessions.size());
}

int QuoteTestServer::pushRaw(const bson::BSONObj& body) {
  std::vector<boost::shared_ptr<ServerSession>> sessions;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    sessions = state_->sessions;
  }
  for (const auto& session : sessions) {
    // The body is sent exactly as given, with seq 0 as a push.
    net::sendPackage(body, 0, session->connection(), kPushType, 0);
  }
  return static_cast<int>(sessions.size());
}

bson::BSONObj QuoteTestServer::call(const std::string& method, const bson::BSONObj& params,
                                    bson::BSONObj* error, std::chrono::milliseconds timeout) {
  boost::shared_ptr<net::RPCConnection> connection;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Calls go to the newest session.
    if (!state_->sessions.empty()) connection = state_->sessions.back()->connection();
  }
  bson::BSONObj reply;
  bson::BSONObj failure;
  if (!connection) {
    // With no session, the call fails with a not-connected error and sends nothing.
    failure = utils::makeErrorBson(net::kNotConnectedError);
  } else {
    auto result = boost::make_shared<net::IoserviceResult>(state_->dispatchStrand, false, timeout,
                                                           true, nullptr);
    connection->sendRPCRequest(method, params, result, 0);
    // Blocks this thread until the reply or the timeout, while the dispatch strand runs on the io
    // thread.
    result->wait();
    reply = result->getResult(&failure);
  }
  bson::BSONObjBuilder line;
  line.append("call", method);
  line.append("reply", reply);
  line.append("error", failure);
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Each call is written to the log whether it succeeded or not; with no log open, nothing is
    // written.
    state_->writeLog(line.obj());
  }
  // The error is optional: a null pointer only drops it.
  if (error) *error = failure;
  return reply;
}

void QuoteTestServer::drop() {
  std::promise<void> done;
  boost::asio::post(state_->io.io(), [this, &done] {
    // A connection closed on this side reports no error of its own: its session ends here.
    std::vector<boost::shared_ptr<ServerSession>> sessions;
    {
      std::lock_guard<std::mutex> guard(state_->mutex);
      sessions = state_->sessions;
    }
    const bson::BSONObj aborted = net::makeNetErrorBson(utils::SystemError::kConnectionAborted);
    for (const auto& session : sessions) {
      // Each session is ended with a connection-aborted error before the connections close.
      state_->processor->process("onError", aborted, 0, session->connection());
    }
    state_->manager->closeAll();
    done.set_value();
  });
  // Returns only after every session has been told and every connection closed on the io thread.
  done.get_future().wait();
}

// Takes effect at once on every connection, since they share the flag.
void QuoteTestServer::setMuted(bool muted) { state_->muted->store(muted); }

bool QuoteTestServer::sendBadCrc() {
  boost::shared_ptr<net::RPCConnection> connection;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Like call, this uses the newest session.
    if (!state_->sessions.empty()) connection = state_->sessions.back()->connection();
  }
  if (!connection) return false;
  bson::BSONObjBuilder body;
  body.append("method", "pushCommonNotification");
  const std::vector<char> frame = RpcLoopbackPeer::badCrcFrame(body.obj(), 0);
  // False when there is no connection or the send fails.
  return connection->send(frame, static_cast<int32_t>(frame.size()), true);
}

int QuoteTestServer::sessionCount() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return static_cast<int>(state_->sessions.size());
}

bool QuoteTestServer::waitForSessions(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Waits for exactly `count`, so it can also wait for sessions to fall, for example to 0 after
  // drop.
  return state_->changed.wait_for(
      lock, timeout, [&] { return static_cast<int>(state_->sessions.size()) == count; });
}

std::vector<ServedRequest> QuoteTestServer::requests() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->requests;
}

bool QuoteTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Only requests kept by the server count, so with keepRequests off this waits until the timeout
  // unless count is 0.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::string QuoteTestServer::command(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  std::string rest;
  std::getline(words, rest);
  // Leading spaces after the verb are removed. For example, "push  onX {}" gives the rest "onX
  // {}".
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, rest.find_first_not_of(' '));
  std::string why;
  if (verb == "push" || verb == "call") {
    const std::size_t space = rest.find(' ');
    const std::string name = rest.substr(0, space);
    const std::string tail = space == std::string::npos ? std::string() : rest.substr(space + 1);
    // "push" and "call" both need a method name before any JSON.
    if (name.empty()) return "error: " + verb + " needs a name";
    bson::BSONObj params;
    int count = 1;
    if (verb == "push") {
      if (!splitJsonAndCount(tail, &params, &count, &why)) return "error: " + why;
      return "ok " + std::to_string(push(name, params, count));
    }
    // A call with no JSON, or only spaces, sends empty params.
    if (tail.find_first_not_of(' ') != std::string::npos) {
      auto doc = testsupport::documentFromJson(tail, &why);
      if (!doc) return "error: " + why;
      params = *doc;
    }
    bson::BSONObj error;
    const bson::BSONObj reply = call(name, params, &error);
    return replyLine(reply, error);
  }
  if (verb == "keepalive") {
    bson::BSONObj error;
    // The verb "keepalive" calls the method "keepAlive" with empty params.
    const bson::BSONObj reply = call("keepAlive", bson::BSONObj(), &error);
    return replyLine(reply, error);
  }
  if (verb == "drop") {
    drop();
    return "ok";
  }
  if (verb == "mute" || verb == "unmute") {
    setMuted(verb == "mute");
    return "ok";
  }
  if (verb == "badcrc") return sendBadCrc() ? "ok" : "error: no connection";
  // The whole rest of the line is taken as the file path, spaces included.
  if (verb == "script") return loadScript(rest, &why) ? "ok" : "error: " + why;
  return "error: unknown command " + verb;
}

}  // namespace testsupport
