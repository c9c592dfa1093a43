#include "trading/request_registry.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>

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

namespace {

constexpr unsigned kMinSlotBits = 10;

}  // namespace

RequestRegistry::RequestRegistry(TimeoutSink sink) : sink_(std::move(sink)) {
  rehash(std::size_t{1} << kMinSlotBits);
}

std::size_t RequestRegistry::home(std::uint64_t seq) const {
  // Multiplicative hashing: dense numbers land apart, and so do numbers that share their low
  // bits (a script that steps its numbers by a power of two).
  return static_cast<std::size_t>((seq * 0x9E3779B97F4A7C15ull) >> shift_);
}

std::size_t RequestRegistry::find(std::uint64_t seq) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(seq);; i = (i + 1) & mask) {
    const Entry& entry = slots_[i];
    if (!entry.used) return slots_.size();
    if (entry.seq == seq) return i;
  }
}

void RequestRegistry::rehash(std::size_t slotCount) {
  std::vector<Entry> old(slotCount);
  old.swap(slots_);
  shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(slotCount));
  const std::size_t mask = slotCount - 1;
  for (Entry& entry : old) {
    if (!entry.used) continue;
    std::size_t i = home(entry.seq);
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = std::move(entry);
  }
}

void RequestRegistry::setStrand(std::shared_ptr<IoStrand> strand) {
  std::lock_guard lock(mutex_);
  strand_ = std::move(strand);
}

std::shared_ptr<IoStrand> RequestRegistry::strand() const {
  std::lock_guard lock(mutex_);
  return strand_;
}

void RequestRegistry::registerRequest(std::uint64_t seq, std::int32_t typeId) {
  // Read before the lock: a time-out set meanwhile applies to this request or the next.
  const std::int32_t timeoutMs = timeoutMs_.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  if (const std::size_t i = find(seq); i != slots_.size()) {
    slots_[i].typeId = typeId;  // a second registration keeps the first timer
    return;
  }
  if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(seq);
  while (slots_[i].used) i = (i + 1) & mask;
  Entry& entry = slots_[i];
  entry.seq = seq;
  entry.typeId = typeId;
  entry.used = true;
  ++count_;
  // A timer that could never be armed is not made at all.
  if (timeoutMs > 0 && strand_) {
    entry.timer = std::make_shared<RequestTimer>(seq, strand_, timeoutMs, sink_);
    entry.timer->arm();
  }
}

std::int32_t RequestRegistry::lookup(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  const std::size_t i = find(seq);
  return i == slots_.size() ? 0 : slots_[i].typeId;
}

void RequestRegistry::completeRequest(std::uint64_t seq) {
  std::shared_ptr<RequestTimer> timer;  // let go after the lock
  {
    std::lock_guard lock(mutex_);
    std::size_t hole = find(seq);
    if (hole == slots_.size()) return;
    timer = std::move(slots_[hole].timer);
    if (timer) timer->cancel();
    // Backward-shift deletion: later entries of the same probe run move into the hole, so no
    // tombstones accumulate and lookups of absent numbers stay short.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      const std::size_t want = home(slots_[j].seq);
      // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
      if (stays) continue;
      slots_[hole] = std::move(slots_[j]);
      hole = j;
    }
    slots_[hole] = Entry{};
    --count_;
    // Shrink once the burst is over, so memory follows the requests actually open.
    if (slots_.size() > (std::size_t{1} << kMinSlotBits) && count_ * 8 < slots_.size())
      rehash(slots_.size() / 2);
  }
}

std::vector<std::uint64_t> RequestRegistry::outstanding() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> numbers;
  numbers.reserve(count_);
  for (const Entry& entry : slots_) {
    if (entry.used) numbers.push_back(entry.seq);
  }
  return numbers;
}

std::size_t RequestRegistry::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t RequestRegistry::timerCount() const {
  std::lock_guard lock(mutex_);
  std::size_t timers = 0;
  for (const Entry& entry : slots_) timers += entry.timer ? 1 : 0;
  return timers;
}

}  // namespace zirediru
