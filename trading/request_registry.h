#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zirediru {

using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Remembers, per outstanding sequence number, which kind of request it was (an error reply
// carries only the number) and, when a time-out is set, arms a timer that reports the request
// as timed out unless it completes first.
class RequestRegistry {
 public:
  // Receives the sequence number of a request whose time is up, on the strand.
  using TimeoutSink = std::function<void(std::uint64_t)>;

  // The time-out of one request; shared with the timer's pending wait.
  class RequestTimer : public std::enable_shared_from_this<RequestTimer> {
   public:
    RequestTimer(std::uint64_t seq, std::shared_ptr<IoStrand> strand, std::int32_t timeoutMs,
                 TimeoutSink sink);
    void arm();
    void cancel();
    bool armed() const { return timer_ != nullptr; }

   private:
    void onRequestTimeout(const boost::system::error_code& error);

    std::uint64_t seq_;
    std::shared_ptr<IoStrand> strand_;
    std::int32_t timeoutMs_;
    TimeoutSink sink_;
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<boost::asio::steady_timer> timer_;
  };

  explicit RequestRegistry(TimeoutSink sink);

  // Handed over by each start of the client; timers need it to be armed.
  void setStrand(std::shared_ptr<IoStrand> strand);
  std::shared_ptr<IoStrand> strand() const;
  // Applies to requests registered afterwards; 0 or less means none.
  void setTimeoutMs(std::int32_t timeoutMs) { timeoutMs_.store(timeoutMs); }
  std::int32_t timeoutMs() const { return timeoutMs_.load(); }

  // A second registration of a number keeps its timer and takes the new type.
  void registerRequest(std::uint64_t seq, std::int32_t typeId);
  // The type of a registered number, 0 for any other.
  std::int32_t lookup(std::uint64_t seq) const;
  // Cancels the number's timer and forgets it; nothing for an unknown number.
  void completeRequest(std::uint64_t seq);
  // The numbers registered now, in no order.
  std::vector<std::uint64_t> outstanding() const;
  std::size_t size() const;
  std::size_t timerCount() const;

 private:
  // One slot per registered number, kept in the table itself so that a registration costs no
  // allocation; only requests registered while a time-out is set own a timer.
  struct Entry {
    std::uint64_t seq = 0;
    std::int32_t typeId = 0;
    bool used = false;
    std::shared_ptr<RequestTimer> timer;
  };

  std::size_t home(std::uint64_t seq) const;
  std::size_t find(std::uint64_t seq) const;  // the slot of seq, or the table size
  void rehash(std::size_t slotCount);

  TimeoutSink sink_;
  std::atomic<std::int32_t> timeoutMs_{0};
  mutable std::mutex mutex_;  // the strand and the table
  std::shared_ptr<IoStrand> strand_;
  // Open addressing with linear probing, at most half full, so that lookups stay a probe or
  // two whatever numbers the script chooses.
  std::vector<Entry> slots_;
  unsigned shift_ = 0;
  std::size_t count_ = 0;
};

}  // namespace zirediru
