#include "tests/support/test_terminal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

constexpr std::uint32_t kConnect = 10001;
constexpr std::uint32_t kConnectAnswer = 10002;
constexpr std::uint32_t kHeartbeat = 10005;
constexpr std::uint32_t kHeartbeatAnswer = 10006;
constexpr std::uint8_t kZeroByte = 0;

}  // namespace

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

TestTerminal::TestTerminal(Options options)
    : options_(std::move(options)), prefix_(options_.semaphoreWait ? "queue_win_" : "queue_") {}

TestTerminal::~TestTerminal() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  releaseLock();
}

std::string TestTerminal::upQueuePath() const {
  return options_.directory + (options_.semaphoreWait ? "/up_queue_win_" : "/up_queue_") +
         options_.name;
}

std::string TestTerminal::lockUpPath() const {
  return options_.directory + "/lock_up_" + prefix_ + options_.name;
}

bool TestTerminal::start(EntryObserver observer) {
  observer_ = std::move(observer);
  lockFd_ = ::open(lockUpPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    error_ = std::string("lock file: ") + std::strerror(errno);
    return false;
  }
  up_ = std::make_unique<base::ipmq::DisposableReader>(options_.entrySize, options_.entryCount, 1,
                                                       0, options_.semaphoreWait ? 3 : 2);
  if (!up_->create(upQueuePath())) {
    error_ = up_->lastError();
    return false;
  }
  // Short waits, so faults and delayed answers take effect at once.
  up_->waitStrategy()->setTimeoutMs(10);
  up_->setHandler(std::make_unique<Handler>(*this));
  thread_ = std::thread([this] { serve(); });
  return true;
}

void TestTerminal::setBehaviour(const Behaviour& behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

TestTerminal::Behaviour TestTerminal::behaviour() const {
  std::lock_guard lock(mutex_);
  return behaviour_;
}

void TestTerminal::releaseLock() {
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

bool TestTerminal::hasClient() const {
  std::lock_guard lock(mutex_);
  return down_ != nullptr;
}

bool TestTerminal::send(std::uint32_t type, std::uint8_t kind, std::uint64_t seq,
                        const void* payload, std::size_t length, std::uint8_t lastPart) {
  std::shared_ptr<base::ipmq::WaitingWriter> down;
  std::uint64_t sessionId = 0;
  {
    std::lock_guard lock(mutex_);
    down = down_;
    for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
      if (it->header.type == kConnect) {
        sessionId = it->header.sessionId;
        break;
      }
    }
  }
  return down && down->tryWritePart(type, payload, length, seq, kind, sessionId, lastPart);
}

bool TestTerminal::sendHeartbeat(std::uint64_t seq) {
  return send(kHeartbeat, 0, seq, &kZeroByte, 1);
}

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

bool TestTerminal::waitUntil(const std::function<bool(const std::vector<Entry>&)>& predicate,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate(received())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void TestTerminal::serve() {
  while (!stop_.load()) {
    std::vector<Delayed> due;
    bool reading;
    {
      std::lock_guard lock(mutex_);
      reading = behaviour_.reading;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->due <= now) {
          due.push_back(std::move(*it));
          it = delayed_.erase(it);
        } else {
          ++it;
        }
      }
    }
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
}

void TestTerminal::onEntry(const Entry& entry) {
  Behaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(entry);
    behaviour = behaviour_;
  }
  if (observer_) observer_(entry);
  if (entry.header.type == kConnect && entry.header.kind == 0) {
    if (!behaviour.answerConnect) return;
    if (behaviour.answerDelay.count() > 0) {
      std::lock_guard lock(mutex_);
      delayed_.push_back({std::chrono::steady_clock::now() + behaviour.answerDelay, entry});
      return;
    }
    answerConnect(entry, behaviour);
  } else if (entry.header.type == kHeartbeat && entry.header.kind == 0 &&
             behaviour.answerHeartbeats) {
    send(kHeartbeatAnswer, 1, entry.header.sequence, &kZeroByte, 1);
  }
}

void TestTerminal::answerConnect(const Entry& connect, const Behaviour& behaviour) {
  std::uint64_t sessionId = 0;
  if (connect.payload.size() < sizeof sessionId) return;
  std::memcpy(&sessionId, connect.payload.data(), sizeof sessionId);
  // Attached again on every connect: a new client of the session made a new file.
  auto down = std::make_shared<base::ipmq::WaitingWriter>(options_.entrySize, options_.entryCount,
                                                          1, 0, options_.semaphoreWait ? 3 : 2);
  const std::string path = options_.directory +
                           (options_.semaphoreWait ? "/down_queue_win_" : "/down_queue_") +
                           std::to_string(sessionId);
  if (!down->openExisting(path)) return;
  {
    std::lock_guard lock(mutex_);
    down_ = std::move(down);
  }
  const std::uint64_t answered = behaviour.answerSessionId.value_or(sessionId);
  const int answers = behaviour.secondAnswer ? 2 : 1;
  for (int i = 0; i < answers; ++i) {
    send(kConnectAnswer, behaviour.answerKind, connect.header.sequence, &answered, sizeof answered);
  }
}

}  // namespace testsupport
