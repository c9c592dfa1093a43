#pragma once
// The RPC layer of one connection: numbers requests, keeps those that wait for an answer in a
// pending map, matches replies to them by sequence number and dispatches every other package by
// type. Every pending request ends exactly once: with its reply, its time-out, or the
// network-error document when the connection fails or is closed.

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonelement.h"
#include "bson/bsonobj.h"
#include "net/document_arena.h"
#include "net/log_info.h"
#include "net/net_connection.h"
#include "net/net_package.h"
#include "net/request_processor.h"
#include "net/rpc_result.h"
#include "net/shared_inflate.h"
#include "utils/payload_codec.h"

namespace net {

enum NetResponseType : int {
  kSingleReply = 0,
  kPartialReply = 1,  // more chunks follow
  kFinalReply = 2,
};

// {"error id": code, "error": the code's message, "isNetError": true}.
bson::BSONObj makeNetErrorBson(const boost::system::error_code& error);

class RPCConnection : public NetConnection {
 public:
  using PackageCallback = std::function<void(int type, const bson::BSONObj& document)>;
  using RawPackageCallback = std::function<void(int type, const char* body, unsigned length)>;
  using PushCallback = std::function<void(const std::string& method, const bson::BSONObj& params)>;

  RPCConnection(const boost::shared_ptr<NetStrand>& networkStrand,
                const boost::shared_ptr<NetStrand>& dispatchStrand,
                const boost::shared_ptr<NetSocket>& socket);
  ~RPCConnection() override;

  void onError(const boost::system::error_code& error) override;
  void onDataReceived(const std::vector<char>& buffer, int32_t count) override;
  void onDataSent(int32_t length) override;
  bool wantsDirectWrite() const override;
  // Fails every pending request with the network-error document (995); with clearAll the
  // handlers go too (on the strand). Requests sent afterwards fail at once.
  void close(bool clearAll) override;

  // A compressed body as onPackageReceived gets it: still compressed, already inflated (its bytes
  // in inflated_), or refused by its inflate, which is final.
  enum class Inflated { kNotYet, kDone, kFailed };
  // Handles one package whose CRC trailer is already removed.
  void onPackageReceived(const NetPackageHeader& header, const char* body, uint32_t length,
                         Inflated inflated = Inflated::kNotYet);
  void doRPCPack(unsigned status, int64_t sequence, const bson::BSONObj& params,
                 NetResponseType kind);
  // -1 for "connect", -2 for "disconnect", otherwise the process-wide next sequence number.
  int64_t nextRequestSeq(const std::string& method);

  // The allocator holds the finished request document behind 12 free bytes. result may be
  // empty (no answer awaited). A request that cannot go out, for whatever reason (closed, a
  // refused write, a throw while it is packed or queued), completes with error 200000. Given a
  // result, the call never throws: the result is the one place a failure is told, so a caller
  // goes on from its completion alone. Without one, what was thrown reaches the caller.
  int64_t sendRPCRequest(const std::string& method, NetPackageAlloc& allocator,
                         const boost::shared_ptr<IResult>& result, unsigned compression);
  // Sends {params, func}.
  int64_t sendRPCRequest(const std::string& method, const bson::BSONObj& params,
                         const boost::shared_ptr<IResult>& result, unsigned compression);

  // {status: 1, params: error} when error is not empty, else {status: 0, params: result}.
  static bool sendReply(const bson::BSONObj& result, const bson::BSONObj& error, int64_t sequence,
                        const boost::shared_ptr<NetConnection>& connection, uint16_t type,
                        unsigned compression);
  // An array element into one record per entry; entries that are not documents stay empty.
  static void parseLogs(const bson::BSONElement& element,
                        std::vector<boost::shared_ptr<CLogInfo>>& records);

  std::size_t pendingCount() const;
  bool isClosing() const { return closing_.load(std::memory_order_acquire); }

  const boost::shared_ptr<NetStrand>& networkStrand() const { return networkStrand_; }
  const boost::shared_ptr<NetStrand>& dispatchStrand() const { return dispatchStrand_; }

  // Set by the owners before the connection starts.
  PackageCallback packageCallback;
  RawPackageCallback rawPackageCallback;
  PushCallback pushCallback;
  boost::weak_ptr<RPCRequestProcessor> requestProcessor;
  std::string packageDir;  // receive dump directory; empty: no dump
  // Inflates zlib bodies: utils::zlibUnpack, or a stand-in that counts or fails inflates.
  SharedInflate::Inflate zlibInflate = &utils::zlibUnpack;

 private:
  using PendingList = std::vector<std::pair<int64_t, boost::shared_ptr<IResult>>>;
  using PendingMap = std::map<int64_t, boost::shared_ptr<IResult>>;

  boost::shared_ptr<RPCConnection> self();
  // Stores the result (false when the connection is closing) with a hook that drops it from
  // the map when its time-out fires.
  bool addPending(int64_t sequence, const boost::shared_ptr<IResult>& result);
  // Registers the request, lets transmit put it on the wire, and completes it when it was not
  // sent (or transmit threw, which is logged and not thrown on). "disconnect" never reaches
  // transmit.
  int64_t sendRequest(const std::string& method, const boost::shared_ptr<IResult>& result,
                      const std::function<bool(int64_t)>& transmit);
  void finishSend(int64_t sequence, const boost::shared_ptr<IResult>& result, bool sent);
  // Marks the connection closing and fails everything pending, outside the mutex.
  void failAllPending(const boost::system::error_code& error, bool keepNegative);
  void clearHandlers();
  PendingMap::iterator erasePendingLocked(PendingMap::iterator it);
  // The same, handing the entry out so that it is freed after the lock is released.
  PendingMap::node_type takePendingLocked(PendingMap::iterator it);
  void dump(const std::vector<char>& buffer, int32_t count);
  void handleRpc(const NetPackageHeader& header, const bson::BSONObj& document);
  // A reply that cannot be read: logged, and the request under its sequence number (if any)
  // fails now with {error: {ErrorID: code, ErrorMsg: why}} instead of at its time-out.
  void refuseReply(const NetPackageHeader& header, int code, const std::string& why);

  struct Framed {
    NetPackageHeader header;
    const char* body;
    uint32_t length;
  };
  // The packages of the read being handled; kept for its capacity.
  std::vector<Framed> framed_;
  const boost::shared_ptr<NetStrand> networkStrand_;
  const boost::shared_ptr<NetStrand> dispatchStrand_;
  mutable std::mutex pendingMutex_;
  PendingMap pendingResults_;
  // Single-reply requests in pendingResults_; multi-reply ones may stay there for good.
  std::atomic<int> awaitingAnswers_{0};
  std::atomic<bool> closing_{false};
  std::ofstream dumpFile_;
  // Receive path only: the last inflated body's vector, kept for the next one unless a large
  // body made it large (a shared inflate's body is moved in here), and the blocks that received
  // pushes are copied into.
  std::vector<char> inflated_;
  static constexpr std::size_t kKeptInflatedBytes = std::size_t{256} << 10;
  DocumentArena pushArena_;
};

}  // namespace net
