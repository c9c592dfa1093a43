#include "tests/support/test_terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <span>
#include <utility>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "shm_queue/queue_file.h"
#include "tests/support/fragment_faults.h"

namespace testsupport {

namespace {

// Message types carried in entry headers; a connect and a heartbeat each have their own answer
// type.
constexpr std::uint32_t kConnect = 10001;
constexpr std::uint32_t kConnectAnswer = 10002;
constexpr std::uint32_t kHeartbeat = 10005;
constexpr std::uint32_t kHeartbeatAnswer = 10006;
constexpr std::uint32_t kErrorReply = 20000;
// One-byte zero payload for heartbeats and their answers; a static object, so its address stays
// valid for every send.
constexpr std::uint8_t kZeroByte = 0;
// How often the serving thread looks for clients that have gone.
constexpr std::chrono::milliseconds kLookInterval{20};
// How long a start waits for a lock or a queue file that a client holds for a moment.
constexpr std::chrono::milliseconds kStartPatience{1000};

// A session's lock file: free, free and empty, held by someone, or not to be asked (a link,
// say). A client that takes the lock empties the file, so a file marked while free and found
// empty and free later was locked and let go meanwhile, however briefly.
enum class LockState { kFree, kEmptied, kHeld, kUnknown };

// Opens without following a link and without blocking, then tries an exclusive flock without
// waiting, retrying only when a signal interrupts it. Returns the descriptor that holds the lock,
// or -1 with errno from whichever step failed, so callers can tell EWOULDBLOCK (someone holds it)
// from ENOENT or other errors.
int takeLock(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return fd;
  // Saved because close may change errno, which callers read after the -1.
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// Asked without creating the file or following a link. A lock taken here is let go at once; a
// client trying meanwhile tries again after its pause.
LockState lockState(const std::string& path) {
  // No O_CREAT here, so a missing file gives ENOENT, reported as free; a link gives an error other
  // than these two and so kUnknown.
  const int fd = takeLock(path, O_RDONLY);
  if (fd < 0) {
    return errno == ENOENT        ? LockState::kFree
           : errno == EWOULDBLOCK ? LockState::kHeld
                                  : LockState::kUnknown;
  }
  struct stat state {};
  // The size is read while this side holds the lock, so no client can empty the file in between; a
  // failed fstat counts as not empty.
  const bool empty = ::fstat(fd, &state) == 0 && state.st_size == 0;
  ::close(fd);
  return empty ? LockState::kEmptied : LockState::kFree;
}

// Puts one byte into a free lock file, made when missing: kFree once marked.
LockState markLock(const std::string& path) {
  // Created owner-only when missing; a held lock reports kHeld, and any other failure, a link
  // refused by O_NOFOLLOW say, reports kUnknown.
  const int fd = takeLock(path, O_RDWR | O_CREAT);
  if (fd < 0) return errno == EWOULDBLOCK ? LockState::kHeld : LockState::kUnknown;
  // Writing at offset 0 gives the file a size of at least one, so a later lockState that finds it
  // empty knows a client truncated it.
  const bool marked = ::pwrite(fd, "m", 1, 0) == 1;
  ::close(fd);
  return marked ? LockState::kFree : LockState::kUnknown;
}

// Whether the process a client named in its connect has ended. Not asked of this process's
// own clients, nor when the connect named none.
bool processEnded(std::int32_t pid) {
  // Signal 0 only asks whether the process exists: ESRCH means it has ended, while EPERM (alive,
  // another owner) counts as still running.
  return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// Passes each entry read from the up queue to the terminal as an Entry that owns a copy of the
// payload; the start, shutdown and error callbacks are ignored.
class TestTerminal::Handler final : public base::ipmq::MessageHandler {
 public:
  explicit Handler(TestTerminal& terminal) : terminal_(terminal) {}
  void onStart() override {}
  void onStartError(std::exception_ptr) override {}
  void onShutdown() override {}
  void onShutdownError(std::exception_ptr) override {}
  void onMessage(const base::ipmq::MessageHeader& header,
                 std::span<const std::uint8_t> payload) override {
    terminal_.onEntry(Entry{header, {payload.begin(), payload.end()}});
  }
  void onMessageError(std::exception_ptr, std::int64_t, const std::uint8_t*) override {}

 private:
  TestTerminal& terminal_;
};

// prefix_ picks the lock-file names for semaphore queues (wait type 3) or plain ones (type 2),
// matching the queue names chosen below.
TestTerminal::TestTerminal(Options options)
    : options_(std::move(options)), prefix_(options_.semaphoreWait ? "queue_win_" : "queue_") {}

// serve sees stop_ at the top of its next turn, after at most one reader wait, set to 10 ms in
// start; it is joined before the lock closes, so clients see a running terminal until the thread
// has gone.
TestTerminal::~TestTerminal() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  releaseLock();
}

// The up queue is named after the terminal; each down queue and its lock are named after the
// session id. The _win_ names keep semaphore and plain terminals apart in one directory.
std::string TestTerminal::upQueuePath() const {
  return options_.directory + (options_.semaphoreWait ? "/up_queue_win_" : "/up_queue_") +
         options_.name;
}

std::string TestTerminal::lockUpPath() const {
  return options_.directory + "/lock_up_" + prefix_ + options_.name;
}

std::string TestTerminal::lockDownPath(std::uint64_t session) const {
  return options_.directory + "/lock_down_" + prefix_ + std::to_string(session);
}

std::string TestTerminal::downQueuePath(std::uint64_t session) const {
  return options_.directory + (options_.semaphoreWait ? "/down_queue_win_" : "/down_queue_") +
         std::to_string(session);
}

// Returns false with error_ set when the directory, the lock or the up queue cannot be had; on
// success the lock stays held and the serving thread is running.
bool TestTerminal::start(EntryObserver observer) {
  observer_ = std::move(observer);
  // A client asks whether the terminal runs by taking the lock for a moment, and attaches to
  // the up queue under a shared hold that it drops at once: either is tried again for a while,
  // while a terminal that runs holds its lock for good.
  const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
  // Shares one deadline, so the lock wait and the queue wait together last about kStartPatience at
  // most; each try sleeps one look interval.
  const auto retry = [&] {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLookInterval);
    return true;
  };
  // Made and checked as the client makes and checks its own: missing folders owner-only, no
  // link on the way, and nothing made in a directory the client would refuse.
  base::ringbuffer::QueueDirectory directory;
  // A failure here leaves the directory's own error text in error_.
  if (!directory.open(upQueuePath(), &error_, true)) return false;
  lockFd_ = ::open(lockUpPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Keeps open's errno for the case where open fails and the loop never runs.
  int lockError = errno;
  bool locked = false;
  // Only EWOULDBLOCK, a client's momentary hold, is waited out; any other flock error ends the
  // loop at once.
  while (lockFd_ >= 0 && !(locked = ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0)) {
    lockError = errno;
    if (lockError != EWOULDBLOCK || !retry()) break;
  }
  if (!locked) {
    error_ = std::string("lock file: ") + std::strerror(lockError);
    return false;
  }
  // Entry size and count come from the options; the last argument picks wait type 3 (semaphores)
  // or 2.
  up_ = std::make_unique<base::ipmq::DisposableReader>(options_.entrySize, options_.entryCount, 1,
                                                       0, options_.semaphoreWait ? 3 : 2);
  // Only a create refused because another endpoint still holds the file is retried; any other
  // error, or the deadline passing, ends start with that error.
  while (!up_->create(upQueuePath())) {
    if (up_->lastError().find("held open by another endpoint") == std::string::npos || !retry()) {
      error_ = up_->lastError();
      return false;
    }
  }
  // Short waits, so faults and delayed answers take effect at once.
  up_->waitStrategy()->setTimeoutMs(10);
  up_->setHandler(std::make_unique<Handler>(*this));
  serving_ = true;  // no thread yet to race with
  // Started last, once up_ and its handler are ready, because serve uses both straight away.
  thread_ = std::thread([this] { serve(); });
  return true;
}

// Takes effect at the serving thread's next turn or entry, since each reads behaviour_ under the
// mutex.
void TestTerminal::setBehaviour(const Behaviour& behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

// Waits until the serving thread starts at least one more turn after this call, or has stopped, so
// a behaviour set before the call is in force. Called from the serving thread it returns at once,
// since waiting there would never end.
void TestTerminal::settle() {
  if (std::this_thread::get_id() == thread_.get_id()) return;
  std::unique_lock lock(mutex_);
  const std::uint64_t now = turns_;
  turned_.wait(lock, [&] { return !serving_ || turns_ > now; });
}

TestTerminal::Behaviour TestTerminal::behaviour() const {
  std::lock_guard lock(mutex_);
  return behaviour_;
}

// Closing the descriptor drops the flock, so clients then find no terminal; calling this again
// does nothing.
void TestTerminal::releaseLock() {
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

// Entries published but not yet passed by the reader: producer cursor minus the consumer's gating
// sequence, e.g. cursor 12 and gating 9 give 3.
std::int64_t TestTerminal::unread() const {
  const auto& ring = *up_->ring();
  return ring.producerBarrier().newViewer()->cursor() -
         ring.consumerBarrier().newViewer()->gatingSequence();
}

bool TestTerminal::hasClient() const {
  std::lock_guard lock(mutex_);
  return !sessions_.empty();
}

// A snapshot; the serving thread may drop any of these sessions right after it is taken.
std::vector<std::uint64_t> TestTerminal::sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, session] : sessions_) ids.push_back(id);
  return ids;
}

// With a target, writes only to that session and returns false when it is not attached. Without
// one, writes to every session and returns true only when there was at least one and every write
// succeeded.
bool TestTerminal::sendTo(Target to, std::uint32_t type, std::uint8_t kind, std::uint64_t seq,
                          const void* payload, std::size_t length, std::uint8_t lastPart) {
  if (to) {
    // The writer is copied out under the mutex and written without it, so a slow write holds up no
    // one else, and the shared_ptr keeps it alive if the session is dropped meanwhile.
    std::shared_ptr<base::ipmq::WaitingWriter> down;
    {
      std::lock_guard lock(mutex_);
      const auto it = sessions_.find(*to);
      if (it == sessions_.end()) return false;
      down = it->second.down;
    }
    return down->tryWritePart(type, payload, length, seq, kind, *to, lastPart);
  }
  std::vector<std::pair<std::uint64_t, std::shared_ptr<base::ipmq::WaitingWriter>>> downs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_) downs.emplace_back(id, session.down);
  }
  // False with no sessions, so a broadcast to nobody fails; &= still tries the remaining sessions
  // after one fails.
  bool all = !downs.empty();
  for (const auto& [id, down] : downs) {
    all &= down->tryWritePart(type, payload, length, seq, kind, id, lastPart);
  }
  return all;
}

bool TestTerminal::sendHeartbeat(std::uint64_t seq, Target to) {
  return sendTo(to, kHeartbeat, 0, seq, &kZeroByte, 1);
}

// Retries a failing write, yielding between tries, for up to two seconds. It gives up early when
// the session has been dropped, when the payload can never fit the room left after the header, or
// when the terminal is stopping.
bool TestTerminal::sendWaiting(std::uint64_t session, std::uint32_t type, std::uint8_t kind,
                               std::uint64_t seq, const void* payload, std::size_t length,
                               std::uint8_t lastPart) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!sendTo(session, type, kind, seq, payload, length, lastPart)) {
    // A client gone while its requests still wait in the up queue reads no more: without a look
    // here, a batch of them cost two seconds each, and every other session waited behind them.
    letGoOfGoneSessions();
    const auto ids = sessions();
    if (std::find(ids.begin(), ids.end(), session) == ids.end() ||
        length > options_.entrySize - base::ipmq::kMessageHeaderSize ||
        std::chrono::steady_clock::now() >= deadline || stop_.load()) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Opens the down queue the client made and marks its lock, then puts the new writer in the
// session's slot. Any older writer has its file released outside the mutex. Returns null, with
// sessions_ untouched, when the queue file cannot be opened.
std::shared_ptr<base::ipmq::WaitingWriter> TestTerminal::attach(std::uint64_t session,
                                                                std::int32_t pid) {
  auto down = std::make_shared<base::ipmq::WaitingWriter>(options_.entrySize, options_.entryCount,
                                                          1, 0, options_.semaphoreWait ? 3 : 2);
  if (!down->openExisting(downQueuePath(session))) return nullptr;
  // The lock is marked before the session is published, so letGoOfGoneSessions never sees a
  // session without its lock notes.
  const LockState mark = markLock(lockDownPath(session));
  std::shared_ptr<base::ipmq::WaitingWriter> old;
  {
    std::lock_guard lock(mutex_);
    Session& entry = sessions_[session];
    old = std::exchange(entry.down, down);
    // lockMarked: our byte is in, so a free file found empty later means a client locked it and
    // let go. lockSeen: a client already holds the lock, so any later free state means it let go.
    entry.lockMarked = mark == LockState::kFree;
    entry.lockSeen = mark == LockState::kHeld;
    entry.pid = pid;
    // A new attach counts as heard, so the quiet limit is counted from now.
    entry.lastHeard = std::chrono::steady_clock::now();
  }
  if (old) old->releaseFile();
  return down;
}

// Refreshes the last-heard time of a known session. For an id no longer attached, it attaches
// again with pid 0, which processEnded never counts as ended.
void TestTerminal::hear(std::uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session);
    if (it != sessions_.end()) {
      it->second.lastHeard = std::chrono::steady_clock::now();
      return;
    }
  }
  // Let go while its client still holds the lock (it was locking again, or said nothing for
  // long): it is back.
  const LockState lock = lockState(lockDownPath(session));
  // A free or emptied lock leaves the session unattached.
  if (lock == LockState::kHeld || lock == LockState::kUnknown) attach(session, 0);
}

// Runs at most once per kLookInterval, from serve and from sendWaiting on the caller's thread.
// Lock files are asked outside the mutex; decisions are then made under it, only for sessions
// whose writer is still the one looked at.
void TestTerminal::letGoOfGoneSessions() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextLook_) return;
  nextLook_ = now + kLookInterval;
  struct Look {
    std::uint64_t id;
    const base::ipmq::WaitingWriter* down;  // tells an attach since
    std::int32_t pid;
    LockState lock;
  };
  std::vector<Look> looks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_) {
      // The lock state is left default here and filled in below, outside the mutex.
      looks.push_back({id, session.down.get(), session.pid, {}});
    }
  }
  // Each lockState is a file-system call that briefly takes the lock, so it is done without the
  // mutex held.
  for (Look& look : looks) look.lock = lockState(lockDownPath(look.id));
  std::vector<std::shared_ptr<base::ipmq::WaitingWriter>> gone;
  {
    std::lock_guard lock(mutex_);
    for (const Look& look : looks) {
      const auto it = sessions_.find(look.id);
      // Skipped when the session was dropped meanwhile or attached again since; the look belongs
      // to the old writer.
      if (it == sessions_.end() || it->second.down.get() != look.down) continue;
      Session& session = it->second;
      // The process that connected last has ended: whoever holds the lock now (another
      // program, say) is no client of the session.
      if (processEnded(look.pid)) {
        gone.push_back(std::move(session.down));
        sessions_.erase(it);
        continue;
      }
      // Held now: noted, so a later look that finds it free drops the session.
      if (look.lock == LockState::kHeld) {
        session.lockSeen = true;
        continue;
      }
      // Whoever holds the lock is a client of the session, whichever process connected last.
      const bool free = look.lock == LockState::kFree || look.lock == LockState::kEmptied;
      // E.g. attach found the lock held and a later look finds it free: dropped. Marked at attach
      // and now found emptied: dropped. Marked and still kFree: kept, since no client has locked
      // it since.
      const bool lockedAndLetGo =
          free && (session.lockSeen || (session.lockMarked && look.lock == LockState::kEmptied));
      // Reached only when the lock is not held, since kHeld returned above: a session whose client
      // holds its lock is never dropped for quiet.
      const bool quiet = now - session.lastHeard >= options_.quietLimit;
      if (lockedAndLetGo || quiet) {
        gone.push_back(std::move(session.down));
        sessions_.erase(it);
      }
    }
  }
  // Free at once, though a sender on another thread may still hold the writer.
  for (const auto& down : gone) down->releaseFile();
}

// Arms one fault for the next request with this sequence; faulted removes it when used, so it
// fires once, and a second call for the same seq replaces the first.
void TestTerminal::faultSeq(std::uint64_t seq, SeqFault fault, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  faults_[seq] = Fault{fault, delay};
}

// The filled count, the capacity and up_->lost(), for tests that fill or overrun the up queue.
TestTerminal::UpState TestTerminal::upState() const {
  // Both cursors are words of the file, read as the producers and the consumer do.
  const base::ringbuffer::RingBuffer& ring = *up_->ring();
  return {ring.producerBarrier().cursor() - ring.consumerBarrier().cursor(), ring.entryCount(),
          up_->lost()};
}

// A copy, so callers can read it while the serving thread keeps adding; it holds only entries that
// arrived while keepEntries was on.
std::vector<TestTerminal::Entry> TestTerminal::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t TestTerminal::countOf(std::uint32_t type) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : received_) count += entry.header.type == type;
  return count;
}

// Polls a fresh copy every 2 ms and tries the predicate before checking the deadline, so even a
// zero timeout tries it once.
bool TestTerminal::waitUntil(const std::function<bool(const std::vector<Entry>&)>& predicate,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate(received())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Each turn counts itself and wakes settle, takes out the delayed connects and late replies that
// are due, drops gone sessions and sends the due answers. It then waits for and dispatches
// up-queue entries or, when not reading, sleeps 5 ms so entries pile up.
void TestTerminal::serve() {
  while (!stop_.load()) {
    std::vector<Delayed> due;
    std::vector<Late> lateDue;
    bool reading;
    {
      std::lock_guard lock(mutex_);
      ++turns_;
      turned_.notify_all();
      reading = behaviour_.reading;
      const auto now = std::chrono::steady_clock::now();
      // Due items are moved out under the mutex and answered after it is released, since answering
      // takes the mutex again and writes to queues.
      for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->due <= now) {
          due.push_back(std::move(*it));
          it = delayed_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = late_.begin(); it != late_.end();) {
        if (it->due <= now) {
          lateDue.push_back(std::move(*it));
          it = late_.erase(it);
        } else {
          ++it;
        }
      }
    }
    letGoOfGoneSessions();
    // Late replies use the behaviour as it is now, not as it was when the request came.
    for (const auto& late : lateDue) autoReply(late.request, behaviour());
    for (const auto& delayed : due) {
      Behaviour now = behaviour();
      now.answerDelay = std::chrono::milliseconds(0);
      answerConnect(delayed.connect, now);
    }
    if (reading) {
      up_->waitAndDispatch();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // serving_ is cleared and announced on the way out, so a settle caller does not wait forever.
  std::lock_guard lock(mutex_);
  serving_ = false;
  turned_.notify_all();
}

// Called on the serving thread for each up-queue entry. It keeps the entry, calls the observer and
// refreshes the session (connects excepted, which attach in answerConnect). Then it gathers
// fragments and answers by type and kind.
void TestTerminal::onEntry(const Entry& entry) {
  Behaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    if (behaviour_.keepEntries) received_.push_back(entry);
    // Copied together with the entry, so the whole entry is answered under one behaviour even if
    // setBehaviour runs meanwhile.
    behaviour = behaviour_;
  }
  if (observer_) observer_(entry);
  if (entry.header.type != kConnect) hear(entry.header.sessionId);
  collectDocument(entry);
  if (entry.header.type == kConnect && entry.header.kind == 0) {
    if (!behaviour.answerConnect) return;
    // Queued for serve, which answers it once due with the behaviour of that moment.
    if (behaviour.answerDelay.count() > 0) {
      std::lock_guard lock(mutex_);
      delayed_.push_back({std::chrono::steady_clock::now() + behaviour.answerDelay, entry});
      return;
    }
    answerConnect(entry, behaviour);
  } else if (entry.header.type == kHeartbeat && entry.header.kind == 0 &&
             behaviour.answerHeartbeats) {
    // The answer echoes the heartbeat's sequence, as kind 1.
    sendTo(entry.header.sessionId, kHeartbeatAnswer, 1, entry.header.sequence, &kZeroByte, 1);
  } else if (behaviour.autoReply) {
    autoReply(entry, behaviour);
  }
}

namespace {

// Record replies go as one part; List replies may be split into listParts parts unless lifelike.
enum class ReplyShape { Record, List };
// One request type's reply type and the reply record's size in bytes.
struct AutoReply {
  std::uint32_t requestType;
  std::uint32_t replyType;
  std::size_t size;
  ReplyShape shape;
};
// What the terminal answers to each request, from the terminal's side of the protocol.
constexpr AutoReply kAutoReplies[] = {
    {20009, 20010, 32, ReplyShape::Record},  {20011, 20012, 32, ReplyShape::Record},
    {20001, 20002, 216, ReplyShape::Record}, {20003, 20004, 200, ReplyShape::Record},
    {20005, 30001, 60, ReplyShape::Record},  {20006, 30002, 188, ReplyShape::List},
    {20007, 30003, 176, ReplyShape::List},   {20008, 30004, 108, ReplyShape::List},
    {40001, 40003, 264, ReplyShape::List},   {3007, 3008, 168, ReplyShape::List},
    {3009, 3010, 72, ReplyShape::List},      {3011, 3012, 60, ReplyShape::List},
    {3013, 3014, 60, ReplyShape::List},      {3015, 3016, 172, ReplyShape::List},
    {30038, 10007, 32, ReplyShape::List},    {30017, 20002, 216, ReplyShape::Record},
    {30019, 30020, 129, ReplyShape::Record}, {30021, 30022, 133, ReplyShape::Record},
    {30023, 30024, 133, ReplyShape::Record}, {30025, 20004, 200, ReplyShape::Record},
    {30026, 30027, 304, ReplyShape::List},   {30028, 20002, 216, ReplyShape::Record},
    {30029, 20004, 200, ReplyShape::Record}, {30030, 30031, 288, ReplyShape::List},
    {30032, 30033, 236, ReplyShape::List},   {30034, 30035, 252, ReplyShape::List},
    {30036, 30037, 120, ReplyShape::List},   {30039, 30040, 160, ReplyShape::List},
    {50001, 50002, 28, ReplyShape::List},    {50003, 50004, 96, ReplyShape::List},
    {50005, 50006, 321, ReplyShape::List},   {50007, 50008, 164, ReplyShape::Record},
    {50009, 50010, 381, ReplyShape::List},   {50011, 50012, 153, ReplyShape::List},
    {50019, 50020, 153, ReplyShape::Record}, {50021, 50022, 209, ReplyShape::List},
    {50023, 50024, 298, ReplyShape::List},   {50013, 50014, 116, ReplyShape::List},
    {50015, 50016, 265, ReplyShape::Record}, {50017, 50018, 32, ReplyShape::Record},
};

}  // namespace

// Filler of size bytes, each an uppercase ASCII letter stepping by 7 with the index, shifted by
// seq + part so replies and parts differ. E.g. size 3, seq 0, part 0 gives 0x41, 0x48, 0x4F.
std::vector<std::uint8_t> TestTerminal::replyRecord(std::size_t size, std::uint64_t seq,
                                                    unsigned part) {
  std::vector<std::uint8_t> bytes(size);
  const std::uint64_t salt = seq + part;
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(0x41 + (i * 7 + salt) % 26);
  return bytes;
}

namespace {

// The requests and replies a script meets first, by type. The order, cancel, asset, order
// list, trade list and position list replies, and their requests, open with the account: type
// (int32) and id (text[24]).
constexpr std::uint32_t kOrderRequest = 20001, kCancelRequest = 20003;
constexpr std::uint32_t kOrderReply = 20002, kCancelReply = 20004, kAssetReply = 30001;
// These replies open with the request's first 28 bytes: an int32 type, then 24 bytes of id.
constexpr std::uint32_t kAccountReplies[] = {20002, 20004, 30001, 30002, 30003, 30004};
constexpr std::size_t kAccountBytes = 28;

// Copies only when both ranges fit, and otherwise leaves the target alone, so a short request
// leaves zeros.
void copyField(std::vector<std::uint8_t>& to, std::size_t at, const std::vector<std::uint8_t>& from,
               std::size_t fromAt, std::size_t width) {
  if (fromAt + width <= from.size() && at + width <= to.size()) {
    std::memcpy(to.data() + at, from.data() + fromAt, width);
  }
}

// Writes the value's bytes in host order, or nothing when they would run past the end.
template <typename T>
void putField(std::vector<std::uint8_t>& to, std::size_t at, T value) {
  if (at + sizeof value <= to.size()) std::memcpy(to.data() + at, &value, sizeof value);
}

}  // namespace

// A zeroed record holding what a real reply echoes: the account for account replies, a new order
// id for order replies, strategy name and remark for orders, order id and system id for cancels,
// and fixed amounts for asset replies.
std::vector<std::uint8_t> TestTerminal::lifelikeRecord(std::uint32_t requestType,
                                                       std::uint32_t replyType, std::size_t size,
                                                       const std::vector<std::uint8_t>& request) {
  std::vector<std::uint8_t> record(size, 0);
  if (std::find(std::begin(kAccountReplies), std::end(kAccountReplies), replyType) !=
      std::end(kAccountReplies)) {
    copyField(record, 0, request, 0, kAccountBytes);
  }
  if (replyType == kOrderReply) {  // an order id; error id 0 and the message empty
    // nextOrderId_ is shared with push, so ids keep rising across replies and pushes.
    putField<std::int64_t>(record, 28, nextOrderId_++);
  }
  if (requestType == kOrderRequest && replyType == kOrderReply) {  // strategy name, remark
    // Request bytes 64 and 88, 24 each, land at record offsets 36 and 60, right after the 8-byte
    // order id at 28.
    copyField(record, 36, request, 64, 24);
    copyField(record, 60, request, 88, 24);
  }
  if (requestType == kCancelRequest && replyType == kCancelReply) {  // order id, system id
    copyField(record, 36, request, 28, 8);
    copyField(record, 44, request, 40, 24);
  }
  if (replyType == kAssetReply) {  // cash and total asset; nothing frozen, no market value
    putField<double>(record, 28, 1000000.0);
    putField<double>(record, 52, 1000000.0);
  }
  return record;
}

// Fragments are answered as a document only at the last part of a kind-0 request. Other entries
// are answered only when kind 0, or when they are the last item of a 30019 batch; unknown request
// types get no reply.
void TestTerminal::autoReply(const Entry& entry, const Behaviour& behaviour) {
  if (entry.header.type == kFragmentType) {
    if (entry.header.kind == 0 && entry.header.lastPart != 0) answerDocument(entry, behaviour);
    return;
  }
  // A batch of parameters is answered once, after its last item.
  const bool batchItem = entry.header.type == 30019 && entry.header.kind == 2;
  // E.g. a 30019 entry of kind 2 with lastPart 0 is skipped; the same entry with lastPart 1 is
  // answered once for the batch.
  if (entry.header.kind != 0 && !(batchItem && entry.header.lastPart != 0)) return;
  for (const AutoReply& reply : kAutoReplies) {
    if (reply.requestType != entry.header.type) continue;
    // A fault armed for this sequence takes the reply's place; it is checked only once a reply
    // type matches, so unknown requests never use one up.
    if (faulted(entry)) return;
    const bool list = reply.shape == ReplyShape::List && !behaviour.lifelike;
    // E.g. listParts 3 gives parts 0, 1 and 2, only the last with lastPart 1; listParts 0 still
    // sends one part.
    const unsigned parts = list ? std::max(1u, behaviour.listParts) : 1;
    std::vector<Outgoing> out;
    for (unsigned part = 0; part < parts; ++part) {
      out.push_back({entry.header.sessionId, reply.replyType, entry.header.sequence,
                     behaviour.lifelike ? lifelikeRecord(reply.requestType, reply.replyType,
                                                         reply.size, entry.payload)
                                        : replyRecord(reply.size, entry.header.sequence, part),
                     static_cast<std::uint8_t>(part + 1 == parts ? 1 : 0)});
    }
    sendReplies(std::move(out), reply.shape == ReplyShape::List, behaviour);
    return;
  }
}

// Removes the fault for this sequence and returns true when there was one, so the caller sends
// nothing now. Late queues the entry for serve to answer after the delay, Error sends an error
// reply with id 1, and any other fault sends nothing.
bool TestTerminal::faulted(const Entry& entry) {
  const std::uint64_t seq = entry.header.sequence;
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    const auto it = faults_.find(seq);
    if (it == faults_.end()) return false;
    fault = it->second;
    faults_.erase(it);
    if (fault.fault == SeqFault::Late) {
      late_.push_back({std::chrono::steady_clock::now() + fault.delay, entry});
    }
  }
  if (fault.fault == SeqFault::Error) {
    const std::int64_t errorId = 1;
    sendWaiting(entry.header.sessionId, kErrorReply, 1, seq, &errorId, sizeof errorId, 1);
  }
  return true;
}

// With interleaveLists, the first list is held back and the next list goes out merged with it part
// by part, the held list's part first. E.g. held A0 A1 A2 and new B0 B1 go as A0 B0 A1 B1 A2.
void TestTerminal::sendReplies(std::vector<Outgoing> parts, bool list, const Behaviour& behaviour) {
  if (list && behaviour.interleaveLists) {
    std::vector<Outgoing> first;
    {
      std::lock_guard lock(mutex_);
      if (heldList_.empty()) {
        heldList_ = std::move(parts);
        return;
      }
      first = std::exchange(heldList_, {});
    }
    std::vector<Outgoing> turns;
    for (std::size_t i = 0; i < std::max(first.size(), parts.size()); ++i) {
      if (i < first.size()) turns.push_back(std::move(first[i]));
      if (i < parts.size()) turns.push_back(std::move(parts[i]));
    }
    parts = std::move(turns);
  }
  for (const auto& part : parts) sendReplyPart(part, behaviour);
}

// With fragmentChunk 0 a record goes in one entry. Otherwise it is cut into fragments of at most
// fragmentChunk or the fragment room, whichever is smaller. A named fragment break, when found,
// reshapes runs of three or more fragments.
void TestTerminal::sendReplyPart(const Outgoing& part, const Behaviour& behaviour) {
  const std::size_t room = options_.entrySize - base::ipmq::kMessageHeaderSize;
  if (behaviour.fragmentChunk == 0) {
    // An entry holds what fits: a longer record goes out cut, as from a terminal whose entries
    // are too small for it.
    sendWaiting(part.session, part.type, 1, part.seq, part.bytes.data(),
                std::min(room, part.bytes.size()), part.lastPart);
    return;
  }
  const std::size_t fragmentBytes = fragmentRoom(options_.entrySize);
  auto fragments = fragmentsOf(part.seq, 1, static_cast<std::int32_t>(part.type), part.bytes,
                               std::min(behaviour.fragmentChunk, fragmentBytes), part.lastPart);
  const FragmentBreak* broken = findFragmentBreak(behaviour.fragmentBreak);
  if (broken != nullptr && fragments.size() >= 3) {
    fragments = broken->apply(std::move(fragments), fragmentBytes);
  }
  for (const auto& fragment : fragments) {
    sendWaiting(part.session, kFragmentType, 1, fragment.seq, fragment.payload.data(),
                fragment.payload.size(), fragment.lastPart);
  }
}

// The payload opens with an 8-byte session id, optionally followed by a 4-byte pid. A connect
// shorter than 8 bytes goes unanswered, as does one whose down queue cannot be opened.
void TestTerminal::answerConnect(const Entry& connect, const Behaviour& behaviour) {
  std::uint64_t sessionId = 0;
  if (connect.payload.size() < sizeof sessionId) return;
  std::memcpy(&sessionId, connect.payload.data(), sizeof sessionId);
  // Attached again on every connect: a new client of the session made a new file.
  std::int32_t pid = 0;
  if (connect.payload.size() >= sizeof sessionId + sizeof pid) {
    std::memcpy(&pid, connect.payload.data() + sizeof sessionId, sizeof pid);
  }
  if (!attach(sessionId, pid)) return;
  // answerSessionId lets a test answer with another id; secondAnswer sends the same answer twice,
  // with no retry on a full queue.
  const std::uint64_t answered = behaviour.answerSessionId.value_or(sessionId);
  const int answers = behaviour.secondAnswer ? 2 : 1;
  for (int i = 0; i < answers; ++i) {
    sendTo(sessionId, kConnectAnswer, behaviour.answerKind, connect.header.sequence, &answered,
           sizeof answered);
  }
}

namespace {

constexpr std::uint32_t kFragment = 10009;
// The five fields take 32 bytes; bytes 32 to 37 are zeroed when sent and never read.
constexpr std::size_t kFragmentHeaderSize = 38;

// The part in front of each fragment's bytes, as the terminal writes and reads it.
struct FragmentFields {
  std::int32_t contentKind;
  std::int32_t embeddedType;
  std::uint64_t total;
  std::uint64_t length;
  std::uint64_t offset;
};

}  // namespace

// Adds kind-0 fragments to the document open for their session and sequence. E.g. with total 100,
// offset 0 length 60 then offset 60 length 40 complete it, while a repeat of offset 0 after the
// first drops it. A total of 0 completes an empty document at once.
void TestTerminal::collectDocument(const Entry& entry) {
  if (entry.header.type != kFragment || entry.header.kind != 0) return;
  const auto& payload = entry.payload;
  if (payload.size() < kFragmentHeaderSize) return;
  FragmentFields f;
  std::memcpy(&f.contentKind, payload.data(), 4);
  std::memcpy(&f.embeddedType, payload.data() + 4, 4);
  std::memcpy(&f.total, payload.data() + 8, 8);
  std::memcpy(&f.length, payload.data() + 16, 8);
  std::memcpy(&f.offset, payload.data() + 24, 8);
  const auto key = std::make_pair(entry.header.sessionId, entry.header.sequence);
  // operator[] opens an empty document for a new key.
  auto& open = openDocuments_[key];
  // Fragments continue their document exactly; anything else starts over.
  if (f.contentKind != 0 || f.offset != open.size() || f.offset > f.total ||
      f.length > payload.size() - 38 || f.length > f.total - f.offset || f.total > (16u << 20)) {
    openDocuments_.erase(key);
    return;
  }
  open.insert(open.end(), payload.begin() + kFragmentHeaderSize,
              payload.begin() + static_cast<std::ptrdiff_t>(kFragmentHeaderSize + f.length));
  if (open.size() < f.total) return;
  // Stored under the mutex for documents(), then handed to documentObserver_ on the serving
  // thread.
  Document document{entry.header.sessionId, entry.header.sequence, std::move(open)};
  openDocuments_.erase(key);
  {
    std::lock_guard lock(mutex_);
    documents_.push_back(document);
  }
  if (documentObserver_) documentObserver_(document);
}

std::vector<TestTerminal::Document> TestTerminal::documents() const {
  std::lock_guard lock(mutex_);
  return documents_;
}

namespace {

constexpr std::uint32_t kSmartOrderReplySize = 216;

// The document's "func" and its params' "stockList"; nothing for bytes that are no document.
struct ModelRequest {
  std::string func;
  std::vector<std::string> stockList;
};
// Empty only when the bytes do not parse as a document; func stays empty unless it is text.
std::optional<ModelRequest> modelRequestOf(const std::vector<std::uint8_t>& bytes) {
  const auto doc = bson::BSONObj::tryFromBytes(bytes.data(), bytes.size());
  if (!doc) return std::nullopt;
  ModelRequest request;
  if ((*doc)["func"].type() == bson::String) request.func = (*doc)["func"].str();
  const bson::BSONElement list = (*doc)["params"].embeddedObject()["stockList"];
  for (const bson::BSONElement& code : list.embeddedObject())
    request.stockList.push_back(code.str());
  return request;
}

}  // namespace

// Uses the last matching document that parses, from one session when given; empty when none does.
std::vector<std::string> TestTerminal::stockListOf(std::uint64_t seq, Target session) const {
  std::vector<std::string> codes;
  for (const Document& document : documents()) {
    if (document.seq != seq || (session && *session != document.session)) continue;
    if (auto request = modelRequestOf(document.bytes)) codes = std::move(request->stockList);
  }
  return codes;
}

// Built once, on the first call; each kind's name, message type and record size drive push.
const std::vector<TestTerminal::PushKind>& TestTerminal::pushKinds() {
  static const std::vector<PushKind> kinds = {
      {"asset", kAssetReply, 60, "QzAsset", "bindOnStockAssetCallback"},
      {"order", 30002, 188, "QzOrder", "bindOnStockOrderCallback"},
      {"trade", 30003, 176, "QzTrade", "bindOnStockTradeCallback"},
      {"position", 30004, 108, "QzPosition", "bindOnStockPositionCallback"},
      {"order-error", 3005, 216, "QzOrderError", "bindOnOrderErrorCallback"},
      {"cancel-error", 3006, 192, "QzCancelError", "bindOnCancelErrorCallback"},
      {"account-status", 10007, 32, "QzAccountStatus", "bindOnUpdateAccountStatusCallback"},
      {"net-value", 30037, 120, "QZProductNetValue", "bindOnProductNetValueCallback"},
  };
  return kinds;
}

// An unknown kind name sends nothing and returns false; pushes go as kind 2 with sequence 0, to
// one session or to all.
bool TestTerminal::push(const std::string& kind, const std::string& account, Target to) {
  const auto& kinds = pushKinds();
  const auto it =
      std::find_if(kinds.begin(), kinds.end(), [&](const PushKind& k) { return kind == k.name; });
  if (it == kinds.end()) return false;
  std::vector<std::uint8_t> record(it->size, 0);
  // Order ids come from the counter lifelikeRecord uses, cut to int32.
  const auto orderId = [this] { return static_cast<std::int32_t>(nextOrderId_++); };
  switch (it->type) {
    case 30037:  // a product's, not an account's
      putField<std::int32_t>(record, 0, 1);
      putField<double>(record, 12, 1.0);
      break;
    case kAssetReply:
      putField<double>(record, 28, 1000000.0);
      putField<double>(record, 52, 1000000.0);
      break;
    case 30002:
      putField<std::int32_t>(record, 44, orderId());
      break;
    case 30003:
      putField<std::int32_t>(record, 96, orderId());
      break;
    case 3005:
    case 3006:
      putField<std::int32_t>(record, 28, orderId());
      putField<std::int32_t>(record, 32, 1);
      break;
    default:
      break;
  }
  if (it->type != 30037) {  // account type 0, then the account id
    // At most 23 bytes, so the 24-byte id field keeps a zero at its end.
    std::memcpy(record.data() + 4, account.data(), std::min<std::size_t>(account.size(), 23));
  }
  return sendTo(to, it->type, 2, 0, record.data(), record.size());
}

// Looks up the reassembled document for this session and sequence, the last one if there are
// several, and answers only when it parses and no fault is armed.
void TestTerminal::answerDocument(const Entry& last, const Behaviour& behaviour) {
  const std::uint64_t session = last.header.sessionId;
  const std::uint64_t seq = last.header.sequence;
  std::optional<ModelRequest> request;
  for (const Document& document : documents()) {
    if (document.seq == seq && document.session == session) {
      request = modelRequestOf(document.bytes);
    }
  }
  if (!request || faulted(last)) return;
  // A rate query gets a document with status 0 for the codes it listed, an algorithmic order gets
  // an order reply, and any other func gets nothing.
  if (request->func == "queryBatchSMTSecuRate") {
    sendDocument(seq, rateReply("0", request->stockList), session);
  } else if (request->func == "smartAlgoOrder") {
    // The order's answer is an order reply, as for any order.
    auto record = behaviour.lifelike ? lifelikeRecord(0, kOrderReply, kSmartOrderReplySize, {})
                                     : replyRecord(kSmartOrderReplySize, seq, 0);
    sendReplies({{session, kOrderReply, seq, std::move(record), 1}}, false, behaviour);
  }
}

// A status with a dot is stored as a double, any other as an int32: "0" gives int32 0, "0.5" gives
// 0.5, and text that is no number gives 0.
std::vector<std::uint8_t> TestTerminal::rateReply(const std::string& status,
                                                  const std::vector<std::string>& codes) {
  bson::BSONObjBuilder reply;
  if (status.find('.') != std::string::npos) {
    reply.append("status", std::strtod(status.c_str(), nullptr));
  } else {
    reply.append("status", static_cast<std::int32_t>(std::strtol(status.c_str(), nullptr, 10)));
  }
  {
    bson::BSONObjBuilder params(reply.subobjStart("params"));
    bson::BSONArrayBuilder list(params.subarrayStart("rateList"));
    for (std::size_t i = 0; i < codes.size(); ++i) {
      // Each kind of value once: a text cut to its field, one whose field's edge falls inside
      // a character (6 + 6 * 3 bytes into 24), numbers of other widths, an unknown key; the
      // members not named stay zero.
      bson::BSONObjBuilder element(list.subobjStart());
      element.append("allSuccess", true);
      element.append("stockCode", codes[i]);
      element.append("stockName",
                     "name-" + std::to_string(i) + "\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d");
      element.append("compactTerm", 7.9 + static_cast<double>(i));
      // 2^32 + 100 + i needs more than 32 bits; i = 0 gives 4294967396.
      element.append("lendAmount", static_cast<long long>((std::int64_t{1} << 32) + 100 + i));
      element.append("fareRatio", static_cast<std::int32_t>(i + 2));
      // 200 bytes of one letter chosen by index: a, b, and on round the alphabet.
      element.append("remark", std::string(200, static_cast<char>('a' + i % 26)));
      element.append("notAMember", 1);
    }
  }
  const bson::BSONObj document = reply.obj();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(document.objdata());
  return {bytes, bytes + document.objsize()};
}

// With no session given, it goes to the session of the last received document with this sequence,
// or to every session when none matches.
bool TestTerminal::sendDocument(std::uint64_t seq, const std::vector<std::uint8_t>& document,
                                Target session) {
  if (!session) {
    for (const Document& sent : documents()) {
      if (sent.seq == seq) session = sent.session;
    }
  }
  // Each fragment carries entrySize less 24 and the 38-byte header; e.g. entrySize 256 leaves 194
  // document bytes per fragment.
  const std::size_t chunk = options_.entrySize - 24 - kFragmentHeaderSize;
  const std::uint64_t total = document.size();
  std::vector<std::uint8_t> fragment(options_.entrySize - 24);
  std::uint64_t offset = 0;
  // A do-while, so an empty document still goes out as one zero-length fragment marked last.
  do {
    const std::uint64_t length = std::min<std::uint64_t>(chunk, total - offset);
    const std::int32_t kind = 0, embedded = -1;
    std::memset(fragment.data(), 0, kFragmentHeaderSize);
    std::memcpy(fragment.data(), &kind, 4);
    std::memcpy(fragment.data() + 4, &embedded, 4);
    std::memcpy(fragment.data() + 8, &total, 8);
    std::memcpy(fragment.data() + 16, &length, 8);
    std::memcpy(fragment.data() + 24, &offset, 8);
    std::memcpy(fragment.data() + kFragmentHeaderSize, document.data() + offset, length);
    offset += length;
    // Returns false at the first write that fails, and sends no further fragments.
    if (!sendTo(session, kFragment, 1, seq, fragment.data(), kFragmentHeaderSize + length,
                offset == total ? 1 : 0)) {
      return false;
    }
  } while (offset < total);
  return true;
}

}  // namespace testsupport
