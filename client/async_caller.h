#pragma once

// Blocking calls over the asynchronous request stubs: a one-shot result holder that keeps the
// first completion (reply, the request's own time-out, or the wait giving up), and syncCall,
// which sends through a stub and waits on the calling thread. The callback type of each stub
// picks the holder's instance, so every stub of the method table works without code per method.

#include <algorithm>
#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bson/bsonobj.h"
#include "quote_service/handler.h"
#include "utils/error_bson.h"

namespace se {

inline constexpr int32_t kWaitTimeoutError = 200003;
inline constexpr const char* kWaitTimeoutText = "timeout";

// The wait of a blocking call and the time-out handed to its stub, both from
// requestTimeoutSecond: the wait is its product by 1000 in 64 bits, clamped to int32, and 0
// stands for ten minutes; the stub gets the wait in whole seconds (below 1 it uses 120).
// connect waits for its three set-up requests, each given the whole wait, one after another.
struct RequestTimeouts {
  int32_t waitMs;
  int32_t stubSeconds;
  int64_t connectWaitMs;
};

inline RequestTimeouts requestTimeouts(int32_t requestTimeoutSecond) {
  const int64_t product = static_cast<int64_t>(requestTimeoutSecond) * 1000;
  int32_t waitMs = static_cast<int32_t>(std::clamp<int64_t>(
      product, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  if (waitMs == 0) waitMs = 600000;
  return {waitMs, waitMs / 1000, 3 * static_cast<int64_t>(waitMs)};
}

// Called between slices of a blocking wait; true ends the wait at once. The Python module sets
// one that runs the script's pending signal handlers, so Ctrl-C need not outlast the request
// time-out. Null (C++ programs) waits in one piece.
using WaitInterruptCheck = bool (*)();
inline std::atomic<WaitInterruptCheck> waitInterruptCheck{nullptr};
inline constexpr std::chrono::milliseconds kWaitSlice{50};

// Thrown by a wait that the check ended; what the check raised (a Python KeyboardInterrupt) is
// left to the caller. Not a std::exception: the catches of request errors must let it pass.
struct WaitInterrupted {};

// While one lives on a thread, that thread's waits also end as interrupted once `stop` is set:
// a thread that waits on behalf of another (a query's worker) gives up when that one has heard
// Ctrl-C, since the check above answers only on the thread that holds the interpreter lock.
class WaitStopScope {
 public:
  explicit WaitStopScope(const std::atomic<bool>& stop) : outer_(current_) { current_ = &stop; }
  ~WaitStopScope() { current_ = outer_; }
  WaitStopScope(const WaitStopScope&) = delete;
  WaitStopScope& operator=(const WaitStopScope&) = delete;

  static const std::atomic<bool>* current() { return current_; }

 private:
  static inline thread_local const std::atomic<bool>* current_ = nullptr;
  const std::atomic<bool>* const outer_;
};

// What may end a wait on the calling thread early: the stop flag of its WaitStopScope, then the
// installed check. Empty when there is neither, and the wait goes in one piece. What it returns
// is called with no lock of ours held: the check may run Python code.
inline std::function<bool()> waitInterruption() {
  const WaitInterruptCheck check = waitInterruptCheck.load(std::memory_order_acquire);
  const std::atomic<bool>* stop = WaitStopScope::current();
  if (!check && !stop) return {};
  return [check, stop] {
    return (stop && stop->load(std::memory_order_acquire)) || (check && check());
  };
}

namespace detail {
// A BSON value that is a view into the decoder's buffer gets bytes of its own; an owned one
// keeps sharing its buffer.
template <typename T>
T keep(const T& value) {
  if constexpr (std::is_same_v<T, bson::BSONObj>) {
    return value.getOwned();
  } else {
    return value;
  }
}
}  // namespace detail

template <typename F>
class AsyncCaller2;

// F is a stub's callback, boost::function<void(A..., const bson::BSONObj& error)>. values holds
// (A..., error) decayed, value-initialised until the first completion.
template <typename... Args>
class AsyncCaller2<boost::function<void(Args...)>>
    : public boost::enable_shared_from_this<AsyncCaller2<boost::function<void(Args...)>>> {
 public:
  using Callback = boost::function<void(Args...)>;
  using Values = std::tuple<std::decay_t<Args>...>;
  static_assert(sizeof...(Args) >= 1, "the callback ends with the error document");

  // The callback shares this holder, so a request that outlives the wait keeps it allocated.
  Callback bindSetter() {
    boost::shared_ptr<AsyncCaller2> self = this->shared_from_this();
    return [self](Args... args) { self->setResult(args...); };
  }

  void setResult(Args... args) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!done) {
        done = true;
        values = Values(detail::keep(args)...);
      }
    }
    condition.notify_all();
  }

  // True when a completion came first; false when the wait gave up and stored the time-out.
  // Throws WaitInterrupted when the interrupt check ends it; a completion after either is
  // dropped.
  bool wait(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    if (done) return true;
    if (timeoutMs > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      const auto isDone = [this] { return done; };
      const std::function<bool()> check = waitInterruption();
      if (!check) {
        if (condition.wait_until(lock, deadline, isDone)) return true;
      } else {
        while (true) {
          const auto sliceEnd = std::min(deadline, std::chrono::steady_clock::now() + kWaitSlice);
          if (condition.wait_until(lock, sliceEnd, isDone)) return true;
          if (std::chrono::steady_clock::now() >= deadline) break;
          // The check may run Python code, which may wait for the interpreter lock: never
          // with our lock held.
          lock.unlock();
          const bool interrupted = check();
          lock.lock();
          if (interrupted) {
            done = true;
            throw WaitInterrupted{};
          }
        }
      }
    }
    done = true;
    std::get<sizeof...(Args) - 1>(values) =
        utils::buildErrorBson(kWaitTimeoutError, kWaitTimeoutText);
    return false;
  }

  // Ends the call as an interrupted wait does: completions from now on are dropped.
  void abandon() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }

  // Read by the waiter once wait has returned; nothing changes it afterwards.
  const Values& result() const { return values; }

  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
  Values values{};
};

namespace detail {
template <typename Stub>
struct StubTraits;

// A stub is (request arguments..., const F& callback, SessionPtr, char compress, int timeout).
template <typename... Params>
struct StubTraits<verarovur::rpc_Quorle::ResultPtr (verarovur::rpc_Quorle::Handler::*)(Params...)> {
  static_assert(sizeof...(Params) >= 4, "not a request stub");
  using Callback = std::decay_t<std::tuple_element_t<sizeof...(Params) - 4, std::tuple<Params...>>>;
};
}  // namespace detail

// A blocking call in two halves: the request goes out when the call is made and wait() blocks
// for its reply, so that one thread may keep several requests in flight and take their replies
// in its own order. Its time-out runs from the send. Any one thread may wait, once.
template <typename Stub>
class PendingCall {
 public:
  using Callback = typename detail::StubTraits<Stub>::Callback;
  using Caller = AsyncCaller2<Callback>;

  // Sends through stub on client's Handler base. Exceptions of the stub itself pass through.
  // Client needs requestTimeoutSecond() and a Handler base.
  template <typename Client, typename... Args>
  PendingCall(Stub stub, Client& client, verarovur::rpc_Quorle::SessionPtr session,
              const Args&... args)
      : timeouts_(requestTimeouts(client.requestTimeoutSecond())),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.waitMs)),
        caller_(boost::make_shared<Caller>()) {
    // The reply is then decoded by the thread that waits, not by a dispatcher thread.
    verarovur::rpc_Quorle::WaiterScope decodeHere;
    Callback callback = caller_->bindSetter();
    pending_ = (client.*stub)(args..., callback, std::move(session), 0, timeouts_.stubSeconds);
  }

  // Waits until the reply or the time-out. Returns (result values..., empty error); throws
  // std::runtime_error with the error document's one-line JSON when an error (anything over 5
  // bytes) was stored, WaitInterrupted when the interrupt check ended the wait.
  const typename Caller::Values& wait() {
    int waitMs = timeouts_.waitMs;
    if (pending_ && pending_->handsOffToWaiter()) {
      // The reply is decoded on this thread; the caller's own wait below then only reads it.
      bool interrupted = false;
      std::function<bool()> interruptedNow;
      if (std::function<bool()> check = waitInterruption()) {
        interruptedNow = [&interrupted, check = std::move(check)] { return interrupted = check(); };
      }
      waitMs = pending_->runHandedOff(deadline_, interruptedNow) ? waitMs : 0;
      if (interrupted) {
        caller_->abandon();
        throw WaitInterrupted{};
      }
    }
    caller_->wait(waitMs);
    const auto& error = std::get<std::tuple_size_v<typename Caller::Values> - 1>(caller_->result());
    if (error.objsize() > 5) throw std::runtime_error(error.jsonString());
    return caller_->result();
  }

 private:
  RequestTimeouts timeouts_;
  std::chrono::steady_clock::time_point deadline_;
  boost::shared_ptr<Caller> caller_;
  verarovur::rpc_Quorle::ResultPtr pending_;
};

// Sends through stub and waits up to the client's request time-out: PendingCall's two halves
// on the calling thread.
template <typename Stub, typename Client, typename... Args>
auto syncCall(Stub stub, Client& client, verarovur::rpc_Quorle::SessionPtr session,
              const Args&... args) {
  PendingCall<Stub> call(stub, client, std::move(session), args...);
  return call.wait();
}

// Every request stub of the method table as a member pointer of its exact type, since a stub
// shares its name with the service slot: syncCall(stub::getDataDir, client, session).
namespace stub {
#define SE_STUB_PARAM(type, key) QUOTE_PARAM_ARG_##type,
#define SE_STUB_POINTER(name, form, has)                                                         \
  QUOTE_IF_STUB_##has(                                                                           \
      inline constexpr verarovur::rpc_Quorle::ResultPtr (verarovur::rpc_Quorle::Handler::*name)( \
          QUOTE_PARAMS_##name(SE_STUB_PARAM) const verarovur::rpc_Quorle::form##Callback&,       \
          verarovur::rpc_Quorle::SessionPtr, char, int) = &verarovur::rpc_Quorle::Handler::name;)
QUOTE_METHODS(SE_STUB_POINTER)
#undef SE_STUB_POINTER
#undef SE_STUB_PARAM
}  // namespace stub

}  // namespace se
