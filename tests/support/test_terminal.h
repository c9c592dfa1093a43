#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shm_queue/message_header.h"
#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"

namespace testsupport {

// The trading terminal as the client sees it, for tests: creates the up queue, holds its lock
// file for its life, serves any number of sessions at once (each reply goes to the session
// whose request it answers), answers connects and heartbeats, sends its own heartbeats and any
// message on command, records every entry received, and misbehaves on command. Built on the
// queues alone, so it checks the client against the queue files, not against the client's code.
//
// A session's down queue is held from its connect until its client is found gone: the process
// its connect named has ended (whoever holds its lock_down file), or, while nobody holds that
// file, the lock is free again after the client took it, or nothing was heard from the session
// for `quietLimit`. It looks every 20 ms, between batches of requests and while a reply waits
// for room in a session's full down queue; so that a lock taken and let go between two looks
// still counts, it puts a byte into a free lock_down file when it attaches, which the client's
// lock empties. Letting go frees the file for the next client of the session to replace. A
// message from a session let go whose lock is not free attaches it again.
//
// Started where a terminal ran before, it replaces the old up queue file; a client that holds
// that file or the lock file for a moment is waited for, up to a second.
//
// With autoReply it also answers the model requests, which come as documents: the batch rate
// request with a rate document of its stock list, the smart order with an order reply.
class TestTerminal {
 public:
  struct Options {
    std::string directory;
    std::string name;
    bool semaphoreWait = false;  // wait type 3, as beside the flag file; else 2
    std::uint64_t entrySize = 256;
    std::uint64_t entryCount = 64;
    std::chrono::milliseconds quietLimit{10000};
  };
  struct Entry {
    base::ipmq::MessageHeader header;
    std::vector<std::uint8_t> payload;  // the entry's bytes behind the header
  };
  // Faults and manners, changeable at any time.
  struct Behaviour {
    bool answerConnect = true;
    std::optional<std::uint64_t> answerSessionId;  // another id than the client's
    std::uint8_t answerKind = 1;
    std::chrono::milliseconds answerDelay{0};
    bool secondAnswer = false;
    bool answerHeartbeats = true;
    bool reading = true;  // false: the up queue fills and nothing is answered
    // Answers every request it knows with its reply: records of replyRecord bytes, lists in
    // `listParts` parts of one record each.
    bool autoReply = false;
    unsigned listParts = 3;
    // With autoReply: records as a terminal fills them instead of filler bytes (lists of one
    // record): zeros, the request's account echoed, order ids counting up from 1, error id 0
    // and an empty message, a funded asset.
    bool lifelike = false;
    // Replies as kind-1 fragments (type 10009) of at most this many content bytes, each part
    // its own content; 0 sends each part as an entry, cut to the entry when it is longer.
    std::size_t fragmentChunk = 0;
    // A row of fragmentBreaks() applied to each fragmented part of three fragments or more.
    std::string fragmentBreak;
    // Holds a list reply until the next list request, then sends both lists part by part in
    // turn.
    bool interleaveLists = false;
    bool keepEntries = true;  // false: received() holds nothing more, for long runs
  };
  // What happens to the next automatic reply of one seq instead of the reply.
  enum class SeqFault { Silent, Error, Late };
  // The bytes of an automatic reply record: printable, different per seq and part.
  static std::vector<std::uint8_t> replyRecord(std::size_t size, std::uint64_t seq, unsigned part);
  // The lifelike reply record of replyType and `size` bytes to a request and its payload.
  std::vector<std::uint8_t> lifelikeRecord(std::uint32_t requestType, std::uint32_t replyType,
                                           std::size_t size,
                                           const std::vector<std::uint8_t>& request);

  using EntryObserver = std::function<void(const Entry&)>;

  // A document a client sent in type-10009 fragments, put back together.
  struct Document {
    std::uint64_t session;
    std::uint64_t seq;
    std::vector<std::uint8_t> bytes;
  };
  using DocumentObserver = std::function<void(const Document&)>;
  // Called for each document completed; set before start.
  void observeDocuments(DocumentObserver observer) { documentObserver_ = std::move(observer); }
  std::vector<Document> documents() const;
  // A session, or (none) every session connected.
  using Target = std::optional<std::uint64_t>;
  // The "stockList" of the document received last for `seq` (from `session`, or from any),
  // empty when there is none.
  std::vector<std::string> stockListOf(std::uint64_t seq, Target session = {}) const;
  // A model reply document: "status" as an int32, or a double when the text holds a '.', and
  // "params" {"rateList": one element per code, keys named after the record's members}.
  static std::vector<std::uint8_t> rateReply(const std::string& status,
                                             const std::vector<std::string>& codes);
  // A document as type-10009 replies of content kind 0, in fragments that fill the entries, to
  // `session`, else to the session that sent the last document of `seq`, else to every
  // session; false when one of them could not be sent.
  bool sendDocument(std::uint64_t seq, const std::vector<std::uint8_t>& document,
                    Target session = {});

  explicit TestTerminal(Options options);
  // Stops the thread; lets go of the lock; the files stay for the directory's owner.
  ~TestTerminal();
  TestTerminal(const TestTerminal&) = delete;
  TestTerminal& operator=(const TestTerminal&) = delete;

  // Creates the up queue, takes the lock and starts serving; false with a reason in error().
  bool start(EntryObserver observer = {});
  const std::string& error() const { return error_; }
  std::string upQueuePath() const;
  std::string lockUpPath() const;

  void setBehaviour(const Behaviour& behaviour);
  // Returns once the serving thread has begun a turn after the call: a behaviour set before is
  // in force, and a read under way with the one before has ended. At once when not serving or
  // on the serving thread.
  void settle();
  Behaviour behaviour() const;
  // Lets go of the lock file, as a terminal that has ended (the file stays).
  void releaseLock();

  // Into the down queue of `to`'s client, or of every connected session's: false when there
  // is none, or when one of them did not take it (its ring full).
  bool sendTo(Target to, std::uint32_t type, std::uint8_t kind, std::uint64_t seq,
              const void* payload, std::size_t length, std::uint8_t lastPart = 1);
  bool send(std::uint32_t type, std::uint8_t kind, std::uint64_t seq, const void* payload,
            std::size_t length, std::uint8_t lastPart = 1) {
    return sendTo({}, type, kind, seq, payload, length, lastPart);
  }
  bool sendHeartbeat(std::uint64_t seq, Target to = {});
  // The records a client hears pushed, each by the name that asks for it.
  struct PushKind {
    const char* name;
    std::uint32_t type;
    std::size_t size;
    const char* record;    // the record's Python class
    const char* callback;  // the binder of the callback that hears it
  };
  static const std::vector<PushKind>& pushKinds();
  // A push of `kind` as a terminal fills it: `account` in the record's account id (for an
  // account's record), order ids counting up from 1 as in order replies, error id 1 in an
  // error, a funded asset, a net value of 1 for product 1; the rest zero. False for an unknown
  // kind, else as sendTo.
  bool push(const std::string& kind, const std::string& account, Target to = {});
  // The automatic reply to `seq`: none, an error reply (20000, error id 1) or the reply
  // `delay` late.
  void faultSeq(std::uint64_t seq, SeqFault fault,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  bool hasClient() const;
  // The sessions whose down queues are held, in ascending order.
  std::vector<std::uint64_t> sessions() const;
  // Up-queue entries the clients have claimed and the terminal has not read: the entry count
  // once the queue is full and a writer waits for room. Only while started.
  std::int64_t unread() const;

  // The up queue as this terminal reads it: entries written and not yet read, out of how many,
  // and whether its file was cut short under it.
  struct UpState {
    std::int64_t unread;
    std::uint64_t capacity;
    bool lost;
  };
  UpState upState() const;

  std::vector<Entry> received() const;
  std::size_t countOf(std::uint32_t type) const;
  // Polls until `predicate` over the received entries holds.
  bool waitUntil(const std::function<bool(const std::vector<Entry>&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  class Handler;
  void serve();
  struct Outgoing {
    std::uint64_t session;
    std::uint32_t type;
    std::uint64_t seq;
    std::vector<std::uint8_t> bytes;
    std::uint8_t lastPart;
  };
  struct Session {
    std::shared_ptr<base::ipmq::WaitingWriter> down;
    std::int32_t pid = 0;     // named by the connect; 0 when attached without one
    bool lockMarked = false;  // lock_down was free and marked when attached
    bool lockSeen = false;    // a client of the session was once found holding lock_down
    std::chrono::steady_clock::time_point lastHeard;
  };
  std::string lockDownPath(std::uint64_t session) const;
  std::string downQueuePath(std::uint64_t session) const;
  // Opens the session's down queue anew; null when it cannot be opened.
  std::shared_ptr<base::ipmq::WaitingWriter> attach(std::uint64_t session, std::int32_t pid);
  // Notes a message from the session, attaching it again when it was let go too soon.
  void hear(std::uint64_t session);
  void letGoOfGoneSessions();
  // As sendTo one session, waiting up to two seconds while its ring is full.
  bool sendWaiting(std::uint64_t session, std::uint32_t type, std::uint8_t kind, std::uint64_t seq,
                   const void* payload, std::size_t length, std::uint8_t lastPart);
  bool faulted(const Entry& entry);
  void sendReplies(std::vector<Outgoing> parts, bool list, const Behaviour& behaviour);
  void sendReplyPart(const Outgoing& part, const Behaviour& behaviour);
  void onEntry(const Entry& entry);
  void answerConnect(const Entry& entry, const Behaviour& behaviour);
  void autoReply(const Entry& entry, const Behaviour& behaviour);
  // The answer to the document that `last`, its last fragment, completed.
  void answerDocument(const Entry& last, const Behaviour& behaviour);
  void collectDocument(const Entry& entry);

  Options options_;
  std::string prefix_;
  std::string error_;
  int lockFd_ = -1;
  std::unique_ptr<base::ipmq::DisposableReader> up_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  EntryObserver observer_;

  mutable std::mutex mutex_;  // behaviour, entries, the sessions, delayed answers
  Behaviour behaviour_;
  std::uint64_t turns_ = 0;  // begun by the serving thread, each with the behaviour then
  bool serving_ = false;
  std::condition_variable turned_;
  std::vector<Entry> received_;
  std::map<std::uint64_t, Session> sessions_;
  std::chrono::steady_clock::time_point nextLook_;  // of letGoOfGoneSessions; serving thread
  struct Fault {
    SeqFault fault;
    std::chrono::milliseconds delay;
  };
  std::map<std::uint64_t, Fault> faults_;
  struct Late {
    std::chrono::steady_clock::time_point due;
    Entry request;
  };
  std::vector<Late> late_;
  std::vector<Outgoing> heldList_;
  std::atomic<std::int64_t> nextOrderId_{1};
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    Entry connect;
  };
  std::vector<Delayed> delayed_;

  DocumentObserver documentObserver_;
  // By session and seq; serving thread only.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::uint8_t>> openDocuments_;
  std::vector<Document> documents_;  // under mutex_
};

}  // namespace testsupport
