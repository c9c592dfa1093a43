/*
 * Turns a service slot's result values into a reply frame and queues it on the requesting
 * session's connection. The appendReplyValue overloads each write one value under its key. The
 * macro-generated send<Form> functions take a form's values from the form table and hand
 * sendReplyForm a lambda that calls those overloads. sendReplyForm runs the shared sequence: build
 * {status, params, marker} in a per-thread buffer, pack it under the request's seq, then send it.
 * ReplyBuffer ties the scratch bytes to the thread: the outermost reply on a thread reuses them,
 * and a nested reply on the same thread gets a vector of its own.
 */
#include "quote_service/reply_senders.h"

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "bson/bufbuilder.h"
#include "net/net_package.h"
#include "quote_service/rpc_peer_session.h"
#include "utils/bson_rpc_types.h"

namespace verarovur::rpc_Quorle {

void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, bool v) { b.append(key, v); }
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, int v) {
  // The cast to int32_t selects the builder's 32-bit append, which is the wire type of the Int32
  // forms.
  b.append(key, static_cast<int32_t>(v));
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, int64_t v) {
  // The cast to long long selects the 64-bit append, because int64_t may be a different type from
  // long long (it is long on some platforms).
  b.append(key, static_cast<long long>(v));
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, double v) { b.append(key, v); }
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const std::string& v) {
  b.append(key, std::string_view(v));
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const bson::BSONObj& v) {
  b.append(key, v);
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const std::vector<int>& v) {
  // The array's bytes sit inside b's buffer, so array.done() must run before anything else is
  // appended to b.
  bson::BSONArrayBuilder array(b.subarrayStart(key));
  for (const int value : v) array.append(static_cast<int32_t>(value));
  array.done();
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key,
                      const std::vector<int64_t>& v) {
  utils::appendInt64Vector(b, key, v);
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key,
                      const std::vector<std::string>& v) {
  utils::appendStringVector(b, key, v);
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const Int64PairVector& v) {
  utils::appendInt64PairVector(b, key, v);
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const Int64Map& v) {
  utils::appendInt64Map(b, key, v);
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const StringDoubleMap& v) {
  utils::appendStringDoubleMap(b, key, v);
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key,
                      const utils::NestedDoubleMap& v) {
  utils::appendNestedMap(b, key, v);
}
void appendReplyValue(bson::BSONObjBuilder& b, std::string_view key, const utils::GKError& v) {
  utils::appendGKError(b, key, v);
}

namespace {

// This is the BufBuilder's starting capacity; the builder grows past it as a reply needs.
constexpr int kInitialReplyBytes = 512;
// This is 8 MiB (8 << 20 = 8388608). A kept buffer whose capacity ends above it is freed when its
// owner finishes, so one huge reply does not hold that memory for the rest of the thread's life.
constexpr std::size_t kKeptReplyBytes = 8 << 20;

// Each thread keeps its reply buffer, so a large reply does not fault in fresh pages every
// time; a buffer grown past kKeptReplyBytes is given back afterwards. A reply sent while another
// is being sent on the same thread (from an error path, say) gets a buffer of its own.
class ReplyBuffer {
 public:
  // If no ReplyBuffer is live on this thread, this one binds to kept_ and becomes the owner;
  // otherwise it binds to its own member own_, which dies with it. owner_ reads inUse_ before the
  // body sets it, so both initializers see the state on entry.
  ReplyBuffer() : bytes_(inUse_ ? own_ : kept_), owner_(!inUse_) {
    inUse_ = true;
    // clear() keeps the capacity, so an owner reuses the pages left by earlier replies.
    bytes_.clear();
  }
  ~ReplyBuffer() {
    // A nested buffer leaves inUse_ true because the outer owner is still live.
    if (!owner_) return;
    // Swapping with an empty vector releases the capacity, which clear() would keep. For example,
    // after a 20 MiB reply kept_ holds no allocation, while after a 3 MiB reply it keeps its 3
    // MiB.
    if (kept_.capacity() > kKeptReplyBytes) std::vector<char>().swap(kept_);
    inUse_ = false;
  }
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  std::vector<char>& bytes() { return bytes_; }

 private:
  // kept_ is the thread's reused storage, and inUse_ records whether a live ReplyBuffer on this
  // thread has bound it.
  static thread_local std::vector<char> kept_;
  static thread_local bool inUse_;
  std::vector<char> own_;
  std::vector<char>& bytes_;
  const bool owner_;
};

thread_local std::vector<char> ReplyBuffer::kept_;
thread_local bool ReplyBuffer::inUse_ = false;

// The one sequence of every sender; writeValues appends the form's keys to "params".
template <typename WriteValues>
void sendReplyForm(const bson::BSONObj& error, int64_t seq,
                   const boost::shared_ptr<RPCPeerSession>& session, net::NetResponseType kind,
                   const WriteValues& writeValues) {
  // This check runs before any buffer is taken, so an empty session throws with nothing built or
  // sent.
  if (!session) throw std::invalid_argument("a reply needs the session of its request");
  const boost::shared_ptr<net::RPCConnection> connection = session->connection();
  ReplyBuffer scratch;
  // The allocator makes the BufBuilder write straight into the scratch vector, which pack later
  // frames.
  net::NetPackageAlloc allocator(scratch.bytes());
  bson::BufBuilder buffer(allocator, kInitialReplyBytes);
  bson::BSONObjBuilder reply(buffer);
  // Only a document larger than the empty one counts as an error. It replaces the values entirely:
  // status is 1 and params is the error itself, with no "last" and no "marker".
  if (error.objsize() > bson::kEmptyObjectSize) {
    reply.append("status", int32_t{1});
    reply.append("params", error);
  } else {
    reply.append("status", int32_t{0});
    bson::BSONObjBuilder params(reply.subobjStart("params"));
    // The lambda writes the form's keys in the order of its QUOTE_RESULTS entry; VoidReply writes
    // none.
    writeValues(params);
    // Only the partial and final kinds get "last" and "marker"; any other kind omits both and so
    // reads as a single reply.
    if (kind == net::kPartialReply) params.append("last", false);
    if (kind == net::kFinalReply) params.append("last", true);
    params.done();
    if (kind == net::kPartialReply) reply.append("marker", int32_t{0});
    if (kind == net::kFinalReply) reply.append("marker", int32_t{1});
  }
  // The document must be closed before pack frames the buffer as an Rpc package with the zlib
  // flag, under the request's seq.
  reply.done();
  std::vector<char>& frame =
      allocator.pack(static_cast<uint64_t>(seq), static_cast<uint16_t>(net::NetPackageType::Rpc),
                     connection, net::kPackageZlib);
  // A closed connection refuses the frame; the reply is lost, as the peer's time-out expects.
  if (connection) connection->send(frame, static_cast<int32_t>(frame.size()), true);
}

}  // namespace

#define QUOTE_DETAIL_SENDER_ARG_DEF(type, key) QUOTE_RESULT_ARG_##type v_##key,
#define QUOTE_DETAIL_WRITE_VALUE(type, key) appendReplyValue(values, #key, v_##key);
// Each sender takes the form's values as v_<key> in QUOTE_RESULT_ARG types, then error, seq,
// session and kind. The lambda writes each value under #key. For ObjectPriceTickReply it calls
// appendReplyValue(values, "result", v_result) and then appendReplyValue(values, "priceTick",
// v_priceTick). values is marked maybe_unused because VoidReply's lambda body is empty.
#define QUOTE_DETAIL_DEFINE_SENDER(form, ...)                                                     \
  void send##form(QUOTE_RESULTS_##form(QUOTE_DETAIL_SENDER_ARG_DEF) const bson::BSONObj& error,   \
                  int64_t seq, boost::shared_ptr<RPCPeerSession> session,                         \
                  net::NetResponseType kind) {                                                    \
    sendReplyForm(error, seq, session, kind, [&]([[maybe_unused]] bson::BSONObjBuilder& values) { \
      QUOTE_RESULTS_##form(QUOTE_DETAIL_WRITE_VALUE)                                              \
    });                                                                                           \
  }
// This defines all sixteen senders, including the two ServiceOnly forms that have no client
// decoder.
QUOTE_REPLY_FORMS(QUOTE_DETAIL_DEFINE_SENDER)
#undef QUOTE_DETAIL_DEFINE_SENDER
#undef QUOTE_DETAIL_WRITE_VALUE
#undef QUOTE_DETAIL_SENDER_ARG_DEF

}  // namespace verarovur::rpc_Quorle
