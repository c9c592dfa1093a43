#include "net/rpc_connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <cctype>
#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include "bson/assertion_exception.h"
#include "bson/bsonobjbuilder.h"
#include "net/shared_inflate.h"
#include "net/traffic_watch.h"
#include "utils/error_bson.h"
#include "utils/forced_unwind.h"
#include "utils/gklog.h"
#include "utils/payload_codec.h"
#include "utils/payload_limits.h"
#include "utils/sequence.h"
#include "utils/system_error.h"
#include "utils/text_codec.h"

namespace net {

namespace {

// A document of the body; the size and content are checked before any field is read.
bson::BSONObj documentOf(const char* body, uint32_t length) {
  return bson::BSONObj::viewOf(body, length);
}

// "params" as a document: absent gives the empty document, an object or array its own; any
// other type raises the BSON type error.
bson::BSONObj paramsOf(const bson::BSONObj& document) {
  const bson::BSONElement params = document.getField("params");
  if (params.eoo()) return bson::BSONObj();
  if (params.isABSONObj()) return params.embeddedObject();
  return params.Obj();
}

// The text of the exception being handled; a forced unwind must have gone on already.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// File names come from addresses this side keeps, never from received bytes.
std::string safeFileName(std::string name) {
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '-' && c != '_') c = '_';
  }
  return name;
}

}  // namespace

bson::BSONObj makeNetErrorBson(const boost::system::error_code& error) {
  bson::BSONObjBuilder builder;
  builder.append("error id", static_cast<int32_t>(error.value()));
  builder.append("error", utils::gbkToUtf8Copy(error.message()));
  builder.append("isNetError", true);
  return builder.obj();
}

RPCConnection::RPCConnection(const boost::shared_ptr<NetStrand>& networkStrand,
                             const boost::shared_ptr<NetStrand>& dispatchStrand,
                             const boost::shared_ptr<NetSocket>& socket)
    : NetConnection(networkStrand, socket),
      networkStrand_(networkStrand),
      dispatchStrand_(dispatchStrand) {
  setTimeoutSecond(60);
  setKeepAliveCheckSecond(3);
  // A caller waiting for its answer should not wait for the network thread to send the request.
  setDirectWrite(true);
}

RPCConnection::~RPCConnection() {
  if (dumpFile_.is_open()) dumpFile_.close();
}

boost::shared_ptr<RPCConnection> RPCConnection::self() {
  return boost::static_pointer_cast<RPCConnection>(shared_from_this());
}

RPCConnection::PendingMap::iterator RPCConnection::erasePendingLocked(PendingMap::iterator it) {
  if (!it->second->isMultiReply()) awaitingAnswers_.fetch_sub(1, std::memory_order_relaxed);
  return pendingResults_.erase(it);
}

RPCConnection::PendingMap::node_type RPCConnection::takePendingLocked(PendingMap::iterator it) {
  if (!it->second->isMultiReply()) awaitingAnswers_.fetch_sub(1, std::memory_order_relaxed);
  return pendingResults_.extract(it);
}

bool RPCConnection::wantsDirectWrite() const {
  // Another caller still waits for an answer: the line is busy, and queued requests leave
  // together in one write of the network thread.
  return awaitingAnswers_.load(std::memory_order_relaxed) <= 1;
}

std::size_t RPCConnection::pendingCount() const {
  std::lock_guard<std::mutex> guard(pendingMutex_);
  return pendingResults_.size();
}

void RPCConnection::failAllPending(const boost::system::error_code& error, bool keepNegative) {
  closing_.store(true, std::memory_order_release);
  PendingList failed;
  PendingList negative;
  {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    for (auto it = pendingResults_.begin(); it != pendingResults_.end();) {
      if (it->first < 0) {
        negative.emplace_back(it->first, it->second);
        it = keepNegative ? std::next(it) : erasePendingLocked(it);
      } else {
        failed.emplace_back(it->first, it->second);
        it = erasePendingLocked(it);
      }
    }
  }
  if (failed.empty() && negative.empty()) return;
  const bson::BSONObj document = makeNetErrorBson(error);
  for (const auto& entry : failed) entry.second->complete(1, document);
  for (const auto& entry : negative) entry.second->complete(1, document);
}

void RPCConnection::onError(const boost::system::error_code& error) {
  failAllPending(error, true);
  NetConnection::onError(error);
}

void RPCConnection::close(bool clearAll) {
  closing_.store(true, std::memory_order_release);
  if (clearAll) {
    failAllPending(utils::SystemError::kOperationAborted, false);
    // The receive path reads the handlers on the strand: they are cleared there.
    if (networkStrand_->running_in_this_thread()) {
      clearHandlers();
    } else {
      boost::asio::post(*networkStrand_, [self = self()] { self->clearHandlers(); });
    }
  } else {
    // A failing connection closes first and reports its own error right after, on the strand;
    // whatever that leaves waiting is woken here.
    boost::asio::post(*networkStrand_, [self = self()] {
      self->failAllPending(utils::SystemError::kOperationAborted, false);
    });
  }
  NetConnection::close(clearAll);
}

void RPCConnection::clearHandlers() {
  packageCallback = nullptr;
  rawPackageCallback = nullptr;
  pushCallback = nullptr;
}

void RPCConnection::onDataSent(int32_t /*length*/) { stampSendTime(); }

void RPCConnection::dump(const std::vector<char>& buffer, int32_t count) {
  if (!dumpFile_.is_open()) {
    std::string path =
        packageDir + "/" + safeFileName("_" + getRemoteAddress() + "_" + getLocalAddress());
    std::replace(path.begin(), path.end(), ':', '_');
    dumpFile_.clear();
    dumpFile_.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!dumpFile_.is_open()) return;  // tried again with the next block
  }
  dumpFile_.write(buffer.data(), count);
  dumpFile_.flush();
}

namespace {

// Bodies this small are stored blocks or nearly: inflating them costs less than handing them on.
constexpr uint32_t kShareFromBytes = 256;

// Whether a package's body is inflated by SharedInflate when enough of them come in one read.
bool sharable(const NetPackageHeader& header, uint32_t length) {
  return (header.compression == kPackageZlib || header.compression == kPackageZlibSticky) &&
         length >= kShareFromBytes;
}

// Waking another thread costs about one inflate; fewer packages are inflated by the reader alone.
constexpr std::size_t kShareFrom = 4;

}  // namespace

void RPCConnection::onDataReceived(const std::vector<char>& buffer, int32_t count) {
  if (count <= 0 || static_cast<std::size_t>(count) > buffer.size()) return;
  if (!packageDir.empty()) dump(buffer, count);
  if (const auto& watch = trafficWatch()) {
    watch->record(getRemoteAddress(), static_cast<double>(count));
  }
  if (isClosing()) return;  // the stream is abandoned
  NetPackageBuffer& packages = packageBuffer();
  packages.append(buffer.data(), static_cast<std::size_t>(count));

  // Every package this read completed is framed first (bodies stay put until the next append).
  framed_.clear();
  bool lengthError = false;
  bool crcError = false;
  std::size_t sharablePackages = 0;
  for (Framed f{}; packages.extract(f.header, f.body, f.length, &lengthError);) {
    if (f.header.versionMark != 0 && f.header.crcFlag && !checkPackageCrc(f.body, f.length)) {
      crcError = true;
      break;
    }
    sharablePackages += sharable(f.header, f.length);
    framed_.push_back(f);
  }
  std::shared_ptr<SharedInflate> shared;
  if (sharablePackages >= kShareFrom && dispatchStrand_) {
    shared = std::make_shared<SharedInflate>(sharablePackages, zlibInflate);
    std::size_t at = 0;
    for (const Framed& f : framed_) {
      if (sharable(f.header, f.length)) shared->setBody(at++, f.body, f.length);
    }
    // The dispatcher's threads are idle while pushes stream in; the network thread of this
    // connection is the reader itself.
    SharedInflate::helpOn(shared, dispatchStrand_->get_inner_executor());
  }
  // The bodies live in the package buffer: nobody may still be reading one when this returns.
  struct Settle {
    SharedInflate* shared;
    ~Settle() {
      if (shared != nullptr) shared->settle();
    }
  } settle{shared.get()};

  std::size_t sharedAt = 0;
  for (const Framed& f : framed_) {
    setProtocol(f.header.versionMark != 0 ? 2 : 1);
    Inflated inflated = Inflated::kNotYet;
    if (shared && sharable(f.header, f.length)) {
      inflated = shared->take(sharedAt++, inflated_) ? Inflated::kDone : Inflated::kFailed;
    }
    // One bad package (a throwing push handler, a malformed push) must not hold back the
    // packages read behind it until the next read, or a reply among them could time out.
    try {
      onPackageReceived(f.header, f.body, f.length, inflated);
    } catch (const std::exception& e) {
      GKLOG_ERROR("net::RPCConnection::onDataReceived",
                  "connection (%1%, %2%:%3%) refused a package of type %4%, seq = %5%: %6%",
                  getLocalAddress(), remoteHost(), remotePort(), static_cast<int>(f.header.type),
                  static_cast<int64_t>(f.header.sequence), e.what());
    } catch (...) {
      utils::rethrowForcedUnwind();
      GKLOG_ERROR("net::RPCConnection::onDataReceived", "unknown error");
    }
    if (isClosing()) return;
  }
  if (crcError) {
    setProtocol(2);
    GKLOG_ERROR("net::RPCConnection::onDataReceived",
                "connection (%1%, %2%:%3%) crc check error, crc not equal", getLocalAddress(),
                remoteHost(), remotePort());
    closing_.store(true, std::memory_order_release);
    failConnection(utils::SystemError::kCrcMismatch);
  } else if (lengthError) {
    GKLOG_ERROR("net::RPCConnection::onDataReceived", "connection (%1%, %2%:%3%) package len error",
                getLocalAddress(), remoteHost(), remotePort());
    // Nothing after a bad length can be framed again.
    closing_.store(true, std::memory_order_release);
    failConnection(utils::SystemError::kConnectionAborted);
  }
}

void RPCConnection::onPackageReceived(const NetPackageHeader& header, const char* body,
                                      uint32_t length, Inflated inflated) {
  // The previous package's vector is reused, so a small package costs no allocation; taken out
  // of the member, so a handler that comes back into this connection cannot pull it away. A
  // large body goes once its package is handled.
  std::vector<char> unpacked = std::move(inflated_);
  struct GiveBack {
    std::vector<char>& from;
    std::vector<char>& to;
    ~GiveBack() {
      if (from.capacity() <= kKeptInflatedBytes) to = std::move(from);
    }
  } giveBack{unpacked, inflated_};
  if (length == 0) return;
  if (header.compression >= kPackageZlib && header.compression <= kPackageLzmaSticky) {
    if (header.compression == kPackageZlibSticky || header.compression == kPackageLzmaSticky) {
      setSendCompression(header.compression);
    }
    bool ok = inflated == Inflated::kDone;
    if (inflated == Inflated::kNotYet) {
      ok = header.compression <= kPackageZlibSticky ? zlibInflate(body, length, unpacked, 0)
                                                    : utils::lzmaUnpack(body, length, unpacked, 0);
    }
    if (!ok || unpacked.empty() || unpacked.size() > utils::kMaxPayloadBytes) {
      GKLOG_PRINTF(utils::kLogError, "connection (%s, %s:%d) onPackageReceived decompress error",
                   getLocalAddress().c_str(), remoteHost().c_str(), static_cast<int>(remotePort()));
      return;
    }
    body = unpacked.data();
    length = static_cast<uint32_t>(unpacked.size());
  }

  switch (static_cast<NetPackageType>(header.type)) {
    case NetPackageType::KeepAlive:
      sendWordPackage(NetPackageType::KeepAliveAnswer, header.sequence, 0);
      return;
    case NetPackageType::Rpc: {
      // Someone may be waiting for this package: names in a legacy encoding reach the caller,
      // whose converters decide about them, and bytes that are no document fail the request
      // now instead of at its time-out.
      bson::BSONObj document;
      try {
        document = bson::BSONObj::viewOf(body, length, bson::FieldNames::kAnyBytes);
      } catch (const bson::AssertionException& e) {
        refuseReply(header, e.code(), e.what());
        return;
      }
      handleRpc(header, document);
      return;
    }
    case NetPackageType::Push: {
      if (!pushCallback) return;
      // Owned, so that whoever keeps the push's values keeps them without a copy of their own.
      const bson::BSONObj document = pushArena_.copy(body, length);
      const std::string method = document.getField("method").String();
      const bson::BSONElement params = document.getField("params");
      pushCallback(method, params.type() == bson::jstNULL ? bson::BSONObj() : params.Obj());
      return;
    }
    case NetPackageType::KeepAliveAnswer:
      onKeepAliveAnswer(header.sequence);
      return;
    case NetPackageType::SeqNotice:
      if (auto processor = requestProcessor.lock()) {
        processor->onSequenceNotice(static_cast<int64_t>(header.sequence), shared_from_this());
      }
      return;
    case NetPackageType::Logs: {
      const bson::BSONObj document = documentOf(body, length);
      std::vector<boost::shared_ptr<CLogInfo>> records;
      const bson::BSONElement logs = document.getField("logs");
      if (!logs.eoo()) parseLogs(logs, records);
      if (records.empty()) return;
      if (auto processor = requestProcessor.lock()) processor->logSignal(records);
      return;
    }
    case NetPackageType::Raw:
      if (rawPackageCallback) rawPackageCallback(header.type, body, length);
      return;
    default:
      if (packageCallback) packageCallback(header.type, documentOf(body, length));
      return;
  }
}

void RPCConnection::handleRpc(const NetPackageHeader& header, const bson::BSONObj& document) {
  const int64_t sequence = static_cast<int64_t>(header.sequence);
  const bson::BSONElement status = document.getField("status");
  if (!status.eoo()) {
    const int32_t code = status.numberInt();
    bson::BSONObj params;
    try {
      params = paramsOf(document);
    } catch (const bson::AssertionException& e) {
      refuseReply(header, e.code(), e.what());
      return;
    }
    if (code != 0) {
      bson::BSONObjBuilder wrapped;
      wrapped.append("error", params);
      params = wrapped.obj();
    }
    const bson::BSONElement marker = document.getField("marker");
    const NetResponseType kind =
        marker.eoo() ? kSingleReply : static_cast<NetResponseType>((marker.numberInt() & 1) + 1);
    doRPCPack(static_cast<unsigned>(code), sequence, params, kind);
    return;
  }
  const bson::BSONElement func = document.getField("func");
  if (func.eoo()) return;
  const bson::BSONObj params = paramsOf(document);
  const std::string name = func.String();
  if (name == "keepAlive") {
    bson::BSONObjBuilder success;
    success.append("success", true);
    sendReply(success.obj(), bson::BSONObj(), sequence, shared_from_this(),
              static_cast<uint16_t>(NetPackageType::Rpc), 0);
    return;
  }
  if (auto processor = requestProcessor.lock()) {
    processor->process(name, params, sequence, shared_from_this());
  }
}

void RPCConnection::refuseReply(const NetPackageHeader& header, int code, const std::string& why) {
  const int64_t sequence = static_cast<int64_t>(header.sequence);
  GKLOG_ERROR("net::RPCConnection::onPackageReceived",
              "connection (%1%, %2%:%3%) refused the reply of seq = %4%: %5%", getLocalAddress(),
              remoteHost(), remotePort(), sequence, why);
  bson::BSONObjBuilder wrapped;
  wrapped.append("error", utils::buildErrorBson(code, why));
  // Status 2: an error that ends a single request but leaves a subscription in place.
  doRPCPack(2, sequence, wrapped.obj(), kSingleReply);
}

void RPCConnection::parseLogs(const bson::BSONElement& element,
                              std::vector<boost::shared_ptr<CLogInfo>>& records) {
  if (element.type() != bson::Array) return;
  const std::vector<bson::BSONElement> entries = element.Array();
  records.assign(entries.size(), nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type() != bson::Object) continue;
    const bson::BSONObj entry = entries[i].embeddedObject();
    auto record = boost::make_shared<CLogInfo>();
    record->typeID = entry.getField("typeID").valuestr();
    record->logLevel = entry.getField("logLevel").valuestr();
    record->serviceTag = entry.getField("serviceTag").valuestr();
    record->content = entry.getField("content").valuestr();
    records[i] = std::move(record);
  }
}

void RPCConnection::doRPCPack(unsigned status, int64_t sequence, const bson::BSONObj& params,
                              NetResponseType kind) {
  boost::shared_ptr<IResult> result;
  PendingMap::node_type finished;  // freed outside the lock
  {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    const auto it = pendingResults_.find(sequence);
    if (it != pendingResults_.end()) {
      result = it->second;
      if (status == 1 || (!result->isMultiReply() && kind != kPartialReply)) {
        finished = takePendingLocked(it);
      }
    }
  }
  if (!result) {
    GKLOG_WARN("net::RPCConnection::doRPCPack",
               "data has already unsubscribed, seq = %1%, remote addr = %2%:%3%", sequence,
               remoteHost(), remotePort());
    return;
  }
  result->setMoreExpected(kind == kPartialReply || kind == kFinalReply);
  result->complete(status, params.getOwned());
}

int64_t RPCConnection::nextRequestSeq(const std::string& method) {
  if (method == "connect") return -1;
  if (method == "disconnect") return -2;
  return utils::nextSequence();
}

bool RPCConnection::addPending(int64_t sequence, const boost::shared_ptr<IResult>& result) {
  const boost::weak_ptr<RPCConnection> weakSelf = self();
  IResult* const raw = result.get();
  const bool armed = result->setTimeoutHook([weakSelf, sequence, raw] {
    auto connection = weakSelf.lock();
    if (!connection) return;
    PendingMap::node_type gone;  // released outside the lock
    std::lock_guard<std::mutex> hookGuard(connection->pendingMutex_);
    const auto it = connection->pendingResults_.find(sequence);
    if (it != connection->pendingResults_.end() && it->second.get() == raw) {
      gone = connection->takePendingLocked(it);
    }
  });
  if (!armed) return true;  // already done: nothing to wait for
  // The entry is built before the lock and a replaced one dropped after it: the network thread
  // matching replies never waits for an allocation of the sender's.
  PendingMap staging;
  staging.emplace(sequence, result);
  PendingMap::insert_return_type placed;
  {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    if (isClosing()) return false;
    placed = pendingResults_.insert(staging.extract(staging.begin()));
    if (!placed.inserted) {
      if (!placed.position->second->isMultiReply()) {
        awaitingAnswers_.fetch_sub(1, std::memory_order_relaxed);
      }
      std::swap(placed.position->second, placed.node.mapped());
    }
    if (!result->isMultiReply()) awaitingAnswers_.fetch_add(1, std::memory_order_relaxed);
  }
  // Outside the lock too: a reply or failure that comes first leaves the result done, and a
  // done result arms nothing.
  result->startTimer();
  return true;
}

void RPCConnection::finishSend(int64_t sequence, const boost::shared_ptr<IResult>& result,
                               bool sent) {
  if (sent || !result) return;
  {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    const auto it = pendingResults_.find(sequence);
    if (it != pendingResults_.end() && it->second == result) erasePendingLocked(it);
  }
  result->complete(1, utils::makeErrorBson(kNotConnectedError));
}

int64_t RPCConnection::sendRequest(const std::string& method,
                                   const boost::shared_ptr<IResult>& result,
                                   const std::function<bool(int64_t)>& transmit) {
  const int64_t sequence = nextRequestSeq(method);
  bool sent = false;
  try {
    const bool open = result ? addPending(sequence, result) : !isClosing();
    if (sequence == -2) {
      // Never goes on the wire: it succeeds locally.
      if (open && result) doRPCPack(0, sequence, bson::BSONObj(), kSingleReply);
      if (!open) finishSend(sequence, result, false);
      return sequence;
    }
    if (open && sequence > 0) sent = transmit(sequence);
  } catch (...) {
    // Told through the result alone: a caller that went on from both the completion and a
    // throw would take the failure's step twice.
    if (!result) throw;
    finishSend(sequence, result, false);
    utils::rethrowForcedUnwind();
    GKLOG_ERROR("net::RPCConnection::sendRequest",
                "connection (%1%, %2%:%3%) did not send %4%, seq = %5%: %6%", getLocalAddress(),
                remoteHost(), remotePort(), method, sequence, currentExceptionText());
    return sequence;
  }
  finishSend(sequence, result, sent);
  return sequence;
}

int64_t RPCConnection::sendRPCRequest(const std::string& method, NetPackageAlloc& allocator,
                                      const boost::shared_ptr<IResult>& result,
                                      unsigned compression) {
  return sendRequest(method, result, [&](int64_t sequence) {
    std::vector<char>& package =
        allocator.pack(static_cast<uint64_t>(sequence), static_cast<uint16_t>(NetPackageType::Rpc),
                       shared_from_this(), compression);
    return send(package, static_cast<int32_t>(package.size()), true);
  });
}

int64_t RPCConnection::sendRPCRequest(const std::string& method, const bson::BSONObj& params,
                                      const boost::shared_ptr<IResult>& result,
                                      unsigned compression) {
  return sendRequest(method, result, [&](int64_t sequence) {
    bson::BSONObjBuilder builder;
    builder.append("params", params);
    builder.append("func", method);
    return sendPackage(builder.obj(), static_cast<uint64_t>(sequence), shared_from_this(),
                       static_cast<uint16_t>(NetPackageType::Rpc), compression);
  });
}

bool RPCConnection::sendReply(const bson::BSONObj& result, const bson::BSONObj& error,
                              int64_t sequence, const boost::shared_ptr<NetConnection>& connection,
                              uint16_t type, unsigned compression) {
  bson::BSONObjBuilder builder;
  const bool failed = !error.isEmpty();
  builder.append("status", static_cast<int32_t>(failed ? 1 : 0));
  builder.append("params", failed ? error : result);
  const bson::BSONObj reply = builder.obj();
  return sendPackage(reply, static_cast<uint64_t>(sequence), connection, type, compression);
}

}  // namespace net
