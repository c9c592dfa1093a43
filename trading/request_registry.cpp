#include "trading/request_registry.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>

namespace zirediru {

RequestRegistry::RequestTimer::RequestTimer(std::uint64_t seq, std::shared_ptr<IoStrand> strand,
                                            std::int32_t timeoutMs, TimeoutSink sink)
    : seq_(seq), strand_(std::move(strand)), timeoutMs_(timeoutMs), sink_(std::move(sink)) {}

void RequestRegistry::RequestTimer::arm() {
  if (timeoutMs_ <= 0 || !strand_) return;
  timer_ =
      std::make_shared<boost::asio::steady_timer>(*strand_, std::chrono::milliseconds(timeoutMs_));
  timer_->async_wait(boost::asio::bind_executor(
      *strand_, [self = shared_from_this()](const boost::system::error_code& error) {
        self->onRequestTimeout(error);
      }));
}

void RequestRegistry::RequestTimer::cancel() {
  // The flag settles a deadline that passed while the I/O service was stopped; the timer
  // itself is touched on its strand only.
  cancelled_.store(true);
  if (timer_) boost::asio::post(*strand_, [timer = timer_] { timer->cancel(); });
}

void RequestRegistry::RequestTimer::onRequestTimeout(const boost::system::error_code& error) {
  if (error || cancelled_.load() || !sink_) return;
  sink_(seq_);
}

void RequestRegistry::setStrand(std::shared_ptr<IoStrand> strand) {
  std::unique_lock lock(mutex_);
  strand_ = std::move(strand);
}

std::shared_ptr<IoStrand> RequestRegistry::strand() const {
  std::shared_lock lock(mutex_);
  return strand_;
}

void RequestRegistry::registerRequest(std::uint64_t seq, std::int32_t typeId) {
  std::unique_lock lock(mutex_);
  if (timers_.find(seq) == timers_.end()) {
    auto timer = std::make_shared<RequestTimer>(seq, strand_, timeoutMs_.load(), sink_);
    timers_.emplace(seq, timer);
    timer->arm();
  }
  types_[seq] = typeId;
}

std::int32_t RequestRegistry::lookup(std::uint64_t seq) const {
  std::shared_lock lock(mutex_);
  const auto it = types_.find(seq);
  return it == types_.end() ? 0 : it->second;
}

void RequestRegistry::completeRequest(std::uint64_t seq) {
  std::unique_lock lock(mutex_);
  if (const auto it = timers_.find(seq); it != timers_.end()) {
    it->second->cancel();
    timers_.erase(it);
  }
  types_.erase(seq);
}

std::size_t RequestRegistry::timerCount() const {
  std::shared_lock lock(mutex_);
  return timers_.size();
}

}  // namespace zirediru
