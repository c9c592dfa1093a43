#include "net/rpc_result.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "utils/error_bson.h"

namespace net {

namespace {

std::chrono::milliseconds secondsOrNone(int timeoutSeconds) {
  return timeoutSeconds > 0 ? std::chrono::milliseconds(int64_t{timeoutSeconds} * 1000)
                            : std::chrono::milliseconds(0);
}

}  // namespace

BaseResult::BaseResult(bool multiReply, int timeoutSeconds, bool syncWait)
    : BaseResult(multiReply, secondsOrNone(timeoutSeconds), syncWait) {}

BaseResult::BaseResult(bool multiReply, std::chrono::milliseconds timeout, bool syncWait)
    : multiReply_(multiReply),
      syncWait_(syncWait),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(0)) {}

bson::BSONObj BaseResult::getResult(bson::BSONObj* errorOut) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isError_) return document_;
  if (errorOut != nullptr) *errorOut = document_;
  return bson::BSONObj();
}

void BaseResult::complete(unsigned status, const bson::BSONObj& document) {
  finish(status, document, false);
}

bool BaseResult::completeTimeout() {
  return finish(1, utils::makeErrorBson(kRequestTimeoutError), true);
}

bool BaseResult::finish(unsigned status, const bson::BSONObj& document, bool timeout) {
  // Copied before the lock: the document may be a view into a receive buffer that the caller
  // reuses, and every stored document must outlive it.
  bson::BSONObj owned = document.getOwned();
  bson::BSONObj result;
  bson::BSONObj error;
  bool first = false;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timedOut_) return false;
    first = notDone_;
    if (timeout && !first) return false;  // the time-out covers the first completion only
    if (!first && !multiReply_ && !moreExpected_) return false;  // late or duplicate reply
    stopTimerLocked();
    isError_ = status != 0;
    document_ = std::move(owned);
    (isError_ ? error : result) = document_;
    if (first) {
      notDone_ = false;
      if (timeout) timedOut_ = true;
      // Taken out either way: a reply releases what the hook holds, outside the lock.
      hook = std::move(timeoutHook_);
      timeoutHook_ = nullptr;
    }
  }
  condition_.notify_all();
  if (timeout && hook) hook();
  deliver(result, error, first);
  return true;
}

void BaseResult::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto done = [this] { return !notDone_; };
  if (timeout_.count() <= 0) {
    condition_.wait(lock, done);
    return;
  }
  const auto deadline = deadline_.value_or(std::chrono::steady_clock::now() + timeout_);
  if (condition_.wait_until(lock, deadline, done)) return;
  lock.unlock();
  // The timer may be stalled behind other work on its strand; the waiter does not wait for it.
  completeTimeout();
}

bool BaseResult::isDone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !notDone_;
}

bool BaseResult::isTimedOut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timedOut_;
}

void BaseResult::setMoreExpected(bool flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  moreExpected_ = flag;
}

bool BaseResult::setTimeoutHook(std::function<void()> hook) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!notDone_) {
    lock.unlock();  // the hook goes, with what it holds, outside the lock
    return false;
  }
  timeoutHook_ = std::move(hook);
  return true;
}

IoserviceResult::IoserviceResult(const boost::shared_ptr<NetStrand>& strand, bool multiReply,
                                 int timeoutSeconds, bool syncWait, Callback callback)
    : IoserviceResult(strand, multiReply, secondsOrNone(timeoutSeconds), syncWait,
                      std::move(callback)) {}

IoserviceResult::IoserviceResult(const boost::shared_ptr<NetStrand>& strand, bool multiReply,
                                 std::chrono::milliseconds timeout, bool syncWait,
                                 Callback callback)
    : BaseResult(multiReply, timeout, syncWait), strand_(strand), callback_(std::move(callback)) {
  if (strand_ && this->timeout().count() > 0) timer_.emplace(*strand_);
}

void IoserviceResult::deliver(const bson::BSONObj& result, const bson::BSONObj& error, bool first) {
  if (!callback_ || !strand_) return;
  // The result rides along instead of a copy of its callback, which may allocate.
  boost::asio::post(
      *strand_, [self = shared_from_this(), result = result.getOwned(), error = error.getOwned(),
                 first] { self->callback_(result, error, first); });
}

void IoserviceResult::startTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!timer_ || !notDoneLocked()) return;
  const uint64_t generation = ++timerGeneration_;
  timer_->expires_after(timeout());
  noteArmedLocked();
  timer_->async_wait(
      [self = shared_from_this(), generation](const boost::system::error_code& error) {
        if (!error) self->onTimer(generation);
      });
}

void IoserviceResult::cancelTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopTimerLocked();
}

void IoserviceResult::stopTimerLocked() {
  ++timerGeneration_;
  if (timer_) timer_->cancel();
}

void IoserviceResult::onTimer(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != timerGeneration_) return;
  }
  completeTimeout();
}

}  // namespace net
