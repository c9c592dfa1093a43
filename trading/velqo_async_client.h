#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shm_queue/message_header.h"
#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"
#include "trading/callback_slot.h"
#include "trading/callback_table.h"
#include "trading/client_timings.h"
#include "trading/lock_file.h"
#include "trading/model_result.h"
#include "trading/records.h"
#include "trading/request_registry.h"
#include "trading/request_table.h"
#include "utils/forced_unwind.h"

namespace zirediru {

class VelqoAsyncClientDataProcessor;

// Message types of the link itself.
enum ControlType : std::uint32_t {
  kConnect = 10001,
  kConnectAnswer = 10002,
  kWakeUp = 10003,
  kHeartbeat = 10005,
  kHeartbeatAnswer = 10006,
  kFragment = 10009,
  kErrorReply = 20000,
};
enum MessageKind : std::uint8_t { kRequest = 0, kReply = 1, kPush = 2 };

// The terminal's up queue, into which every request goes. Shared: a peer loss or a new init
// drops the client's reference while request threads may still be writing through it.
struct UpQueueChannel {
  explicit UpQueueChannel(std::int32_t waitType);
  // Attaches to the terminal's file once and adopts its geometry, without holding the file as in
  // use: a terminal that starts anew replaces it whatever the client does. False, with the
  // reason in writer.lastError(), when there is none to attach to.
  bool open(const std::string& directory, const std::string& name);

  std::int32_t waitType;
  base::ipmq::WaitingWriter writer;
  // The terminal made a new file at the name: nobody reads this one any more.
  std::atomic<bool> replaced{false};
};

// The client's own down queue, into which the terminal answers.
struct DownQueueChannel {
  explicit DownQueueChannel(std::int32_t waitType);
  // Adopts a geometry while no ring is held.
  bool resize(std::uint64_t entrySize, std::uint64_t entryCount);
  bool create(const std::string& directory, std::uint64_t sessionId,
              std::chrono::milliseconds readerWait);

  std::int32_t waitType;
  base::ipmq::DisposableReader reader;
};

// The trading client: attaches to the terminal's queues in a shared directory, connects one
// session, keeps the link alive, notices a terminal that has gone, and delivers replies,
// pushes and time-outs to callbacks on an I/O thread of its own. Python-free: callbacks are
// plain callables.
class VelqoAsyncClient {
 public:
  // Raises std::invalid_argument for a queue name that would leave the directory, and for an
  // empty directory.
  VelqoAsyncClient(const std::string& directory, const std::string& name, std::uint64_t sessionId,
                   ClientTimings timings = {});
  // Stops first. Must not run on one of the client's own threads (see isOwnThread).
  ~VelqoAsyncClient();
  VelqoAsyncClient(const VelqoAsyncClient&) = delete;
  VelqoAsyncClient& operator=(const VelqoAsyncClient&) = delete;

  // Attaches to the terminal's up queue as it is now (none is logged with the reason, once
  // until one is found), keeping a channel still open on the terminal's current file, and
  // makes the session's down queue unless the client has a sound one: on a stopped client a
  // down queue whose file is whole, still at its name and of the geometry the up queue asks
  // for is kept, and with it the connection and the session's lock. Otherwise the link is
  // dropped (see dropLink) and a new queue made; one that cannot be made (another endpoint
  // holds the session's file, or the directory is unusable) is logged with its file and the
  // reason, and connect then refuses. A started client's down queue changes only while its
  // reader has none; a stopping client's not at all. A connection that cannot go on (its
  // terminal gone or started anew, its down queue dropped) ends as a peer loss:
  // onDisconnected, on this thread.
  void init();
  // Waits up to kStopWait for threads a stop left inside a callback; std::runtime_error when
  // they are still there. std::runtime_error too when a thread cannot be made: the client is
  // then left stopped (a thread it made is stopped as by stop). Start and stop may be called
  // from any threads at once (see Life).
  void start();
  // Ends every wait for room of the client's requests, and its threads within kStopWait: a
  // thread inside a callback that has not returned by then is left to end when it does, and is
  // joined by the next start, stop, join or the destructor. Until the next start a request
  // writes nothing and ends as one made while not connected.
  void stop();
  static constexpr std::chrono::milliseconds kStopWait{500};
  // Waits, without bound, for the threads to end (a stop first).
  void join();
  // No thread of the client runs: each has ended, done with everything, its callbacks'
  // thread-local state included, so a join waits for nothing more.
  bool threadsEnded() const;
  // Asked while a call waits, with none of the client's locks held; true ends the wait.
  using Interrupted = std::function<bool()>;
  // 0 only when the terminal answered through the down queue the running client reads, and
  // the link it answered through still holds (see linkHolds): then at once without asking
  // again. A link found gone is dropped as a peer loss (onDisconnected, on this thread) and
  // asked afresh. Otherwise waits up to timings.connectWait: for the client to run with a down
  // queue it reads (a start or init on another thread), then for the answer; a terminal
  // missing, gone or started anew since the last attach is attached to afresh, at once and
  // again whenever one starts during the wait, and asked then. -1 when the wait runs out, with
  // a [WARN] line saying what to do when the client could not hear an answer when called and
  // still cannot. On the reader thread (in onDisconnected), which is the one to hear the
  // answer, a connect that would wait for one returns -1 at once with a [WARN] line saying to
  // connect from another thread and return from onDisconnected: once per call of
  // onDisconnected, later ones in the same call silently. A wait that runs out while the reader
  // was inside one call of onDisconnected all along (running, with its down queue) ends with a
  // [WARN] line saying so. `interrupted`, when given, is asked between slices of the wait; true
  // ends it at once with -1, and a late answer is dropped.
  std::int64_t connect(const Interrupted& interrupted = {});
  std::uint64_t nextSeq() { return seq_.fetch_add(1); }
  void setTimeout(std::int32_t milliseconds);

  // Requests: each returns at once; the answer reaches the row's callback with the same seq.
  // A null request returns 0 (see request_table.h) and does nothing else. Given `deferred`, a
  // request that cannot be written at once is left for a second call without it (which
  // registers it again, to the same effect): *deferred is set and nothing is written or posted.
  // Without it a full up queue is waited on for as long as the terminal takes to make room;
  // a terminal found gone meanwhile fails the request as one made after the loss. `interrupted`,
  // when given, is asked during that wait (see WaitingWriter::kInterruptCheckInterval) with none of
  // the client's locks held; true ends it: the request is forgotten, nothing is written or called
  // back, and 0 is returned.
#define ZIREDIRU_REQUEST_METHOD(method, record, bytes, upType, typeId, slot, notConnected, none) \
  std::uint64_t method(std::uint64_t seq, const record* request, bool* deferred = nullptr,       \
                       const Interrupted& interrupted = {});
  ZIREDIRU_REQUESTS(ZIREDIRU_REQUEST_METHOD)
#undef ZIREDIRU_REQUEST_METHOD
  // One kind-2 entry per item, null items skipped; the last entry written ends the batch.
  // `interrupted` as above, asked only until the first entry is in: a batch once begun is
  // finished.
  std::uint64_t setCommandOrderParamWithSeq(
      std::uint64_t seq, const std::vector<const ModelStrategyCmdStockParam*>& items,
      const Interrupted& interrupted = {});

  // Model requests: a BSON document in type-10009 fragments, answered by a document (or, for
  // failures and time-outs, through the request's callback). An empty account id or list, or
  // empty order parameters, return 0 and do nothing else. `interrupted` as for the requests
  // above, asked only until the first fragment is in.
  std::uint64_t queryBatchSMTSecuRateWithSeq(std::uint64_t seq, const std::string& accountId,
                                             const std::vector<std::string>& codes,
                                             const Interrupted& interrupted = {});
  // Parameters are the bytes of one BSON document each (algorithm parameters may be empty);
  // std::runtime_error, before anything is registered, for anything else.
  std::uint64_t smartOrderStockWithSeq(std::uint64_t seq, const std::string& orderParam,
                                       const std::string& algoParam,
                                       const Interrupted& interrupted = {});
  std::uint64_t sendBatchSMTSecuRateRequest(std::uint64_t seq, const std::string& accountId,
                                            const std::vector<std::string>& codes,
                                            const Interrupted& interrupted = {});
  std::uint64_t sendSmartAlgoOrderRequest(std::uint64_t seq, const std::string& orderParam,
                                          const std::string& algoParam,
                                          const Interrupted& interrupted = {});
  // Holds `result` in the model table under `seq` until it completes and writes the document;
  // a document that cannot be written completes it at once with error 200000. Interrupted
  // before its first fragment, the request is forgotten (0 returned) and `result` never
  // completes.
  std::uint64_t sendModelRequest(const bson::BSONObj& document, std::uint64_t seq,
                                 std::shared_ptr<ModelResult> result,
                                 const Interrupted& interrupted = {});
  // Handlers of replies that name a func instead of carrying a status; run on the reader thread
  // with (params, seq), their result dropped. Python adds none.
  using FuncHandler = std::function<bson::BSONObj(const bson::BSONObj&, std::uint64_t)>;
  void setFunc(const std::string& name, FuncHandler handler);
  std::size_t modelRequests() const;
  // The model request held under `seq` until its completion has been delivered; null for none.
  std::shared_ptr<ModelResult> modelResult(std::uint64_t seq) const;

#define ZIREDIRU_SLOT_N(slot, binder) NotificationSlot slot;
#define ZIREDIRU_SLOT_I(slot, binder) IntegerSlot slot;
#define ZIREDIRU_SLOT_R(slot, binder, record) RecordSlot<record> slot;
#define ZIREDIRU_SLOT_L(slot, binder, record) ListSlot<record> slot;
#define ZIREDIRU_SLOT_P(slot, binder, record) PushSlot<record> slot;
  ZIREDIRU_CALLBACKS(ZIREDIRU_SLOT_N, ZIREDIRU_SLOT_I, ZIREDIRU_SLOT_R, ZIREDIRU_SLOT_L,
                     ZIREDIRU_SLOT_P)
#undef ZIREDIRU_SLOT_N
#undef ZIREDIRU_SLOT_I
#undef ZIREDIRU_SLOT_R
#undef ZIREDIRU_SLOT_L
#undef ZIREDIRU_SLOT_P

  // Invokers: one work item on the I/O thread calls what `slot` holds then with `values`.
  template <typename Slot, typename... Values>
  void invokeLater(const Slot& slot, Values... values) {
    post([&slot, ... values = std::move(values)] { slot.invoke(values...); });
  }
  // The same with the neutral value of a failed or timed-out request.
  template <typename Record>
  void invokeNeutralLater(const RecordSlot<Record>& slot, std::uint64_t seq) {
    post([&slot, seq] { slot.invoke(seq, neutralRecord<Record>()); });
  }
  template <typename Record>
  void invokeNeutralLater(const ListSlot<Record>& slot, std::uint64_t seq) {
    post([&slot, seq] { slot.invoke(seq, std::vector<Record>{}); });
  }
  void invokeNeutralLater(const IntegerSlot& slot, std::uint64_t seq) {
    post([&slot, seq] { slot.invoke(seq, std::int64_t{-1}); });
  }

  // For the dispatch.
  bool connected() const { return connected_.load(); }
  // Started and not stopped since.
  bool running() const { return life_.load() == Life::kRunning; }
  // Connected and running: a request goes to the terminal.
  bool serving() const { return connected_.load() && running(); }
  void clearHeartbeats();
  void answerHeartbeat(std::uint64_t seq);
  // Hands a connect answer to a waiting connect; std::future_error when it has one already.
  void fulfilConnect(const _ConnectResp& answer);
  RequestRegistry& registry() { return registry_; }

  // Writes one message into the terminal's up queue; false when it is closed or gone (a
  // peer loss also frees a write waiting on a full ring). `tryOnly` gives up on a full ring;
  // otherwise `interrupted` (when given) can end the wait for room.
  bool writeUp(std::uint32_t type, const void* payload, std::size_t length, std::uint64_t seq,
               std::uint8_t kind, bool tryOnly = false, const Interrupted& interrupted = {});

  // The client's files, as the terminal knows them.
  std::string upQueuePath() const;
  std::string downQueuePath() const;
  std::string lockDownPath() const;
  std::string lockUpPath() const;
  std::int32_t waitType() const { return waitType_; }
  std::uint64_t sessionId() const { return sessionId_; }
  std::uint64_t entrySize() const { return entrySize_; }
  std::uint64_t entryCount() const { return entryCount_; }
  std::size_t outstandingHeartbeats() const;
  // Open and not lost.
  bool upQueueOpen() const;
  // The down queue's file was cut short under the reader (reader thread only, or while stopped).
  bool downQueueLost() const;
  // True on the reader or I/O thread: there the client can be stopped but not joined or
  // destroyed.
  bool isOwnThread() const;

 private:
  // What ends a request's wait for room: the client's stop, or the caller's `interrupted`
  // (asked until the request's first entry is in, and noted in byCaller). Handed to the writer
  // as std::ref, so a request builds no callable state of its own.
  struct RequestInterrupted {
    const VelqoAsyncClient& client;
    const Interrupted& interrupted;
    bool asked = true;
    bool byCaller = false;
    bool operator()() {
      if (!client.running()) return true;
      return asked && interrupted && (byCaller = interrupted());
    }
  };
  friend class VelqoAsyncClientDataProcessor;

  template <typename F>
  void post(F&& work) {
    boost::asio::post(io_, [work = std::forward<F>(work)]() mutable { runWorkItem(work); });
  }
  template <typename F>
  static void runWorkItem(F& work) {
    try {
      work();
    } catch (const std::exception& e) {
      reportCallbackError(e.what());
    } catch (...) {
      utils::rethrowForcedUnwind();
      reportCallbackError("unknown exception");
    }
  }
  static void reportCallbackError(const char* what);

  void readerLoop();
  void ioLoop();
  void idleStep();
  // The terminal is gone: the link is dropped and, when it was connected, onDisconnected called.
  void peerLost();
  // Calls onDisconnected; what it throws is reported. With none of the client's locks held.
  void reportDisconnected();
  // init's work under lifeMutex_; true when it dropped a connected link.
  bool renewQueues();
  // Connected, running, and the up channel the answer came through is still the client's and
  // still the terminal's file, whose terminal runs (holds its lock file).
  bool linkHolds() const;
  // Under lifeMutex_, on a stopped client: the down queue can go on carrying the link.
  bool downQueueSound(std::uint64_t entrySize, std::uint64_t entryCount);
  // Under lifeMutex_, while no reader reads the down queue: lets go of it and of the link
  // through it. Requests still waiting for answers through it hear their neutral values (they
  // can never be answered there); the connection ends and the session's lock is let go, which
  // tells the terminal to let go of the session's file, so that a new one can take its name.
  // True when the client was connected.
  bool dropLink();
  // Running, with a down queue its reader reads: an answer to a connect can be heard.
  bool canHear() const;
  // What keeps the client from hearing an answer, as a connect says it; empty for nothing.
  std::string whyDeaf() const;
  // The client's life: kRunning from start, with both threads; kStopping from stop until both
  // threads have ended and been joined (a thread held in a callback may keep it there past
  // stop's return); then kStopped. A stop and a start on two threads therefore meet in one
  // order: the client ends running or stopped, never with threads it claims and has not.
  enum class Life : std::uint8_t { kStopped, kRunning, kStopping };
  // Under lifeMutex_: a running client begins to stop (its threads are told to end).
  void beginStop();
  // Under lifeMutex_ (`lock`), released while waiting: waits for a stopping client's threads, by
  // `deadline` when given, and joins them once ended. False when they are still running at the
  // deadline; otherwise the client is stopped, or running again by a start that came between.
  bool endStop(std::unique_lock<std::mutex>& lock,
               std::optional<std::chrono::steady_clock::time_point> deadline);
  // At the end of each of the client's threads, after its thread-local objects have gone.
  void threadEnded();
  void onRequestTimeout(std::uint64_t seq);
  // Under dispatchMutex_: fails a registered request as its error reply would, through the
  // processor when there is one.
  void failLocked(std::uint64_t seq);
  // A request that could not be written while connected fails at once, as a time-out would.
  void failUnwritten(std::uint64_t seq);
  template <typename Request, typename Slot, typename NotConnected>
  std::uint64_t sendRequest(std::uint64_t seq, const Request* request, std::uint32_t upType,
                            std::int32_t typeId, const Slot& slot, NotConnected notConnected,
                            bool noneGivesSeq, bool* deferred, const Interrupted& interrupted);
  // After a write that failed: the terminal was lost before or while it was tried (the up
  // channel gone, cut short or its waits interrupted).
  bool peerGone() const;
  // One look at each queue file's size, on the reader thread every kWatchInterval: a file cut
  // short where the client has not met the cut leaves its endpoint lost, and an up queue file
  // replaced by a terminal that started anew leaves its channel replaced, for the reader to
  // take the peer-loss path.
  bool queueFileCutShort();
  std::shared_ptr<UpQueueChannel> upChannel() const;
  // Replaces the up channel by one attached to the terminal's file as it is now, and returns
  // it: closed when there is none, the reason logged unless it was the last one logged.
  std::shared_ptr<UpQueueChannel> attachUp();
  // No up channel, or one that no terminal reads any more: connect attaches afresh.
  bool upStale() const;
  static bool stale(UpQueueChannel& up);
  // The up channel as this thread last took it, refreshed only when the client replaced it: a
  // request then costs neither the channel's lock nor a reference count. Null for none; valid
  // until this thread asks again.
  UpQueueChannel* currentUp() const;
  // The batch handler: the rate list into decoder 10010, or the request's failure.
  void parseRateList(std::uint64_t seq, const bson::BSONObj& result, const bson::BSONObj& error);
  // Fails a request as its time-out would, while it is registered.
  void failRegistered(std::uint64_t seq);
  void eraseDoneModel(std::uint64_t seq);
  FuncHandler func(const std::string& name) const;
  // Completes `result` on the strand; what the completion throws is reported there.
  void completeLater(std::shared_ptr<ModelResult> result, bool isError, bson::BSONObj document);

  const ClientTimings timings_;
  const std::int32_t pid_;
  const std::string directory_;
  const std::string name_;
  const std::uint64_t sessionId_;
  std::uint64_t entrySize_ = 512;
  std::uint64_t entryCount_ = 131072;
  std::int32_t waitType_ = 2;
  std::string prefix_;

  std::mutex lifeMutex_;  // the client's life: what follows to work_, init's queues and strand_
  std::condition_variable lifeChanged_;     // a thread ended, or the life changed
  std::atomic<Life> life_{Life::kStopped};  // changed under lifeMutex_, read anywhere
  std::atomic<int> liveThreads_{0};         // changed under lifeMutex_, read anywhere
  std::thread reader_;
  std::thread io_thread_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  std::int64_t lastHeartbeatNs_ = 0;     // reader thread only
  mutable std::mutex heartbeatMutex_;    // outstanding_
  std::set<std::uint64_t> outstanding_;  // heartbeats sent and not yet answered

  int readerDisconnectedDepth_ = 0;  // reader thread only: calls of onDisconnected it is in
  // One more as the reader goes into its outermost call of onDisconnected and as it comes out:
  // odd while it is inside, and so hears no connect answer.
  std::atomic<std::uint64_t> readerDisconnectedCalls_{0};

  // Tells this client's channel in a thread's cache from one of an earlier client at the same
  // address.
  const std::uint64_t id_;
  mutable std::mutex upMutex_;  // up_ and its generation
  std::shared_ptr<UpQueueChannel> up_;
  std::atomic<std::uint64_t> upGeneration_{0};  // changes with up_, under upMutex_
  std::string attachError_;                     // the last fault logged; under upMutex_
  std::unique_ptr<DownQueueChannel> down_;
  // What a connect can be answered through: none (no init yet, or none could be made), the
  // down queue, or a down queue cut short under the reader, which waits to be stopped.
  enum class Down : std::uint8_t { kNone, kReadable, kLost };
  std::atomic<Down> downState_{Down::kNone};  // changed under lifeMutex_, or by the reader

  std::atomic<bool> connected_{false};
  // The generation of the up channel the connect answer came through; set before connected_.
  std::atomic<std::uint64_t> linkGeneration_{0};
  std::mutex linkMutex_;         // lockFile_, linkEpoch_, and connected_ set or dropped with them
  std::uint64_t linkEpoch_ = 0;  // one more at each dropLink: a connect answered before is void
  std::unique_ptr<LockFile> lockFile_;
  std::atomic<std::int64_t> seq_{1};

  // One connect at a time; a connect waits for the answer with no lock held.
  std::mutex connectMutex_;
  std::condition_variable connectDone_;
  bool connecting_ = false;  // under connectMutex_
  std::mutex pendingMutex_;  // pending_: the reader fulfils what connect waits on
  std::shared_ptr<std::promise<_ConnectResp>> pending_;

  std::shared_ptr<IoStrand> strand_;
  RequestRegistry registry_;

  mutable std::shared_mutex funcsMutex_;  // funcs_
  std::map<std::string, FuncHandler> funcs_;
  mutable std::mutex modelMutex_;  // models_
  std::unordered_map<std::uint64_t, std::shared_ptr<ModelResult>> models_;

  // Held by the reader for each entry and by a time-out entering the dispatch, so decoders
  // never run on two threads at once; also guards which processor is current.
  std::mutex dispatchMutex_;
  VelqoAsyncClientDataProcessor* processor_ = nullptr;
};

// The message that a request's time-out hands to the dispatch as if the terminal had sent it.
struct TimeoutReply {
  base::ipmq::MessageHeader header;
  QuantError error;
};
TimeoutReply makeTimeoutReply(std::uint64_t seq);

}  // namespace zirediru
