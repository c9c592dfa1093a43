/*
 * Tracks one request's completion under a single mutex. complete() stores the latest document and
 * its error flag, clears pending_ once, wakes waiters of a synchronous result, and then calls the
 * handler outside the lock. An optional timer bound to the strand completes with a time-out error
 * unless a completion has already set cancelled_.
 */
#include "trading/model_result.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <utility>

#include "utils/error_bson.h"

namespace zirediru {

namespace {
constexpr std::int32_t kTimedOut = 200003;
}

ModelResult::ModelResult(std::shared_ptr<IoStrand> strand, bool repeatable,
                         std::chrono::milliseconds timeout, bool synchronous, Handler handler)
    : repeatable_(repeatable),
      synchronous_(synchronous),
      timeout_(timeout),
      strand_(std::move(strand)),
      handler_(std::move(handler)) {
  if (timeout_.count() > 0 && strand_) {
    timer_ = std::make_shared<boost::asio::steady_timer>(*strand_);
  }
}

void ModelResult::invokeHandler(const bson::BSONObj& result, const bson::BSONObj& error,
                                bool first) {
  if (handler_) handler_(result, error, first);
}

void ModelResult::startTimer() {
  std::lock_guard lock(mutex_);
  if (!timer_ || !pending_) return;
  timer_->expires_after(timeout_);
  // The wait keeps the timer alive, not the result: a result dropped meanwhile is not completed.
  timer_->async_wait(boost::asio::bind_executor(
      *strand_, [weak = weak_from_this(), timer = timer_](const boost::system::error_code& error) {
        if (auto self = weak.lock()) self->onExpiry(error);
      }));
}

void ModelResult::onExpiry(const boost::system::error_code& error) {
  // A cancelled wait arrives here with an error. cancelled_ below covers an expiry already queued
  // when the cancel was posted.
  if (error) return;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
  }
  complete(true, utils::makeErrorBson(kTimedOut));
}

void ModelResult::cancelTimer() {
  // Called with mutex_ held by complete; the timer itself is touched on its strand only.
  cancelled_ = true;
  if (timer_) boost::asio::post(*strand_, [timer = timer_] { timer->cancel(); });
}

void ModelResult::getResult(bson::BSONObj& result, bson::BSONObj& error) const {
  std::lock_guard lock(mutex_);
  result = error_ ? bson::BSONObj() : document_;
  error = error_ ? document_ : bson::BSONObj();
}

bool ModelResult::complete(bool isError, const bson::BSONObj& document) {
  bool call = false;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    cancelTimer();
    error_ = isError;
    // Every completion replaces the stored document, whether first or later and whether it is
    // called back or not, so getResult reports the latest.
    document_ = document.getOwned();
    first = pending_;
    if (pending_) {
      pending_ = false;
      if (synchronous_) completed_.notify_all();
      call = true;
    } else {
      call = repeatable_;
    }
  }
  // The handler runs after the lock is released, so a handler that calls getResult or isDone does
  // not block on mutex_.
  if (call && isError) {
    invokeHandler(bson::BSONObj(), document, first);
  } else if (call) {
    invokeHandler(document, bson::BSONObj(), first);
  }
  return first;
}

void ModelResult::wait() {
  if (!synchronous_) return;  // nothing would wake it
  std::unique_lock lock(mutex_);
  // The predicate also covers a completion that came before the wait began.
  completed_.wait(lock, [this] { return !pending_; });
}

bool ModelResult::isDone() const {
  std::lock_guard lock(mutex_);
  return !pending_;
}

}  // namespace zirediru
