#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "bson/bsonobj.h"
#include "trading/request_registry.h"

namespace zirediru {

// The completion of one model request: the terminal's answer, its time-out or a failed write,
// whichever comes first. The handler runs once for the first completion, and again for later
// ones only when the result is repeatable. The armed timer holds the result only weakly.
class ModelResult : public std::enable_shared_from_this<ModelResult> {
 public:
  // (result document, error document, first completion); one of the documents is empty.
  using Handler = std::function<void(const bson::BSONObj&, const bson::BSONObj&, bool)>;

  // A timeout of zero or less arms no timer; without a strand there is none either.
  ModelResult(std::shared_ptr<IoStrand> strand, bool repeatable, std::chrono::milliseconds timeout,
              bool synchronous, Handler handler);
  virtual ~ModelResult() = default;
  ModelResult(const ModelResult&) = delete;
  ModelResult& operator=(const ModelResult&) = delete;

  virtual void invokeHandler(const bson::BSONObj& result, const bson::BSONObj& error, bool first);
  // Arms the timer while the result is pending; its expiry completes with error 200003.
  virtual void startTimer();
  virtual void cancelTimer();
  // An error completion fills `error`, any other `result`; the other is left empty.
  virtual void getResult(bson::BSONObj& result, bson::BSONObj& error) const;
  // True for the first completion: of two racing, exactly one sees true.
  virtual bool complete(bool isError, const bson::BSONObj& document);
  // Blocks until the first completion (synchronous results only are woken).
  virtual void wait();
  virtual bool isRepeatable() const { return repeatable_; }
  virtual bool isDone() const;

 private:
  void onExpiry(const boost::system::error_code& error);

  const bool repeatable_;
  bool pending_ = true;
  const bool synchronous_;
  bool error_ = false;
  bson::BSONObj document_;
  mutable std::mutex mutex_;
  std::condition_variable completed_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<IoStrand> strand_;
  const Handler handler_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  bool cancelled_ = false;  // under mutex_: a deadline already queued must not complete
};

}  // namespace zirediru
