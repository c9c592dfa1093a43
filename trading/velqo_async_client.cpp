#include "trading/velqo_async_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "shm_queue/queue_file.h"
#include "shm_queue/time_gate.h"
#include "trading/velqo_async_client_data_processor.h"
#include "utils/forced_unwind.h"
#include "utils/text_codec.h"
#include "utils/thread_end.h"

namespace zirediru {

namespace {

constexpr std::uint64_t kDefaultEntrySize = 512;
constexpr std::uint64_t kDefaultEntryCount = 131072;
constexpr std::int32_t kSemaphoreWait = 3;
constexpr std::int32_t kSharedCountWait = 2;
// More outstanding heartbeats than this make the client ask whether the terminal still runs.
constexpr std::size_t kOutstandingLimit = 3;
constexpr std::uint8_t kZeroByte = 0;

std::atomic<std::uint64_t> lastClientId{0};

// The up channel a thread last wrote through. It keeps the channel of a client that has let it
// go (or has gone) until the thread's next request or its end: at most one per thread.
struct ThreadUpChannel {
  std::uint64_t clientId = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<UpQueueChannel> channel;
};
thread_local ThreadUpChannel threadUp;

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* upSuffix(std::int32_t waitType) {
  return waitType == kSemaphoreWait ? "/up_queue_win_" : "/up_queue_";
}
const char* downSuffix(std::int32_t waitType) {
  return waitType == kSemaphoreWait ? "/down_queue_win_" : "/down_queue_";
}

// The client's log: C stdio on standard output, where the script sees it.
void warn(const std::string& line) {
  std::printf("[WARN] %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

UpQueueChannel::UpQueueChannel(std::int32_t waitType)
    : waitType(waitType), writer(kDefaultEntrySize, kDefaultEntryCount, 1, 0, waitType) {}

bool UpQueueChannel::open(const std::string& directory, const std::string& name) {
  if (writer.isOpen()) return true;
  if (!writer.openExisting(directory + upSuffix(waitType) + name)) return false;
  // Held as in use, the file would keep a terminal that starts anew from replacing it: a
  // client that outlives its terminal must never keep the next one from starting.
  writer.unholdFile();
  return true;
}

DownQueueChannel::DownQueueChannel(std::int32_t waitType)
    : waitType(waitType), reader(kDefaultEntrySize, kDefaultEntryCount, 1, 0, waitType) {}

bool DownQueueChannel::resize(std::uint64_t entrySize, std::uint64_t entryCount) {
  if (reader.ring() != nullptr) return false;
  if (entrySize != reader.entrySize() || entryCount != reader.entryCount()) {
    reader = base::ipmq::DisposableReader(entrySize, entryCount, 1, 0, waitType);
  }
  return true;
}

bool DownQueueChannel::create(const std::string& directory, std::uint64_t sessionId,
                              std::chrono::milliseconds readerWait) {
  if (reader.ring() == nullptr &&
      reader.create(directory + downSuffix(waitType) + std::to_string(sessionId))) {
    if (auto strategy = reader.waitStrategy()) {
      strategy->setTimeoutMs(static_cast<std::int32_t>(readerWait.count()));
    }
  }
  return reader.ring() != nullptr;
}

TimeoutReply makeTimeoutReply(std::uint64_t seq) {
  TimeoutReply reply{};
  reply.header.sequence = seq;
  reply.header.type = kErrorReply;
  reply.header.kind = kReply;
  reply.error.m_nErrorID = -2;
  return reply;
}

VelqoAsyncClient::VelqoAsyncClient(const std::string& directory, const std::string& name,
                                   std::uint64_t sessionId, ClientTimings timings)
    : timings_(timings),
      pid_(static_cast<std::int32_t>(::getpid())),
      directory_(utils::toNativePath(directory)),
      name_(name),
      sessionId_(sessionId),
      id_(lastClientId.fetch_add(1) + 1),
      registry_([this](std::uint64_t seq) {
        // On the I/O thread, which goes on whatever this one time-out throws.
        auto timeout = [&] { onRequestTimeout(seq); };
        runWorkItem(timeout);
      }) {
  if (!base::ringbuffer::isSafeQueueName(name_)) {
    throw std::invalid_argument("unsafe queue name: \"" + name_ + "\"");
  }
  // Joined to the file names, an empty directory would put the queues at the file-system root.
  if (directory_.empty()) {
    throw std::invalid_argument(
        "empty directory \"\": name the directory the terminal shares its queues in");
  }
  struct stat state {};
  const std::string flag = directory_ + "/winsemaphore_flag_" + name_;
  if (::stat(flag.c_str(), &state) == 0 && S_ISREG(state.st_mode)) {
    waitType_ = kSemaphoreWait;
    prefix_ = "queue_win_";
  } else {
    waitType_ = kSharedCountWait;
    prefix_ = "queue_";
  }
}

VelqoAsyncClient::~VelqoAsyncClient() {
  stop();
  join();
  // Pending work items and timers die with the I/O service, uncalled; then the slots.
  std::lock_guard lock(dispatchMutex_);
  processor_ = nullptr;
  if (threadUp.clientId == id_) threadUp = {};
  // Other threads may keep the channel in their caches until their next request.
  if (up_) up_->writer.releaseFile();
}

std::string VelqoAsyncClient::upQueuePath() const {
  return directory_ + upSuffix(waitType_) + name_;
}
std::string VelqoAsyncClient::downQueuePath() const {
  return directory_ + downSuffix(waitType_) + std::to_string(sessionId_);
}
std::string VelqoAsyncClient::lockDownPath() const {
  return directory_ + "/lock_down_" + prefix_ + std::to_string(sessionId_);
}
std::string VelqoAsyncClient::lockUpPath() const {
  return directory_ + "/lock_up_" + prefix_ + name_;
}

// Set by the client's threads themselves: their std::thread objects are still being assigned
// while they start running.
thread_local const VelqoAsyncClient* threadOwner = nullptr;
// Of the two, the thread that reads the down queue, through which a connect's answer comes.
thread_local const VelqoAsyncClient* threadReader = nullptr;
// The innermost call of onDisconnected this thread is inside, of any client: a connect refused
// on the reader says so once per call, however often the callback tries.
struct DisconnectedCall {
  bool refusalSaid = false;
};
thread_local DisconnectedCall* disconnectedCall = nullptr;

bool VelqoAsyncClient::isOwnThread() const { return threadOwner == this; }

std::shared_ptr<UpQueueChannel> VelqoAsyncClient::upChannel() const {
  std::lock_guard lock(upMutex_);
  return up_;
}

UpQueueChannel* VelqoAsyncClient::currentUp() const {
  if (threadUp.clientId == id_ &&
      threadUp.generation == upGeneration_.load(std::memory_order_acquire)) {
    return threadUp.channel.get();
  }
  std::shared_ptr<UpQueueChannel> channel;
  std::uint64_t generation;
  {
    std::lock_guard lock(upMutex_);
    channel = up_;
    generation = upGeneration_.load(std::memory_order_relaxed);
  }
  // The channel given up here may be the last reference: it goes with no lock held.
  threadUp.channel = std::move(channel);
  threadUp.clientId = id_;
  threadUp.generation = generation;
  return threadUp.channel.get();
}

namespace {

// The fault an attach met, said once while it lasts: a queue file that is not there is one
// fault, whether its folder is missing too or not (init() makes the folder, for the down
// queue, right after its first look).
std::string attachFault(const std::string& path, const std::string& reason) {
  struct stat state {};
  if (::lstat(path.c_str(), &state) != 0 && errno == ENOENT) return "no such file";
  return reason;
}

}  // namespace

std::shared_ptr<UpQueueChannel> VelqoAsyncClient::attachUp() {
  auto attached = std::make_shared<UpQueueChannel>(waitType_);
  const bool opened = attached->open(directory_, name_);
  const std::string fault = opened ? "" : attachFault(upQueuePath(), attached->writer.lastError());
  std::shared_ptr<UpQueueChannel> old = attached;
  std::string reason;
  {
    // Writers still using the old channel finish on their own reference.
    std::lock_guard lock(upMutex_);
    std::swap(up_, old);
    upGeneration_.fetch_add(1, std::memory_order_release);
    if (opened) {
      attachError_.clear();
    } else if (fault != attachError_) {
      attachError_ = fault;
      reason = attached->writer.lastError();
    }
  }
  // Threads may keep the old channel in their caches; the file is the terminal's to replace.
  if (old) old->writer.releaseFile();
  old.reset();
  // Said once, not on every try of a connect that waits for the terminal.
  if (!reason.empty()) warn("no terminal's queue to attach to: " + reason);
  return attached;
}

bool VelqoAsyncClient::stale(UpQueueChannel& up) {
  return !up.writer.isOpen() || up.writer.lost() || up.replaced.load() || up.writer.fileReplaced();
}

bool VelqoAsyncClient::upStale() const {
  const auto up = upChannel();
  return up == nullptr || stale(*up);
}

bool VelqoAsyncClient::upQueueOpen() const {
  const auto up = upChannel();
  return up && up->writer.isOpen() && !up->writer.lost();
}

bool VelqoAsyncClient::downQueueLost() const { return down_ && down_->reader.lost(); }

void VelqoAsyncClient::init() {
  // A terminal gone or started anew under a connected client: a peer loss, found here first.
  if (connected_.load() && upStale()) peerLost();
  bool dropped;
  {
    std::lock_guard life(lifeMutex_);
    dropped = renewQueues();
  }
  // As the reader reports a loss: with none of the client's locks held.
  if (dropped) reportDisconnected();
}

bool VelqoAsyncClient::renewQueues() {
  // Its own reference: the reader may drop the client's meanwhile. A channel still open on the
  // terminal's current file is the one an attach would find, and may carry the connection.
  std::shared_ptr<UpQueueChannel> up = upChannel();
  if (up == nullptr || stale(*up)) up = attachUp();
  const std::uint64_t entrySize = up->writer.entrySize();
  const std::uint64_t entryCount = up->writer.entryCount();
  switch (life_.load()) {
    case Life::kStopping:  // its threads may still be on the down queue
      return false;
    case Life::kRunning:  // the reader reads the down queue, or waits for one to read
      if (down_ != nullptr && down_->reader.ring() != nullptr) return false;
      break;
    case Life::kStopped:
      if (downQueueSound(entrySize, entryCount)) return false;
      break;
  }
  const bool dropped = dropLink();
  auto down = std::make_unique<DownQueueChannel>(waitType_);
  if (down->resize(entrySize, entryCount)) {
    entrySize_ = entrySize;
    entryCount_ = entryCount;
  }
  for (int attempt = 1; !down->create(directory_, sessionId_, timings_.readerWait); ++attempt) {
    if (attempt >= timings_.createAttempts) {
      // Nothing can answer a connect now; the script learns why only here.
      warn("cannot create the down queue \"" + downQueuePath() + "\": " + down->reader.lastError());
      break;
    }
    std::this_thread::sleep_for(timings_.createRetry);
  }
  downState_.store(down->reader.ring() != nullptr ? Down::kReadable : Down::kNone);
  {
    std::lock_guard lock(dispatchMutex_);
    down_ = std::move(down);
  }
  lifeChanged_.notify_all();  // a reader waiting for a down queue takes it
  return dropped;
}

bool VelqoAsyncClient::downQueueSound(std::uint64_t entrySize, std::uint64_t entryCount) {
  if (down_ == nullptr || down_->reader.ring() == nullptr) return false;
  auto& reader = down_->reader;
  // fileCutShort also leaves a queue that no access has met cut yet lost.
  return !reader.lost() && !reader.fileCutShort() && !reader.fileReplaced() &&
         reader.entrySize() == entrySize && reader.entryCount() == entryCount;
}

bool VelqoAsyncClient::dropLink() {
  {
    std::lock_guard lock(dispatchMutex_);
    // Their neutral values wait for the I/O thread, as any reply does.
    for (const std::uint64_t seq : registry_.outstanding()) failLocked(seq);
    processor_ = nullptr;
    down_.reset();  // its file is let go before a new one takes the name
  }
  downState_.store(Down::kNone);
  std::unique_ptr<LockFile> released;
  bool wasConnected;
  {
    // A connect answered through the old queue finds the epoch changed and fails.
    std::lock_guard link(linkMutex_);
    ++linkEpoch_;
    wasConnected = connected_.exchange(false);
    released = std::move(lockFile_);
  }
  released.reset();
  clearHeartbeats();
  return wasConnected;
}

void VelqoAsyncClient::start() {
  std::unique_lock life(lifeMutex_);
  if (life_.load() == Life::kStopping &&
      !endStop(life, std::chrono::steady_clock::now() + kStopWait)) {
    throw std::runtime_error(
        "start: a callback of this client has not returned since stop; start again once it has");
  }
  // Also when a start on another thread came first while this one waited.
  if (life_.load() == Life::kRunning) return;
  // Counted before they run, so that a stop never finds them ended before they began.
  liveThreads_.store(2);
  life_.store(Life::kRunning);
  work_.emplace(boost::asio::make_work_guard(io_));
  strand_ = std::make_shared<IoStrand>(boost::asio::make_strand(io_));
  registry_.setStrand(strand_);
  int made = 0;
  try {
    // Each thread counts itself ended once it is done with everything, its callbacks'
    // thread-local state included (a kept Python thread state, given back under the interpreter
    // lock): a thread counted ended never waits for that lock, so whoever joins it may hold it.
    reader_ = std::thread([this] {
      utils::atThreadEnd([this] { threadEnded(); });
      readerLoop();
    });
    ++made;
    io_thread_ = std::thread([this] {
      utils::atThreadEnd([this] { threadEnded(); });
      ioLoop();
    });
  } catch (const std::exception& e) {
    // Out of threads (or memory): no thread may be counted that will never end, or a join
    // would wait for it for ever. The one made, if any, is stopped as by stop.
    liveThreads_.fetch_sub(2 - made);
    beginStop();
    endStop(life, std::chrono::steady_clock::now() + kStopWait);
    throw std::runtime_error(std::string("start: cannot make the client's threads (") + e.what() +
                             "): the client stays stopped; start again once the process can "
                             "make threads");
  }
  lifeChanged_.notify_all();
}

void VelqoAsyncClient::beginStop() {
  if (life_.load() != Life::kRunning) return;
  life_.store(Life::kStopping);
  // Work posted from now on (replies the reader still hands over, neutral replies of requests
  // made while stopped) stays queued for the next run.
  work_.reset();
  io_.stop();
  // Wakes a reader that has lost its down queue and waits only for this.
  lifeChanged_.notify_all();
  // Ends the reader's current wait; otherwise it sees the change when the wait times out.
  base::ipmq::WaitingWriter wakeUp(entrySize_, entryCount_, 1, 0, waitType_);
  if (wakeUp.openMatching(directory_ + "/down_" + prefix_ + std::to_string(sessionId_))) {
    wakeUp.tryWrite(kWakeUp, &kZeroByte, 1, 0, kPush, sessionId_);
  }
}

bool VelqoAsyncClient::endStop(std::unique_lock<std::mutex>& lock,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto settled = [this] {
    return liveThreads_.load() == 0 || life_.load() != Life::kStopping;
  };
  if (!deadline) {
    lifeChanged_.wait(lock, settled);
  } else if (!lifeChanged_.wait_until(lock, *deadline, settled)) {
    return false;
  }
  // Another caller may have joined them (and even started new ones) while this one waited.
  if (life_.load() != Life::kStopping) return true;
  if (reader_.joinable()) reader_.join();
  if (io_thread_.joinable()) io_thread_.join();
  io_.restart();
  life_.store(Life::kStopped);
  lifeChanged_.notify_all();
  return true;
}

void VelqoAsyncClient::threadEnded() {
  std::lock_guard life(lifeMutex_);
  liveThreads_.fetch_sub(1);
  lifeChanged_.notify_all();
}

bool VelqoAsyncClient::threadsEnded() const { return liveThreads_.load() == 0; }

void VelqoAsyncClient::join() {
  std::unique_lock life(lifeMutex_);
  // A start on another thread may come between: that run is stopped and waited for too.
  while (life_.load() != Life::kStopped) {
    beginStop();
    endStop(life, std::nullopt);
  }
}

void VelqoAsyncClient::stop() {
  std::unique_lock life(lifeMutex_);
  beginStop();
  // Called from a callback: the threads end once it returns, and are joined by the next start,
  // stop, join or the destructor.
  if (isOwnThread()) return;
  // A callback that does not return must not hold the caller (or the exit) for good.
  if (life_.load() == Life::kStopping) endStop(life, std::chrono::steady_clock::now() + kStopWait);
}

void VelqoAsyncClient::setTimeout(std::int32_t milliseconds) {
  if (milliseconds > 0) registry_.setTimeoutMs(milliseconds);
}

namespace {
// How long a connect waits between two looks at its interrupt check and at the terminal's
// queue file; between two tries of a full ring; between two looks for a terminal's queue.
constexpr std::chrono::milliseconds kConnectWaitSlice{50};
constexpr std::chrono::milliseconds kConnectRetry{1};
constexpr std::chrono::milliseconds kAttachRetry{20};
}  // namespace

bool VelqoAsyncClient::linkHolds() const {
  // The reader reads the down queue the answer came through: a dropLink, a peer loss or a cut
  // under the reader ends the connection with it.
  return connected_.load() && running() &&
         upGeneration_.load(std::memory_order_acquire) == linkGeneration_.load() && !upStale() &&
         isLockHeldElsewhere(lockUpPath());
}

bool VelqoAsyncClient::canHear() const { return running() && downState_.load() == Down::kReadable; }

std::string VelqoAsyncClient::whyDeaf() const {
  if (!running()) return "the client is not running: start() it, then connect()";
  switch (downState_.load()) {
    case Down::kNone:
      return "no down queue \"" + downQueuePath() +
             "\" to hear the answer in: init() makes it (its [WARN] line says why when it "
             "cannot), then connect()";
    case Down::kLost:
      return "the down queue \"" + downQueuePath() +
             "\" was cut short: stop(), init(), start(), then connect()";
    case Down::kReadable:
      break;
  }
  return {};
}

std::int64_t VelqoAsyncClient::connect(const Interrupted& interrupted) {
  const auto deadline = std::chrono::steady_clock::now() + timings_.connectWait;
  // Said at the end when the client could not hear an answer when called and still cannot: a
  // client stopped during the wait (by the script, or at the exit) ends it silently.
  const bool deafWhenCalled = !canHear();
  bool byCaller = false;
  const auto deaf = [&] {
    const std::string why = deafWhenCalled && !byCaller ? whyDeaf() : std::string();
    if (!why.empty()) warn("connect: " + why);
    return -1;
  };
  // The reader hears the answer only between its callbacks: one of them (onDisconnected) that
  // connects would wait out the deadline unheard.
  const bool onReader = threadReader == this;
  const auto refusedOnReader = [] {
    // A callback that connects in a loop is told once per call, not once per try.
    if (disconnectedCall != nullptr && std::exchange(disconnectedCall->refusalSaid, true)) {
      return -1;
    }
    warn(
        "connect: called on the client's reader thread (in onDisconnected), which cannot hear "
        "the answer while it waits: connect() from another thread and return from "
        "onDisconnected");
    return -1;
  };
  // Odd and unchanged at the end of a wait that heard nothing: the reader spent all of it in
  // one call of onDisconnected (which, say, waits for this connect's thread).
  const std::uint64_t readerCallsWhenCalled = readerDisconnectedCalls_.load();
  for (;;) {
    if (!canHear()) {
      if (onReader) return refusedOnReader();
      // A start or an init on another thread may be under way: waited for within the deadline.
      // Never at once, so that a script that connects in a loop does not spin.
      {
        std::unique_lock life(lifeMutex_);
        lifeChanged_.wait_until(
            life, std::min(deadline, std::chrono::steady_clock::now() + kConnectWaitSlice),
            [this] { return canHear(); });
      }
      if (std::chrono::steady_clock::now() >= deadline && !canHear()) return deaf();
      if (interrupted && (byCaller = interrupted())) return deaf();
      continue;
    }
    if (connected_.load()) {
      if (linkHolds()) return 0;
      // The terminal it answered through has gone, and this connect found it first.
      peerLost();
    }
    if (onReader) return refusedOnReader();
    std::unique_lock serial(connectMutex_);
    connectDone_.wait(serial, [this] { return !connecting_; });
    // Another connect may have been answered, or the client stopped, meanwhile: look again.
    if (connected_.load() || !canHear()) continue;
    connecting_ = true;
    break;
  }
  // Lets the next connect in on every way out.
  struct Turn {
    VelqoAsyncClient& client;
    ~Turn() {
      {
        std::lock_guard serial(client.connectMutex_);
        client.connecting_ = false;
      }
      client.connectDone_.notify_all();
    }
  } turn{*this};
  std::uint64_t epoch;
  {
    std::lock_guard link(linkMutex_);
    epoch = linkEpoch_;
  }
  const std::uint64_t seq = nextSeq();
  auto promise = std::make_shared<std::promise<_ConnectResp>>();
  auto answer = promise->get_future();
  {
    std::lock_guard lock(pendingMutex_);
    pending_ = promise;
  }
  _ConnectReq request{};
  request.m_nSessionID = static_cast<std::int64_t>(sessionId_);
  request.m_nPID = pid_;
  // The connect goes into the terminal's queue as each look finds it: a terminal missing or
  // gone is looked for again, and one that starts during the wait is attached to and asked.
  // A full ring is retried until the answer's deadline, never waited on without limit: a
  // terminal that stopped reading must not hang the caller. Stopped meanwhile, the client asks
  // nothing more, but hears an answer its next run reads.
  std::optional<std::uint64_t> askedThrough;  // the generation of the channel asked
  std::int64_t result = -1;
  bool answered = false;
  while (true) {
    const bool hearing = canHear();
    if (hearing && upStale()) attachUp();
    const std::uint64_t generation = upGeneration_.load(std::memory_order_acquire);
    if (hearing && askedThrough != generation && upQueueOpen() &&
        writeUp(kConnect, &request, sizeof request, seq, kRequest, true)) {
      askedThrough = generation;
    }
    const auto pause = !hearing || askedThrough == generation ? kConnectWaitSlice
                       : upQueueOpen()                        ? kConnectRetry
                                                              : kAttachRetry;
    const auto sliceEnd = std::min(deadline, std::chrono::steady_clock::now() + pause);
    answered = answer.wait_until(sliceEnd) == std::future_status::ready;
    if (answered || std::chrono::steady_clock::now() >= deadline) break;
    if (interrupted && interrupted()) {
      byCaller = true;
      break;
    }
  }
  // A client stopped meanwhile (by the script, or at the exit) ends the wait silently, as ever.
  // The line says only what the client knows: whether any terminal answered, it cannot tell.
  if (!answered && !byCaller && (readerCallsWhenCalled & 1) != 0 &&
      readerDisconnectedCalls_.load() == readerCallsWhenCalled && canHear()) {
    warn(
        "connect: the client's reader thread was inside onDisconnected for the whole wait, so "
        "it could not have heard an answer: connect() from another thread and return from "
        "onDisconnected");
  }
  if (answered) {
    const _ConnectResp resp = answer.get();
    const std::int64_t answeredId = resp.m_nSessionID;
    std::lock_guard link(linkMutex_);
    // A re-init since the ask dropped the down queue the answer came through.
    if (static_cast<std::uint64_t>(answeredId) == sessionId_ && linkEpoch_ == epoch) {
      linkGeneration_.store(askedThrough.value_or(upGeneration_.load()));
      connected_.store(true);
      lockFile_.reset();  // lets go of an earlier lock before trying again
      lockFile_ = std::make_unique<LockFile>(lockDownPath(), timings_.lockRetry);
      const int locked = lockFile_->lock(timings_.lockWait);
      if (locked != 0) warn("connected but lock failed:" + std::to_string(locked) + "!");
      result = 0;
    }
  }
  {
    std::lock_guard lock(pendingMutex_);
    pending_.reset();
  }
  return result;
}

void VelqoAsyncClient::fulfilConnect(const _ConnectResp& answer) {
  std::lock_guard lock(pendingMutex_);
  if (pending_) pending_->set_value(answer);
}

bool VelqoAsyncClient::writeUp(std::uint32_t type, const void* payload, std::size_t length,
                               std::uint64_t seq, std::uint8_t kind, bool tryOnly,
                               const Interrupted& interrupted) {
  UpQueueChannel* const up = currentUp();
  if (up == nullptr || !up->writer.isOpen()) return false;
  return tryOnly ? up->writer.tryWrite(type, payload, length, seq, kind, sessionId_)
                 : up->writer.writePartInterruptible(type, payload, length, seq, kind, sessionId_,
                                                     1, interrupted);
}

bool VelqoAsyncClient::peerGone() const {
  if (!serving()) return true;
  const UpQueueChannel* const up = currentUp();
  return up == nullptr || up->writer.lost() || up->writer.waitsInterrupted();
}

bool VelqoAsyncClient::queueFileCutShort() {
  // Both are asked: each endpoint that finds its file cut stays lost.
  UpQueueChannel* const up = currentUp();
  const bool upCut = up != nullptr && up->writer.fileCutShort();
  const bool downCut = down_ != nullptr && down_->reader.fileCutShort();
  // A terminal that started anew made a new file; writers waiting on the old one give up.
  if (up != nullptr && !up->replaced.load() && up->writer.fileReplaced()) {
    up->replaced.store(true);
    up->writer.interruptWaits();
  }
  return upCut || downCut;
}

void VelqoAsyncClient::clearHeartbeats() {
  std::lock_guard lock(heartbeatMutex_);
  outstanding_.clear();
}

std::size_t VelqoAsyncClient::outstandingHeartbeats() const {
  std::lock_guard lock(heartbeatMutex_);
  return outstanding_.size();
}

void VelqoAsyncClient::answerHeartbeat(std::uint64_t seq) {
  writeUp(kHeartbeatAnswer, &kZeroByte, 1, seq, kReply, true);
}

void VelqoAsyncClient::readerLoop() {
  threadOwner = this;
  threadReader = this;
  DownQueueChannel* down;
  {
    // Without a down queue, an init while running makes one for it (or the stop comes).
    std::unique_lock life(lifeMutex_);
    lifeChanged_.wait(life, [&] { return !running() || (down_ && down_->reader.ring()); });
    if (!running()) return;
    std::lock_guard lock(dispatchMutex_);
    down = down_.get();
    auto processor = std::make_unique<VelqoAsyncClientDataProcessor>(*this);
    processor_ = processor.get();
    down->reader.setHandler(std::move(processor));
  }
  down->reader.notifyStart();
  base::ringbuffer::TimeGate watch(base::ringbuffer::kWatchInterval);
  while (running()) {
    const bool quiet = down->reader.waitAndDispatch() == 0;
    // Whatever the traffic: a terminal that met a cut first may go on pushing while it serves
    // nothing more, and a cut no access of ours has met faults nothing here.
    if (watch.open()) queueFileCutShort();
    // A queue file cut short under us, found by the dispatch, the look above, a request or a
    // heartbeat, or the up queue's replaced by a new terminal: the terminal is as good as gone.
    // So is one whose up channel an init has replaced since the connect answer came through it
    // (init attaches afresh only to a terminal gone or started anew).
    const auto cut = [&] {
      const UpQueueChannel* up = currentUp();
      return down->reader.lost() || (up != nullptr && (up->writer.lost() || up->replaced.load())) ||
             (connected_.load() &&
              upGeneration_.load(std::memory_order_acquire) != linkGeneration_.load());
    };
    if (quiet && !cut()) idleStep();
    if (!cut()) continue;
    peerLost();
    if (down->reader.lost()) {
      // Nothing more can arrive; the reader only waits to be stopped.
      downState_.store(Down::kLost);
      std::unique_lock life(lifeMutex_);
      lifeChanged_.wait(life, [&] { return !running(); });
    }
  }
  down->reader.notifyShutdown();
}

void VelqoAsyncClient::ioLoop() {
  threadOwner = this;
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      reportCallbackError(e.what());
    }
  }
}

void VelqoAsyncClient::idleStep() {
  if (!connected_.load()) return;
  const std::int64_t now = steadyNanoseconds();
  if (now - lastHeartbeatNs_ <
      std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.heartbeatInterval).count()) {
    return;
  }
  lastHeartbeatNs_ = now;
  if (outstandingHeartbeats() > kOutstandingLimit && !isLockHeldElsewhere(lockUpPath())) {
    peerLost();
  }
  const std::uint64_t seq = nextSeq();
  {
    std::lock_guard lock(heartbeatMutex_);
    outstanding_.insert(seq);
  }
  writeUp(kHeartbeat, &kZeroByte, 1, seq, kRequest, true);
}

void VelqoAsyncClient::peerLost() {
  const bool wasConnected = connected_.exchange(false);
  clearHeartbeats();
  std::shared_ptr<UpQueueChannel> up;
  {
    std::lock_guard lock(upMutex_);
    up = std::move(up_);
    upGeneration_.fetch_add(1, std::memory_order_release);
  }
  // Writers waiting on a ring nobody empties any more end their waits; the file stays, for the
  // terminal to replace, however long threads keep the channel in their caches.
  if (up) {
    up->writer.interruptWaits();
    up->writer.releaseFile();
  }
  up.reset();
  if (wasConnected) reportDisconnected();
}

void VelqoAsyncClient::reportDisconnected() {
  // Restored on every way out, a forced unwind included.
  struct Inside {
    VelqoAsyncClient& client;
    const bool onReader = threadReader == &client;
    DisconnectedCall call;
    DisconnectedCall* const outer = std::exchange(disconnectedCall, &call);
    explicit Inside(VelqoAsyncClient& c) : client(c) {
      if (onReader && client.readerDisconnectedDepth_++ == 0) ++client.readerDisconnectedCalls_;
    }
    ~Inside() {
      if (onReader && --client.readerDisconnectedDepth_ == 0) ++client.readerDisconnectedCalls_;
      disconnectedCall = outer;
    }
  } inside{*this};
  try {
    onDisconnected.invoke();
  } catch (const std::exception& e) {
    reportCallbackError(e.what());
  } catch (...) {
    utils::rethrowForcedUnwind();
    reportCallbackError("unknown exception");
  }
}

void VelqoAsyncClient::onRequestTimeout(std::uint64_t seq) {
  // Straight to the failure, not through the dispatch, which keeps all but the connect answer
  // out while not connected: a time-out is heard whatever became of the link. Nor is it a sign
  // of the terminal's life that would clear the outstanding heartbeats.
  std::lock_guard lock(dispatchMutex_);
  failLocked(seq);
}

void VelqoAsyncClient::failLocked(std::uint64_t seq) {
  if (processor_ != nullptr) {
    processor_->fail(seq);
  } else {
    failRequest(*this, seq);
  }
}

void VelqoAsyncClient::reportCallbackError(const char* what) {
  std::fprintf(stderr, "trading callback failed: %s\n", what);
}

}  // namespace zirediru
