#pragma once

// The pending result of one request, from the moment it is sent until its reply or failure.
//
// Every request ends exactly once: the first completion (reply, error document, send failure or
// the time-out's 200003) wins. After it, a single-reply result ignores everything; a multi-reply
// or chunked result takes further replies (first = false) but never a time-out, and nothing at
// all once it has timed out. Callbacks and hooks always run outside the result's mutex.

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "bson/bsonobj.h"
#include "net/net_socket.h"

namespace net {

// The error code a request gets when its time-out passes first.
inline constexpr int32_t kRequestTimeoutError = 200003;
// The error code of a request that found no connection to go out on.
inline constexpr int32_t kNotConnectedError = 200000;

class IResult {
 public:
  virtual ~IResult() = default;
  // The stored document after a success; after an error an empty document, with the error
  // document copied into *errorOut when given.
  virtual bson::BSONObj getResult(bson::BSONObj* errorOut) = 0;
  // One completion; status 0 is a success.
  virtual void complete(unsigned status, const bson::BSONObj& document) = 0;
  // Blocks until the first completion, or until the time-out, which then completes with 200003.
  virtual void wait() = 0;
  virtual void deliver(const bson::BSONObj& result, const bson::BSONObj& error, bool first) = 0;
  virtual void startTimer() = 0;
  virtual void cancelTimer() = 0;
  virtual bool isMultiReply() const = 0;
  virtual bool isDone() const = 0;
  // True while a chunked reply is in progress: its chunks are all delivered.
  virtual void setMoreExpected(bool flag) = 0;
  // Run once, outside every lock, when the time-out (not a reply) completes the result; the
  // connection removes the request from its pending map there. Set it before startTimer. False
  // (and the hook dropped) when the result is already done.
  virtual bool setTimeoutHook(std::function<void()> hook) = 0;
};

// Completion, storage and synchronous wait.
class BaseResult : public IResult {
 public:
  // timeoutSeconds <= 0: no time-out.
  BaseResult(bool multiReply, int timeoutSeconds, bool syncWait);
  // The same with a time-out of any length (tests); zero or less: none.
  BaseResult(bool multiReply, std::chrono::milliseconds timeout, bool syncWait);
  BaseResult(const BaseResult&) = delete;
  BaseResult& operator=(const BaseResult&) = delete;

  bson::BSONObj getResult(bson::BSONObj* errorOut) override;
  void complete(unsigned status, const bson::BSONObj& document) override;
  void wait() override;
  bool isMultiReply() const override { return multiReply_; }
  bool isDone() const override;
  void setMoreExpected(bool flag) override;
  bool setTimeoutHook(std::function<void()> hook) override;

  bool isSyncWait() const { return syncWait_; }
  bool isTimedOut() const;
  std::chrono::milliseconds timeout() const { return timeout_; }

 protected:
  // The time-out's completion: only while nothing has completed. True when it completed.
  bool completeTimeout();
  // Called under mutex_ by every completion that is kept.
  virtual void stopTimerLocked() {}
  // Called under mutex_ when the timer is armed; wait() ends at the same deadline.
  void noteArmedLocked() { deadline_ = std::chrono::steady_clock::now() + timeout_; }
  bool notDoneLocked() const { return notDone_; }

  mutable std::mutex mutex_;

 private:
  bool finish(unsigned status, const bson::BSONObj& document, bool timeout);

  const bool multiReply_;
  bool notDone_ = true;
  bool moreExpected_ = false;
  const bool syncWait_;
  bool isError_ = false;
  bool timedOut_ = false;
  bson::BSONObj document_;
  std::condition_variable condition_;
  const std::chrono::milliseconds timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> timeoutHook_;
};

// Delivers each completion to a callback on a strand, and times out on that strand. Must be
// owned by a shared pointer before startTimer or a completion with a callback (else
// boost::bad_weak_ptr); a posted callback keeps its result alive.
class IoserviceResult : public BaseResult, public boost::enable_shared_from_this<IoserviceResult> {
 public:
  using Callback =
      std::function<void(const bson::BSONObj& result, const bson::BSONObj& error, bool first)>;

  // The callback may be empty; the timer exists only with a time-out and a strand.
  IoserviceResult(const boost::shared_ptr<NetStrand>& strand, bool multiReply, int timeoutSeconds,
                  bool syncWait, Callback callback);
  IoserviceResult(const boost::shared_ptr<NetStrand>& strand, bool multiReply,
                  std::chrono::milliseconds timeout, bool syncWait, Callback callback);

  // Posts the callback with both documents to the strand; nothing without a callback.
  void deliver(const bson::BSONObj& result, const bson::BSONObj& error, bool first) override;
  // Arms the time-out (again) unless the result is done; nothing without a timer.
  void startTimer() override;
  void cancelTimer() override;

  const boost::shared_ptr<NetStrand>& strand() const { return strand_; }

 protected:
  void stopTimerLocked() override;
  const Callback& callback() const { return callback_; }

 private:
  void onTimer(uint64_t generation);

  const boost::shared_ptr<NetStrand> strand_;
  const Callback callback_;
  std::optional<boost::asio::steady_timer> timer_;  // touched under mutex_ only
  // Bumped by each arm and cancel, so a wait that expired just before it was cancelled (its
  // handler already queued with success) does nothing.
  uint64_t timerGeneration_ = 0;
};

}  // namespace net
